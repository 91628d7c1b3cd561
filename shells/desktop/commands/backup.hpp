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

}  // namespace velmora::commands
