#pragma once

// Drive letters as the page speaks them ("E:".."Z:") and the mount point
// folder each one names.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shells/desktop/state/app_state.hpp"

namespace velmora::commands {

// "X:" with X one upper-case letter from E to Z; nothing else (lower case,
// "X:\\", "..", "E:/x") is accepted, so no path is ever built from it.
bool valid_drive(std::string_view drive);
inline constexpr std::string_view kBadDriveText = "Lettera di unità non valida: scegline una da E: a Z:.";

// The mount point folder of a valid drive text, as the drive host names it;
// empty when no folder is known.
std::filesystem::path mount_point(const ShellState& state, std::string_view drive);

// free_drives: "E:".."Z:" minus the letters held by an open disk, a mount
// under way or an active mount.
Json free_drives(ShellState& state);
// open_in_explorer: the mount point of the open disk, through the opener.
CmdResult open_in_explorer(ShellState& state, const std::string& name, const std::string& space);

}  // namespace velmora::commands
