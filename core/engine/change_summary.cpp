/*
 * Computes what the engine reports about its disk from values handed in, keeping no state here.
 * The history and the snapshot counter are changed in place through their references; the rest is
 * returned as new values. The engine calls these functions with its own fields.
 */
#include "core/engine/change_summary.hpp"

#include <limits>

#include "core/records/disk_keys.hpp"

namespace velmora {

VersionSummary summarize_changes(const FileIndex& older, const FileIndex& newer) {
  VersionSummary out;
  // This pass finds what was added, modified or renamed; deletions have no entry here and need the
  // second pass over `older`.
  for (const auto& [inode, entry] : newer) {
    const auto& [path, node] = entry;
    auto it = older.find(inode);
    if (it == older.end()) {
      out.added.push(path);
      continue;
    }
    const auto& [old_path, old_node] = it->second;
    if (old_path == path) {
      if (old_node != node) out.modified.push(path);
    } else {
      out.renamed.push(old_path, path, old_node != node);
    }
  }
  for (const auto& [inode, entry] : older) {
    if (!newer.contains(inode)) out.deleted.push(entry.first);
  }
  return out;
}

bool push_size_point(std::vector<SizePoint>& history, std::uint64_t at, std::uint64_t bytes,
                     std::uint64_t seq, std::string kind, std::string title) {
  if (kind != "manual" && !history.empty() && history.back().at == at &&
      history.back().bytes == bytes)
    return false;
  history.push_back(SizePoint{at, bytes, seq, std::move(kind), std::move(title)});
  // May drop several at once: a history of 251 points loses its 51 oldest.
  if (history.size() > kMaxSizePoints)
    history.erase(history.begin(),
                  history.begin() + static_cast<std::ptrdiff_t>(history.size() - kMaxSizePoints));
  return true;
}

std::uint64_t take_snapshot_seq(std::uint64_t& next_snapshot_seq) {
  const std::uint64_t seq = next_snapshot_seq;
  // Wrapping would hand out 0, which Engine::from_state treats as a broken number and answers by
  // renumbering the list.
  if (next_snapshot_seq != std::numeric_limits<std::uint64_t>::max()) ++next_snapshot_seq;
  return seq;
}

std::string size_history_kinds(const std::vector<SizePoint>& history) {
  std::string out;
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (i > 0) out += ',';
    out += history[i].kind;
  }
  return out;
}

DiskSizeInfo disk_size_info(const DiskId& id, const FatState& fat, const PlacementMap& placement,
                            EcParams ec, const std::vector<SizePoint>& size_history) {
  const FatStats stats = fat.stats();
  DiskSizeInfo out;
  out.size_history = size_history;
  out.id = id;
  out.files = stats.files;
  out.dirs = stats.dirs;
  out.logical_bytes = stats.bytes;
  out.chunks = placement.size();
  out.physical_bytes = placement_stored_bytes(placement);
  // The coding passed in, which may differ from that of entries placed earlier.
  out.data = ec.data;
  out.parity = ec.parity;
  return out;
}

}  // namespace velmora
