#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/catalog/lifecycle.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_test_access.hpp"
#include "core/engine/engine_test_support.hpp"
#include "core/engine/thinning.hpp"
#include "core/records/disk_keys.hpp"
#include "tests/support/scoped_notice.hpp"

namespace velmora {
namespace {

using engine_testing::has_file;
using engine_testing::put_file;
using engine_testing::Space;

constexpr std::uint64_t kSnapshotHour = 3600;
// A whole hour since 1970.
constexpr std::uint64_t kT = 500000 * kSnapshotHour;

class Snapshots : public ::testing::Test {
 protected:
  void SetUp() override {
    entry = space.entry(1);
    space.create(entry);
  }
  Engine open() {
    Engine e = space.open_ok(entry);
    EngineTestAccess::now_secs(e) = [] { return kT; };
    return e;
  }
  std::size_t state_writes() const { return space.meta->writes(state_object_key(entry.id)).size(); }

  std::vector<std::uint64_t> seqs(const Engine& e) const {
    std::vector<std::uint64_t> out;
    for (const auto& s : EngineTestAccess::snapshots(e)) out.push_back(s.seq);
    return out;
  }

  std::string content(const Engine& e, std::string_view path) const {
    auto file = EngineTestAccess::fat(e).lookup(path);
    if (!file) return "<assente>";
    return std::to_string((*file)->size) + ":" + to_hex((*file)->chunks.at(0).id.view());
  }

  testing::ScopedNotice<&take_offline_notice> offline_notice_;
  Space space;
  DiskEntry entry;
};

TEST_F(Snapshots, CreateRecordsTheTreeWithItsChangesAndSavesTheState) {
  Engine e = open();
  put_file(e, "/a", "alfa");
  const std::size_t writes = state_writes();

  auto made = e.prepare_snapshot("primo", kT + 5);
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(made->first, 1u);
  ASSERT_TRUE(made->second);
  const CommitPlan& plan = *made->second;
  ASSERT_TRUE(plan.full_save());
  EXPECT_FALSE(plan.full_save()->checkpoint);
  ASSERT_TRUE(e.finish_commit(*made->second, execute_commit_plan(*made->second)));
  EXPECT_EQ(state_writes(), writes + 1);

  ASSERT_EQ(EngineTestAccess::snapshots(e).size(), 1u);
  const SnapshotRecord& r = EngineTestAccess::snapshots(e)[0];
  EXPECT_EQ(r.snapshot, EngineTestAccess::fat(e).tree_hash());
  EXPECT_EQ(r.label, "primo");
  EXPECT_EQ(r.created_at, kT + 5);
  EXPECT_FALSE(r.is_auto);
  EXPECT_EQ(r.summary->added.names, std::vector<std::string>{"a"});
  EXPECT_EQ(EngineTestAccess::snapshot_index(e), EngineTestAccess::fat(e).file_index());
  EXPECT_EQ(EngineTestAccess::size_history(e).back(),
            (SizePoint{kT + 5, e.stored_bytes(), 1, "manual", "primo"}));

  // Twice in a row: the next number, nothing changed since.
  auto second = e.snapshot_create("secondo", kT + 6);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(*second, 2u);
  EXPECT_TRUE(EngineTestAccess::snapshots(e)[1].summary->empty());
  EXPECT_EQ(EngineTestAccess::size_history(e).size(), 2u);

  Engine back = open();
  EXPECT_EQ(EngineTestAccess::snapshots(back), EngineTestAccess::snapshots(e));
  EXPECT_EQ(EngineTestAccess::next_snapshot_seq(back), 3u);
}

TEST_F(Snapshots, CreateWhileOfflineKeepsTheStateLocally) {
  Engine e = open();
  put_file(e, "/a", "alfa");
  EngineTestAccess::offline(e) = true;
  const std::size_t writes = state_writes();
  auto made = e.prepare_snapshot("fuori linea", kT);
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(made->first, 1u);
  EXPECT_FALSE(made->second);
  EXPECT_EQ(state_writes(), writes);
  EXPECT_TRUE(EngineTestAccess::full_save_needed(e));
  EXPECT_TRUE(e.has_pending_state_file());
  EXPECT_EQ(*e.snapshot_create("ancora", kT + 1), 2u);

  // The next open adopts the kept state with its snapshots.
  Engine back = open();
  EXPECT_EQ(seqs(back), (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(Snapshots, AutomaticSnapshotsSkipEmptyAndKnownTreesAndThinTheOlderOnes) {
  Engine e = open();
  const AutoSnapshotPolicy policy;
  // Only the root: nothing.
  auto none = e.auto_snapshot(kT, policy);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(EngineTestAccess::snapshots(e).empty());

  put_file(e, "/a", "1");
  // The tree of a user snapshot counts as taken.
  ASSERT_TRUE(e.snapshot_create("utente", kT + 10));
  none = e.auto_snapshot(kT + 20, policy);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(EngineTestAccess::snapshots(e).size(), 1u);

  // Three automatic snapshots in one hour: the middle one keeps the hour, the
  // oldest goes; the user snapshot in the same hour stays.
  for (std::uint64_t i = 2; i <= 4; ++i) {
    put_file(e, "/a", std::to_string(i));
    auto plan = e.auto_snapshot(kT + 100 * i, policy);
    ASSERT_TRUE(plan) << plan.error().display();
    ASSERT_TRUE(*plan);
    EXPECT_FALSE((*plan)->full_save()->checkpoint);
    ASSERT_TRUE(e.finish_commit(**plan, execute_commit_plan(**plan)));
  }
  EXPECT_EQ(seqs(e), (std::vector<std::uint64_t>{1, 3, 4}));
  EXPECT_TRUE(EngineTestAccess::snapshots(e)[1].is_auto);
  EXPECT_EQ(EngineTestAccess::snapshots(e)[1].label, "");
  EXPECT_EQ(EngineTestAccess::snapshots(e)[2].summary->modified.names,
            std::vector<std::string>{"a"});
  EXPECT_EQ(EngineTestAccess::size_history(e).back(),
            (SizePoint{kT + 400, e.stored_bytes(), 4, "auto", ""}));

  // Unchanged since the last one: nothing, not even a new number.
  none = e.auto_snapshot(kT + 500, policy);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(EngineTestAccess::next_snapshot_seq(e), 5u);

  Engine back = open();
  EXPECT_EQ(seqs(back), (std::vector<std::uint64_t>{1, 3, 4}));
}

TEST_F(Snapshots, LookUpsListingAndMatchingTree) {
  Engine e = open();
  put_file(e, "/a", "alfa");
  ASSERT_TRUE(e.snapshot_create("uno", 100));
  put_file(e, "/b", "beta");
  ASSERT_TRUE(e.snapshot_create("tre", 300));
  ASSERT_TRUE(e.snapshot_create("due", 200));

  std::vector<std::uint64_t> listed;
  for (const SnapshotInfo& s : e.snapshot_list()) listed.push_back(s.created_at);
  EXPECT_EQ(listed, (std::vector<std::uint64_t>{300, 200, 100}));
  EXPECT_EQ(e.snapshot_list()[0],
            (SnapshotInfo{"tre", EngineTestAccess::snapshots(e)[1].summary, 2, 300, false}));

  // Two snapshots of the live tree: the larger number.
  EXPECT_EQ(e.matching_snapshot(), 3u);
  put_file(e, "/c", "gamma");
  EXPECT_FALSE(e.matching_snapshot());

  auto found = e.find_snapshot(1);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->label, "uno");
  for (std::uint64_t absent : {0u, 4u}) {
    auto missing = e.find_snapshot(absent);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "snapshot non trovato");
  }
}

TEST_F(Snapshots, AbsentNumbersChangeNothing) {
  Engine e = open();
  put_file(e, "/a", "alfa");
  ASSERT_TRUE(e.snapshot_create("uno", 100));
  const FileIndex before = EngineTestAccess::fat(e).file_index();
  const std::size_t writes = state_writes();
  auto viewed = e.view_snapshot(9);
  ASSERT_FALSE(viewed);
  EXPECT_EQ(viewed.error().kind(), CoreError::SnapshotNotFound);
  auto restored = e.snapshot_restore(9);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().kind(), CoreError::SnapshotNotFound);
  EXPECT_EQ(EngineTestAccess::fat(e).file_index(), before);
  EXPECT_FALSE(EngineTestAccess::full_save_needed(e));
  EXPECT_EQ(state_writes(), writes);
}

TEST_F(Snapshots, RestoreMakesTheSnapshotTheLiveTreeAndSavesIt) {
  Engine e = open();
  put_file(e, "/a", "alfa");
  ASSERT_TRUE(EngineTestAccess::fat(e).create("/d"));
  put_file(e, "/d/x", "ics");
  ASSERT_TRUE(e.snapshot_create("prima", 100));
  const std::string a_then = content(e, "/a");
  put_file(e, "/a", "alfa cambiata");
  put_file(e, "/b", "beta");
  ASSERT_TRUE(e.snapshot_create("dopo", 200));
  const FileIndex index_after = EngineTestAccess::snapshot_index(e);
  const std::size_t writes = state_writes();

  ASSERT_TRUE(e.snapshot_restore(1));
  EXPECT_EQ(state_writes(), writes + 1);
  EXPECT_EQ(content(e, "/a"), a_then);
  EXPECT_FALSE(has_file(e, "/b"));
  EXPECT_TRUE(has_file(e, "/d/x"));
  EXPECT_EQ(EngineTestAccess::fat(e).tree_hash().id, EngineTestAccess::snapshots(e)[0].snapshot.id);
  // The snapshots stay, and the baseline of the next summary does not move.
  EXPECT_EQ(seqs(e), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(EngineTestAccess::snapshot_index(e), index_after);

  Engine back = open();
  EXPECT_EQ(content(back, "/a"), a_then);
  EXPECT_FALSE(has_file(back, "/b"));

  // Restoring the tree that is already live still writes the full state.
  ASSERT_TRUE(back.snapshot_restore(1));
  EXPECT_EQ(state_writes(), writes + 2);
  EXPECT_EQ(EngineTestAccess::fat(back).tree_hash().id,
            EngineTestAccess::snapshots(back)[0].snapshot.id);
}

TEST_F(Snapshots, RestoreKeepsWhatTheTrashHoldsOfNewerFiles) {
  Engine e = open();
  put_file(e, "/a", "alfa");
  ASSERT_TRUE(e.snapshot_create("prima", 100));
  // A folder made after the snapshot, then trashed.
  ASSERT_TRUE(EngineTestAccess::fat(e).create("/nuova"));
  put_file(e, "/nuova/n", "nuovo");
  const InodeId dir = *EngineTestAccess::fat(e).resolve("/nuova");
  const InodeId file = *EngineTestAccess::fat(e).resolve("/nuova/n");
  const ChunkSet chunks = EngineTestAccess::fat(e).chunks_from_inode(dir);
  ASSERT_FALSE(chunks.empty());
  ASSERT_TRUE(EngineTestAccess::fat(e).detach("/nuova"));
  EngineTestAccess::trash(e).push_back(TrashEntry{1, "/nuova", NodeKind::Dir, dir, 150});

  ASSERT_TRUE(e.snapshot_restore(1));
  EXPECT_FALSE(has_file(e, "/nuova/n"));
  EXPECT_TRUE(EngineTestAccess::fat(e).inodes().contains(dir));
  EXPECT_TRUE(EngineTestAccess::fat(e).inodes().contains(file));
  EXPECT_EQ(EngineTestAccess::fat(e).chunks_from_inode(dir), chunks);

  // And from the saved state: the entry can still be put back.
  Engine back = open();
  ASSERT_TRUE(EngineTestAccess::fat(back).restore_from_trash("/nuova", dir, NodeKind::Dir));
  EXPECT_TRUE(has_file(back, "/nuova/n"));
}

TEST_F(Snapshots, ViewShowsTheSnapshotOnAnEngineThatIsNeverSaved) {
  Engine e = open();
  put_file(e, "/a", "alfa");
  ASSERT_TRUE(e.snapshot_create("prima", 100));
  const FileIndex then = EngineTestAccess::fat(e).file_index();
  put_file(e, "/b", "beta");
  ASSERT_TRUE(e.commit());

  Engine view = open();
  ASSERT_TRUE(view.view_snapshot(1));
  EXPECT_EQ(EngineTestAccess::fat(view).file_index(), then);
  EXPECT_FALSE(EngineTestAccess::full_save_needed(view));
  // The stored state still holds the live tree.
  EXPECT_TRUE(has_file(open(), "/b"));
}

TEST_F(Snapshots, DeleteFreesWhatOnlyThatSnapshotKept) {
  Engine e = open();
  put_file(e, "/a", "alfa");
  put_file(e, "/b", "condiviso");
  ASSERT_TRUE(e.snapshot_create("uno", 100));
  const ChunkId only_first = EngineTestAccess::fat(e).lookup("/a").value()->chunks[0].id;
  put_file(e, "/a", "alfa due");
  ASSERT_TRUE(e.snapshot_create("due", 200));
  const ChunkId only_second = EngineTestAccess::fat(e).lookup("/a").value()->chunks[0].id;
  put_file(e, "/a", "alfa tre");
  ASSERT_TRUE(e.commit());

  // While the snapshots exist, a collection keeps their content.
  auto kept = e.collect_garbage();
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(kept->chunks_removed, 0u);

  const std::size_t objects = EngineTestAccess::router(e).list("disks/").value().size();
  auto freed = e.snapshot_delete(1);
  ASSERT_TRUE(freed) << freed.error().display();
  EXPECT_EQ(freed->chunks_removed, 1u);
  EXPECT_EQ(freed->fragments_removed, 1u);
  EXPECT_FALSE(EngineTestAccess::placement(e).contains(only_first));
  EXPECT_TRUE(EngineTestAccess::placement(e).contains(only_second));
  EXPECT_EQ(EngineTestAccess::router(e).list("disks/").value().size(), objects - 1);
  EXPECT_EQ(seqs(e), std::vector<std::uint64_t>{2});
  // Its point stays, as an automatic one.
  ASSERT_EQ(EngineTestAccess::size_history(e).size(), 2u);
  EXPECT_EQ(EngineTestAccess::size_history(e)[0].kind, "auto");
  EXPECT_EQ(EngineTestAccess::size_history(e)[0].seq, 0u);
  EXPECT_EQ(EngineTestAccess::size_history(e)[0].title, "");
  EXPECT_EQ(EngineTestAccess::size_history(e)[0].at, 100u);
  EXPECT_EQ(EngineTestAccess::size_history(e)[1].title, "due");

  auto absent = e.snapshot_delete(1);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().display(), "snapshot non trovato");
  EXPECT_EQ(EngineTestAccess::size_history(e)[1].kind, "manual");

  Engine back = open();
  EXPECT_EQ(seqs(back), std::vector<std::uint64_t>{2});
  EXPECT_FALSE(EngineTestAccess::placement(back).contains(only_first));
}

TEST_F(Snapshots, ViewOpensADiskOfTheCatalogByName) {
  auto made = open_or_create_disk(space.core, "foto");
  ASSERT_TRUE(made) << made.error().display();
  put_file(*made, "/a", "alfa");
  ASSERT_TRUE(made->snapshot_create("prima", 100));
  const FileIndex then = EngineTestAccess::fat(*made).file_index();
  put_file(*made, "/b", "beta");
  ASSERT_TRUE(made->commit());

  auto view = snapshot_view(space.core, "foto", 1);
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_EQ(EngineTestAccess::fat(*view).file_index(), then);
  auto absent = snapshot_view(space.core, "foto", 2);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), CoreError::SnapshotNotFound);
  // A name no entry holds is not a disk to create here.
  auto unknown = snapshot_view(space.core, "nessuno", 1);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), CoreError::DiskNotFound);
}

TEST_F(Snapshots, AViewNeverWritesOverTheLiveState) {
  auto made = open_or_create_disk(space.core, "foto");
  ASSERT_TRUE(made) << made.error().display();
  put_file(*made, "/a", "alfa");
  ASSERT_TRUE(made->snapshot_create("prima", 100));
  put_file(*made, "/b", "beta");
  ASSERT_TRUE(made->commit());
  const DiskId id = EngineTestAccess::disk_id(*made);
  const auto stored = space.meta->current(state_object_key(id));
  ASSERT_TRUE(stored);

  auto view = snapshot_view(space.core, "foto", 1);
  ASSERT_TRUE(view) << view.error().display();
  engine_testing::expect_refuses_writes(*view);
  EXPECT_EQ(space.meta->current(state_object_key(id)), stored);
  EXPECT_FALSE(space.meta->current(journal_record_key(id, 0)));

  auto live = open_disk(space.core, "foto");
  ASSERT_TRUE(live) << live.error().display();
  EXPECT_TRUE(has_file(*live, "/b"));
  EXPECT_FALSE(EngineTestAccess::read_only(*live));
}

TEST_F(Snapshots, PublishesShareTheNumbersAndTheSummaryBaseline) {
  Engine e = open();
  put_file(e, "/a", "alfa");
  ASSERT_TRUE(e.snapshot_create("utente", 100));
  put_file(e, "/b", "beta");
  ASSERT_TRUE(e.publish(200, "sync", "sync"));
  EXPECT_EQ(seqs(e), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(EngineTestAccess::snapshots(e)[1].summary->added.names, std::vector<std::string>{"b"});
  // The publish moved the baseline: the next snapshot sees no change.
  auto made = e.prepare_snapshot("dopo", 300);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->first, 3u);
  EXPECT_TRUE(EngineTestAccess::snapshots(e)[2].summary->empty());
  EXPECT_EQ(e.matching_snapshot(), 3u);

  // A publish's number serves the snapshot operations.
  put_file(e, "/c", "gamma");
  ASSERT_TRUE(e.snapshot_restore(2));
  EXPECT_FALSE(has_file(e, "/c"));
  EXPECT_TRUE(has_file(e, "/b"));
}

// A snapshot of a tree it has seen keeps its change baselines instead of
// rebuilding them; the summaries and the stored state are those of a full
// rebuild, and changes made between snapshots all show and are kept.
TEST_F(Snapshots, AnUnchangedTreeKeepsItsBaselinesAndTheSameStoredState) {
  Engine e = open();
  put_file(e, "/a", "alfa");
  put_file(e, "/b", "beta");
  ASSERT_TRUE(e.snapshot_create("uno", 100));
  const FileIndex first = EngineTestAccess::fat(e).file_index();

  ASSERT_TRUE(e.snapshot_create("due", 200));
  EXPECT_TRUE(EngineTestAccess::snapshots(e)[1].summary->empty());
  EXPECT_EQ(EngineTestAccess::snapshot_index(e), first);
  EXPECT_EQ(e.matching_snapshot(), 2u);

  // Written and saved between two snapshots: the next one sees every change.
  put_file(e, "/a", "alfa 2");
  ASSERT_TRUE(e.commit());
  put_file(e, "/c", "gamma");
  auto third = e.prepare_snapshot("tre", 300);
  ASSERT_TRUE(third && third->second);
  ASSERT_TRUE(e.finish_commit(*third->second, execute_commit_plan(*third->second)));
  const VersionSummary& s = *EngineTestAccess::snapshots(e)[2].summary;
  EXPECT_EQ(s, summarize_changes(first, EngineTestAccess::fat(e).file_index()));
  EXPECT_EQ(s.modified.names, std::vector<std::string>{"a"});
  EXPECT_EQ(s.added.names, std::vector<std::string>{"c"});
  EXPECT_EQ(EngineTestAccess::snapshot_index(e), EngineTestAccess::fat(e).file_index());

  // Back to a tree seen before (the first one's content): still a full
  // comparison against the last baseline, not a skipped one.
  ASSERT_TRUE(e.snapshot_restore(1));
  ASSERT_TRUE(e.snapshot_create("quattro", 400));
  const SnapshotRecord& fourth = EngineTestAccess::snapshots(e).back();
  EXPECT_EQ(fourth.summary->deleted.names, std::vector<std::string>{"c"});
  EXPECT_EQ(EngineTestAccess::snapshot_index(e), first);

  // What was stored is what a fresh open reads: the same records, the same
  // tree, and baselines rebuilt from it agree with the kept ones.
  const auto kept = EngineTestAccess::snapshots(e);
  const FatState live = EngineTestAccess::fat(e);
  Engine again = open();
  ASSERT_EQ(EngineTestAccess::snapshots(again).size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const SnapshotRecord& r = EngineTestAccess::snapshots(again)[i];
    EXPECT_EQ(r.seq, kept[i].seq);
    EXPECT_EQ(r.snapshot, kept[i].snapshot);
    EXPECT_EQ(r.summary, kept[i].summary);
  }
  EXPECT_EQ(EngineTestAccess::fat(again).tree_hash(), live.tree_hash());
  EXPECT_EQ(EngineTestAccess::snapshot_index(again), EngineTestAccess::snapshot_index(e));
  EXPECT_EQ(content(again, "/a"), content(e, "/a"));
}

// Full saves reuse the encodings of what did not change (the table, the
// placements, frozen tables); whatever the disk went through, the stored
// state must read back as the engine holds it. The engine is only looked at
// through const access here, which keeps its caches.
TEST_F(Snapshots, EverySaveStoresTheStateAsItIsNowWhatWasCachedIncluded) {
  Engine e = open();
  const Engine& now = e;
  auto write = [&](std::string_view path, std::string_view text) {
    auto w = e.write_file(path, as_bytes(text));
    ASSERT_TRUE(w) << w.error().display();
  };
  auto expect_stored = [&](const char* step) {
    SCOPED_TRACE(step);
    const Engine again = open();
    const FatState& a = EngineTestAccess::fat(again);
    const FatState& b = EngineTestAccess::fat(now);
    EXPECT_EQ(a.nodes(), b.nodes());
    EXPECT_EQ(a.inodes(), b.inodes());
    EXPECT_EQ(a.root(), b.root());
    EXPECT_EQ(a.next_inode(), b.next_inode());
    EXPECT_EQ(EngineTestAccess::placement(again), EngineTestAccess::placement(now));
    EXPECT_EQ(EngineTestAccess::snapshots(again), EngineTestAccess::snapshots(now));
    EXPECT_EQ(EngineTestAccess::trash(again), EngineTestAccess::trash(now));
    EXPECT_EQ(EngineTestAccess::inode_versions(again), EngineTestAccess::inode_versions(now));
    EXPECT_EQ(EngineTestAccess::size_history(again), EngineTestAccess::size_history(now));
    EXPECT_EQ(EngineTestAccess::next_snapshot_seq(again), EngineTestAccess::next_snapshot_seq(now));
    EXPECT_EQ(EngineTestAccess::generation(again), EngineTestAccess::generation(now));
  };

  write("/a", "alfa");
  write("/b", "beta");
  ASSERT_TRUE(e.snapshot_create("uno", 100));
  expect_stored("first snapshot");
  ASSERT_TRUE(e.snapshot_create("due", 200));
  expect_stored("unchanged tree");

  // A sealed-later plan of an unchanged tree, then of a changed one.
  for (const char* text : {"", "alfa 2"}) {
    if (*text) write("/a", text);
    auto made = e.prepare_snapshot("differito", 300, true);
    ASSERT_TRUE(made && made->second);
    ASSERT_TRUE(made->second->unsealed && made->second->bytes.empty());
    // Unsealed, a plan is never written.
    EXPECT_EQ(execute_commit_plan(*made->second).kind, CommitOutcome::Failed);
    seal_commit_plan(*made->second);
    ASSERT_FALSE(made->second->unsealed);
    ASSERT_TRUE(e.finish_commit(*made->second, execute_commit_plan(*made->second)));
    expect_stored(text);
  }

  // Only placements change: the same content written again elsewhere, then
  // a file removed and collected, a snapshot deleted, a version recorded.
  write("/c", "alfa 2");
  ASSERT_TRUE(e.commit());
  expect_stored("shared content");
  ASSERT_TRUE(e.record_version("/b", 400));
  ASSERT_TRUE(e.remove_path("/b"));
  ASSERT_TRUE(e.commit());
  expect_stored("file to the trash");
  ASSERT_TRUE(e.snapshot_delete(1));
  ASSERT_TRUE(e.commit());
  expect_stored("snapshot deleted");
  ASSERT_TRUE(e.trash_empty());
  ASSERT_TRUE(e.commit());
  expect_stored("trash emptied");
  ASSERT_TRUE(e.snapshot_restore(2));
  expect_stored("restored");
}

// Records of one tree share its frozen table. Whatever the live disk does
// afterwards (new, changed, moved and removed files, a restore) reaches a new
// table only: a frozen one keeps the tree it was taken of.
TEST_F(Snapshots, FrozenTablesAreSharedAndNoLaterChangeReachesThem) {
  Engine e = open();
  const Engine& now = e;
  auto record = [&](std::size_t i) -> const Snapshot& {
    return EngineTestAccess::snapshots(now).at(i).snapshot;
  };
  put_file(e, "/a", "alfa");
  put_file(e, "/b", "beta");
  ASSERT_TRUE(e.snapshot_create("uno", 100));
  ASSERT_TRUE(e.snapshot_create("due", 200));
  EXPECT_TRUE(record(1).inodes.shares(record(0).inodes));
  const InodeTable taken = record(0).inodes.get();
  const InodeId a = *EngineTestAccess::fat(now).resolve("/a");
  const NodeId a_node = taken.at(a);

  auto expect_frozen = [&](const char* step) {
    SCOPED_TRACE(step);
    for (std::size_t i : {0u, 1u}) {
      EXPECT_EQ(record(i).inodes.get(), taken);
      EXPECT_EQ(record(i).inodes.get().at(a), a_node);
    }
    EXPECT_TRUE(record(1).inodes.shares(record(0).inodes));
  };
  put_file(e, "/a", "alfa 2");
  expect_frozen("a file changed");
  put_file(e, "/c", "gamma");
  ASSERT_TRUE(e.mkdir("/d"));
  ASSERT_TRUE(e.rename("/b", "/d/b", false));
  expect_frozen("a file made, a folder made, a file moved");
  ASSERT_TRUE(e.remove_path("/c"));
  ASSERT_TRUE(e.commit());
  expect_frozen("a file removed, the state saved");

  ASSERT_TRUE(e.snapshot_create("tre", 300));
  EXPECT_FALSE(record(2).inodes.shares(record(0).inodes));
  EXPECT_NE(record(2).inodes.get().at(a), a_node);
  const InodeTable third = record(2).inodes.get();
  expect_frozen("a snapshot of the changed tree");

  // A restore makes the live table from a record's; writing on afterwards
  // changes neither that record nor the others.
  ASSERT_TRUE(e.snapshot_restore(1));
  EXPECT_EQ((*EngineTestAccess::fat(now).lookup("/a"))->size, 4u);
  EXPECT_TRUE(has_file(now, "/b"));
  EXPECT_FALSE(has_file(now, "/d"));
  put_file(e, "/a", "alfa 3");
  put_file(e, "/e", "epsilon");
  ASSERT_TRUE(e.commit());
  expect_frozen("restored, then written");
  EXPECT_EQ(record(2).inodes.get(), third);
  EXPECT_EQ(EngineTestAccess::snapshots(open()), EngineTestAccess::snapshots(now));
}

// The size point of a snapshot counts the placements as they are then: the
// sum is kept between changes of the map, never past one.
TEST_F(Snapshots, EverySizePointCountsThePlacementsAsTheyAreThen) {
  Engine e = open();
  const Engine& now = e;
  auto point = [&](const char* label, std::uint64_t at) {
    auto made = e.snapshot_create(label, at);
    EXPECT_TRUE(made) << made.error().display();
    const std::uint64_t bytes = EngineTestAccess::size_history(now).back().bytes;
    EXPECT_EQ(bytes, placement_stored_bytes(EngineTestAccess::placement(now))) << label;
    return bytes;
  };
  put_file(e, "/a", "alfa");
  const std::uint64_t first = point("uno", 100);
  EXPECT_GT(first, 0u);
  EXPECT_EQ(point("due", 200), first);
  put_file(e, "/b", std::string(5000, 'b'));
  const std::uint64_t grown = point("tre", 300);
  EXPECT_GT(grown, first);
  ASSERT_TRUE(e.remove_path("/b"));
  ASSERT_TRUE(e.trash_empty());
  ASSERT_TRUE(e.snapshot_delete(3));
  EXPECT_EQ(point("quattro", 400), first);
}

}  // namespace
}  // namespace velmora
