#pragma once

// What the history commands (snapshots, views, live versions, file trash)
// share: the data space a command names, the look-up of an open disk, and
// the JSON form of a garbage collection's statistics.

#include <expected>
#include <string>
#include <string_view>

#include "shells/desktop/state/app_state.hpp"
#include "types/result.hpp"

namespace velmora::commands {

inline constexpr std::string_view kMountForVersions = "Monta il disco per vedere le versioni dei file.";
inline constexpr std::string_view kUnmountForTrash = "Smonta il disco per gestire il cestino.";
// The key space of snapshot views in the open-disks map.
inline constexpr std::string_view kSnapViewSpace = "snap-view";
// The key space of views of stored cloud versions.
inline constexpr std::string_view kCloudViewSpace = "cloud-view";

// The unlocked data space `space` names ("cloud": the connected account's);
// the caller holds the sign-in lock.
Result<Core*, std::string> history_space(ShellState& state, const std::string& space);

// Whether the open-disks map holds (space, name) or a mount of it is under
// way. Takes and releases the open-disks lock.
bool disk_is_open(ShellState& state, const std::string& space, const std::string& name);

// The shared part of the open disk (space, name), or kMountForVersions.
Result<MountShare, std::string> mounted_disk_share(ShellState& state, const std::string& space,
                                                          const std::string& name);

// "Smonta il disco per gestire il cestino." when the disk is open.
Result<void, std::string> ensure_unmounted_for_trash(ShellState& state, const std::string& space,
                                                            const std::string& name);

Json gc_stats_json(const GcStats& stats);

}  // namespace velmora::commands
