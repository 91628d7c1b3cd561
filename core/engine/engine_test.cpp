/*
 * Drives an Engine through saving, reopening and publishing over fake stores, and checks what
 * lands in the store, in the local pending file and in memory. A save takes three steps in order:
 * prepare_commit drains the changes into a plan, execute_commit_plan writes it, and finish_commit
 * applies the outcome to the engine's counters and flags. Full saves replace the state object,
 * while journal records are numbered from 0 on top of it. Failures are scripted on the fakes by
 * operation and key, private engine state is read or set through EngineTestAccess, and a second
 * engine opened on the same disk shows what really persisted.
 */
#include "core/engine/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "core/catalog/disk_open.hpp"
#include "core/engine/engine_test_access.hpp"
#include "core/engine/engine_test_support.hpp"
#include "core/records/disk_keys.hpp"
#include "storage/blob_stores.hpp"
#include "tests/support/failing_env.hpp"
#include "tests/support/fake_blob_store.hpp"
#include "tests/support/fake_object_store.hpp"
#include "tests/support/scoped_notice.hpp"

namespace velmora {
namespace {

using engine_testing::has_file;
using engine_testing::put_file;
using engine_testing::upload_staged;
using engine_testing::Space;
using engine_testing::Where;
using testing::FakeBlobStore;
using testing::FakeObjectStore;
using testing::FakeOp;

// Runs one save: prepare, write, finish.
CoreResult<void> save(Engine& e, SaveMode mode) { return e.commit_with_mode(mode); }

// An empty result stands for both "nothing to save" and a failed prepare; the failure is also
// recorded on the running test. Callers that need a plan therefore assert on it before they
// dereference it. The message after the check is evaluated only when the check fails, so error()
// is not asked of a good result.
std::optional<CommitPlan> prepare(Engine& e, SaveMode mode) {
  auto plan = e.prepare_commit(mode);
  EXPECT_TRUE(plan) << plan.error().display();
  return plan ? std::move(*plan) : std::nullopt;
}

// Gives each test a freshly created disk. Tests model a restart by calling open() again, often
// while the first engine is still alive: the new engine knows only what the stores and the pending
// folder hold.
class EngineSaves : public ::testing::Test {
 protected:
  void SetUp() override {
    // The entry has to be filled before create, which sets up the disk that open() and
    // record_key() refer to afterwards.
    entry = space.entry(1);
    space.create(entry);
  }
  Engine open() { return space.open_ok(entry); }
  std::string record_key(std::uint64_t n) const { return journal_record_key(entry.id, n); }

  // Declared first, so it is constructed before the space and destroyed after it.
  testing::ScopedNotice<&take_offline_notice> offline_notice_;
  Space space;
  DiskEntry entry;
};

// Runs the three steps of a save one by one, because the plan's key and record number must be
// looked at before it is executed.
TEST_F(EngineSaves, IncrementalRecordsNumberFromZeroAndReplay) {
  Engine e = open();
  // Nothing changed: no plan, nothing written.
  EXPECT_FALSE(prepare(e, SaveMode::Incremental));
  // Pass i must produce record i: the first change goes to number 0, the fourth to number 3.
  for (int i = 0; i < 4; ++i) {
    put_file(e, "/f" + std::to_string(i), "contenuto " + std::to_string(i));
    auto plan = prepare(e, SaveMode::Incremental);
    ASSERT_TRUE(plan && plan->journal());
    EXPECT_EQ(plan->key, record_key(i));
    EXPECT_EQ(plan->journal()->record, static_cast<std::uint64_t>(i));
    ASSERT_TRUE(e.finish_commit(*plan, execute_commit_plan(*plan)));
  }
  // With records 0 to 3 written the length is 4, which is also the number the next record would
  // take.
  EXPECT_EQ(EngineTestAccess::journal_len(e), 4u);
  // Placements handed to a record leave this list once the save is finished, so the next record
  // does not repeat them.
  EXPECT_TRUE(EngineTestAccess::new_placements(e).empty());

  Engine back = open();
  EXPECT_EQ(EngineTestAccess::journal_len(back), 4u);
  // The state written at creation held none of these files, so equality here means the four
  // replayed records carried both the file table and the chunk placements.
  EXPECT_EQ(EngineTestAccess::fat(back).file_index(), EngineTestAccess::fat(e).file_index());
  EXPECT_EQ(EngineTestAccess::placement(back), EngineTestAccess::placement(e));
  // Replay must not count as a change, or a freshly opened disk would look as if it had something
  // to save.
  EXPECT_FALSE(EngineTestAccess::fat(back).is_dirty());
}

// A journal holds at most 64 records, numbers 0 to 63. The save that writes number 63 raises the
// full-save flag, and the following save obeys it even though the caller asked for an incremental
// one.
TEST_F(EngineSaves, FullSaveForcedAfterRecord63AndJournalStartsAgain) {
  Engine e = open();
  for (int i = 0; i < 64; ++i) {
    put_file(e, "/f" + std::to_string(i), "x" + std::to_string(i));
    ASSERT_TRUE(save(e, SaveMode::Incremental));
    // At i = 62 the journal has 63 records and the flag is still down; at i = 63 it has 64 and the
    // flag goes up.
    EXPECT_EQ(EngineTestAccess::full_save_needed(e), i == 63) << i;
  }
  EXPECT_EQ(EngineTestAccess::journal_len(e), 64u);
  // The flag concerns the next save only: record 63 itself is still written as a record.
  EXPECT_TRUE(space.meta->current(record_key(63)));

  put_file(e, "/last", "y");
  auto plan = prepare(e, SaveMode::Incremental);
  ASSERT_TRUE(plan && plan->full_save());
  EXPECT_EQ(plan->key, state_object_key(entry.id));
  ASSERT_TRUE(e.finish_commit(*plan, execute_commit_plan(*plan)));
  EXPECT_EQ(EngineTestAccess::journal_len(e), 0u);
  EXPECT_FALSE(EngineTestAccess::full_save_needed(e));
  // A finished full save also removes the old records, since the new state already contains their
  // changes.
  EXPECT_FALSE(space.meta->current(record_key(0)));

  put_file(e, "/again", "z");
  plan = prepare(e, SaveMode::Incremental);
  ASSERT_TRUE(plan && plan->journal());
  // Numbering restarts at 0 after the full save, where going on from the old run would have given
  // 64.
  EXPECT_EQ(plan->key, record_key(0));
}

TEST_F(EngineSaves, CompactAndCheckpointFollowTheFinishTable) {
  Engine e = open();
  // Clean table, empty journal: nothing to save in either full mode.
  EXPECT_FALSE(prepare(e, SaveMode::Compact));
  EXPECT_FALSE(prepare(e, SaveMode::Checkpoint));

  // One record, then Compact: a full save that is no checkpoint.
  put_file(e, "/a", "alfa");
  // The record gives Compact something to fold in; with a clean table and an empty journal it made
  // no plan above.
  ASSERT_TRUE(save(e, SaveMode::Incremental));
  auto plan = prepare(e, SaveMode::Compact);
  ASSERT_TRUE(plan && plan->full_save());
  EXPECT_FALSE(plan->full_save()->checkpoint);
  EXPECT_TRUE(plan->full_save()->add_size_point);
  EXPECT_FALSE(plan->full_save()->drop_local_state);
  ASSERT_TRUE(e.finish_commit(*plan, execute_commit_plan(*plan)));
  EXPECT_FALSE(space.meta->writes(state_object_key(entry.id)).back().checkpoint);
  // The plan asked for a size point, yet none is in the history after a full save that was no
  // checkpoint.
  EXPECT_TRUE(EngineTestAccess::size_history(e).empty());

  // A changed file since the last checkpoint: Checkpoint writes a checkpoint,
  // adds an "auto" point and moves the checkpoint index.
  EngineTestAccess::now_secs(e) = [] { return std::uint64_t{1234}; };
  // No file changed since the Compact save, but that save did not move the checkpoint index, so /a
  // still counts as changed and this becomes a checkpoint.
  ASSERT_TRUE(save(e, SaveMode::Checkpoint));
  auto writes = space.meta->writes(state_object_key(entry.id));
  EXPECT_TRUE(writes.back().checkpoint);
  ASSERT_EQ(EngineTestAccess::size_history(e).size(), 1u);
  EXPECT_EQ(EngineTestAccess::size_history(e)[0].kind, "auto");
  EXPECT_EQ(EngineTestAccess::size_history(e)[0].at, 1234u);
  EXPECT_EQ(EngineTestAccess::checkpoint_index(e), EngineTestAccess::fat(e).file_index());

  // With a journal but no file changed since that checkpoint: a plain put,
  // and the checkpoint index stays.
  EngineTestAccess::trash(e).push_back(TrashEntry{1, "/x", NodeKind::File, InodeId{}, 5});
  EngineTestAccess::full_save_needed(e) = true;
  plan = prepare(e, SaveMode::Checkpoint);
  ASSERT_TRUE(plan && plan->full_save());
  EXPECT_FALSE(plan->full_save()->checkpoint);
  EXPECT_TRUE(plan->full_save()->unchanged);
}

// Sealing has to be a pure function of the engine's state: a random value drawn at each call would
// make the two results differ.
TEST_F(EngineSaves, SealingAnUnchangedEngineTwiceGivesEqualBytes) {
  Engine e = open();
  put_file(e, "/a", "alfa");
  auto first = e.seal_state();
  auto second = e.seal_state();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
}

TEST_F(EngineSaves, JournalRecordSkipsIdsWithoutPlacement) {
  Engine e = open();
  put_file(e, "/a", "alfa");
  ChunkId ghost;
  // This id is queued as newly placed but has no entry in the placement map, so there is no
  // location to write for it.
  ghost.hash.bytes.fill(7);
  EngineTestAccess::new_placements(e).push_back(ghost);
  auto plan = prepare(e, SaveMode::Incremental);
  ASSERT_TRUE(plan && plan->journal());
  // The record is opened again with the disk's own key and id, so the check reads what a replay
  // would read.
  auto delta = open_journal_record(plan->bytes, EngineTestAccess::disk_key(e), entry.id);
  ASSERT_TRUE(delta);
  // Two ids were queued, the one of /a and the ghost; only the one with a known placement is in
  // the record.
  ASSERT_EQ(delta->placement_added.size(), 1u);
  EXPECT_NE(delta->placement_added[0].first, ghost);
}

// ---- outcomes other than written ------------------------------------------------------

struct LostWriteCase {
  const char* name;
  StorageError error;
  // Picks the write that gets lost: the state object when true, journal record 0 when false.
  bool full_save;
  // Picks the disk mode: a Cached disk has a pending folder to fall back on, an Ephemeral one has
  // none.
  bool pending_folder;
  // GoogleTest finds this hook by argument-dependent lookup and prints the case's name instead of
  // its raw bytes.
  friend void PrintTo(const LostWriteCase& c, std::ostream* os) { *os << c.name; }
};

// Holds no shared disk, because the disk's mode depends on the parameter and is chosen inside the
// test.
class EngineLostWrites : public ::testing::TestWithParam<LostWriteCase> {};

// A write that did not reach the store never loses what the prepare drained:
// the next save is a full one, success is reported only when the state went
// to the pending file, and the store ends up with every change.
TEST_P(EngineLostWrites, NextSaveIsFullAndNothingIsLost) {
  const LostWriteCase& c = GetParam();
  Space space;
  const DiskEntry entry = space.entry(3, c.pending_folder ? DiskMode::Cached : DiskMode::Ephemeral);
  space.create(entry);
  const testing::ScopedNotice<&take_offline_notice> offline_notice;
  Engine e = space.open_ok(entry);
  // Checks the assumption behind the whole case: the disk mode alone decides whether there is a
  // pending folder.
  ASSERT_EQ(EngineTestAccess::pending_dir(e) != nullptr, c.pending_folder);

  put_file(e, "/a", "alfa");
  // Raising the flag turns the incremental save below into a full one, so that it writes the state
  // key the failure is scripted for.
  if (c.full_save) EngineTestAccess::full_save_needed(e) = true;
  // The failure must sit on the exact key this save will write. The journal is empty, so the first
  // record is number 0.
  const std::string key =
      c.full_save ? state_object_key(entry.id) : journal_record_key(entry.id, 0);
  space.meta->script().fail(FakeOp::Put, key, c.error);
  auto result = save(e, SaveMode::Incremental);

  const bool offline = c.error.kind() == StorageErrorKind::Offline;
  // The caller sees success only if the changes were kept somewhere: with a pending folder the
  // loss is absorbed, without one the error comes back.
  EXPECT_EQ(result.has_value(), c.pending_folder) << (result ? "" : result.error().display());
  if (!result) {
    // An unreachable store keeps its storage kind, while any other storage error is reported as a
    // state error.
    EXPECT_EQ(result.error().kind(), offline ? CoreError::Storage : CoreError::StateSerde);
  }
  // The prepare has already drained the changes, so a later journal record could not list them
  // again; only a full save still carries them.
  EXPECT_TRUE(EngineTestAccess::full_save_needed(e));
  // A record that did not reach the store is not counted, so its number is not used up.
  EXPECT_EQ(EngineTestAccess::journal_len(e), 0u);
  // With a pending folder even a plain backend error puts the engine offline:
  // journal_failed_cached ends offline, journal_failed_ephemeral stays online.
  EXPECT_EQ(EngineTestAccess::offline(e), offline || c.pending_folder);
  EXPECT_EQ(take_offline_notice(), offline || c.pending_folder);
  EXPECT_EQ(e.has_pending_state_file(), c.pending_folder);

  // Back online: the next incremental save writes the whole state.
  EngineTestAccess::offline(e) = false;
  auto plan = prepare(e, SaveMode::Incremental);
  ASSERT_TRUE(plan && plan->full_save());
  ASSERT_TRUE(e.finish_commit(*plan, execute_commit_plan(*plan)));
  // Once the store has the whole state the local copy has no further use and goes.
  EXPECT_FALSE(e.has_pending_state_file());
  Engine back = space.open_ok(entry);
  EXPECT_TRUE(has_file(back, "/a"));
  // Together with /a being present, this shows that the reopened engine got its data from the
  // store and not from a pending file.
  EXPECT_FALSE(EngineTestAccess::local_state_adopted(back));
}

// Covers all eight combinations of the write that is lost, the error and the pending folder. The
// names become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, EngineLostWrites,
    ::testing::Values(
        LostWriteCase{"journal_offline_cached", StorageError::offline(), false, true},
        LostWriteCase{"journal_failed_cached", StorageError::backend("boom"), false, true},
        LostWriteCase{"journal_offline_ephemeral", StorageError::offline(), false, false},
        LostWriteCase{"journal_failed_ephemeral", StorageError::backend("boom"), false, false},
        LostWriteCase{"full_offline_cached", StorageError::offline(), true, true},
        LostWriteCase{"full_failed_cached", StorageError::backend("boom"), true, true},
        LostWriteCase{"full_offline_ephemeral", StorageError::offline(), true, false},
        LostWriteCase{"full_failed_ephemeral", StorageError::backend("boom"), true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineSaves, FailedWriteReportsTheStorageText) {
  // This space gives its engine no pending folder, as asserted below, so the storage error cannot
  // be absorbed by a local copy and has to reach the caller.
  Space bare(false);
  const DiskEntry e2 = bare.entry(4);
  bare.create(e2);
  Engine e = bare.open_ok(e2);
  ASSERT_FALSE(EngineTestAccess::pending_dir(e));
  put_file(e, "/a", "alfa");
  bare.meta->script().fail(FakeOp::Put, journal_record_key(e2.id, 0),
                           StorageError::backend("quota"));
  auto result = save(e, SaveMode::Incremental);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(),
            "(de)serializzazione dello stato: " + StorageError::backend("quota").display());
  // Only an error of the offline kind means the store is unreachable; a refused write leaves a
  // disk without a pending folder online.
  EXPECT_FALSE(EngineTestAccess::offline(e));
}

TEST_F(EngineSaves, OfflineFullSaveWritesThePendingFileAndTheNextOpenAdoptsIt) {
  Engine e = open();
  put_file(e, "/a", "alfa");
  // The rule is on the state key because commit() writes the whole state and not a journal record.
  space.meta->script().fail(FakeOp::Put, state_object_key(entry.id), StorageError::offline());
  ASSERT_TRUE(e.commit());
  EXPECT_TRUE(EngineTestAccess::offline(e));
  EXPECT_TRUE(take_offline_notice());
  // Taking the notice also clears it, so one offline spell is announced once.
  EXPECT_FALSE(take_offline_notice());
  EXPECT_TRUE(e.has_pending_state_file());

  // While offline every save stays local.
  put_file(e, "/b", "beta");
  // There is no plan although /b is new: while offline, prepare itself puts the state in the
  // pending file, which leaves nothing to send to the store.
  EXPECT_FALSE(prepare(e, SaveMode::Incremental));
  EXPECT_FALSE(EngineTestAccess::fat(e).is_dirty());

  // The store never received /a or /b, so both can only come from the pending file.
  Engine back = open();
  EXPECT_TRUE(EngineTestAccess::local_state_adopted(back));
  // The adopted state is not in the store yet, so the next save has to be a full one.
  EXPECT_TRUE(EngineTestAccess::full_save_needed(back));
  EXPECT_TRUE(has_file(back, "/a"));
  EXPECT_TRUE(has_file(back, "/b"));
  // Opening only reads the file. Until a save reaches the store it is still the sole copy of the
  // work.
  EXPECT_TRUE(back.has_pending_state_file());
}

// The pending file may be the only record of offline work: one that cannot
// be read fails the open with its cause and is left as it was; once the
// cause is gone the next open adopts it.
TEST_F(EngineSaves, UnreadablePendingFileFailsTheOpenUntilItCanBeRead) {
  // The environment is installed before the first open, and the test keeps its own pointer so that
  // faults can be switched on and off between opens.
  auto env = std::make_shared<testing::FailingEnv>();
  space.core.set_env(env);
  const std::filesystem::path state_file = space.pending_root() / hex_id16(entry.id) / "state";
  {
    Engine e = open();
    put_file(e, "/offline", "lavoro offline");
    // Writes the pending file directly, without needing a scripted store failure.
    ASSERT_TRUE(e.keep_state_locally());
  }
  (void)take_offline_notice();
  // Reads the file through a plain stream and not through the failing environment, so an injected
  // fault cannot distort the comparison.
  const auto kept = [&] {
    std::ifstream in(state_file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string written = kept();
  // An empty file would make the later comparisons prove nothing.
  ASSERT_FALSE(written.empty());

  // Both errors mean that the file is there but cannot be read, which must not be treated like a
  // missing file: opening from the store instead would silently drop the offline work.
  for (const int error : {EIO, EACCES}) {
    env->fail(testing::FailingEnv::Op::Read, state_file, error);
    auto failed = space.open(entry);
    ASSERT_FALSE(failed) << error;
    // The system's own text for the error has to appear in the message, so the user learns the
    // cause.
    EXPECT_NE(failed.error().display().find(std::generic_category().message(error)),
              std::string::npos)
        << failed.error().display();
    env->clear();
    EXPECT_EQ(kept(), written);
  }

  Engine back = open();
  EXPECT_TRUE(EngineTestAccess::local_state_adopted(back));
  EXPECT_TRUE(has_file(back, "/offline"));
}

TEST_F(EngineSaves, OfflineSaveOfPlacementsOnlyStillKeepsThem) {
  // The chunk is staged while offline, then uploaded: the file index does not
  // change, the placement does, and it must survive a restart.
  {
    // The full save puts /a in the stored state while its chunk is still only staged, so later
    // only the placement is left to save.
    Engine first = open();
    put_file(first, "/a", "alfa", Where::Staged);
    ASSERT_TRUE(first.commit());
  }
  // Opened with /a in its checkpoint index, so the summary stays empty.
  Engine e = open();
  ASSERT_TRUE(EngineTestAccess::l2(e));
  e.mark_offline();
  (void)take_offline_notice();

  const ChunkId id = e.pending_chunks().at(0);
  // Uploads the staged bytes by hand, under the disk's hex id, and then reports the result through
  // mark_uploaded.
  auto entry_placed = EngineTestAccess::router(e).put(hex_id16(EngineTestAccess::disk_id(e)), id,
                                                      *EngineTestAccess::l2(e)->get(id));
  ASSERT_TRUE(entry_placed);
  e.mark_uploaded({{id, *entry_placed}});
  // The file table is untouched, so a save that looked only at the table would skip the placement.
  ASSERT_FALSE(EngineTestAccess::fat(e).is_dirty());
  ASSERT_TRUE(e.commit());
  EXPECT_TRUE(e.pending_chunks().empty());

  Engine back = open();
  EXPECT_TRUE(EngineTestAccess::placement(back).contains(id));
  EXPECT_TRUE(back.pending_chunks().empty());
}

// Until a saved state names an upload's placement, the chunk's staged copy
// is the only way back to its data (the uploaded object's key is in memory
// only): a save that did not reach the store keeps the copy, the next one
// that does releases it.
TEST_F(EngineSaves, StagedCopiesOfUploadsGoOnlyWithASaveInTheStore) {
  // Each case makes two saves: the first ends as the row says, the second always reaches the
  // store.
  struct Case {
    const char* name;
    SaveMode mode;
    std::optional<StorageError> error;  // of the state's put
    bool offline;                       // the save goes to the pending folder
    bool released;
  };
  // The staged copy is released in the two rows where the store took the state. In the last row
  // the save itself succeeds locally, but that is not enough.
  const std::vector<Case> cases = {
      {"journal record written", SaveMode::Incremental, std::nullopt, false, true},
      {"full save written", SaveMode::Compact, std::nullopt, false, true},
      {"journal record fails", SaveMode::Incremental, StorageError::backend("x"), false, false},
      {"full save fails", SaveMode::Compact, StorageError::backend("x"), false, false},
      {"store unreachable", SaveMode::Incremental, StorageError::offline(), false, false},
      {"pending folder only", SaveMode::Compact, std::nullopt, true, false},
  };
  Engine e = open();
  const std::shared_ptr<ChunkL2> l2 = EngineTestAccess::l2(e);
  ASSERT_TRUE(l2);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is built before n is raised, so the first case uses /f0 with "contenuto 0". Every
    // case has its own text and thus its own chunk.
    const std::string path = "/f" + std::to_string(n);
    put_file(e, path, "contenuto " + std::to_string(n++), Where::Staged);
    upload_staged(e, path);
    const ChunkId id = EngineTestAccess::fat(e).lookup(path).value()->chunks.at(0).id;
    ASSERT_TRUE(EngineTestAccess::placement(e).contains(id));
    // The upload alone has filled in the placement but must not release the copy; only a save may
    // do that.
    ASSERT_TRUE(l2->is_staged(id)) << "released before any save";
    if (c.error) space.meta->script().fail(FakeOp::Put, "", *c.error);
    if (c.offline) e.mark_offline();
    (void)save(e, c.mode);
    (void)take_offline_notice();
    EXPECT_EQ(l2->is_staged(id), !c.released);
    EXPECT_EQ(l2->contains(id), !c.released);

    // Drops the fault and goes back online, so the second save can reach the store. Where the
    // first one already did, this save finds nothing to write and still succeeds.
    space.meta->script().clear_rules();
    EngineTestAccess::offline(e) = false;
    ASSERT_TRUE(save(e, SaveMode::Incremental));
    EXPECT_FALSE(l2->is_staged(id));
    EXPECT_FALSE(l2->contains(id));
  }
  // The staging byte count has to return to zero, so each release is also accounted for.
  EXPECT_EQ(l2->stats().staging_bytes, 0u);
  Engine back = open();
  // With the cache emptied, the reads below have to fetch from the object store, using the
  // placements that the saves recorded.
  EngineTestAccess::l2(back)->clear();
  for (int i = 0; i < n; ++i) {
    auto got = back.read_file("/f" + std::to_string(i));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(to_string(*got), "contenuto " + std::to_string(i));
  }
}

// ---- journal tied to its state -------------------------------------------------------------

TEST_F(EngineSaves, LeftoverJournalOfAnOlderStateIsNeverReplayed) {
  // Builds records 0, 1 and 2, which add /a, /b and /c in that order.
  Engine e = open();
  put_file(e, "/a", "alfa");
  ASSERT_TRUE(save(e, SaveMode::Incremental));
  put_file(e, "/b", "beta");
  ASSERT_TRUE(save(e, SaveMode::Incremental));
  put_file(e, "/c", "gamma");
  ASSERT_TRUE(save(e, SaveMode::Incremental));
  // Removing /c makes a wrong replay visible: record 2 would bring it back.
  ASSERT_TRUE(EngineTestAccess::fat(e).detach("/c"));

  // The full save lands but the journal removal fails (as a crash between the two).
  space.meta->script().fail(FakeOp::RemovePrefix, "", StorageError::backend("x"));
  // The save still succeeds when the old records cannot be removed, because the state is already
  // in the store.
  ASSERT_TRUE(save(e, SaveMode::Compact));
  ASSERT_TRUE(space.meta->current(journal_record_key(entry.id, 2)));

  Engine back = open();
  // All three leftover records belong to the previous state, so the count starts at 0 although
  // their keys exist.
  EXPECT_EQ(EngineTestAccess::journal_len(back), 0u);
  EXPECT_FALSE(has_file(back, "/c"));

  // New records replace 0 and 1; the old record 2 still stops the replay.
  put_file(back, "/d", "delta");
  ASSERT_TRUE(save(back, SaveMode::Incremental));
  put_file(back, "/e", "epsilon");
  ASSERT_TRUE(save(back, SaveMode::Incremental));
  Engine again = open();
  // Records 0 and 1 are new, and the leftover at number 2 ends the replay, which gives a length of
  // 2.
  EXPECT_EQ(EngineTestAccess::journal_len(again), 2u);
  EXPECT_TRUE(has_file(again, "/d"));
  EXPECT_TRUE(has_file(again, "/e"));
  EXPECT_FALSE(has_file(again, "/c"));

  // The next record overwrites the leftover and the replay goes on from there.
  put_file(again, "/f", "zeta");
  ASSERT_TRUE(save(again, SaveMode::Incremental));
  // The new record takes number 2, the leftover's place, so the replay now reaches 3.
  EXPECT_EQ(EngineTestAccess::journal_len(open()), 3u);
}

TEST_F(EngineSaves, DamagedRecordFollowedByNewWritesResurrectsNothing) {
  Engine e = open();
  for (const char* name : {"/a", "/b", "/c", "/d"}) {
    put_file(e, name, name);
    ASSERT_TRUE(save(e, SaveMode::Incremental));
  }
  Bytes damaged = *space.meta->current(record_key(1));
  // Flips a single bit near the end of record 1, the one that added /b.
  damaged[damaged.size() - 3] ^= 0x40;
  space.meta->insert(record_key(1), damaged);

  Engine back = open();
  // Replay stops at the first record that cannot be opened: record 0 counts, while 1, 2 and 3 do
  // not, even though the last two are intact.
  EXPECT_EQ(EngineTestAccess::journal_len(back), 1u);
  EXPECT_TRUE(has_file(back, "/a"));
  EXPECT_FALSE(has_file(back, "/b"));

  // The next record goes to number 1; records 2 and 3 of the old run stay out.
  put_file(back, "/x", "ics");
  auto plan = prepare(back, SaveMode::Incremental);
  ASSERT_TRUE(plan && plan->journal());
  EXPECT_EQ(plan->journal()->record, 1u);
  ASSERT_TRUE(back.finish_commit(*plan, execute_commit_plan(*plan)));

  Engine again = open();
  // Old records 2 and 3 now follow a good record 1 by number, but they continued the damaged one,
  // so the length is 2 and not 4.
  EXPECT_EQ(EngineTestAccess::journal_len(again), 2u);
  EXPECT_TRUE(has_file(again, "/x"));
  EXPECT_FALSE(has_file(again, "/c"));
  EXPECT_FALSE(has_file(again, "/d"));
}

// ---- pending file never overrides a newer stored state ---------------------------------------

TEST_F(EngineSaves, PendingFileSupersededByALaterStoredSave) {
  Engine e = open();
  put_file(e, "/a", "alfa");
  space.meta->script().fail(FakeOp::Put, state_object_key(entry.id), StorageError::offline());
  ASSERT_TRUE(e.commit());
  ASSERT_TRUE(e.has_pending_state_file());
  // A copy of the pending file with /a only, to be put back later. The outer value() unwraps the
  // result of the read, the inner one the file's content.
  const Bytes stale_pending = EngineTestAccess::pending_dir(e)->read_state().value().value();

  // Online again: the forced full save reaches the store; no chunk is pending
  // and nothing was adopted, so the file goes.
  EngineTestAccess::offline(e) = false;
  put_file(e, "/b", "beta");
  ASSERT_TRUE(save(e, SaveMode::Incremental));
  EXPECT_FALSE(e.has_pending_state_file());
  put_file(e, "/c", "gamma");
  // This goes to record 0 on top of the new state, so the store is ahead of the old copy by a full
  // save and a record.
  ASSERT_TRUE(save(e, SaveMode::Incremental));
  ASSERT_EQ(EngineTestAccess::journal_len(e), 1u);

  // A crash between the store write and the file's removal leaves the old
  // copy behind: the next open still takes the newer stored state and journal.
  ASSERT_TRUE(EngineTestAccess::pending_dir(e)->write_state(stale_pending));
  // Adopting the old copy would lose both /b and /c, so the age of the two states must decide and
  // not the mere presence of the file.
  Engine back = open();
  EXPECT_TRUE(has_file(back, "/b"));
  EXPECT_TRUE(has_file(back, "/c"));
  EXPECT_EQ(EngineTestAccess::journal_len(back), 1u);
}

TEST_F(EngineSaves, AdoptedPendingFileIsRewrittenAndLosesToTheJournalAfterIt) {
  Engine e = open();
  put_file(e, "/a", "alfa");
  space.meta->script().fail(FakeOp::Put, state_object_key(entry.id), StorageError::offline());
  ASSERT_TRUE(e.commit());

  Engine back = open();
  ASSERT_TRUE(EngineTestAccess::local_state_adopted(back));
  // The adopted state reaches the store, the file is kept (rewritten) until a
  // publish, and journal records follow.
  ASSERT_TRUE(save(back, SaveMode::Incremental));
  EXPECT_TRUE(back.has_pending_state_file());
  put_file(back, "/b", "beta");
  ASSERT_TRUE(save(back, SaveMode::Incremental));
  ASSERT_EQ(EngineTestAccess::journal_len(back), 1u);

  Engine again = open();
  // /a is in the rewritten file and /b only in record 0, so both appear only if the journal is
  // replayed on top of the adopted state.
  EXPECT_TRUE(has_file(again, "/a"));
  EXPECT_TRUE(has_file(again, "/b"));
  EXPECT_EQ(EngineTestAccess::journal_len(again), 1u);
  EXPECT_TRUE(EngineTestAccess::local_state_adopted(again));
  // The store already holds the adopted state, so adopting it a second time calls for no new full
  // save.
  EXPECT_FALSE(EngineTestAccess::full_save_needed(again));
}

TEST_F(EngineSaves, JournalAfterALocalCopyNeverHidesBehindIt) {
  // Offline with nothing but a journal to compact: the local copy is written
  // anyway; the store must not get a journal record that the copy would
  // override at the next open.
  Engine e = open();
  put_file(e, "/a", "alfa");
  ASSERT_TRUE(save(e, SaveMode::Incremental));
  e.mark_offline();
  // The single record is enough to make this Compact save write the local copy.
  ASSERT_TRUE(save(e, SaveMode::Compact));
  ASSERT_TRUE(e.has_pending_state_file());
  EngineTestAccess::offline(e) = false;
  put_file(e, "/b", "beta");
  auto plan = prepare(e, SaveMode::Incremental);
  // An ordinary incremental save would have written record 1 here. A full save is needed so that
  // the store overtakes the local copy.
  ASSERT_TRUE(plan && plan->full_save());
  ASSERT_TRUE(e.finish_commit(*plan, execute_commit_plan(*plan)));
  put_file(e, "/c", "gamma");
  ASSERT_TRUE(save(e, SaveMode::Incremental));
  Engine back = open();
  EXPECT_TRUE(has_file(back, "/b"));
  EXPECT_TRUE(has_file(back, "/c"));
}

TEST_F(EngineSaves, DiskKeyFromTheUserKeyAndTheSecret) {
  Engine e = open();
  const Bytes dk(32, 0x11);
  e.set_disk_key(space.core.user_key_ref(), dk);
  // The key depends on the user key, the disk's secret and the disk id together. Comparing inside
  // EXPECT_TRUE also keeps key bytes out of the failure output.
  EXPECT_TRUE(EngineTestAccess::disk_key(e) ==
              derive_disk_key(space.core.user_key_ref(), dk, entry.id));
  e.set_mounted(true);
  EXPECT_TRUE(EngineTestAccess::mounted(e));
  // Mounting switches the file table to names that ignore case.
  EXPECT_TRUE(EngineTestAccess::fat(e).case_insensitive());
}

// ---- durability order ------------------------------------------------------------------------

TEST(EngineDurability, ChunkStoresAreFlushedBeforeStateAndJournalWrites) {
  auto meta = FakeBlobStore::create();
  auto chunks = FakeObjectStore::create("fake");
  DiskId id;
  id.bytes.fill(9);
  // Built directly from its parts, so the test can script both the metadata store and the chunk
  // store.
  Engine e(SecretBytes::generate(), id, meta, {chunks}, 1, 0);
  // Every metadata write must find the fragments flushed already.
  std::size_t flushes_at_last_write = 0;
  // The hook sees each operation on the metadata store and notes how many chunk flushes had
  // happened by then. Returning nullopt lets the operation go on.
  meta->script().set_hook([&](FakeOp op, std::string_view) -> std::optional<StorageError> {
    if (op == FakeOp::Put || op == FakeOp::PutCheckpoint)
      flushes_at_last_write = chunks->script().count(FakeOp::Flush);
    return std::nullopt;
  });
  put_file(e, "/a", "alfa");
  ASSERT_TRUE(e.commit());
  // One flush per save: the count is 1 at the state write and 2 at the journal write that follows.
  EXPECT_EQ(flushes_at_last_write, 1u);
  put_file(e, "/b", "beta");
  ASSERT_TRUE(save(e, SaveMode::Incremental));
  EXPECT_EQ(flushes_at_last_write, 2u);

  // A flush that fails keeps the record out of the store.
  chunks->script().fail(FakeOp::Flush, "", StorageError::offline());
  put_file(e, "/c", "gamma");
  auto plan = prepare(e, SaveMode::Incremental);
  ASSERT_TRUE(plan);
  // The flush failure becomes the outcome of the whole plan, so a record never names chunks that
  // the chunk store has not confirmed.
  EXPECT_EQ(execute_commit_plan(*plan), CommitOutcome::offline());
  EXPECT_FALSE(meta->current(plan->key));
}

// ---- publish ---------------------------------------------------------------------------------

TEST_F(EngineSaves, PublishUploadsStagedChunksAndWritesACheckpoint) {
  Engine e = open();
  put_file(e, "/a", "alfa", Where::Staged);
  put_file(e, "/b", "beta", Where::Staged);
  ASSERT_TRUE(save(e, SaveMode::Incremental));
  // The journal record saved the two files, but their chunks are still only staged and go on
  // counting as pending.
  ASSERT_EQ(e.pending_count(), 2u);
  const auto staged = EngineTestAccess::l2(e)->staged_keys();
  ASSERT_EQ(staged.size(), 2u);
  // A pending file from an earlier offline spell goes with the publish.
  ASSERT_TRUE(EngineTestAccess::pending_dir(e)->write_state(*e.seal_state()));
  // An ordinary save keeps the pending file of an adopted state; setting the flag shows that a
  // publish removes it all the same.
  EngineTestAccess::local_state_adopted(e) = true;
  // The clock says 500 while the publish is given 100, so the checks below can tell them apart:
  // the snapshot takes the argument, the size point the clock.
  EngineTestAccess::now_secs(e) = [] { return std::uint64_t{500}; };

  // Counting beforehand makes the later check independent of whatever is stored already: two
  // chunks must add two objects.
  const std::size_t objects_before = EngineTestAccess::router(e).list("disks/").value().size();
  ASSERT_TRUE(e.publish(100, "sync", "sync"));
  EXPECT_EQ(e.pending_count(), 0u);
  EXPECT_TRUE(EngineTestAccess::l2(e)->staged_keys().empty());
  EXPECT_EQ(EngineTestAccess::router(e).list("disks/").value().size(), objects_before + 2);
  ASSERT_EQ(EngineTestAccess::snapshots(e).size(), 1u);
  EXPECT_EQ(EngineTestAccess::snapshots(e)[0].seq, 1u);
  EXPECT_EQ(EngineTestAccess::snapshots(e)[0].created_at, 100u);
  EXPECT_FALSE(EngineTestAccess::snapshots(e)[0].is_auto);
  EXPECT_EQ(EngineTestAccess::snapshots(e)[0].summary->added.names.size(), 2u);
  ASSERT_EQ(EngineTestAccess::size_history(e).size(), 1u);
  // For the "sync" kind the title stays empty; the label is used as a title only for a manual
  // publish.
  EXPECT_EQ(EngineTestAccess::size_history(e)[0],
            (SizePoint{500, e.stored_bytes(), 1, "sync", ""}));
  auto history = space.meta->history(state_object_key(entry.id));
  ASSERT_TRUE(history);
  EXPECT_EQ(history->size(), 1u);
  EXPECT_FALSE(space.meta->current(journal_record_key(entry.id, 0)));
  EXPECT_FALSE(e.has_pending_state_file());
  EXPECT_FALSE(EngineTestAccess::local_state_adopted(e));
  // The checkpoint index moves to the published table, so later saves count file changes from
  // here.
  EXPECT_EQ(EngineTestAccess::checkpoint_index(e), EngineTestAccess::fat(e).file_index());
  EXPECT_EQ(EngineTestAccess::journal_len(e), 0u);

  // A second publish with nothing new: another record, the next number; the
  // manual kind titles its point with the label.
  ASSERT_TRUE(e.publish(101, "etichetta", "manual"));
  ASSERT_EQ(EngineTestAccess::snapshots(e).size(), 2u);
  EXPECT_EQ(EngineTestAccess::snapshots(e)[1].seq, 2u);
  EXPECT_TRUE(EngineTestAccess::snapshots(e)[1].summary->empty());
  // Nothing changed between the two publishes, so both records name the same tree, yet each has
  // its own number.
  EXPECT_EQ(EngineTestAccess::snapshots(e)[1].snapshot, EngineTestAccess::snapshots(e)[0].snapshot);
  EXPECT_EQ(EngineTestAccess::size_history(e).back().title, "etichetta");

  Engine back = open();
  EXPECT_EQ(EngineTestAccess::snapshots(back).size(), 2u);
  EXPECT_EQ(back.pending_count(), 0u);
}

TEST_F(EngineSaves, PublishIsRefusedOfflineAndStopsAtAMissingOrFailedUpload) {
  Engine e = open();
  put_file(e, "/a", "alfa", Where::Staged);
  put_file(e, "/b", "beta", Where::Staged);
  EngineTestAccess::offline(e) = true;
  auto refused = e.prepare_publish(1, "sync", "sync");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "(de)serializzazione dello stato: publish richiede una connessione");
  // The refusal comes before any work: both chunks are still staged and no snapshot is recorded.
  EXPECT_EQ(EngineTestAccess::l2(e)->staged_keys().size(), 2u);
  EXPECT_TRUE(EngineTestAccess::snapshots(e).empty());
  EngineTestAccess::offline(e) = false;

  // The second upload fails: the first chunk stays placed and is journaled next.
  const auto pending = e.pending_chunks();
  auto failing = FakeObjectStore::create("local");
  int puts = 0;
  // Only the two put operations reach the counter, thanks to the short-circuit; the first upload
  // passes and the second fails.
  failing->script().set_hook([&](FakeOp op, std::string_view) -> std::optional<StorageError> {
    if ((op == FakeOp::Put || op == FakeOp::PutLocated) && ++puts == 2)
      return StorageError::backend("rete");
    return std::nullopt;
  });
  // The real router is kept aside so that it can be put back after the failing one.
  const Router saved = EngineTestAccess::router(e);
  EngineTestAccess::router(e) = Router({failing}, 1, 0);
  auto failed = e.prepare_publish(1, "sync", "sync");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Storage);
  // Work done before the failure is kept: the first chunk is placed and queued for the journal,
  // and only the second is still pending.
  EXPECT_TRUE(EngineTestAccess::placement(e).contains(pending[0]));
  EXPECT_EQ(EngineTestAccess::new_placements(e), std::vector<ChunkId>{pending[0]});
  EXPECT_EQ(e.pending_chunks(), std::vector<ChunkId>{pending[1]});
  // The next ordinary save records that placement, so the finished upload need not be repeated
  // after a restart.
  auto plan = prepare(e, SaveMode::Incremental);
  ASSERT_TRUE(plan && plan->journal());
  auto delta = open_journal_record(plan->bytes, EngineTestAccess::disk_key(e), entry.id);
  ASSERT_TRUE(delta);
  ASSERT_EQ(delta->placement_added.size(), 1u);
  EXPECT_EQ(delta->placement_added[0].first, pending[0]);

  // Without the cached copy the publish cannot upload the chunk.
  EngineTestAccess::router(e) = saved;
  // The chunk still has no placement and now has no local bytes either, so its data cannot be
  // sent.
  EngineTestAccess::l2(e)->remove(pending[1]);
  auto missing = e.prepare_publish(1, "sync", "sync");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::MissingPlacement);
  EXPECT_NE(missing.error().display().find("1 chunk"), std::string::npos)
      << missing.error().display();
}

// ---- pending chunks and staging -----------------------------------------------------------------

TEST_F(EngineSaves, PendingChunksStagedBatchAndStaleStaging) {
  Engine e = open();
  put_file(e, "/a", "condiviso", Where::Staged);
  put_file(e, "/b", "condiviso", Where::Staged);  // the same chunk again
  put_file(e, "/c", "terzo", Where::Staged);
  put_file(e, "/d", "quarto", Where::Staged);
  // Four files but three chunks, because /a and /b hold the same text.
  EXPECT_EQ(e.pending_count(), 3u);
  // The argument caps the batch: 2 of the 3 pending chunks come back.
  EXPECT_EQ(e.staged_batch(2).size(), 2u);
  EXPECT_EQ(e.pending_status(), (PendingStatus{4, 3, false}));

  // A placed chunk that is still marked staged, one pinned, and a stray name.
  const auto pending = e.pending_chunks();
  auto placed = EngineTestAccess::router(e).put(hex_id16(EngineTestAccess::disk_id(e)), pending[0],
                                                *EngineTestAccess::l2(e)->get(pending[0]));
  ASSERT_TRUE(placed);
  // The placement is entered by hand and not through a save, so the chunk keeps its staged mark as
  // if the release had been interrupted.
  EngineTestAccess::placement(e).emplace(pending[0], *placed);
  auto placed2 = EngineTestAccess::router(e).put(hex_id16(EngineTestAccess::disk_id(e)), pending[1],
                                                 *EngineTestAccess::l2(e)->get(pending[1]));
  ASSERT_TRUE(placed2);
  EngineTestAccess::placement(e).emplace(pending[1], *placed2);
  EngineTestAccess::l2(e)->pin(pending[1]);
  // The name is not hexadecimal, so it cannot be a chunk id. The temporary stream is closed at the
  // end of the statement, so the file exists before the cleanup runs.
  std::ofstream(EngineTestAccess::l2(e)->root() / "staging" / "non-esadecimale").put('x');

  e.clean_stale_staging();
  // A placed chunk without a pin loses both its staged mark and its cached bytes.
  EXPECT_FALSE(EngineTestAccess::l2(e)->is_staged(pending[0]));
  EXPECT_FALSE(EngineTestAccess::l2(e)->contains(pending[0]));
  // The pin protects the bytes but not the mark: the chunk stays in the cache as an ordinary
  // entry.
  EXPECT_FALSE(EngineTestAccess::l2(e)->is_staged(pending[1]));
  EXPECT_TRUE(EngineTestAccess::l2(e)->contains(pending[1]));
  // Without a placement the staged copy is the only data there is, so the cleanup leaves it.
  EXPECT_TRUE(EngineTestAccess::l2(e)->is_staged(pending[2]));
  const auto keys = EngineTestAccess::l2(e)->staged_keys();
  // Names that are no chunk ids are left where they are.
  EXPECT_NE(std::find(keys.begin(), keys.end(), "non-esadecimale"), keys.end());

  // An engine built straight from its constructor has no cache, so there is nothing to batch and
  // the call must return an empty list.
  Engine no_cache(SecretBytes::generate(), EngineTestAccess::disk_id(e), space.meta, {space.chunks},
                  1, 0);
  put_file(no_cache, "/a", "alfa");
  EXPECT_TRUE(no_cache.staged_batch(5).empty());
}

// ---- building from a state ---------------------------------------------------------------------

TEST(EngineFromState, SnapshotNumbersAreRepairedOnlyWhenBroken) {
  // Stored numbers and next number go in; the numbers expected after loading and a lower bound for
  // the next one come out.
  struct Case {
    std::vector<std::uint64_t> stored;
    std::uint64_t next;
    std::vector<std::uint64_t> expected;
    std::uint64_t min_next;
  };
  // The repeated 5 forces renumbering to 1, 2, 3, with the next at least 4. Numbers 1, 2, 7 are
  // valid despite the gap and stay, but the next rises from 3 to at least 8. A zero is invalid, so
  // 0, 4 becomes 1, 2, while the next stays at 10 or above. An empty list changes nothing.
  for (const Case& c : {Case{{5, 5, 9}, 1, {1, 2, 3}, 4}, Case{{1, 2, 7}, 3, {1, 2, 7}, 8},
                        Case{{0, 4}, 10, {1, 2}, 10}, Case{{}, 1, {}, 1}}) {
    DiskState s;
    for (std::size_t i = 0; i < c.stored.size(); ++i) {
      SnapshotRecord r;
      r.snapshot = s.fat.tree_hash();
      r.seq = c.stored[i];
      // Creation times follow the list order, so renumbering by either gives the same result.
      r.created_at = i;
      s.snapshots.push_back(r);
    }
    s.next_snapshot_seq = c.next;
    Engine e = Engine::from_state(SecretBytes::generate(), DiskId{}, FakeBlobStore::create(),
                                  {FakeObjectStore::create()}, 1, 0, std::move(s));
    std::vector<std::uint64_t> seqs;
    for (const auto& r : EngineTestAccess::snapshots(e)) seqs.push_back(r.seq);
    EXPECT_EQ(seqs, c.expected);
    EXPECT_GE(EngineTestAccess::next_snapshot_seq(e), c.min_next);
  }
}

TEST(EngineFromState, SnapshotIndexIsThatOfTheNewestSnapshot) {
  DiskState s;
  ASSERT_TRUE(s.fat.put_file("/old", FileNode{}));
  SnapshotRecord older;
  // The hash is taken before the next put_file, so this snapshot stands for a tree with /old
  // alone.
  older.snapshot = s.fat.tree_hash();
  older.created_at = 10;
  older.seq = 1;
  ASSERT_TRUE(s.fat.put_file("/new", FileNode{}));
  SnapshotRecord newer;
  newer.snapshot = s.fat.tree_hash();
  newer.created_at = 20;
  newer.seq = 2;
  // Added after both snapshots, so the live table has one file more than the newest of them.
  ASSERT_TRUE(s.fat.put_file("/live", FileNode{}));
  // The newer one listed first: order of creation, not of the list, decides.
  s.snapshots = {newer, older};
  Engine e = Engine::from_state(SecretBytes::generate(), DiskId{}, FakeBlobStore::create(),
                                {FakeObjectStore::create()}, 1, 0, std::move(s));
  // Two entries point to the newer snapshot, /old and /new; the older one would give 1 and the
  // live table 3.
  EXPECT_EQ(EngineTestAccess::snapshot_index(e).size(), 2u);
  // The checkpoint index comes from the live table instead, which also has /live.
  EXPECT_EQ(EngineTestAccess::checkpoint_index(e).size(), 3u);
}

}  // namespace
}  // namespace velmora
