#pragma once

// Snapshot views: a snapshot shown as a read-only drive on a letter from Z
// down to N, at most one per disk name.

#include <string>

#include "shells/desktop/commands/state.hpp"

namespace velmora::commands {

inline constexpr std::string_view kNoFreeViewDrive = "Nessuna lettera di unità libera.";
inline constexpr std::string_view kNoViewOpen = "Nessuna visualizzazione aperta.";

// The first letter from Z down to N that no open disk, view or mount under
// way holds and whose mount point is not an active mount; the caller holds
// the open-disks lock.
std::optional<std::string> free_view_drive(ShellState& state);

CmdResult snapshot_view(ShellState& state, const std::string& name, const std::string& space, std::uint64_t seq);
CmdResult snapshot_view_status(ShellState& state, const std::string& name);
CmdResult snapshot_view_open(ShellState& state, const std::string& name);
CmdResult snapshot_close_view(ShellState& state, const std::string& name);

}  // namespace velmora::commands
