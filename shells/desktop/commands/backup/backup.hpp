#pragma once

// Saving the data-space folder to a ZIP archive and restoring one into an
// empty folder, which then becomes the data-space folder.

#include "shells/desktop/state/app_state.hpp"

namespace velmora::commands {

// Events to the page: a name and its payload. Called from the thread that
// does the archive work.
using EventSink = std::function<void(std::string_view event, const Json& payload)>;

// While the archive is written or restored the page gets "backup-progress"
// events, {"kind": "export" or "import", "done": bytes, "total": bytes}: one
// when the work starts, then at most one every 250 ms (on the state's steady
// clock), and a last one with done equal to total once the work succeeded.

// The written archive's path, or null when the save dialog is cancelled.
CmdResult export_backup(ShellState& state, const EventSink& events = {});
// The restored folder, now the data-space folder, or null when either
// dialog is cancelled.
CmdResult import_backup(ShellState& state, const EventSink& events = {});

// Pickers that answer from a file of lines, for the end-to-end tests of the
// program where no window of ours runs: each question takes the first line
// (an empty line answers as cancelled) and is recorded, one line each, in the
// same path followed by ".asked".
std::shared_ptr<platform::dialogs::Dialogs> make_answer_file_dialogs(const std::filesystem::path& file);

}  // namespace velmora::commands
