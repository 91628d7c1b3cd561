/*
 * Checks which chunks a garbage collection removes from a disk and in what order it does so, using
 * in-memory fakes for the metadata and chunk stores. A typical test writes files, makes some of
 * them unreachable, runs a collection, and compares the returned counts with the placement map and
 * the objects left in the store. Several tests then open a second engine on the same disk, or
 * decode the stored state, because the in-memory maps alone do not show what was saved. Engine
 * internals are reached through EngineTestAccess, which also lets tests edit the trash, snapshots
 * and inode versions directly. Tests that need to reopen the disk build on GcSpace; the others
 * construct an Engine straight on the fakes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/catalog/disk_open.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_test_access.hpp"
#include "core/engine/engine_test_support.hpp"
#include "core/records/disk_keys.hpp"
#include "tests/support/fake_blob_store.hpp"
#include "tests/support/fake_object_store.hpp"
#include "tests/support/scoped_notice.hpp"

namespace velmora {
namespace {

using engine_testing::put_file;
using engine_testing::Space;
using engine_testing::Where;
using testing::FakeBlobStore;
using testing::FakeObjectStore;
using testing::FakeOp;

// Gives the id of the file's first chunk only, so the tests use contents short enough for that one
// chunk to stand for the whole file. A file with an empty chunk list makes at(0) throw.
ChunkId chunk_of(const Engine& e, std::string_view path) {
  auto file = EngineTestAccess::fat(e).lookup(path);
  EXPECT_TRUE(file);
  return (*file)->chunks.at(0).id;
}

// Counts by listing the chunk stores under this disk's prefix, not by reading the placement map,
// so it shows whether fragments were really deleted.
std::size_t fragment_objects(const Engine& e) {
  return EngineTestAccess::router(e)
      .list("disks/" + hex_id16(EngineTestAccess::disk_id(e)) + "/obj/")
      .value()
      .size();
}

// The state the metadata store holds now, opened with the engine's key.
DiskState stored_state(FakeBlobStore& meta, const Engine& e) {
  // Reads the state object alone. Journal records stored beside it are not applied, so a test that
  // cares about them has to check them separately.
  auto bytes = meta.current(state_object_key(EngineTestAccess::disk_id(e)));
  EXPECT_TRUE(bytes);
  if (!bytes) return {};
  SymKey key = derive_state_key(EngineTestAccess::disk_key(e), EngineTestAccess::disk_id(e));
  auto plain = open_state_blob(*bytes, key);
  // The derived key is needed only for the open above, so it is wiped before any check on the
  // result.
  key.wipe();
  EXPECT_TRUE(plain);
  auto state = decode_disk_state(*plain);
  EXPECT_TRUE(state);
  // A state that fails to decode comes back empty, and an empty state would satisfy a "placement
  // is gone" check. The EXPECT_TRUE above is what makes the test fail in that case.
  return state ? std::move(*state) : DiskState{};
}

// Creates one disk per test. Each open() builds another Engine on the same entry and stores, so a
// second engine sees only what the first one saved, not its memory.
class GcSpace : public ::testing::Test {
 protected:
  void SetUp() override {
    entry = space.entry(3);
    space.create(entry);
  }
  Engine open() { return space.open_ok(entry); }

  // Declared before space, so it is constructed first and destroyed last, and it covers the
  // fixture's whole life.
  testing::ScopedNotice<&take_offline_notice> offline_notice_;
  Space space;
  DiskEntry entry;
};

// What keeps a chunk of a file that left the live tree.
enum class Holder { Trash, Snapshot, Version };

class GcHolders : public GcSpace, public ::testing::WithParamInterface<Holder> {};

// Leaves "/a" reachable only through the holder.
void hold_and_detach(Engine& e, Holder holder) {
  // The trash case returns early because move_to_trash already takes "/a" out of the live tree.
  // The other two only record a reference and fall through to remove_path.
  switch (holder) {
    case Holder::Trash:
      ASSERT_TRUE(e.move_to_trash("/a", 10));
      return;
    case Holder::Snapshot: {
      SnapshotRecord record;
      // The tree hash must be taken while "/a" is still in the tree; taken after the removal, the
      // snapshot would not reach the chunk.
      record.snapshot = EngineTestAccess::fat(e).tree_hash();
      record.seq = e.take_snapshot_seq();
      EngineTestAccess::snapshots(e).push_back(std::move(record));
      break;
    }
    case Holder::Version: {
      // The inode and its node id are looked up through the path, so this has to happen before
      // remove_path makes the path unresolvable.
      const InodeId inode = *EngineTestAccess::fat(e).resolve("/a");
      EngineTestAccess::inode_versions(e)[inode].push_back(
          FileVersion{*EngineTestAccess::fat(e).node_id_of(inode), 5});
      break;
    }
  }
  // A failed ASSERT leaves this helper only; the calling test goes on with its next statement.
  ASSERT_TRUE(e.remove_path("/a"));
}

// Used as the test name suffix, which GoogleTest wants to be unique and made of letters and
// digits.
std::string holder_name(const ::testing::TestParamInfo<Holder>& info) {
  switch (info.param) {
    case Holder::Trash:
      return "Trash";
    case Holder::Snapshot:
      return "Snapshot";
    case Holder::Version:
      return "Version";
  }
  return "?";
}

// Clears the whole collection instead of one record, which is enough because the test put just one
// holder in it.
void release(Engine& e, Holder holder) {
  switch (holder) {
    case Holder::Trash:
      EngineTestAccess::trash(e).clear();
      return;
    case Holder::Snapshot:
      EngineTestAccess::snapshots(e).clear();
      return;
    case Holder::Version:
      EngineTestAccess::inode_versions(e).clear();
      return;
  }
}

// Collects twice: first while the holder still reaches the chunk, then after it is released.
// "/vivo" stays in the tree throughout, to show that the second run takes only the held chunk.
TEST_P(GcHolders, KeepsWhatTheHolderReachesUntilItLetsGo) {
  Engine e = open();
  put_file(e, "/a", "trattenuto");
  put_file(e, "/vivo", "vivo");
  const ChunkId held = chunk_of(e, "/a");
  // Read now because the placement entry that carries the length is gone after the second
  // collection.
  const std::uint64_t ct_len = EngineTestAccess::placement(e).at(held).ct_len;
  hold_and_detach(e, GetParam());
  ASSERT_TRUE(e.commit());
  const std::size_t objects = fragment_objects(e);

  auto kept = e.collect_garbage();
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(kept->chunks_removed, 0u);
  EXPECT_TRUE(EngineTestAccess::placement(e).contains(held));
  EXPECT_EQ(fragment_objects(e), objects);
  // Expected even though no chunk was removed: a collection asks for a full save whether or not it
  // found dead chunks.
  EXPECT_TRUE(EngineTestAccess::full_save_needed(e));

  release(e, GetParam());
  auto freed = e.collect_garbage();
  ASSERT_TRUE(freed) << freed.error().display();
  EXPECT_EQ(freed->chunks_removed, 1u);
  // One fragment, with bytes freed equal to the sealed length, means this disk stores a chunk
  // whole, without parity.
  EXPECT_EQ(freed->fragments_removed, 1u);
  EXPECT_EQ(freed->bytes_freed, ct_len);
  // A lower bound, because the sweep may also drop directory nodes that earlier tree changes left
  // behind.
  EXPECT_GE(freed->nodes_removed, 1u);
  EXPECT_FALSE(EngineTestAccess::placement(e).contains(held));
  EXPECT_EQ(fragment_objects(e), objects - 1);
  EXPECT_TRUE(EngineTestAccess::placement(e).contains(chunk_of(e, "/vivo")));
  EXPECT_TRUE(EngineTestAccess::full_save_needed(e));

  // The store's state already lacks the placement.
  EXPECT_FALSE(stored_state(*space.meta, e).placement.contains(held));
  Engine back = open();
  EXPECT_FALSE(EngineTestAccess::placement(back).contains(held));
  EXPECT_TRUE(EngineTestAccess::fat(back).lookup("/vivo"));
}

INSTANTIATE_TEST_SUITE_P(Holders, GcHolders,
                         ::testing::Values(Holder::Trash, Holder::Snapshot, Holder::Version),
                         holder_name);

// ---- chunks waiting for upload ------------------------------------------------------------------

class PendingHolders : public GcSpace, public ::testing::WithParamInterface<Holder> {};

// Content trashed, or overwritten while a snapshot or a version keeps it,
// before its upload: still pending, kept staged at the next open, published.
TEST_P(PendingHolders, StagedContentThatOnlyTheHolderKeepsStaysPending) {
  Engine e = open();
  // Staged content sits in the on-disk cache and is not yet in a chunk store, so losing it here
  // would lose the only copy.
  put_file(e, "/a", "prima", Where::Staged);
  const ChunkId first = chunk_of(e, "/a");
  switch (GetParam()) {
    case Holder::Trash:
      ASSERT_TRUE(e.move_to_trash("/a", 1));
      break;
    case Holder::Snapshot: {
      SnapshotRecord record;
      record.snapshot = EngineTestAccess::fat(e).tree_hash();
      record.seq = e.take_snapshot_seq();
      EngineTestAccess::snapshots(e).push_back(std::move(record));
      // Different content gives "/a" a different chunk, so the first one is now reachable only
      // through the snapshot taken just above.
      put_file(e, "/a", "seconda", Where::Staged);
      break;
    }
    case Holder::Version: {
      const InodeId inode = *EngineTestAccess::fat(e).resolve("/a");
      EngineTestAccess::inode_versions(e)[inode].push_back(
          FileVersion{*EngineTestAccess::fat(e).node_id_of(inode), 5});
      put_file(e, "/a", "seconda", Where::Staged);
      break;
    }
  }
  const auto pending = e.pending_chunks();
  EXPECT_NE(std::find(pending.begin(), pending.end(), first), pending.end());
  // Compared with pending.size() and not a fixed number: the trash case has one staged content,
  // while the overwriting cases have "seconda" waiting as well.
  EXPECT_EQ(e.pending_status().chunks, pending.size());
  EXPECT_EQ(e.staged_batch(64).size(), pending.size());
  ASSERT_TRUE(e.commit());

  Engine back = open();
  EXPECT_TRUE(EngineTestAccess::l2(back)->is_staged(first));
  EXPECT_TRUE(EngineTestAccess::l2(back)->contains(first));
  // Compares whole vectors, so the order of the pending chunks must also survive the reopen.
  EXPECT_EQ(back.pending_chunks(), pending);
  ASSERT_TRUE(back.publish(100, "sync", "sync"));
  EXPECT_TRUE(EngineTestAccess::placement(back).contains(first));
  EXPECT_TRUE(back.pending_chunks().empty());
  // Once published, the chunk has a placement, and its cache entry must stop counting as the only
  // copy.
  EXPECT_FALSE(EngineTestAccess::l2(back)->is_staged(first));
}

INSTANTIATE_TEST_SUITE_P(Holders, PendingHolders,
                         ::testing::Values(Holder::Trash, Holder::Snapshot, Holder::Version),
                         holder_name);

// A save that names an upload leaves the chunk's cache files to be deleted
// later, outside the drive's lock. If meanwhile the chunk was collected and
// a new write staged the same content again, that staged copy is the only
// one: the late deletion leaves it, and it is uploaded again.
TEST_F(GcSpace, ALateReleaseLeavesTheSameContentStagedAgain) {
  Engine e = open();
  const std::string content = "lo stesso contenuto";
  put_file(e, "/a", content, Where::Staged);
  const ChunkId id = chunk_of(e, "/a");
  const std::shared_ptr<ChunkL2> l2 = EngineTestAccess::l2(e);
  // The upload is done by hand here: the sealed bytes are taken from the cache, put through the
  // upload target, and the resulting placement is handed to mark_uploaded.
  auto sealed = l2->get(id);
  ASSERT_TRUE(sealed);
  const UploadTarget target = e.upload_target();
  auto placed = target.router.put(target.disk_hex, id, *sealed);
  ASSERT_TRUE(placed);
  e.mark_uploaded({{id, *placed}});
  // Preparing, executing and finishing the commit are separate steps here, so that the claims can
  // be taken out between the write and finish_commit.
  auto plan = e.prepare_commit(SaveMode::Incremental);
  ASSERT_TRUE(plan && *plan);
  const CommitOutcome outcome = execute_commit_plan(**plan);
  ASSERT_TRUE(outcome.kind == CommitOutcome::Done);
  // Taken out of the written plan, as a caller that deletes them outside the
  // drive's lock does.
  const std::vector<ChunkL2::StagedClaim> claims = std::exchange((*plan)->staged_claims, {});
  ASSERT_EQ(claims.size(), 1u);
  ASSERT_TRUE(e.finish_commit(std::move(**plan), outcome));

  ASSERT_TRUE(e.remove_path("/a"));
  ASSERT_TRUE(e.commit());
  auto collected = e.collect_garbage();
  ASSERT_TRUE(collected) << collected.error().display();
  // The chunk has to be gone from the placement map; otherwise the next write could reuse the
  // uploaded copy and nothing would be staged again.
  ASSERT_FALSE(EngineTestAccess::placement(e).contains(id));
  put_file(e, "/b", content, Where::Staged);
  // Equal content must give the same id, or the old claims would concern another chunk and the
  // release below would prove nothing.
  ASSERT_EQ(chunk_of(e, "/b"), id);

  // These claims date from the first staging. Matching on the chunk id alone would delete the
  // second staged copy, so the release has to tell the two stagings apart.
  l2->release_staged(claims);
  EXPECT_TRUE(l2->is_staged(id));
  EXPECT_TRUE(l2->contains(id));
  EXPECT_EQ(e.pending_chunks(), std::vector<ChunkId>{id});
  ASSERT_TRUE(e.publish(100, "sync", "sync"));
  EXPECT_FALSE(l2->is_staged(id));
  // With the on-disk cache emptied, the read below cannot be served from it.
  e.clear_l2();
  auto back = e.read_file("/b");
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(to_string(*back), content);
}

// "/a" and "/b" have the same content and so share one chunk. Emptying the trash drops "/a" and
// "/c", yet only the chunk of "/c" may go, because "/b" still names the other.
TEST_F(GcSpace, ChunkSharedWithALiveFileSurvivesEmptyingTheTrash) {
  Engine e = open();
  put_file(e, "/a", "condiviso");
  put_file(e, "/b", "condiviso");
  put_file(e, "/c", "solo nel cestino");
  const ChunkId shared = chunk_of(e, "/a");
  const ChunkId alone = chunk_of(e, "/c");
  ASSERT_TRUE(e.move_to_trash("/a", 1));
  ASSERT_TRUE(e.move_to_trash("/c", 2));

  auto stats = e.trash_empty();
  ASSERT_TRUE(stats) << stats.error().display();
  // trash_empty runs the collection itself and returns its counts, so no separate collect_garbage
  // call is needed.
  EXPECT_EQ(stats->chunks_removed, 1u);
  EXPECT_TRUE(EngineTestAccess::trash(e).empty());
  EXPECT_TRUE(EngineTestAccess::placement(e).contains(shared));
  EXPECT_FALSE(EngineTestAccess::placement(e).contains(alone));
}

// ---- counts ------------------------------------------------------------------------------------

struct SizeCase {
  std::uint8_t data;
  std::uint8_t parity;
  std::uint64_t ct_len;
  // Expected bytes freed: the sealed length divided by the data shards, rounded up, times data
  // plus parity. Zero data shards count as one, in both places.
  std::uint64_t bytes;
};
// GoogleTest finds this overload by argument lookup when it prints a parameter. The int casts keep
// the uint8_t values from being printed as characters.
void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << int(c.data) << " + " << int(c.parity) << ", " << c.ct_len << " bytes sealed";
}
void PrintTo(Holder h, std::ostream* os) {
  *os << (h == Holder::Trash ? "trash" : h == Holder::Snapshot ? "snapshot" : "version");
}

class GcSizes : public ::testing::TestWithParam<SizeCase> {};

// Places a chunk by hand that no file names, so the collection must treat it as dead, and then
// checks each count against the record's shape.
TEST_P(GcSizes, CountsEveryFragmentRecordAndTheShardFormula) {
  const SizeCase c = GetParam();
  auto meta = FakeBlobStore::create();
  auto chunks = FakeObjectStore::create("fake");
  DiskId id;
  id.bytes.fill(7);
  Engine e(SecretBytes::generate(), id, meta, {chunks}, 1, 0);

  PlacementEntry entry;
  entry.ec = EcParams{c.data, c.parity};
  entry.ct_len = c.ct_len;
  const std::uint16_t n = static_cast<std::uint16_t>(c.data + c.parity);
  for (std::uint16_t i = 0; i < n; ++i) {
    const std::string key = "disks/x/obj/" + std::to_string(i);
    // Each object holds a single byte while the expected totals come from ct_len, so bytes_freed
    // has to be computed from the record and not from stored sizes.
    chunks->insert(key, Bytes{1});
    entry.fragments.push_back(FragmentLoc{i, "fake", key, {}, std::nullopt});
  }
  // A fragment on a store the disk no longer has still counts.
  entry.fragments.push_back(FragmentLoc{n, "altrove", "disks/x/obj/altrove", {}, std::nullopt});
  const ChunkId dead = ChunkId::from(Bytes(32, 0x5A));
  EngineTestAccess::placement(e).emplace(dead, entry);
  // Collection must drop the in-memory cached copy too; otherwise a chunk with no placement could
  // still be read from there.
  EngineTestAccess::chunk_cache(e)->put(dead, Bytes{1, 2, 3});

  auto stats = e.collect_garbage();
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(stats->chunks_removed, 1u);
  // The extra one is the fragment on "altrove". It adds to this count but not to bytes_freed,
  // which follows the 4 + 2 style shape alone.
  EXPECT_EQ(stats->fragments_removed, n + 1u);
  EXPECT_EQ(stats->bytes_freed, c.bytes);
  EXPECT_EQ(chunks->object_count(), 0u);
  EXPECT_TRUE(EngineTestAccess::placement(e).empty());
  EXPECT_FALSE(EngineTestAccess::chunk_cache(e)->get(dead));
}

// For 4 + 2 and 10 bytes, a shard is 3 bytes and six of them make 18. For 0 + 1, the shard is 10
// bytes and is counted twice, giving 20. An empty chunk frees 0, and 3 + 1 with 9 bytes divides
// evenly into 3, giving 12.
INSTANTIATE_TEST_SUITE_P(Shapes, GcSizes,
                         ::testing::Values(SizeCase{4, 2, 10, 18}, SizeCase{1, 0, 10, 10},
                                           SizeCase{0, 1, 10, 20}, SizeCase{4, 2, 0, 0},
                                           SizeCase{3, 1, 9, 12}));

TEST(GcNothingDead, CallsNoStoreAndStillSweepsAndAsksForAFullSave) {
  auto meta = FakeBlobStore::create();
  auto chunks = FakeObjectStore::create("fake");
  DiskId id;
  id.bytes.fill(8);
  Engine e(SecretBytes::generate(), id, meta, {chunks}, 1, 0);
  put_file(e, "/a", "alfa");
  // A folder that left the tree: a node for the sweep, no chunk.
  ASSERT_TRUE(EngineTestAccess::fat(e).create("/cartella"));
  ASSERT_TRUE(EngineTestAccess::fat(e).detach("/cartella"));
  // Writing "/a" already called the stores, so the logs are cleared to leave only calls made by
  // the collection.
  chunks->script().clear_log();
  meta->script().clear_log();

  auto stats = e.collect_garbage();
  ASSERT_TRUE(stats);
  // The counts are unsigned, so one zero sum checks all three together.
  EXPECT_EQ(stats->chunks_removed + stats->fragments_removed + stats->bytes_freed, 0u);
  EXPECT_TRUE(chunks->script().calls().empty());
  // No state is saved either: the need for a full save is only flagged, and left to a later
  // commit.
  EXPECT_TRUE(meta->script().calls().empty());
  EXPECT_GE(stats->nodes_removed, 1u);
  EXPECT_TRUE(EngineTestAccess::full_save_needed(e));
  EXPECT_EQ(EngineTestAccess::placement(e).size(), 1u);
}

// ---- fragments go only after a state without them is stored
// ---------------------------------------

TEST(GcOrder, FragmentsAreDeletedOnlyAfterTheStateWithoutThemIsStored) {
  auto meta = FakeBlobStore::create();
  auto chunks = FakeObjectStore::create("fake");
  DiskId id;
  id.bytes.fill(9);
  Engine e(SecretBytes::generate(), id, meta, {chunks}, 1, 0);
  put_file(e, "/a", "alfa");
  put_file(e, "/b", "beta");
  // Stores a state that names the chunk of "/a", so there is an old state for the deletion to be
  // wrongly ahead of.
  ASSERT_TRUE(e.commit());
  const ChunkId gone = chunk_of(e, "/a");
  ASSERT_TRUE(e.remove_path("/a"));
  // An incremental record about "/a" would also name it: the save must be full.
  ASSERT_TRUE(e.commit_with_mode(SaveMode::Incremental));

  int deletes = 0;
  int deletes_seeing_old_state = 0;
  // The hook runs inside each chunk store call. Returning nullopt lets the call go ahead, so it
  // observes the metadata store at the moment of the delete without changing the outcome.
  chunks->script().set_hook([&](FakeOp op, std::string_view) -> std::optional<StorageError> {
    if (op != FakeOp::Delete) return std::nullopt;
    ++deletes;
    // If a crash followed a delete while the stored state still named the chunk, the next open
    // would point at a missing fragment. The new state must therefore already be readable here.
    const DiskState now = stored_state(*meta, e);
    if (now.placement.contains(gone)) ++deletes_seeing_old_state;
    return std::nullopt;
  });
  auto stats = e.collect_garbage();
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(stats->chunks_removed, 1u);
  EXPECT_EQ(deletes, 1);
  EXPECT_EQ(deletes_seeing_old_state, 0);
  // The full save must also retire the journal, since a leftover record about "/a" could bring its
  // placement back at the next open.
  EXPECT_EQ(EngineTestAccess::journal_len(e), 0u);
  // Guards the loop below, which would pass without checking anything if the store had no keys.
  EXPECT_TRUE(meta->keys().size() >= 1u);
  for (const std::string& key : meta->keys()) EXPECT_FALSE(key.starts_with(journal_prefix(id)));
}

struct SaveFailure {
  const char* name;
  StorageError error;
};
void PrintTo(const SaveFailure& c, std::ostream* os) { *os << c.name; }

class GcSaveFails : public GcSpace, public ::testing::WithParamInterface<SaveFailure> {};

// Follows one failed save through three stages: the failure itself, a retry while offline that
// must do nothing, and a retry once back online that finishes the work.
TEST_P(GcSaveFails, DeletesNothingAndKeepsThePlacementsUntilASaveSucceeds) {
  Engine e = open();
  put_file(e, "/a", "alfa");
  put_file(e, "/b", "beta");
  ASSERT_TRUE(e.commit());
  const ChunkId gone = chunk_of(e, "/a");
  ASSERT_TRUE(e.move_to_trash("/a", 1));
  const std::size_t objects = fragment_objects(e);

  // Only the write of the state object fails. The chunk store stays usable, so any fragment
  // deleted below would be the collection's own mistake.
  space.meta->script().fail(FakeOp::Put, state_object_key(entry.id), GetParam().error);
  auto stats = e.trash_empty();
  ASSERT_FALSE(stats);
  EXPECT_EQ(fragment_objects(e), objects);
  EXPECT_TRUE(EngineTestAccess::placement(e).contains(gone));
  // The emptied trash is kept despite the error, so the later retry needs only collect_garbage and
  // not another trash_empty.
  EXPECT_TRUE(EngineTestAccess::trash(e).empty());
  EXPECT_TRUE(EngineTestAccess::full_save_needed(e));
  // The engine kept its state in the pending file, placements included.
  EXPECT_TRUE(EngineTestAccess::offline(e));
  EXPECT_TRUE(e.has_pending_state_file());
  {
    // A separate engine reads the pending state, and its scope closes it before the first engine
    // carries on.
    Engine back = open();
    EXPECT_TRUE(EngineTestAccess::placement(back).contains(gone));
    EXPECT_TRUE(EngineTestAccess::trash(back).empty());
  }

  // Still offline: nothing is tried.
  const std::size_t writes = space.meta->writes(state_object_key(entry.id)).size();
  auto offline = e.collect_garbage();
  ASSERT_FALSE(offline);
  // Expected for the "backend" case too: the second call is refused because the engine is offline,
  // and does not repeat the first error.
  EXPECT_EQ(offline.error(), CoreError(StorageError::offline()));
  EXPECT_EQ(space.meta->writes(state_object_key(entry.id)).size(), writes);
  EXPECT_TRUE(EngineTestAccess::placement(e).contains(gone));

  // Sets the flag by hand in place of a reconnection, so that the next collection is allowed to
  // save again.
  EngineTestAccess::offline(e) = false;
  auto later = e.collect_garbage();
  ASSERT_TRUE(later) << later.error().display();
  EXPECT_EQ(later->chunks_removed, 1u);
  EXPECT_EQ(fragment_objects(e), objects - 1);
  EXPECT_FALSE(stored_state(*space.meta, e).placement.contains(gone));
}

INSTANTIATE_TEST_SUITE_P(Failures, GcSaveFails,
                         ::testing::Values(SaveFailure{"offline", StorageError::offline()},
                                           SaveFailure{"backend",
                                                       StorageError::backend("disco pieno")}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- stored versions of the state
// -------------------------------------------------------------------

TEST_F(GcSpace, ChunksThatStoredVersionsNameAreNotCollected) {
  Engine e = open();
  put_file(e, "/storico", "in una versione salvata");
  ASSERT_TRUE(e.commit_with_mode(SaveMode::Checkpoint));
  // Written after the checkpoint, so the stored version does not name it and only the current
  // state does.
  put_file(e, "/recente", "solo nello stato corrente");
  ASSERT_TRUE(e.commit());
  const ChunkId versioned = chunk_of(e, "/storico");
  const ChunkId recent = chunk_of(e, "/recente");
  ASSERT_TRUE(e.remove_path("/storico"));
  ASSERT_TRUE(e.remove_path("/recente"));

  auto stats = e.collect_garbage();
  ASSERT_TRUE(stats) << stats.error().display();
  // Both files are gone from the live tree, but only the chunk of "/recente" is free. The other
  // must keep its placement and fragments while the checkpoint's version exists.
  EXPECT_EQ(stats->chunks_removed, 1u);
  EXPECT_TRUE(EngineTestAccess::placement(e).contains(versioned));
  EXPECT_FALSE(EngineTestAccess::placement(e).contains(recent));

  // The stored version still reads its file.
  auto history = space.meta->history(state_object_key(entry.id));
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  auto old = open_state_version(space.core.user_key_ref(), entry.id, space.meta, {space.chunks}, 1,
                                0, history->back());
  ASSERT_TRUE(old) << old.error().display();
  const ChunkId id = EngineTestAccess::fat(*old).lookup("/storico").value()->chunks.at(0).id;
  // Fetches with the old version's own placement, which shows that the fragments themselves are
  // still there and not just their record.
  EXPECT_TRUE(EngineTestAccess::router(*old).get(EngineTestAccess::placement(*old).at(id)));
}

TEST_F(GcSpace, AStoredVersionThatCannotBeReadStopsTheCollection) {
  Engine e = open();
  put_file(e, "/storico", "in una versione salvata");
  ASSERT_TRUE(e.commit_with_mode(SaveMode::Checkpoint));
  const ChunkId versioned = chunk_of(e, "/storico");
  ASSERT_TRUE(e.remove_path("/storico"));
  const std::size_t writes = space.meta->writes(state_object_key(entry.id)).size();

  // Reading the stored versions tells the collection which chunks they name. If one cannot be
  // read, nothing can be proved dead, so the call must fail before it deletes or saves.
  space.meta->script().fail(FakeOp::GetAt, "", StorageError::backend("rete"));
  auto stats = e.collect_garbage();
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().kind(), CoreError::Storage);
  EXPECT_TRUE(EngineTestAccess::placement(e).contains(versioned));
  EXPECT_EQ(fragment_objects(e), 1u);
  // An unchanged write count shows that the collection stopped before its save, not merely before
  // its deletes.
  EXPECT_EQ(space.meta->writes(state_object_key(entry.id)).size(), writes);
}

}  // namespace
}  // namespace velmora
