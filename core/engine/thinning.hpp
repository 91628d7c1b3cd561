#pragma once

// Automatic snapshots: the settings the drive host takes them by, and which
// older automatic snapshots survive as they age (one per hour, then per day,
// then per week, then none). Also the listing records of snapshots and live
// file versions that the engine hands to the shell and the drive host.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/snapshot_info.hpp"
#include "core/records/disk_state.hpp"
#include "types/codec.hpp"

namespace velmora {

// Widths of the retention buckets, in seconds.
inline constexpr std::uint64_t kHourBucketSecs = 3600;
inline constexpr std::uint64_t kDayBucketSecs = 86400;
inline constexpr std::uint64_t kWeekBucketSecs = 604800;

// The automatic-snapshot settings of a mounted disk. A disk without them
// (an absent optional) takes no automatic snapshots.
struct AutoSnapshotPolicy {
  // Seconds between automatic snapshots; read by the drive host only.
  std::uint64_t interval_secs = 600;
  // Automatic snapshots younger than this keep one per hour...
  std::uint64_t hourly_window_secs = 86400;
  // ...younger than this one per day...
  std::uint64_t daily_window_secs = 2592000;
  // ...younger than this one per week; older ones are deleted.
  std::uint64_t weekly_window_secs = 31536000;
  // Automatic snapshots younger than this are all kept.
  std::uint64_t keep_all_secs = 0;

  friend bool operator==(const AutoSnapshotPolicy&, const AutoSnapshotPolicy&) = default;
};

template <class IO>
void codec(IO& io, AutoSnapshotPolicy& v) {
  io(v.interval_secs, v.hourly_window_secs, v.daily_window_secs, v.weekly_window_secs,
     v.keep_all_secs);
}

// The automatic snapshots to delete, given every automatic snapshot as
// (seq, created_at) in list order. Visited newest first (stable for equal
// times): the newest is always kept and claims no bucket; each other one is
// kept when younger than keep_all_secs, else when it is the first to claim
// its (hour | day | week, created_at / width) bucket for its age, and deleted
// otherwise, or when older than every window. A creation time in the future
// counts as age 0. The result is in the order visited.
std::vector<std::uint64_t> thin_auto_snapshots(
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& autos,
    const AutoSnapshotPolicy& policy, std::uint64_t now);

// The most versions a file keeps, the newest.
inline constexpr std::size_t kMaxFileVersions = 100;
// Past this many entries a rename starts the memory of left paths afresh.
inline constexpr std::size_t kMaxVersionPaths = 1024;

// One recorded version of a file as listed.
struct FileVersionInfo {
  // The version's node id, 64 lower-case hexadecimal digits: the name the
  // versions folder and the version commands use.
  std::string node_hex;
  std::uint64_t at = 0;
  // The file node's size in bytes.
  std::uint64_t size = 0;

  friend bool operator==(const FileVersionInfo&, const FileVersionInfo&) = default;
};

template <class IO>
void codec(IO& io, FileVersionInfo& v) {
  io(v.node_hex, v.at, v.size);
}

}  // namespace velmora
