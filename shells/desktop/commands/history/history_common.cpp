/*
 * Gives the history commands their shared look-ups: the data space a name stands for, the state of
 * an open disk, and collection counts as JSON. The look-ups of open disks take disks_mutex
 * themselves and hold it only while reading the maps.
 */
#include "shells/desktop/commands/history/history_common.hpp"
#include "shells/desktop/commands/disks/disks.hpp"
#include "types/result.hpp"

namespace velmora::commands {

Result<Core*, std::string> history_space(ShellState& state, const std::string& space) {
  return space_session(state, space);
}

bool disk_is_open(ShellState& state, const std::string& space, const std::string& name) {
  const DiskKey key{space, name};
  std::lock_guard lock(state.disks_mutex);
  // A disk still being mounted counts as open, so commands on closed disks refuse it too.
  return state.open_disks.contains(key) || state.mounting.contains(key);
}

Result<MountShare, std::string> mounted_disk_share(ShellState& state, const std::string& space,
                                                          const std::string& name) {
  std::lock_guard lock(state.disks_mutex);
  auto it = state.open_disks.find({space, name});
  if (it == state.open_disks.end()) return std::unexpected(std::string(kMountForVersions));
  std::optional<MountShare> share = it->second->share();
  // An entry can be in the map and still have no share to give; the caller gets the same request
  // to mount.
  if (!share) return std::unexpected(std::string(kMountForVersions));
  return std::move(*share);
}

Result<void, std::string> ensure_unmounted_for_trash(ShellState& state, const std::string& space,
                                                            const std::string& name) {
  if (disk_is_open(state, space, name)) return std::unexpected(std::string(kUnmountForTrash));
  return {};
}

Json gc_stats_json(const GcStats& stats) {
  Json j = Json::object();
  // The order of these keys shows in the dumped text, which a test compares as a whole.
  j["chunks_removed"] = stats.chunks_removed;
  j["fragments_removed"] = stats.fragments_removed;
  j["bytes_freed"] = stats.bytes_freed;
  j["nodes_removed"] = stats.nodes_removed;
  return j;
}

}  // namespace velmora::commands
