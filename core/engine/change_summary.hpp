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

#include "core/engine/disk_size_info.hpp"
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

// The figures of an opened disk: files, dirs and logical bytes from the
// table's statistics, the placement count and stored bytes, the router's
// erasure coding, a copy of the history; no name, no description.
DiskSizeInfo disk_size_info(const DiskId& id, const FatState& fat, const PlacementMap& placement,
                            EcParams ec, const std::vector<SizePoint>& size_history);

}  // namespace velmora
