#pragma once

// Saving the data-space folder to a ZIP archive and restoring one into an
// empty folder, which then becomes the data-space folder.

#include "shells/desktop/commands/state.hpp"

namespace velmora::commands {

// The written archive's path, or null when the save dialog is cancelled.
CmdResult export_backup(ShellState& state);
// The restored folder, now the data-space folder, or null when either
// dialog is cancelled.
CmdResult import_backup(ShellState& state);

// Pickers that answer from a file of lines, for the end-to-end tests of the
// program where no window of ours runs: each question takes the first line
// (an empty line answers as cancelled) and is recorded, one line each, in the
// same path followed by ".asked".
std::shared_ptr<platform::dialogs::Dialogs> make_answer_file_dialogs(const std::filesystem::path& file);

}  // namespace velmora::commands
