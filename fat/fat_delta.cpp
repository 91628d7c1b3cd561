/*
 * Hands out changes as deltas, replays them, freezes and restores trees as snapshots, and drops
 * inodes and nodes that nothing reaches. Changed directories can wait as pending working copies,
 * so the functions that change the tables, and tree_hash(), call flush_pending() before they touch
 * them. The dirty sets name what the next delta ships; replay and restore write to the tables
 * without marking those entries dirty. Tree walks use an explicit stack and a visited set, so an
 * inode linked twice is handled once and a cycle still ends.
 */
#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "crypto/hash.hpp"
#include "fat/fat.hpp"

namespace velmora {

// ---- deltas, snapshots, garbage collection --------------------------------------

FatDelta FatState::take_delta() {
  flush_pending();
  FatDelta delta;
  // The clear() that follows matters: a moved-from container is valid, but not guaranteed to be
  // empty.
  auto nodes = std::move(dirty_nodes_);
  dirty_nodes_.clear();
  delta.nodes.reserve(nodes.size());
  // Each element is still in nodes_: a sweep drops what it removes.
  for (const auto* element : nodes) delta.nodes.emplace_back(element->first, element->second);
  InodeSet inodes = std::move(dirty_inodes_);
  dirty_inodes_.clear();
  delta.inodes.reserve(inodes.size());
  for (const InodeId& inode : inodes) {
    // An inode dropped by a sweep since it was marked has no mapping left to ship. The delta is
    // silent about it and cannot express a removal.
    if (auto i = inodes_.find(inode); i != inodes_.end())
      delta.inodes.emplace_back(inode, i->second);
  }
  delta.root = root_;
  delta.next_inode = next_inode_;
  return delta;
}

void FatState::apply_delta(const FatDelta& delta) {
  // Working copies first, so that the delta's mappings win over them.
  flush_pending();
  // Assigning over existing entries makes replay idempotent: the same delta applied twice leaves
  // the same tables.
  for (const auto& [id, node] : delta.nodes) nodes_.insert_or_assign(id, node);
  for (const auto& [inode, id] : delta.inodes) inodes_[inode] = id;
  root_ = delta.root;
  next_inode_ = delta.next_inode;
  folds_.clear();
  changed();
}

void FatState::clear_dirty() {
  // Flushing first turns pending directories into dirty entries now, so that they are cleared too
  // and do not show up in a later delta.
  flush_pending();
  dirty_nodes_.clear();
  dirty_inodes_.clear();
}

Snapshot FatState::tree_hash() const {
  flush_pending();
  std::vector<const InodeTable::value_type*> pairs;
  pairs.reserve(inodes_.size());
  for (const auto& pair : inodes_) pairs.push_back(&pair);
  // Raw byte order of the 16-byte inodes keeps the table's own iteration order out of the id.
  std::sort(pairs.begin(), pairs.end(), [](const auto* a, const auto* b) {
    return std::memcmp(a->first.data(), b->first.data(), 16) < 0;
  });
  Blake3Hasher hasher;
  // Node contents enter the hash only through their ids. Every mapping counts, reachable or not,
  // so sweeping a detached inode changes the id although the visible tree is the same.
  hasher.update(root_.view());
  for (const auto* pair : pairs) {
    hasher.update(pair->first.view());
    hasher.update(pair->second.view());
  }
  return Snapshot{SnapshotId(hasher.finalize()), root_, inodes_};
}

// next_inode_ is left alone, so inodes created afterwards do not reuse numbers handed out since
// the snapshot.
void FatState::restore_snapshot(const Snapshot& snapshot) {
  flush_pending();
  root_ = snapshot.root;
  inodes_ = snapshot.inodes.get();
  folds_.clear();
  changed();
}

// A null table means the live tree, pending changes included. Inodes without a node are skipped
// silently, so the result covers only what can still be found.
void FatState::collect_chunks(InodeId start, const InodeTable* table, ChunkSet& out) const {
  std::vector<InodeId> stack{start};
  InodeSet visited;
  while (!stack.empty()) {
    InodeId inode = stack.back();
    stack.pop_back();
    if (!visited.insert(inode).second) continue;
    const Node* n = table ? table_node(*table, inode) : live_node(inode);
    if (!n) continue;
    if (const auto* file = std::get_if<FileNode>(n)) {
      for (const ChunkRef& c : file->chunks) out.insert(c.id);
      continue;
    }
    for (const auto& [name, entry] : std::get<DirNode>(*n).entries) stack.push_back(entry.inode);
  }
}

ChunkSet FatState::live_chunks() const {
  ChunkSet out;
  collect_chunks(root_, nullptr, out);
  return out;
}

ChunkSet FatState::chunks_from_inode(InodeId inode) const {
  ChunkSet out;
  collect_chunks(inode, nullptr, out);
  return out;
}

// A snapshot holds mappings but no nodes. These come from this table, which is why sweep() has to
// be given the snapshots still in use.
ChunkSet FatState::snapshot_chunks(const Snapshot& snapshot) const {
  ChunkSet out;
  collect_chunks(snapshot.root, &snapshot.inodes.get(), out);
  return out;
}

// An unknown id and a directory both give an empty set.
ChunkSet FatState::node_chunks(const NodeId& id) const {
  ChunkSet out;
  auto n = nodes_.find(id);
  if (n == nodes_.end()) return out;
  if (const auto* file = std::get_if<FileNode>(&n->second)) {
    for (const ChunkRef& c : file->chunks) out.insert(c.id);
  }
  return out;
}

// Marks first, erases afterwards. The result counts removed nodes, not removed inodes.
std::uint64_t FatState::sweep(std::span<const InodeId> kept_inodes,
                              std::span<const Snapshot> snapshots,
                              std::span<const NodeId> kept_nodes) {
  flush_pending();
  changed();
  InodeSet live;
  std::vector<InodeId> stack(kept_inodes.begin(), kept_inodes.end());
  stack.push_back(root_);
  while (!stack.empty()) {
    InodeId inode = stack.back();
    stack.pop_back();
    if (!live.insert(inode).second) continue;
    const Node* n = table_node(inodes_, inode);
    if (!n) continue;
    if (const auto* dir = std::get_if<DirNode>(n)) {
      for (const auto& [name, entry] : dir->entries) stack.push_back(entry.inode);
    }
  }

  std::unordered_set<NodeId> kept(kept_nodes.begin(), kept_nodes.end());
  for (const InodeId& inode : live) {
    if (auto i = inodes_.find(inode); i != inodes_.end()) kept.insert(i->second);
  }
  for (const Snapshot& snapshot : snapshots) {
    // A fresh set for each snapshot, because the same inode can map to different nodes in
    // different snapshots.
    InodeSet seen;
    stack.assign(1, snapshot.root);
    while (!stack.empty()) {
      InodeId inode = stack.back();
      stack.pop_back();
      if (!seen.insert(inode).second) continue;
      auto i = snapshot.inodes.find(inode);
      if (i == snapshot.inodes.end()) continue;
      // Kept even when the node is already missing.
      kept.insert(i->second);
      auto n = nodes_.find(i->second);
      if (n == nodes_.end()) continue;
      if (const auto* dir = std::get_if<DirNode>(&n->second)) {
        for (const auto& [name, entry] : dir->entries) stack.push_back(entry.inode);
      }
    }
  }

  // Only the live walk decides which inodes stay; a snapshot protects nodes, since it has its own
  // inode table.
  std::erase_if(inodes_, [&](const auto& pair) { return !live.contains(pair.first); });
  // Must run before nodes_ is erased: dirty_nodes_ holds pointers to its elements, and the
  // predicate reads through them.
  std::erase_if(dirty_nodes_, [&](const auto* element) { return !kept.contains(element->first); });
  const std::size_t before = nodes_.size();
  std::erase_if(nodes_, [&](const auto& pair) { return !kept.contains(pair.first); });
  folds_.clear();
  return before - nodes_.size();
}

}  // namespace velmora
