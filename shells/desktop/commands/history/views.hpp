#pragma once

// Snapshot views: a snapshot shown as a read-only drive on a letter from Z
// down to N, at most one per disk name.

#include <string>

#include "shells/desktop/state/app_state.hpp"

namespace velmora::commands {

inline constexpr std::string_view kNoFreeViewDrive = "Nessuna lettera di unità libera.";
inline constexpr std::string_view kNoViewOpen = "Nessuna visualizzazione aperta.";

// The first letter from Z down to N that no open disk, view or mount under
// way holds and whose mount point is not an active mount; the caller holds
// the open-disks lock.
std::optional<std::string> free_view_drive(ShellState& state);

// What snapshot views and stored-version views share. The view under `key`,
// taken out of the map for the caller to drop off the lock.
OpenDiskPtr take_view(ShellState& state, const DiskKey& key);
// Drops a view on a thread of its own (unmounting waits for the drive host).
Result<void, std::string> drop_view(OpenDiskPtr view);
std::optional<std::string> view_drive(ShellState& state, const DiskKey& key);
// The file manager on the drive's mount point.
void open_view_drive(ShellState& state, const std::string& drive);
// Mounts `engine` read-only on the first free view letter and places it under
// `key`; answers the letter ("Z:").
Result<std::string, std::string> place_view(ShellState& state, const DiskKey& key, Engine engine);

CmdResult snapshot_view(ShellState& state, const std::string& name, const std::string& space, std::uint64_t seq);
CmdResult snapshot_view_status(ShellState& state, const std::string& name);
CmdResult snapshot_view_open(ShellState& state, const std::string& name);
CmdResult snapshot_close_view(ShellState& state, const std::string& name);

}  // namespace velmora::commands
