// Snapshots of an opened disk: user and automatic snapshots with the
// thinning of older automatic ones, look-ups, read-only views and restore.

#include <algorithm>
#include <unordered_set>

#include "core/engine/change_summary.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/thinning.hpp"

namespace velmora {

namespace {

// Keeps frozen copies of the disk's tree as numbered records and can turn one back into the live
// tree. Manual and automatic snapshots both go through append_snapshot, which also maintains the
// summary baseline (snapshot_index with snapshot_index_tree), then add a size point and request a
// full save. The resulting plan still has to pass through execute_commit_plan and finish_commit,
// which snapshot_create does itself. Pointers returned by find_record go into the snapshots
// vector, so they hold only until it changes.
const SnapshotRecord* find_record(const std::vector<SnapshotRecord>& snapshots, std::uint64_t seq) {
  for (const auto& s : snapshots) {
    if (s.seq == seq) return &s;
  }
  return nullptr;
}

// The inode entries (live table) of everything below the trash entries'
// inodes: what the trash needs of the table to keep its content.
InodeTable trash_inodes(const FatState& fat, const std::vector<TrashEntry>& trash) {
  InodeTable out;
  std::vector<InodeId> stack;
  for (const auto& t : trash) stack.push_back(t.inode);
  while (!stack.empty()) {
    const InodeId inode = stack.back();
    stack.pop_back();
    const auto it = fat.inodes().find(inode);
    // An inode is skipped when the live table lacks it or when it was already collected, so one
    // reached twice is walked only once.
    if (it == fat.inodes().end() || !out.emplace(inode, it->second).second) continue;
    auto node = fat.node(it->second);
    if (!node) continue;
    if (const auto* dir = std::get_if<DirNode>(*node)) {
      for (const auto& [name, entry] : dir->entries) stack.push_back(entry.inode);
    }
  }
  return out;
}

}  // namespace

std::uint64_t Engine::append_snapshot(Snapshot frozen, std::string label, std::uint64_t created_at,
                                      bool is_auto) {
  SnapshotRecord record;
  // The same tree as the baseline: nothing changed, and the baseline stays.
  if (snapshot_index_tree == frozen.id) {
    record.summary = VersionSummary{};
  } else {
    FileIndex index = fat.file_index();
    // The comparison needs the old baseline, so it has to run before the new index is moved over
    // it.
    record.summary = summarize_changes(snapshot_index, index);
    snapshot_index = std::move(index);
    snapshot_index_tree = frozen.id;
  }
  record.snapshot = std::move(frozen);
  record.label = std::move(label);
  record.created_at = created_at;
  record.is_auto = is_auto;
  record.seq = take_snapshot_seq();
  const std::uint64_t seq = record.seq;
  snapshots.push_back(std::move(record));
  return seq;
}

CoreResult<std::pair<std::uint64_t, std::optional<CommitPlan>>> Engine::prepare_snapshot(
    std::string label, std::uint64_t created_at, bool defer_seal) {
  // The label and the frozen tree are moved away below, so the title and the tree id are taken
  // first.
  std::string title = label;
  Snapshot frozen = current_tree();
  const SnapshotId tree = frozen.id;
  const std::uint64_t seq = append_snapshot(std::move(frozen), std::move(label), created_at, false);
  push_size_point(created_at, seq, "manual", std::move(title));
  full_save_needed = true;
  auto plan = prepare_full_save(false, tree, defer_seal);
  if (!plan) return std::unexpected(plan.error());
  return std::pair{seq, std::move(*plan)};
}

CoreResult<std::uint64_t> Engine::snapshot_create(std::string label, std::uint64_t created_at) {
  auto made = prepare_snapshot(std::move(label), created_at);
  if (!made) return std::unexpected(made.error());
  auto& [seq, plan] = *made;
  // Without a plan there is nothing to write now, as when the disk is offline; the snapshot is
  // recorded all the same.
  if (!plan) return seq;
  const CommitOutcome outcome = execute_commit_plan(*plan);
  if (auto finished = finish_commit(std::move(*plan), outcome); !finished)
    return std::unexpected(finished.error());
  return seq;
}

CoreResult<std::optional<CommitPlan>> Engine::auto_snapshot(std::uint64_t now,
                                                            const AutoSnapshotPolicy& policy) {
  const FatStats stats = fat.stats();
  if (stats.files == 0 && stats.dirs == 0) return std::optional<CommitPlan>{};
  const Snapshot& live = current_tree();
  for (const auto& s : snapshots) {
    // A manual snapshot of this tree counts too. Leaving before append_snapshot means no number is
    // used up.
    if (s.snapshot.id == live.id) return std::optional<CommitPlan>{};
  }
  Snapshot frozen = live;
  const SnapshotId tree = frozen.id;
  const std::uint64_t seq = append_snapshot(std::move(frozen), "", now, true);
  push_size_point(now, seq, "auto", "");

  // Gathered after the append, so the new snapshot takes part in the thinning; manual ones are
  // never offered to it.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> autos;
  for (const auto& s : snapshots) {
    if (s.is_auto) autos.emplace_back(s.seq, s.created_at);
  }
  const std::vector<std::uint64_t> doomed = thin_auto_snapshots(autos, policy, now);
  if (!doomed.empty()) {
    const std::unordered_set<std::uint64_t> drop(doomed.begin(), doomed.end());
    std::erase_if(snapshots,
                  [&](const SnapshotRecord& s) { return s.is_auto && drop.contains(s.seq); });
  }

  full_save_needed = true;
  return prepare_full_save(false, tree);
}

std::optional<std::uint64_t> Engine::matching_snapshot() const {
  const SnapshotId id = current_tree().id;
  std::optional<std::uint64_t> best;
  for (const auto& s : snapshots) {
    // Several records can share a tree: if 2 and 3 both match, the answer is 3.
    if (s.snapshot.id == id && (!best || s.seq > *best)) best = s.seq;
  }
  return best;
}

CoreResult<SnapshotRecord> Engine::find_snapshot(std::uint64_t seq) const {
  const SnapshotRecord* record = find_record(snapshots, seq);
  if (!record) return std::unexpected(CoreError(CoreError::SnapshotNotFound));
  return *record;
}

CoreResult<void> Engine::view_snapshot(std::uint64_t seq) {
  const SnapshotRecord* record = find_record(snapshots, seq);
  if (!record) return std::unexpected(CoreError(CoreError::SnapshotNotFound));
  // Replaces the live tree in memory only: no full save is requested and nothing is committed.
  fat.restore_snapshot(record->snapshot);
  return {};
}

std::vector<SnapshotInfo> Engine::snapshot_list() const {
  std::vector<SnapshotInfo> out;
  out.reserve(snapshots.size());
  for (const auto& s : snapshots)
    out.push_back(SnapshotInfo{s.label, s.summary, s.seq, s.created_at, s.is_auto});
  // Newest first by creation time, not by number: times 100, 300, 200 come out as 300, 200, 100.
  // Equal times keep their recorded order.
  std::stable_sort(out.begin(), out.end(), [](const SnapshotInfo& a, const SnapshotInfo& b) {
    return a.created_at > b.created_at;
  });
  return out;
}

CoreResult<void> Engine::snapshot_restore(std::uint64_t seq) {
  const SnapshotRecord* record = find_record(snapshots, seq);
  if (!record) return std::unexpected(CoreError(CoreError::SnapshotNotFound));
  // Trash entries made after the snapshot name inodes its table lacks; they
  // keep their entries, or the trash would point at nothing and the next
  // collection would free their content.
  Snapshot restored = record->snapshot;
  InodeTable table = record->snapshot.inodes.get();
  // Reads the live table, so it must run before restore_snapshot replaces it. For an inode in both
  // tables, try_emplace keeps the snapshot's version.
  for (auto& [inode, node] : trash_inodes(fat, trash)) table.try_emplace(inode, node);
  restored.inodes = std::move(table);
  fat.restore_snapshot(restored);
  full_save_needed = true;
  return commit();
}

CoreResult<GcStats> Engine::snapshot_delete(std::uint64_t seq) {
  const auto it =
      std::ranges::find_if(snapshots, [&](const SnapshotRecord& s) { return s.seq == seq; });
  if (it == snapshots.end()) return std::unexpected(CoreError(CoreError::SnapshotNotFound));
  // The record has to go before the collection below, which keeps the content of snapshots still
  // listed.
  snapshots.erase(it);
  // The size measurement stays in the history, but its link to the deleted number is cut.
  for (SizePoint& p : size_history) {
    if (p.seq != seq) continue;
    p.kind = "auto";
    p.seq = 0;
    p.title.clear();
  }
  return collect_garbage();
}

}  // namespace velmora
