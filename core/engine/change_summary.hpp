#pragma once

// What changed between two trees of a disk, the disk's size history, the
// snapshot counter and the size figures of one opened disk: the rules, as
// free functions over the engine's fields.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/disk_state.hpp"
#include "fat/fat.hpp"
#include "fat/node.hpp"
#include "storage/erasure.hpp"
#include "types/codec.hpp"
#include "types/ids.hpp"

namespace velmora {

// The changes from `older` to `newer`, files matched by inode: only in newer
// -> added (its path); only in older -> deleted (its older path); in both with
// the same path and another node -> modified; in both with another path ->
// renamed (older path, newer path, node changed too), never also modified.
// Each group lists the first three met and counts the rest; which three
// depends on the indexes' iteration order, the counts do not.
VersionSummary summarize_changes(const FileIndex& older, const FileIndex& newer);

// The most points a disk's size history keeps.
inline constexpr std::size_t kMaxSizePoints = 200;

// Appends {at, bytes, seq, kind, title} to the history (oldest first) unless
// the kind is not exactly "manual" and the newest point has the same time and
// bytes; then drops the oldest points beyond kMaxSizePoints. `bytes` is the
// caller's placement_stored_bytes. Returns whether a point was appended.
bool push_size_point(std::vector<SizePoint>& history, std::uint64_t at, std::uint64_t bytes,
                     std::uint64_t seq, std::string kind, std::string title);

// The counter's value, which then grows by one, staying at the largest
// 64-bit value once there.
std::uint64_t take_snapshot_seq(std::uint64_t& next_snapshot_seq);

// The kind of every point, oldest first, joined with ",".
std::string size_history_kinds(const std::vector<SizePoint>& history);

// The size figures the disk listing shows for one disk.
struct DiskSizeInfo {
  // Left empty here; the listing fills it from the catalog.
  std::string name;
  std::vector<SizePoint> size_history;
  std::optional<std::string> description;
  DiskId id;
  std::uint64_t files = 0;
  std::uint64_t dirs = 0;
  // Sum of the file sizes.
  std::uint64_t logical_bytes = 0;
  // Placement entries.
  std::uint64_t chunks = 0;
  // placement_stored_bytes.
  std::uint64_t physical_bytes = 0;
  std::uint8_t data = 0;
  std::uint8_t parity = 0;
  // Set only on the row of a disk that could not be opened.
  bool damaged = false;

  // The row of a disk that could not be opened: its id and name, counts 0, no
  // history, the default erasure coding, damaged.
  static DiskSizeInfo unavailable(const DiskId& id, std::string name);

  friend bool operator==(const DiskSizeInfo&, const DiskSizeInfo&) = default;
};

template <class IO>
void codec(IO& io, DiskSizeInfo& v) {
  io(v.name, v.size_history, v.description, v.id, v.files, v.dirs, v.logical_bytes, v.chunks,
     v.physical_bytes, v.data, v.parity, v.damaged);
}

// The figures of an opened disk: files, dirs and logical bytes from the
// table's statistics, the placement count and stored bytes, the router's
// erasure coding, a copy of the history; no name, no description.
DiskSizeInfo disk_size_info(const DiskId& id, const FatState& fat, const PlacementMap& placement,
                            EcParams ec, const std::vector<SizePoint>& size_history);

}  // namespace velmora
