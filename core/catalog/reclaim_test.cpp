/*
 * Checks the two deleters and the catalog steps around them against fake stores. The
 * ReclaimObjects and ReclaimDisk tests fill stores directly and need no catalog; they read the
 * outcome from the keys left, the operations logged by each store's script and the progress
 * reports. The ReclaimCatalogTest cases run on a whole data space, where an entry must first be
 * marked by the purge before finalizing can drop it.
 */
#include "core/catalog/reclaim.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/catalog/lifecycle.hpp"
#include "core/catalog/lifecycle_test_support.hpp"
#include "core/engine/engine_test_access.hpp"

namespace velmora {
namespace {

using namespace lifecycle_testing;
using Report = std::pair<std::uint64_t, std::uint64_t>;

// Fills the id with one repeated byte, so different arguments give disks with different prefixes.
DiskId disk(std::uint8_t b) {
  DiskId id;
  id.bytes.fill(b);
  return id;
}

// Numbering starts at 1000, so the keys run obj/1000, obj/1001 and so on; obj/1003 is the fourth
// object.
void fill(FakeObjectStore& store, const DiskId& id, int n) {
  for (int i = 0; i < n; ++i)
    store.insert(disk_prefix(id) + "obj/" + std::to_string(1000 + i), Bytes{1, 2, 3});
}

// Each comparison adds 0 or 1, which makes the sum the number of keys under the disk's prefix.
std::size_t under(const FakeObjectStore& store, const DiskId& id) {
  std::size_t n = 0;
  for (const std::string& key : store.keys()) n += key.starts_with(disk_prefix(id));
  return n;
}

// The callback holds a pointer to this recorder, which must outlive the deleter's call. The vector
// needs no lock because progress is called on the thread that runs the deleter.
struct Recorder {
  std::vector<Report> reports;
  ReclaimProgress callback() {
    return [this](std::uint64_t d, std::uint64_t t) { reports.emplace_back(d, t); };
  }
};

TEST(ReclaimObjects, KeepsSixteenInFlightAndReportsEveryEight) {
  auto a = FakeObjectStore::create("a");
  auto b = FakeObjectStore::create("b");
  const DiskId id = disk(1);
  fill(*a, id, 60);
  fill(*b, id, 40);
  fill(*a, disk(2), 3);  // another disk's objects stay
  // The delay lets deletions overlap. The reports count completions, so the expected list holds
  // whatever order they end in.
  for (auto* s : {a.get(), b.get()})
    s->script().set_latency(std::chrono::milliseconds(2), FakeOp::Delete);

  Recorder rec;
  auto r = reclaim_disk_objects({a, b}, id, rec.callback());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(under(*a, id) + under(*b, id), 0u);
  EXPECT_EQ(under(*a, disk(2)), 3u);

  // The first (0, 100) follows the counting pass. The second follows the second listing, which
  // still finds all 100 objects, so done is 100 - 100 = 0. Then come 8, 16 and so on up to 96, and
  // the last report is 100 because done equals total.
  std::vector<Report> expected{{0, 100}, {0, 100}};
  for (std::uint64_t n = 8; n < 100; n += 8) expected.emplace_back(n, 100);
  expected.emplace_back(100, 100);
  EXPECT_EQ(rec.reports, expected);
  EXPECT_EQ(a->script().count(FakeOp::Delete) + b->script().count(FakeOp::Delete), 100u);
  // The single prefix removal is the closing one; no folder removal came before the deletions.
  EXPECT_EQ(a->script().count(FakeOp::RemovePrefix), 1u);
}

// Deletions wait at a gate until sixteen are in flight together; the gate then
// stays open. The gauge shows sixteen at once and never more.
TEST(ReclaimObjects, InFlightGaugeStopsAtSixteen) {
  // With 200 objects there is work left after the first sixteen deletions, so the refill after
  // each completion is tested too.
  auto a = FakeObjectStore::create("a");
  const DiskId id = disk(1);
  fill(*a, id, 200);
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    int waiting = 0;
    bool open = false;
  };
  // The hook shares ownership of the gate, so the gate lives as long as the store can call it.
  auto gate = std::make_shared<Gate>();
  a->script().set_hook([gate](FakeOp op, std::string_view) -> std::optional<StorageError> {
    if (op != FakeOp::Delete) return std::nullopt;
    std::unique_lock lock(gate->m);
    // `waiting` counts arrivals and is never lowered, so it equals sixteen exactly once. Later
    // deletions find the gate open and pass without waiting.
    if (++gate->waiting == static_cast<int>(kReclaimInFlight)) gate->open = true;
    gate->cv.notify_all();
    // The bound only guards against a hang if fewer than sixteen ever arrive.
    gate->cv.wait_for(lock, std::chrono::seconds(120), [&] { return gate->open; });
    return std::nullopt;
  });
  ASSERT_TRUE(reclaim_disk_objects({a}, id, {}));
  EXPECT_TRUE(gate->open);
  EXPECT_EQ(a->script().max_in_flight(), 16);
  EXPECT_EQ(a->script().count(FakeOp::Delete), 200u);
  EXPECT_EQ(under(*a, id), 0u);
}

TEST(ReclaimObjects, NothingLeftReportsZeroAndRemovesEachPrefix) {
  auto a = FakeObjectStore::create("a");
  auto b = FakeObjectStore::create("b");
  Recorder rec;
  ASSERT_TRUE(reclaim_disk_objects({a, b}, disk(1), rec.callback()));
  // A total of 0 returns after the opening report, so there is no second (0, 0).
  EXPECT_EQ(rec.reports, (std::vector<Report>{{0, 0}}));
  for (auto* s : {a.get(), b.get()}) {
    EXPECT_EQ(s->script().count(FakeOp::RemovePrefix, disk_prefix(disk(1))), 1u);
    EXPECT_EQ(s->script().count(FakeOp::Delete), 0u);
  }
}

TEST(ReclaimObjects, FolderRemovalLeavesNothingToDeleteOneByOne) {
  auto a = FakeObjectStore::create("a");
  a->set_prefix_delete(true);
  const DiskId id = disk(1);
  fill(*a, id, 20);
  Recorder rec;
  ASSERT_TRUE(reclaim_disk_objects({a}, id, rec.callback()));
  // The folder removal empties the prefix, so the second listing finds nothing and the report
  // jumps from 0 to 20.
  EXPECT_EQ(rec.reports, (std::vector<Report>{{0, 20}, {20, 20}}));
  EXPECT_EQ(a->script().count(FakeOp::Delete), 0u);
  // That early return also skips the closing removal, which leaves one prefix removal in the log
  // instead of two.
  EXPECT_EQ(a->script().count(FakeOp::RemovePrefix), 1u);
  EXPECT_EQ(under(*a, id), 0u);
}

// A store that cannot be listed the first time adds its objects only at the
// second listing: done starts at 0, passes total once and reports go on at
// multiples of 8; its listing failure is the result.
TEST(ReclaimObjects, UnlistedStoreIsReportedAtTheEndAndCountsPastTotal) {
  auto a = FakeObjectStore::create("a");
  auto b = FakeObjectStore::create("b");
  const DiskId id = disk(1);
  fill(*a, id, 3);
  fill(*b, id, 18);
  // The failure is scripted for one listing only, so the counting pass sees just the 3 objects of
  // the first store.
  b->script().fail(FakeOp::List, "disks/", StorageError::backend("elenco"), 1);
  Recorder rec;
  auto r = reclaim_disk_objects({a, b}, id, rec.callback());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError(StorageError::backend("elenco")));
  // The second listing finds 3 + 18 = 21 objects against a total of 3, so done starts at 0. The
  // reports then come at 3, which equals the total, and at the multiples 8 and 16.
  EXPECT_EQ(rec.reports, (std::vector<Report>{{0, 3}, {0, 3}, {3, 3}, {8, 3}, {16, 3}}));
  EXPECT_EQ(under(*a, id) + under(*b, id), 0u);
}

TEST(ReclaimObjects, FailedDeletionIsRememberedAndOthersGoOn) {
  auto a = FakeObjectStore::create("a");
  auto b = FakeObjectStore::create("b");
  const DiskId id = disk(1);
  fill(*a, id, 10);
  fill(*b, id, 10);
  // The failure is permanent for this one key, so exactly one object of the first store must
  // survive while the other 19 go.
  a->script().fail_always(FakeOp::Delete, disk_prefix(id) + "obj/1003", StorageError::offline());
  // The final prefix removal cannot clear it either (its deletes fail too).
  auto r = reclaim_disk_objects({a, b}, id, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError(StorageError::offline()));
  EXPECT_EQ(under(*a, id), 1u);
  EXPECT_EQ(under(*b, id), 0u);
}

TEST(ReclaimDisk, SecureOnlyWhenAskedAndLastFailureWins) {
  auto a = FakeObjectStore::create("a");
  auto b = FakeObjectStore::create("b");
  auto c = FakeObjectStore::create("c");
  const DiskId id = disk(1);
  for (auto* s : {a.get(), b.get(), c.get()}) fill(*s, id, 2);
  // The plain removal empties the first store and must leave its count of secure removals at 0, so
  // the count of 1 at the end belongs to the secure run alone.
  ASSERT_TRUE(reclaim_disk({a}, id, false));
  EXPECT_EQ(a->script().count(FakeOp::RemovePrefixSecure), 0u);

  // The first and the last store fail and the middle one works. The error must be the last in
  // store order, and the failure of the first must not keep the others from being tried.
  a->script().fail(FakeOp::RemovePrefixSecure, "", StorageError::backend("primo"));
  c->script().fail(FakeOp::RemovePrefixSecure, "", StorageError::backend("ultimo"));
  auto r = reclaim_disk({a, b, c}, id, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), CoreError(StorageError::backend("ultimo")).display());
  EXPECT_EQ(under(*b, id), 0u);
  for (auto* s : {a.get(), b.get(), c.get()})
    EXPECT_EQ(s->script().count(FakeOp::RemovePrefixSecure), 1u);
}

// Each test gets a new fixture object and with it an empty space of its own.
class ReclaimCatalogTest : public ::testing::Test {
 protected:
  TestSpace space;
};

TEST_F(ReclaimCatalogTest, FinalizeIsIdempotentAndPrunesTheDisksFolders) {
  auto made = open_or_create_disk(space.core, "dati");
  ASSERT_TRUE(made);
  const DiskId id = EngineTestAccess::disk_id(*made);
  const std::string hex = hex_id16(id);
  // Its cache holds a staged chunk: the disk is gone, so it goes anyway.
  touch(space.l2_root() / hex / "staging" / std::string(64, 'a'));
  touch(space.pending_root() / hex / "state");
  // The purge marks the entry as being reclaimed; without the mark the finalize below would
  // succeed and change nothing.
  ASSERT_TRUE(purge_disk_metadata(space.core, "dati", false, 5));

  // An active entry's id, and an unknown id, write nothing.
  const std::size_t writes = space.catalog_writes();
  ASSERT_TRUE(reclaim_finalize(space.core, disk(0xEE)));
  EXPECT_EQ(space.catalog_writes(), writes);

  ASSERT_TRUE(reclaim_finalize(space.core, id));
  EXPECT_TRUE(space.catalog().disks.empty());
  EXPECT_FALSE(fs::exists(space.l2_root() / hex));
  EXPECT_FALSE(fs::exists(space.pending_root() / hex));
  // The count is taken after the entry is gone, so the repeated call must find no entry and save
  // nothing.
  const std::size_t after = space.catalog_writes();
  ASSERT_TRUE(reclaim_finalize(space.core, id));
  EXPECT_EQ(space.catalog_writes(), after);
}

// The entry is trashed but not purged. Its id matches, yet without the reclaiming mark the catalog
// must stay as it was.
TEST_F(ReclaimCatalogTest, FinalizeLeavesAnEntryThatIsNotBeingReclaimed) {
  DiskCatalog c;
  c.disks.push_back(trashed(bare_entry(1, "dati"), 3));
  space.store_catalog(c);
  const std::size_t writes = space.catalog_writes();
  ASSERT_TRUE(reclaim_finalize(space.core, disk(1)));
  EXPECT_EQ(space.catalog(), c);
  EXPECT_EQ(space.catalog_writes(), writes);
}

TEST_F(ReclaimCatalogTest, PurgeAndReclaimOfABroughtDiskEmptiesItsStores) {
  const BackendConfig a = BackendConfig::WebDav{"https://a", "u", "p"};
  const BackendConfig b = BackendConfig::Dropbox{"token"};
  auto made = create_disk_entry(space.core, "byo", {a, b}, 1, 1, DiskMode::Ephemeral);
  ASSERT_TRUE(made) << made.error().display();
  engine_testing::put_file(*made, "f.bin", "dati del file");
  ASSERT_TRUE(made->commit());
  const DiskId id = EngineTestAccess::disk_id(*made);
  // The factory has to give back the same fake stores the disk was written to; the check that they
  // hold objects confirms it before anything is removed.
  auto sa = space.factory->store_for(a);
  auto sb = space.factory->store_for(b);
  ASSERT_GT(under(*sa, id) + under(*sb, id), 0u);

  // A store that fails leaves the entry marked for a later run.
  sb->script().fail(FakeOp::Any, "disks/", StorageError::offline(), 1);
  // This run uses up the one scripted failure, so the retry below can succeed.
  auto failed = purge_and_reclaim(space.core, "byo", false, 9);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CoreError(StorageError::offline()));
  EXPECT_TRUE(space.entry("byo").is_reclaiming());

  // The retry starts from the marked entry in the catalog and does not repeat the purge.
  ASSERT_TRUE(reclaim_entry(space.core, space.entry("byo"), false));
  EXPECT_EQ(under(*sa, id) + under(*sb, id), 0u);
  EXPECT_TRUE(space.catalog().disks.empty());
}

// The second core shares the key and both stores but has no backend factory. Getting the entry's
// stores fails first, so nothing is deleted and the catalog stays equal.
TEST_F(ReclaimCatalogTest, ReclaimEntryNeedsTheFactoryForBroughtStores) {
  Core bare = Core::from_user_key(space.core.user_key(), space.meta, space.chunks);
  DiskEntry e = reclaiming(bare_entry(1, "byo"), 1);
  e.backends.push_back(BackendConfig::WebDav{"https://a", "u", "p"});
  DiskCatalog c;
  c.disks.push_back(e);
  space.store_catalog(c);
  auto r = reclaim_entry(bare, e, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::NoBackendFactory);
  EXPECT_EQ(space.catalog(), c);
}

}  // namespace
}  // namespace velmora
