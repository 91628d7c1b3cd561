// Garbage collection: placed chunks that nothing the disk keeps reaches any
// more lose their fragments, their placements and their RAM-cache copies, and
// the table drops the nodes that nothing reaches.
//
// Fragments go only after a full save of a state that no longer names them
// reached the metadata store: a state the store still holds (its current
// record, or a stored version of it) must never point at deleted fragments.

#include <unordered_set>

#include "core/engine/engine.hpp"
#include "core/records/disk_keys.hpp"

namespace velmora {

namespace {

// What the fragments of one placement occupy: ceil(ct_len / d) * (d + parity).
std::uint64_t entry_stored_bytes(const PlacementEntry& entry) {
  const std::uint64_t d = entry.ec.data == 0 ? 1 : entry.ec.data;
  const std::uint64_t shard = (entry.ct_len + d - 1) / d;
  return shard * (d + entry.ec.parity);
}

// Takes out of `dead` every chunk that a stored version of the disk's state
// names (in its placement map or in a file node of its table): the store
// offers those versions for opening, and they must stay readable. A version
// that does not open names nothing anyone can read; a version that cannot be
// read for another reason stops the collection, since what it names is unknown.
CoreResult<void> spare_stored_versions(BlobStore& meta, const SecretBytes& disk_key,
                                       const DiskId& disk_id, std::vector<ChunkId>& dead) {
  const std::string key = state_object_key(disk_id);
  auto stamps = meta.history(key);
  if (!stamps) return std::unexpected(CoreError(stamps.error()));
  if (stamps->empty()) return {};

  std::unordered_set<ChunkId> candidates(dead.begin(), dead.end());
  SymKey state_key = derive_state_key(disk_key, disk_id);
  for (const std::uint64_t at : *stamps) {
    if (candidates.empty()) break;
    auto bytes = meta.get_at(key, at);
    if (!bytes) {
      // Pruned since the history was listed.
      if (bytes.error().kind() == StorageErrorKind::NotFound) continue;
      state_key.wipe();
      return std::unexpected(CoreError(bytes.error()));
    }
    auto plain = open_state_blob(*bytes, state_key);
    if (!plain) continue;
    auto state = decode_disk_state(*plain);
    if (!state) continue;
    for (const auto& [id, entry] : state->placement) candidates.erase(id);
    for (const auto& [node_id, node] : state->fat.nodes()) {
      if (const auto* file = std::get_if<FileNode>(&node)) {
        for (const ChunkRef& c : file->chunks) candidates.erase(c.id);
      }
    }
  }
  state_key.wipe();
  std::erase_if(dead, [&](const ChunkId& id) { return !candidates.contains(id); });
  return {};
}

}  // namespace

ChunkSet Engine::retained_chunks() const {
  ChunkSet out;
  for (const TrashEntry& e : trash) out.merge(fat.chunks_from_inode(e.inode));
  for (const SnapshotRecord& s : snapshots) out.merge(fat.snapshot_chunks(s.snapshot));
  for (const auto& [inode, versions] : inode_versions) {
    for (const FileVersion& v : versions) out.merge(fat.node_chunks(v.node));
  }
  for (const auto& [hold, chunks] : chunk_holds) out.insert(chunks.begin(), chunks.end());
  return out;
}

CoreResult<std::pair<std::uint64_t, FileNode>> Engine::hold_file(std::string_view path) {
  auto file = fat.lookup(path);
  if (!file) return std::unexpected(CoreError(file.error()));
  std::vector<ChunkId> chunks;
  chunks.reserve((*file)->chunks.size());
  for (const ChunkRef& c : (*file)->chunks) chunks.push_back(c.id);
  const std::uint64_t hold = next_hold++;
  chunk_holds.emplace(hold, std::move(chunks));
  holders_changed();
  return std::pair{hold, **file};
}

void Engine::release_hold(std::uint64_t hold) {
  if (chunk_holds.erase(hold) != 0) holders_changed();
}

std::vector<ChunkId> Engine::retained_pending_chunks(const ChunkSet& live) const {
  // Such a chunk sits in some file node of the table: when none names one,
  // no trash entry, snapshot or version needs walking (the usual case, also
  // while an upload drain works through the live tree's chunks).
  ChunkSet candidates;
  for (const auto& [id, node] : fat.nodes()) {
    const auto* file = std::get_if<FileNode>(&node);
    if (!file) continue;
    for (const ChunkRef& c : file->chunks) {
      if (!placement.contains(c.id) && !live.contains(c.id)) candidates.insert(c.id);
    }
  }
  // A held file's node may be gone from the table already.
  for (const auto& [hold, chunks] : chunk_holds) {
    for (const ChunkId& id : chunks) {
      if (!placement.contains(id) && !live.contains(id)) candidates.insert(id);
    }
  }
  if (candidates.empty()) return {};
  std::vector<ChunkId> out;
  for (const ChunkId& id : retained_chunks()) {
    if (candidates.contains(id)) out.push_back(id);
  }
  return out;
}

ChunkSet Engine::kept_chunks() const {
  ChunkSet out = fat.live_chunks();
  out.merge(retained_chunks());
  return out;
}

std::vector<ChunkId> Engine::garbage_chunks() const {
  const ChunkSet kept = kept_chunks();
  std::vector<ChunkId> dead;
  for (const auto& [id, entry] : placement) {
    // A read fetching it without the lock keeps it for a later collection.
    if (!kept.contains(id) && !chunk_fetches.contains(id)) dead.push_back(id);
  }
  return dead;
}

std::uint64_t Engine::placed_bytes() const {
  std::uint64_t total = 0;
  for (const auto& [id, entry] : placement) total += entry.ct_len;
  return total;
}

CoreResult<GcStats> Engine::collect_garbage() {
  if (read_only) return std::unexpected(refuse_read_only());
  // What is released from here on is counted again; what this collection
  // cannot free (offline, a failed save) is found by the next one.
  released_bytes_ = 0;
  // Its callers drop trash entries and snapshots first, and a collection
  // that cannot run leaves the table as it was.
  holders_changed();
  GcStats stats;
  std::vector<ChunkId> dead = garbage_chunks();
  if (!dead.empty() && meta) {
    if (auto spared = spare_stored_versions(*meta, disk_key, disk_id, dead); !spared)
      return std::unexpected(spared.error());
  }

  std::vector<std::pair<ChunkId, PlacementEntry>> removed;
  removed.reserve(dead.size());
  for (const ChunkId& id : dead) {
    auto node = placement.extract(id);
    if (node) removed.emplace_back(id, std::move(node.mapped()));
  }
  placement_changed();

  // The snapshot tables are lent to the sweep rather than copied.
  std::vector<InodeId> kept_inodes;
  kept_inodes.reserve(trash.size());
  for (const TrashEntry& e : trash) kept_inodes.push_back(e.inode);
  std::vector<Snapshot> tables;
  tables.reserve(snapshots.size());
  for (SnapshotRecord& s : snapshots) tables.push_back(std::move(s.snapshot));
  std::vector<NodeId> kept_nodes;
  for (const auto& [inode, versions] : inode_versions) {
    for (const FileVersion& v : versions) kept_nodes.push_back(v.node);
  }
  stats.nodes_removed = fat.sweep(kept_inodes, tables, kept_nodes);
  for (std::size_t i = 0; i < snapshots.size(); ++i) snapshots[i].snapshot = std::move(tables[i]);
  full_save_needed = true;
  if (removed.empty()) return stats;

  // Until the save below succeeds the entries stay in the placement map, as
  // garbage that a later collection finds again.
  auto keep_entries = [&] {
    for (auto& [id, entry] : removed) placement.insert_or_assign(id, std::move(entry));
    placement_changed();
  };
  if (offline) {
    keep_entries();
    return std::unexpected(CoreError(StorageError::offline()));
  }
  auto plan = prepare_full_save(false);
  if (!plan || !*plan) {
    keep_entries();
    full_save_needed = true;
    if (!plan) return std::unexpected(plan.error());
    return std::unexpected(CoreError(StorageError::offline()));
  }
  const CommitOutcome outcome = execute_commit_plan(**plan);
  if (outcome.kind != CommitOutcome::Done) {
    // Restored before the finish keeps the state locally, so that the local
    // copy still names the fragments that stay in the stores.
    keep_entries();
    auto finished = finish_commit(std::move(**plan), outcome);
    if (!finished) return std::unexpected(finished.error());
    if (outcome.kind == CommitOutcome::Offline)
      return std::unexpected(CoreError(StorageError::offline()));
    return std::unexpected(CoreError::state_serde(outcome.text));
  }
  if (auto finished = finish_commit(std::move(**plan), outcome); !finished)
    return std::unexpected(finished.error());

  for (const auto& [id, entry] : removed) {
    ++stats.chunks_removed;
    stats.bytes_freed += entry_stored_bytes(entry);
    router.remove(entry);
    stats.fragments_removed += entry.fragments.size();
    if (chunk_cache) chunk_cache->remove(id);
  }
  full_save_needed = true;
  return stats;
}

}  // namespace velmora
