/*
 * Tests opening a stored disk from end to end: the disk key, the sealed state, the journal
 * replayed over it, the local caches and the pending state. Most tests write through one engine,
 * damage, remove or script something in a store, then open a second engine and look at what it
 * recovered. They reach engine internals through EngineTestAccess, so journal lengths and
 * placements are checked directly. The last two tests cover the storage report of one disk and of
 * the whole catalog.
 */
#include "core/catalog/disk_open.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/catalog/catalog.hpp"
#include "core/engine/engine_test_access.hpp"
#include "core/engine/engine_test_support.hpp"
#include "core/records/disk_keys.hpp"
#include "storage/blob_stores.hpp"
#include "tests/support/failing_env.hpp"
#include "tests/support/fake_blob_store.hpp"
#include "tests/support/fake_object_store.hpp"

namespace velmora {
namespace {

using engine_testing::has_file;
using engine_testing::put_file;
using engine_testing::Space;
using engine_testing::Where;
using testing::FakeBlobStore;
using testing::FakeObjectStore;
using testing::FakeOp;

class DiskOpen : public ::testing::Test {
 protected:
  // Each test starts with a created disk whose journal is empty, so the first incremental save
  // takes record 0.
  void SetUp() override {
    entry = space.entry(2);
    space.create(entry);
  }
  std::string record_key(std::uint64_t n) const { return journal_record_key(entry.id, n); }
  // Writes one journal record per name, each adding that file.
  void write_records(std::initializer_list<const char*> names) {
    // A fresh engine replays what is stored first, so records continue the existing journal: after
    // one call with a single name, a call with two names writes numbers 1 and 2.
    Engine e = space.open_ok(entry);
    for (const char* name : names) {
      put_file(e, name, name);
      // A failed ASSERT leaves this helper only; the calling test goes on and fails at its own
      // checks.
      ASSERT_TRUE(e.commit_with_mode(SaveMode::Incremental));
    }
  }

  Space space;
  DiskEntry entry;
};

TEST_F(DiskOpen, ReplaysZeroOneAndSeveralRecords) {
  Engine none = space.open_ok(entry);
  EXPECT_EQ(EngineTestAccess::journal_len(none), 0u);
  EXPECT_TRUE(EngineTestAccess::fat(none).file_index().empty());

  write_records({"/a"});
  Engine one = space.open_ok(entry);
  EXPECT_EQ(EngineTestAccess::journal_len(one), 1u);
  EXPECT_TRUE(has_file(one, "/a"));

  write_records({"/b", "/c"});
  Engine three = space.open_ok(entry);
  EXPECT_EQ(EngineTestAccess::journal_len(three), 3u);
  for (const char* p : {"/a", "/b", "/c"}) EXPECT_TRUE(has_file(three, p)) << p;
  // The helper uses the file's name as its content, so three files have three different contents
  // and need three placements.
  EXPECT_EQ(EngineTestAccess::placement(three).size(), 3u);
  // Replaying must not count as an edit, or merely opening a disk would leave changes to save.
  EXPECT_FALSE(EngineTestAccess::fat(three).is_dirty());
}

TEST_F(DiskOpen, AGapEndsTheReplayAndLaterRecordsAreNeverRead) {
  write_records({"/a", "/b", "/c", "/d"});
  // Of records 0 to 3, number 2 goes: 0 and 1 are applied, and 3 stays in the store beyond the
  // gap.
  ASSERT_TRUE(space.meta->remove(record_key(2)));
  // Drops the reads logged while writing, so the count at the end covers this open alone.
  space.meta->script().clear_log();
  Engine e = space.open_ok(entry);
  EXPECT_EQ(EngineTestAccess::journal_len(e), 2u);
  EXPECT_TRUE(has_file(e, "/b"));
  EXPECT_FALSE(has_file(e, "/d"));
  EXPECT_EQ(space.meta->script().count(FakeOp::Get, record_key(3)), 0u);
}

TEST_F(DiskOpen, DamagedRecordEndsTheReplayAndTheNextWriteTakesItsNumber) {
  write_records({"/a", "/b"});
  Bytes bad = *space.meta->current(record_key(1));
  bad[20] ^= 1;  // the nonce: the commitment no longer matches
  space.meta->insert(record_key(1), bad);
  Engine e = space.open_ok(entry);
  EXPECT_EQ(EngineTestAccess::journal_len(e), 1u);
  put_file(e, "/x", "x");
  auto plan = e.prepare_commit(SaveMode::Incremental);
  // Three conditions in turn: the preparation succeeded, there is something to save, and it is a
  // journal record rather than a full state.
  ASSERT_TRUE(plan && *plan && (*plan)->journal());
  // The new record replaces the damaged one at number 1. At number 2 it would be lost, since every
  // replay would stop at the damaged record before it.
  EXPECT_EQ((*plan)->key, record_key(1));
}

TEST_F(DiskOpen, RecordWithAnEmptyTrashEmptiesTheTrash) {
  {
    Engine e = space.open_ok(entry);
    EngineTestAccess::trash(e).push_back(TrashEntry{1, "/gone", NodeKind::File, InodeId{}, 9});
    // The trash was edited behind the engine's back; forcing a full save puts the entry into the
    // stored state, so that the later record has something to clear.
    EngineTestAccess::full_save_needed(e) = true;
    ASSERT_TRUE(e.commit());
    EngineTestAccess::trash(e).clear();
    put_file(e, "/a", "alfa");
    // This record carries the now empty trash, while the stored state below it still has one
    // entry.
    ASSERT_TRUE(e.commit_with_mode(SaveMode::Incremental));
  }
  Engine back = space.open_ok(entry);
  // An empty trash in a record has to be taken as the new value, not as "unchanged"; otherwise the
  // deleted entry would come back at each open.
  EXPECT_TRUE(EngineTestAccess::trash(back).empty());
  // Still one record, so the trash was emptied by the replay and not by a second full save.
  EXPECT_EQ(EngineTestAccess::journal_len(back), 1u);
}

TEST_F(DiskOpen, StorageFailuresOfTheOpen) {
  struct Case {
    const char* name;
    FakeOp op;
    std::string key;
    StorageError error;
    StorageErrorKind expected;
  };
  // With record 0 stored, the replay goes on to ask for record 1. That number is normally missing
  // and ends the journal quietly; the last case answers it with a backend error instead, which
  // must fail the open.
  write_records({"/a"});
  const std::vector<Case> cases = {
      // Only a missing "dk" means an older disk: an unreachable store fails.
      {"dk_offline", FakeOp::Get, dk_object_key(entry.id), StorageError::offline(),
       StorageErrorKind::Offline},
      {"state_missing", FakeOp::Get, state_object_key(entry.id), StorageError::not_found(),
       StorageErrorKind::NotFound},
      {"journal_backend", FakeOp::Get, record_key(1), StorageError::backend("rete"),
       StorageErrorKind::Backend},
  };
  for (const Case& c : cases) {
    // Leaves only the current case's failure in force.
    space.meta->script().clear_rules();
    space.meta->script().fail(c.op, c.key, c.error);
    auto opened = space.open(entry);
    ASSERT_FALSE(opened) << c.name;
    ASSERT_EQ(opened.error().kind(), CoreError::Storage) << c.name << opened.error().display();
    EXPECT_EQ(opened.error().storage_error()->kind(), c.expected) << c.name;
  }
}

TEST_F(DiskOpen, DiskWithoutItsSecretUsesTheUserKey) {
  const DiskEntry old = space.entry(7);
  {
    // Sealed under the user key itself, with no "dk" record.
    Engine e(space.core.user_key(), old.id, space.meta, {space.chunks}, 1, 0);
    put_file(e, "/vecchio", "dati");
    ASSERT_TRUE(e.commit());
  }
  // Checks the premise: saving through a directly built engine wrote no "dk" record, so the open
  // below has to fall back.
  ASSERT_FALSE(space.meta->current(dk_object_key(old.id)));
  Engine back = space.open_ok(old);
  EXPECT_TRUE(EngineTestAccess::disk_key(back) == space.core.user_key());
  EXPECT_TRUE(has_file(back, "/vecchio"));
}

TEST_F(DiskOpen, UnreadablePendingFileFailsTheOpen) {
  Engine e = space.open_ok(entry);
  // The pending state lives in this directory; without it the writes below would have nowhere to
  // go.
  ASSERT_TRUE(EngineTestAccess::pending_dir(e));
  // Sealed for another disk: a crypto failure.
  Engine other(SecretBytes::generate(), space.entry(9).id, space.meta, {space.chunks}, 1, 0);
  // Written where the next open of the first disk looks for unsaved work. The open must report it,
  // since ignoring the file could silently drop changes.
  ASSERT_TRUE(EngineTestAccess::pending_dir(e)->write_state(*other.seal_state()));
  auto opened = space.open(entry);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), CoreError::Crypto);

  // Four bytes are the start of an envelope and nothing more, so the failure comes from parsing,
  // before any key is used.
  ASSERT_TRUE(EngineTestAccess::pending_dir(e)->write_state(to_bytes("VLMR")));
  opened = space.open(entry);
  ASSERT_FALSE(opened);
  ASSERT_EQ(opened.error().kind(), CoreError::Format);
  EXPECT_EQ(opened.error().formato_error()->kind(), FormatoError::Truncated);
}

// A cached disk of a space with a metadata mirror reads its state from the
// mirror first. A full save whose mirror write fails (a full disk) never
// brings the older state back: the mirror's entry goes, or, when it cannot
// go either, the open takes the remote's newer generation; the saves after
// it store the new state, never the old one.
TEST_F(DiskOpen, AFailedMirrorWriteNeverBringsBackTheOlderState) {
  for (const bool removal_fails : {false, true}) {
    SCOPED_TRACE(removal_fails ? "the stale entry stays" : "the stale entry goes");
    const std::filesystem::path root = space.dir.path() / (removal_fails ? "mirror-b" : "mirror-a");
    auto env = std::make_shared<testing::FailingEnv>();
    auto mirror = LocalStore::open("cache:prova", root, {.env = env});
    ASSERT_TRUE(mirror) << mirror.error().display();
    space.core.set_meta_cache(ObjectBlobStore::create(*mirror));
    // Each pass has its own disk and mirror directory, so nothing left by the first can help or
    // disturb the second.
    const DiskEntry e = space.entry(removal_fails ? 4 : 3);
    space.create(e);
    {
      Engine first = space.open_ok(e);
      put_file(first, "/vecchio", "vecchio");
      ASSERT_TRUE(first.commit());
    }
    const std::filesystem::path mirrored = root / state_object_key(e.id);
    // The first save must have reached the mirror, or there would be no older state to come back.
    ASSERT_TRUE(std::filesystem::exists(mirrored));

    // From here the mirror refuses this one file, so the second save reaches the remote alone.
    env->fail(testing::FailingEnv::Op::Write, mirrored, ENOSPC);
    if (removal_fails) env->fail(testing::FailingEnv::Op::Remove, mirrored, EIO);
    {
      Engine second = space.open_ok(e);
      put_file(second, "/nuovo", "nuovo");
      // The save succeeds although the mirror refused it: the remote copy is the one that counts.
      ASSERT_TRUE(second.commit());
    }
    // Proves that the scripted failures were hit, and that the save did not simply pass the mirror
    // by.
    ASSERT_GT(env->refused(), 0);
    EXPECT_EQ(std::filesystem::exists(mirrored), removal_fails);

    // The mirror still refuses writes during this open. In the second pass it also answers with
    // the older state, so the remote's copy has to win by its generation, even though it cannot be
    // copied back.
    Engine reopened = space.open_ok(e);
    EXPECT_TRUE(has_file(reopened, "/vecchio"));
    EXPECT_TRUE(has_file(reopened, "/nuovo"));
    env->clear();
    put_file(reopened, "/dopo", "dopo");
    // An incremental save on top of the recovered state. Had the open stepped back, this record
    // would extend the older state and "/nuovo" would be missing below.
    ASSERT_TRUE(reopened.commit_with_mode(SaveMode::Incremental));

    // Reads the result both ways, since a correct remote could hide a stale mirror and the other
    // way round.
    for (const bool with_mirror : {true, false}) {
      SCOPED_TRACE(with_mirror ? "through the mirror" : "the remote alone");
      space.core.set_meta_cache(with_mirror ? ObjectBlobStore::create(*mirror) : nullptr);
      Engine last = space.open_ok(e);
      EXPECT_TRUE(has_file(last, "/nuovo"));
      EXPECT_TRUE(has_file(last, "/dopo"));
    }
    space.core.set_meta_cache(nullptr);
  }
}

TEST_F(DiskOpen, CachesAndOfflineFlagFollowTheMode) {
  space.core.set_offline_mode(true);
  Engine cached = space.open_ok(entry);
  EXPECT_TRUE(EngineTestAccess::offline(cached));
  EXPECT_TRUE(EngineTestAccess::l2(cached));
  EXPECT_TRUE(EngineTestAccess::pending_dir(cached));

  const DiskEntry eph = space.entry(5, DiskMode::Ephemeral);
  space.core.set_offline_mode(false);
  space.create(eph);
  // Offline mode is off only while the disk is created. It is on again for the open, so the false
  // flag below follows from the disk's mode and not from the space's setting.
  space.core.set_offline_mode(true);
  Engine e = space.open_ok(eph);
  EXPECT_FALSE(EngineTestAccess::offline(e));
  EXPECT_FALSE(EngineTestAccess::l2(e));
  EXPECT_FALSE(EngineTestAccess::pending_dir(e));
  // The entry has no backends, so the open starts from the default 4 + 2 and then applies the
  // space's own coding, here 1 + 0.
  EXPECT_EQ(EngineTestAccess::router(e).ec(), (EcParams{1, 0}));
}

TEST_F(DiskOpen, BackendsWithoutAFactoryFail) {
  DiskEntry byo = entry;
  // One configured backend is enough to leave the default chunk store. Building the stores comes
  // before reading the disk key or the state, so this error is the first that can occur.
  byo.backends.push_back(BackendConfig{});
  auto opened = space.open(byo);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), CoreError::NoBackendFactory);
}

// An opening is often a command's own copy of a disk that is mounted: the
// chunks the mounted instance staged since its last save are unknown to it
// and must stay. Only the drive host that takes the disk over cleans up.
TEST_F(DiskOpen, OpenLeavesStagedChunksItDoesNotKnow) {
  ChunkId placed;
  {
    Engine e = space.open_ok(entry);
    put_file(e, "/a", "alfa", Where::Staged);
    put_file(e, "/b", "beta", Where::Staged);
    placed = e.pending_chunks().at(0);
    // Uploads the staged chunk by hand and records its placement, skipping the step that would
    // also remove its staging marker. This stands for a run that stopped between the two.
    auto where = EngineTestAccess::router(e).put(hex_id16(EngineTestAccess::disk_id(e)), placed,
                                                 *EngineTestAccess::l2(e)->get(placed));
    ASSERT_TRUE(where);
    EngineTestAccess::placement(e).emplace(placed, *where);  // placed, but the marker left behind
    ASSERT_TRUE(e.commit());
  }
  Engine mounted = space.open_ok(entry);
  const std::vector<ChunkId> before = mounted.pending_chunks();
  put_file(mounted, "/nuovo", "gamma", Where::Staged);  // staged, not saved
  // The chunk of "/nuovo" is found by difference: what is pending now and was not before the
  // write.
  std::vector<ChunkId> after = mounted.pending_chunks();
  std::erase_if(after, [&](const ChunkId& id) { return std::ranges::find(before, id) != before.end(); });
  ASSERT_EQ(after.size(), 1u);
  const ChunkId fresh = after.front();
  // Opened from the saved state, which knows nothing of the fresh chunk, though both engines see
  // the same staging area.
  Engine copy = space.open_ok(entry);
  EXPECT_TRUE(EngineTestAccess::l2(copy)->is_staged(fresh));
  EXPECT_TRUE(EngineTestAccess::l2(copy)->contains(fresh));
  // Three markers: the placed chunk, the other one from the first engine, and the fresh one.
  EXPECT_EQ(EngineTestAccess::l2(copy)->staged_keys().size(), 3u);

  // The instance that writes the disk drops only the marker of the placed chunk.
  mounted.clean_stale_staging();
  EXPECT_FALSE(EngineTestAccess::l2(mounted)->is_staged(placed));
  EXPECT_TRUE(EngineTestAccess::l2(mounted)->is_staged(fresh));
  // The two chunks without a placement keep their markers, as the staged copy may be the only one.
  EXPECT_EQ(EngineTestAccess::l2(mounted)->staged_keys().size(), 2u);
}

TEST_F(DiskOpen, StoredVersionsOpenWithoutTheJournal) {
  Engine e = space.open_ok(entry);
  put_file(e, "/a", "alfa");
  ASSERT_TRUE(e.publish(1, "sync", "sync"));
  put_file(e, "/b", "beta");
  ASSERT_TRUE(e.publish(2, "sync", "sync"));
  put_file(e, "/c", "gamma");
  // Goes to the journal and adds no version of the state, so the history below still has two
  // entries.
  ASSERT_TRUE(e.commit_with_mode(SaveMode::Incremental));
  auto history = space.meta->history(state_object_key(entry.id));
  ASSERT_TRUE(history && history->size() == 2u);

  // The history runs from oldest to newest: the front holds "/a" alone, the back holds "/b" as
  // well.
  auto first = open_state_version_on_default_store(space.core.user_key(), entry.id, space.meta,
                                                   space.chunks, history->front());
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(has_file(*first, "/a"));
  EXPECT_FALSE(has_file(*first, "/b"));
  auto second = open_state_version_on_default_store(space.core.user_key(), entry.id, space.meta,
                                                    space.chunks, history->back());
  ASSERT_TRUE(second);
  EXPECT_TRUE(has_file(*second, "/b"));
  // "/c" exists only in the journal, which belongs to the current state and must not be applied to
  // a stored version.
  EXPECT_FALSE(has_file(*second, "/c"));
  EXPECT_EQ(EngineTestAccess::journal_len(*second), 0u);

  // A store without history cannot.
  auto plain = ObjectBlobStore::create(FakeObjectStore::create());
  // The disk's key record is copied so that the key loads as usual and the failure comes from
  // asking for a version.
  ASSERT_TRUE(plain->put(dk_object_key(entry.id), *space.meta->current(dk_object_key(entry.id))));
  auto none =
      open_state_version_on_default_store(space.core.user_key(), entry.id, plain, space.chunks, 1);
  ASSERT_FALSE(none);
  ASSERT_EQ(none.error().kind(), CoreError::Storage);
  EXPECT_EQ(none.error().storage_error()->kind(), StorageErrorKind::Unsupported);
}

TEST_F(DiskOpen, DebugInfoComparesPlacementsWithStoredObjects) {
  Engine e = space.open_ok(entry);
  put_file(e, "/a", "alfa");
  put_file(e, "/b", "beta");
  // Takes "/b" out of the tree but leaves its chunk placed: two placements, one live chunk, so one
  // is reported as an orphan.
  ASSERT_TRUE(EngineTestAccess::fat(e).detach("/b"));
  const std::string prefix = "disks/" + hex_id16(entry.id) + "/";
  // One fragment lost, one object nobody placed, one other key.
  const std::string lost = EngineTestAccess::placement(e)
                               .at(EngineTestAccess::fat(e).lookup("/a").value()->chunks[0].id)
                               .fragments[0]
                               .object_key;
  ASSERT_TRUE(space.chunks->remove(lost));
  ASSERT_TRUE(space.chunks->put(prefix + "obj/orfano", to_bytes("x")));
  ASSERT_TRUE(space.chunks->put(prefix + "altro", to_bytes("y")));

  auto info = e.debug_info();
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->logical_chunks, 2u);
  EXPECT_EQ(info->live_chunks, 1u);
  EXPECT_EQ(info->orphan_chunks_placement, 1u);
  EXPECT_EQ(info->expected_fragments, 2u);
  // Two fragments placed, one removed and one stray added under "obj/" make 2. The count alone
  // hides the loss, which is why the missing and orphan lists are compared too.
  EXPECT_EQ(info->backend_objects, 2u);
  EXPECT_EQ(info->missing_objects, std::vector<std::string>{lost});
  EXPECT_EQ(info->orphan_objects, std::vector<std::string>{prefix + "obj/orfano"});
  // Keys of the disk outside "obj/" are listed apart and do not count as orphans.
  EXPECT_EQ(info->metadata_objects, std::vector<std::string>{prefix + "altro"});
  EXPECT_EQ(info->physical_bytes, e.stored_bytes());
  EXPECT_EQ(info->ec_data, 1u);
}

TEST_F(DiskOpen, DebugDisksReportsEveryCatalogEntryAndStopsAtAGoneState) {
  DiskEntry trashed = space.entry(6);
  trashed.name = "cestinato";
  trashed.deleted_at = 100;
  space.create(trashed);
  DiskCatalog catalog;
  catalog.disks = {entry, trashed};
  ASSERT_TRUE(save_catalog(space.core, catalog));
  auto all = debug_disks(space.core);
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].name, "disco");
  EXPECT_EQ((*all)[1].name, "cestinato");
  EXPECT_EQ((*all)[1].id, trashed.id);

  // Only the second disk loses its state. The first still opens, yet the call returns an error and
  // no partial report.
  ASSERT_TRUE(space.meta->remove(state_object_key(trashed.id)));
  auto failed = debug_disks(space.core);
  ASSERT_FALSE(failed);
  ASSERT_EQ(failed.error().kind(), CoreError::Storage);
  EXPECT_EQ(failed.error().storage_error()->kind(), StorageErrorKind::NotFound);
}

}  // namespace
}  // namespace velmora
