/*
 * Drives the fragment router through its public calls: what a put reports is compared with what
 * the stores hold, then stores or placement are damaged and get must return the chunk or the right
 * error. In-memory fakes stand in for stores because they count calls, fail on script and run
 * hooks inside an operation; one test uses real folders to check local reads and writes. Tests
 * that care where a fragment lands ask plan_order or recompute the score first, as placement
 * depends on free space and chunk id. At the end the encoded bytes of a placement are pinned,
 * since placements are persisted.
 */
#include "storage/router.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

#include "crypto/hash.hpp"
#include "storage/erasure.hpp"
#include "storage/env.hpp"
#include "storage/local_store.hpp"
#include "tests/support/fake_object_store.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_bytes.hpp"

namespace velmora {
namespace {

using testing::FakeObjectStore;
using testing::FakeOp;

// Must stay 32 characters long: the key length check in OneStoreTakesAllFragmentsWithoutUsage
// counts on it.
const std::string kDisk = "00112233445566778899aabbccddeeff";

using velmora::testing::random_bytes;

// Different n give different ids, so a test can pick its chunk, and with it the tie-break between
// stores, by one small number.
ChunkId chunk_id(std::uint8_t n) { return ChunkId::from(Bytes(32, n)); }

// Recomputes the per-chunk score that breaks ties of free space, so a test can predict the plan;
// the lower score comes first. It has to hash the same two inputs in the same order as the router
// does.
std::uint64_t score(const ChunkId& id, const std::string& name) {
  return fragment_hash(id.view(), as_bytes(name));
}

class RouterTest : public ::testing::Test {
 protected:
  // The names s0, s1 and so on are part of the behaviour under test: they end up in
  // FragmentLoc::backend and feed the score.
  std::vector<std::shared_ptr<FakeObjectStore>> make_stores(std::size_t n) {
    std::vector<std::shared_ptr<FakeObjectStore>> out;
    for (std::size_t i = 0; i < n; ++i)
      out.push_back(FakeObjectStore::create("s" + std::to_string(i)));
    return out;
  }
  Router make_router(const std::vector<std::shared_ptr<FakeObjectStore>>& stores,
                     std::uint8_t data = 4, std::uint8_t parity = 2) {
    // Only the pointers are converted to the base type, so the router works on the very fakes the
    // test keeps and can inspect or script later.
    std::vector<ObjectStorePtr> base(stores.begin(), stores.end());
    return Router(std::move(base), data, parity, pool_);
  }
  // The fake store that holds a fragment.
  static FakeObjectStore& holder(const std::vector<std::shared_ptr<FakeObjectStore>>& stores,
                                 const FragmentLoc& loc) {
    for (auto& s : stores)
      if (s->name() == loc.backend) return *s;
    // Reached when the placement names a store outside the list, as after Loss::UnknownStore; look
    // up the holder before applying that loss.
    throw std::runtime_error("no store " + loc.backend);
  }

  // The router keeps only a pointer to its executor. As a fixture member the pool outlives the
  // routers in the test bodies, and it must have room for six uploads blocked at the same time.
  Executor pool_{8};
};

// With a single store there is nothing to rank, so the put must not spend a usage call on it. The
// rest pins the placement of a 4+2 chunk field by field against the stored objects.
TEST_F(RouterTest, OneStoreTakesAllFragmentsWithoutUsage) {
  auto stores = make_stores(1);
  Router router = make_router(stores);
  const Bytes sealed = random_bytes(10000, 1);
  auto placed = router.put(kDisk, chunk_id(1), sealed);
  ASSERT_TRUE(placed);
  EXPECT_EQ(stores[0]->script().count(FakeOp::Usage), 0u);
  EXPECT_EQ(placed->ec, (EcParams{4, 2}));
  EXPECT_EQ(placed->ct_len, 10000u);
  ASSERT_EQ(placed->fragments.size(), 6u);
  std::set<std::string> keys;
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& f = placed->fragments[i];
    EXPECT_EQ(f.index, i);
    EXPECT_EQ(f.backend, "s0");
    EXPECT_FALSE(f.locator);
    ASSERT_TRUE(f.object_key.starts_with("disks/" + kDisk + "/obj/")) << f.object_key;
    const std::string id = f.object_key.substr(f.object_key.size() - 32);
    // "disks/" is 6 characters, the disk id 32, "/obj/" 5 and the object id 32, which makes 75.
    EXPECT_EQ(f.object_key.size(), 6 + 32 + 5 + 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    keys.insert(f.object_key);
    auto stored = stores[0]->object(f.object_key);
    ASSERT_TRUE(stored);
    // 10000 bytes over 4 data fragments are 2500 each, and parity fragments have the same size.
    EXPECT_EQ(stored->size(), 2500u);
    EXPECT_EQ(f.frag_hash, hash(*stored));
  }
  // A set drops repeats, so six entries prove that no two fragments share a key; on one store a
  // shared key would overwrite a fragment.
  EXPECT_EQ(keys.size(), 6u);
  EXPECT_EQ(stores[0]->object_count(), 6u);

  auto back = router.get(*placed);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sealed);

  // Storing the same chunk again gives new objects.
  auto again = router.put(kDisk, chunk_id(1), sealed);
  ASSERT_TRUE(again);
  EXPECT_EQ(stores[0]->object_count(), 12u);
}

// Equal free space leaves the decision to the score, and fragments are then dealt round the plan:
// fragment i goes to the store at position i modulo 2.
TEST_F(RouterTest, TwoStoresOfEqualFreeSpaceDealByScore) {
  auto stores = make_stores(2);
  Router router = make_router(stores);
  bool seen_swap[2] = {false, false};
  for (std::uint8_t n = 1; n <= 16; ++n) {
    const ChunkId id = chunk_id(n);
    // If s1 scores lower, low is 1: fragments 0, 2 and 4 belong on s1, and 1, 3 and 5 on s0.
    const std::size_t low = score(id, "s0") <= score(id, "s1") ? 0 : 1;
    seen_swap[low] = true;
    auto placed = router.put(kDisk, id, random_bytes(4000, n));
    ASSERT_TRUE(placed);
    for (const auto& f : placed->fragments)
      EXPECT_EQ(f.backend, "s" + std::to_string(f.index % 2 == 0 ? low : 1 - low)) << int(n);
  }
  // Among the chunks, either store came first at least once.
  EXPECT_TRUE(seen_swap[0] && seen_swap[1]);
  // Every put asked each store's usage once.
  EXPECT_EQ(stores[0]->script().count(FakeOp::Usage), 16u);
  EXPECT_EQ(stores[1]->script().count(FakeOp::Usage), 16u);
}

// Free space is total minus used, and an unknown value ranks ahead of any known one here. In the
// first case the stores have 100, 500 and 250 free, hence the order 1, 2, 0.
TEST_F(RouterTest, PlanOrderByFreeSpace) {
  struct StoreSetup {
    std::optional<StoreUsage> usage;  // none: usage fails
  };
  struct Case {
    const char* name;
    std::vector<StoreSetup> stores;
    std::vector<std::size_t> expected;  // empty: ties, checked by score
  };
  const auto known = [](std::uint64_t used, std::uint64_t total) {
    return StoreSetup{StoreUsage{used, total}};
  };
  // In the second case the first store has used 200 of 100. Its free space must stop at zero,
  // below the other's 1; a plain unsigned subtraction would wrap to a huge number and put it
  // first.
  const Case cases[] = {
      {"more free first", {known(0, 100), known(0, 500), known(50, 300)}, {1, 2, 0}},
      {"used above total is zero free", {known(200, 100), known(99, 100)}, {1, 0}},
      {"failing usage is emptiest", {known(0, 1000), StoreSetup{std::nullopt}}, {1, 0}},
      {"no total is emptiest", {known(0, 1000), StoreSetup{StoreUsage{5, std::nullopt}}}, {1, 0}},
      {"no used is emptiest", {known(0, 1000), StoreSetup{StoreUsage{std::nullopt, 10}}}, {1, 0}},
  };
  for (const auto& c : cases) {
    auto stores = make_stores(c.stores.size());
    for (std::size_t i = 0; i < c.stores.size(); ++i) {
      if (c.stores[i].usage) {
        stores[i]->set_usage(*c.stores[i].usage);
      } else {
        stores[i]->script().fail_always(FakeOp::Usage, "", StorageError::offline());
      }
    }
    Router router = make_router(stores);
    EXPECT_EQ(router.plan_order(chunk_id(7)), c.expected) << c.name;
  }
  // Complete ties keep list order: two stores with the same name.
  std::vector<ObjectStorePtr> twins = {FakeObjectStore::create("x"), FakeObjectStore::create("x")};
  // The same name gives the same score and the usage is equal too, so only the position in the
  // list is left to decide.
  Router tie(twins, 4, 2, pool_);
  EXPECT_EQ(tie.plan_order(chunk_id(3)), (std::vector<std::size_t>{0, 1}));
}

// Ways to lose one fragment on the read path.
enum class Loss { Deleted, FetchFails, UnknownStore, Corrupted, Truncated };

// Takes the placement by reference because UnknownStore changes the entry, while the other losses
// change the store and leave the entry as it was. Corrupted and Truncated read the object first,
// so the fragment must still be stored.
void lose(PlacementEntry& p, FakeObjectStore& store, std::size_t i, Loss how) {
  auto& f = p.fragments[i];
  switch (how) {
    case Loss::Deleted:
      (void)store.remove(f.object_key);
      break;
    case Loss::FetchFails:
      // The failure is tied to this one key, so other fragments on the same store can still be
      // fetched.
      store.script().fail_always(FakeOp::Get, f.object_key, StorageError::backend("boom"));
      break;
    case Loss::UnknownStore:
      // The object itself stays in its store; it is merely no longer reachable through this
      // placement.
      f.backend = "nobody";
      break;
    case Loss::Corrupted: {
      Bytes b = *store.object(f.object_key);
      // Flips one bit and keeps the length, so the damage shows only when the bytes are compared
      // with frag_hash.
      b[b.size() / 2] ^= 0x40;
      store.insert(f.object_key, b);
      break;
    }
    case Loss::Truncated: {
      Bytes b = *store.object(f.object_key);
      b.pop_back();
      store.insert(f.object_key, b);
      break;
    }
  }
}

// Tries every ordered pair of losses on two pairs of positions. Losing two of six fragments leaves
// exactly the four needed; a third leaves three, which must give an error rather than wrong bytes.
TEST_F(RouterTest, ReadSurvivesUpToParityLostFragments) {
  const Loss kinds[] = {Loss::Deleted, Loss::FetchFails, Loss::UnknownStore, Loss::Corrupted,
                        Loss::Truncated};
  // 50001 is no multiple of 4, so the fragments cannot divide it evenly and the rebuild has to cut
  // its result back to ct_len.
  const Bytes sealed = random_bytes(50001, 2);
  for (Loss a : kinds) {
    for (Loss b : kinds) {
      // Lose a data fragment and a parity one, or two data fragments.
      for (auto pair : {std::pair<std::size_t, std::size_t>{0, 5}, {1, 3}}) {
        // Fresh stores for each combination, because scripted failures and damaged objects would
        // otherwise carry over into the next one.
        auto stores = make_stores(3);
        Router router = make_router(stores);
        auto placed = router.put(kDisk, chunk_id(9), sealed);
        ASSERT_TRUE(placed);
        PlacementEntry p = *placed;
        // The holder is found before lose runs, which matters for UnknownStore: once the backend
        // is renamed, the lookup would throw.
        lose(p, holder(stores, p.fragments[pair.first]), pair.first, a);
        lose(p, holder(stores, p.fragments[pair.second]), pair.second, b);
        auto back = router.get(p);
        ASSERT_TRUE(back) << int(a) << " " << int(b) << " " << back.error().display();
        EXPECT_EQ(*back, sealed);

        // A third loss is one too many.
        lose(p, holder(stores, p.fragments[2]), 2, a);
        auto fail = router.get(p);
        ASSERT_FALSE(fail);
        EXPECT_EQ(fail.error().kind(), StorageErrorKind::NotEnoughFragments);
        EXPECT_EQ(fail.error().display(), "frammenti insufficienti per ricostruire");
      }
    }
  }
}

// Reads the same stored fragments through edited placements, to pin how get counts what an entry
// lists: by distinct valid index, whatever the order.
TEST_F(RouterTest, PlacementEdgeCases) {
  auto stores = make_stores(1);
  Router router = make_router(stores);
  const Bytes sealed = random_bytes(1000, 3);
  auto placed = *router.put(kDisk, chunk_id(4), sealed);

  struct Case {
    const char* name;
    std::vector<std::size_t> listed;  // positions of placed.fragments, in list order
    std::optional<EcParams> ec;
    std::optional<StorageErrorKind> error;  // none: reads back the chunk
  };
  // Six entries with indexes 0, 0, 1, 1, 2, 2 are only three distinct fragments, one short of
  // four. The list 3, 0, 3, 1, 4 has a repeat as well but holds four distinct ones, enough to
  // rebuild.
  const Case cases[] = {
      {"all", {0, 1, 2, 3, 4, 5}, {}, {}},
      {"parity first", {5, 4, 3, 2, 1, 0}, {}, {}},
      {"duplicates do not count twice",
       {0, 0, 1, 1, 2, 2},
       {},
       StorageErrorKind::NotEnoughFragments},
      {"duplicate with enough others", {3, 0, 3, 1, 4}, {}, {}},
      {"no fragments", {}, {}, StorageErrorKind::NotEnoughFragments},
      {"zero data", {0, 1, 2, 3}, EcParams{0, 2}, StorageErrorKind::InvalidInput},
  };
  for (const auto& c : cases) {
    // Starts from the untouched placement for each case; only the list, and where given the shape,
    // differ.
    PlacementEntry p = placed;
    p.fragments.clear();
    for (std::size_t i : c.listed) p.fragments.push_back(placed.fragments[i]);
    if (c.ec) p.ec = *c.ec;
    auto back = router.get(p);
    if (c.error) {
      ASSERT_FALSE(back) << c.name;
      EXPECT_EQ(back.error().kind(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(back) << c.name;
      EXPECT_EQ(*back, sealed) << c.name;
    }
  }

  // An index beyond data + parity is dropped, not used.
  PlacementEntry p = placed;
  p.fragments.resize(3);
  FragmentLoc stray = placed.fragments[3];
  // With 4+2 the valid indexes are 0 to 5. The bytes still match their hash, so the index alone
  // must rule this fragment out, leaving three.
  stray.index = 6;
  p.fragments.push_back(stray);
  EXPECT_EQ(router.get(p).error().kind(), StorageErrorKind::NotEnoughFragments);
}

// Writes as 3+1, then switches the router to 4+2 before reading. Decoding by the router's current
// shape would ask for four data fragments where the chunk was cut into three, so the shape must
// come from the entry.
TEST_F(RouterTest, ReadUsesThePlacementsShapeNotTheRouters) {
  auto stores = make_stores(2);
  Router router = make_router(stores, 3, 1);
  const Bytes sealed = random_bytes(777, 5);
  auto placed = router.put(kDisk, chunk_id(5), sealed);
  ASSERT_TRUE(placed);
  router.set_ec(EcParams{4, 2});
  EXPECT_EQ(router.ec(), (EcParams{4, 2}));
  auto back = router.get(*placed);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sealed);
}

// The smallest shape: the single fragment is the sealed chunk byte for byte, and with no parity
// the loss of that one object is final.
TEST_F(RouterTest, OneDataNoParity) {
  auto stores = make_stores(1);
  Router router = make_router(stores, 1, 0);
  const Bytes sealed = random_bytes(333, 6);
  auto placed = router.put(kDisk, chunk_id(6), sealed);
  ASSERT_TRUE(placed);
  ASSERT_EQ(placed->fragments.size(), 1u);
  EXPECT_EQ(*stores[0]->object(placed->fragments[0].object_key), sealed);
  EXPECT_EQ(*router.get(*placed), sealed);
  (void)stores[0]->remove(placed->fragments[0].object_key);
  EXPECT_EQ(router.get(*placed).error().kind(), StorageErrorKind::NotEnoughFragments);
}

// A local store that counts the objects read from it.
class CountedLocalStore : public ObjectStore {
 public:
  explicit CountedLocalStore(ObjectStorePtr inner) : inner_(std::move(inner)) {}
  std::string name() const override { return inner_->name(); }
  StorageResult<void> put(std::string_view key, ByteView bytes) override {
    return inner_->put(key, bytes);
  }
  StorageResult<Bytes> get(std::string_view key) override {
    // Counted before the call is forwarded, so a read that finds nothing counts as well. The
    // expected totals below include such misses.
    ++gets;
    return inner_->get(key);
  }
  StorageResult<void> remove(std::string_view key) override { return inner_->remove(key); }
  StorageResult<StoreUsage> usage() override { return inner_->usage(); }
  StorageResult<std::vector<std::string>> list(std::string_view prefix) override {
    return inner_->list(prefix);
  }
  // Repeats what the wrapped local store reports, so that the router treats the wrapper as local
  // too.
  bool is_local() const override { return true; }
  // Atomic because the fetches of one read may run on several threads.
  std::atomic<int> gets{0};

 private:
  ObjectStorePtr inner_;
};

// Fragments for local stores are written by the calling thread, a pool
// worker or not. Either way what they store and how a read finds them is the
// same, and a store that fails (the first in the plan or a later one) fails
// the put. Reads take the data fragments only, unless one of them is missing
// or damaged.
TEST_F(RouterTest, LocalStoresTakeTheirFragmentsOnEveryThread) {
  // The fakes are not local, so the tests that use them do not cover the behaviour checked here.
  EXPECT_FALSE(FakeObjectStore::create("f")->is_local());
  struct Case {
    const char* name;
    bool from_pool;
    std::optional<std::size_t> broken;  // position in the plan of the store that fails
  };
  const Case cases[] = {
      {"caller", false, std::nullopt}, {"pool worker", true, std::nullopt},
      {"caller, its store fails", false, 0}, {"caller, a later store fails", false, 1},
      {"pool worker, a store fails", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velmora::testing::TempDir dir;
    std::vector<ObjectStorePtr> stores;
    std::vector<std::shared_ptr<CountedLocalStore>> counted;
    for (int i = 0; i < 3; ++i) {
      auto store = LocalStore::open("l" + std::to_string(i), dir.path() / std::to_string(i));
      ASSERT_TRUE(store);
      EXPECT_TRUE((*store)->is_local());
      counted.push_back(std::make_shared<CountedLocalStore>(*store));
      stores.push_back(counted.back());
    }
    Router router(stores, 4, 2, pool_);
    const ChunkId id = chunk_id(12);
    // Runs fn on the calling thread or as a task on the router's own pool and returns its result.
    // The lambdas passed in capture locals by reference, which holds because next() waits for the
    // task to finish.
    const auto on_thread = [&](auto fn) {
      if (!c.from_pool) return fn();
      TaskSet<decltype(fn())> on_pool(pool_);
      on_pool.spawn(fn);
      return std::move(on_pool.next()->second);
    };
    // Sums the reads since the last call and sets the counters back to zero, so each check sees
    // only its own reads.
    const auto reads = [&] {
      int n = 0;
      for (auto& s : counted) n += s->gets.exchange(0);
      return n;
    };
    if (c.broken) {
      // A file where the store's folders go: its puts cannot make them.
      const std::size_t s = router.plan_order(id)[*c.broken];
      ASSERT_TRUE(default_env()->write_file(dir.path() / std::to_string(s) / "disks", Bytes{1}, {}));
    }
    const Bytes sealed = random_bytes(70001, 12);
    auto placed = on_thread([&] { return router.put(kDisk, id, sealed); });
    if (c.broken) {
      ASSERT_FALSE(placed);
      EXPECT_EQ(placed.error().kind(), StorageErrorKind::Backend) << placed.error().display();
      continue;
    }
    ASSERT_TRUE(placed) << placed.error().display();
    ASSERT_EQ(placed->fragments.size(), 6u);
    // Coding the chunk a second time gives the same fragments, so the stored objects can be
    // compared with it byte by byte.
    auto coded = rs_encode(sealed, 4, 2);
    ASSERT_TRUE(coded);
    std::set<std::string> used, keys;
    for (std::size_t i = 0; i < 6; ++i) {
      const FragmentLoc& loc = placed->fragments[i];
      EXPECT_EQ(loc.index, i);
      used.insert(loc.backend);
      keys.insert(loc.object_key);
      const auto holder = std::find_if(stores.begin(), stores.end(), [&](const ObjectStorePtr& s) {
        return s->name() == loc.backend;
      });
      ASSERT_NE(holder, stores.end());
      // Goes through the counting wrapper and so adds to its counter.
      auto stored = (*holder)->get(loc.object_key);
      ASSERT_TRUE(stored);
      EXPECT_EQ(*stored, (*coded)[i].bytes) << i;
      EXPECT_EQ(loc.frag_hash, hash(*stored)) << i;
    }
    EXPECT_EQ(used.size(), 3u);
    EXPECT_EQ(keys.size(), 6u);
    // Clears the reads made by the checks above; otherwise the first total would include them.
    reads();
    const auto get = [&] { return on_thread([&] { return router.get(*placed); }); };
    EXPECT_EQ(*get(), sealed);
    // The four data fragments were enough, so no parity was fetched.
    EXPECT_EQ(reads(), 4);
    const auto store_of = [&](const FragmentLoc& loc) {
      for (auto& s : stores)
        if (s->name() == loc.backend) return s;
      return ObjectStorePtr();
    };
    // A missing data fragment brings in one parity fragment, two bring in both.
    const auto lose = [&](std::size_t i) {
      ASSERT_TRUE(store_of(placed->fragments[i])->remove(placed->fragments[i].object_key));
    };
    lose(1);
    EXPECT_EQ(*get(), sealed);
    // Four data fragments are asked for, one of them a miss, and one parity fragment takes its
    // place: five reads.
    EXPECT_EQ(reads(), 5);
    lose(3);
    EXPECT_EQ(*get(), sealed);
    // Two misses among the four data reads bring in both parity fragments: six reads.
    EXPECT_EQ(reads(), 6);
    // A damaged one counts as missing: now too few are left.
    ASSERT_TRUE(store_of(placed->fragments[2])->put(placed->fragments[2].object_key, Bytes(10, 7)));
    EXPECT_EQ(get().error().kind(), StorageErrorKind::NotEnoughFragments);
    // Again all six are tried, but only fragments 0, 4 and 5 are sound, one fewer than needed.
    EXPECT_EQ(reads(), 6);
  }
}

TEST_F(RouterTest, FailedUploadFailsThePut) {
  // Six stores: fragment i goes to the i-th store of the plan.
  auto stores = make_stores(6);
  Router router = make_router(stores);
  const ChunkId id = chunk_id(8);
  // Asked before the put, so the test knows which store will receive fragment 3; the fakes' free
  // space does not differ, so the put arrives at the same plan.
  const auto order = router.plan_order(id);
  const StorageError refusal = StorageError::backend("disco pieno");
  stores[order[3]]->script().fail_always(FakeOp::Put, "", refusal);
  auto placed = router.put(kDisk, id, random_bytes(4096, 8));
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(), refusal);
  // Nothing is cleaned up here: uploads that succeeded leave their objects.
  std::size_t orphans = 0;
  for (auto& s : stores) orphans += s->object_count();
  // A bound and not an exact count: the uploads run at once, and how many have stored their object
  // by now depends on timing. The refused one never does.
  EXPECT_LE(orphans, 5u);

  std::vector<ObjectStorePtr> none;
  // Without stores there is no place for any fragment, so the put must give an error before it
  // deals them out.
  Router empty(none, 4, 2, pool_);
  EXPECT_EQ(empty.put(kDisk, id, Bytes{1}).error(), StorageError::invalid_input());
  EXPECT_EQ(empty.put(kDisk, id, Bytes{1}).error().display(), "input non valido");
}

TEST_F(RouterTest, LocatorsTravelWithTheFragments) {
  auto stores = make_stores(1);
  // Has to be set before the put, since the locators recorded in the placement are made during the
  // upload.
  stores[0]->set_locators(true);
  Router router = make_router(stores);
  const Bytes sealed = random_bytes(999, 10);
  auto placed = router.put(kDisk, chunk_id(10), sealed);
  ASSERT_TRUE(placed);
  for (auto& f : placed->fragments) {
    ASSERT_TRUE(f.locator);
    EXPECT_TRUE(f.locator->starts_with("loc:"));
    // Only the locator reaches the object from now on.
    f.object_key = "elsewhere/" + f.object_key;
  }
  auto back = router.get(*placed);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sealed);
}

TEST_F(RouterTest, RemoveDeletesAndNeverFails) {
  auto stores = make_stores(2);
  Router router = make_router(stores);
  auto placed = *router.put(kDisk, chunk_id(11), random_bytes(5000, 11));
  // The placement is changed after the upload, so this fragment's object still exists but remove
  // can no longer find its store.
  placed.fragments[0].backend = "gone";
  router.remove(placed);
  // Every fragment of a known store is gone; the one of the unknown store stays.
  EXPECT_EQ(stores[0]->object_count() + stores[1]->object_count(), 1u);
  // Five of the six fragments name a known store, so five deletes are made and the sixth is
  // skipped without stopping the loop.
  EXPECT_EQ(stores[0]->script().count(FakeOp::Delete) + stores[1]->script().count(FakeOp::Delete),
            5u);

  auto other = *router.put(kDisk, chunk_id(12), random_bytes(5000, 12));
  for (auto& s : stores) s->script().fail_always(FakeOp::Delete, "", StorageError::offline());
  router.remove(other);  // completes without error
  // The object left over from the first placement plus the six whose deletes were refused.
  EXPECT_EQ(stores[0]->object_count() + stores[1]->object_count(), 7u);
}

TEST_F(RouterTest, ListConcatenatesInStoreOrder) {
  auto stores = make_stores(2);
  // The first store holds the key that sorts later, so the expected result shows that keys come
  // out in store order and are not sorted across stores.
  stores[0]->insert("disks/a/obj/2", {1});
  stores[0]->insert("disks/b/obj/1", {1});
  stores[1]->insert("disks/a/obj/1", {1});
  Router router = make_router(stores);
  auto keys = router.list("disks/a/");
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{"disks/a/obj/2", "disks/a/obj/1"}));
  // The first store still lists without error, yet its keys must not be returned as a partial
  // result.
  stores[1]->script().fail(FakeOp::List, "", StorageError::offline());
  EXPECT_EQ(router.list("disks/a/").error(), StorageError::offline());
}

TEST_F(RouterTest, UploadsRunAtOnceAndReadsStopAtData) {
  auto stores = make_stores(1);
  // Each upload waits at a gate that opens once all six are inside, so the
  // put finishes only when they run at once. The wait is bounded so that a
  // fault fails the test instead of hanging it.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    int inside = 0;
  };
  auto gate_in = std::make_shared<Gate>();
  stores[0]->script().set_hook([gate_in](FakeOp op,
                                         std::string_view) -> std::optional<StorageError> {
    // Only uploads are held at the gate; other operations pass straight through.
    if (op != FakeOp::PutLocated) return std::nullopt;
    std::unique_lock lock(gate_in->mutex);
    ++gate_in->inside;
    gate_in->cv.notify_all();
    // The predicate covers the last upload to arrive, which finds six inside and does not wait,
    // and it ignores wakeups that come too early.
    if (!gate_in->cv.wait_for(lock, std::chrono::seconds(60), [&] { return gate_in->inside >= 6; }))
      return StorageError::backend("uploads ran one after another");
    return std::nullopt;
  });
  Router router = make_router(stores);
  const Bytes sealed = random_bytes(6000, 13);
  auto placed = router.put(kDisk, chunk_id(13), sealed);
  ASSERT_TRUE(placed) << placed.error().display();
  EXPECT_EQ(stores[0]->script().max_in_flight(), 6);

  // Two fetches hang until released: the read returns without them, and the
  // abandoned fetches finish afterwards without harm.
  auto gate = std::make_shared<std::promise<void>>();
  // Two fetches wait for the same release, so the future has to be a shared one.
  auto opened = gate->get_future().share();
  // With one data and one parity fragment held back, fragments 1 to 4 remain, exactly the four a
  // rebuild needs.
  const std::string slow_a = placed->fragments[0].object_key;
  const std::string slow_b = placed->fragments[5].object_key;
  stores[0]->script().set_hook([=](FakeOp op, std::string_view key) -> std::optional<StorageError> {
    if (op == FakeOp::GetLocated && (key == slow_a || key == slow_b)) opened.wait();
    return std::nullopt;
  });
  {
    // Lives on the heap and dies at the end of the block while two fetches still hang, so those
    // tasks must not refer to the caller's placement.
    auto entry = std::make_unique<PlacementEntry>(*placed);
    auto back = router.get(*entry);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, sealed);
  }
  // Comes after the entry is gone, so the abandoned fetches finish without it. Leaving it out
  // would keep two pool threads blocked.
  gate->set_value();
}

// A store that throws fails the one put it takes part in, as a Backend error
// naming the exception; on reads its fragment counts as missing.
TEST_F(RouterTest, StoreThatThrowsFailsOnlyItsOperation) {
  auto stores = make_stores(1);
  Router router = make_router(stores);
  const Bytes sealed = random_bytes(5000, 15);
  auto placed = router.put(kDisk, chunk_id(15), sealed);
  ASSERT_TRUE(placed);

  const std::string broken = placed->fragments[2].object_key;
  // Set only after the first put, which has to succeed. From here every upload throws, but only
  // one fragment's fetch does.
  stores[0]->script().set_hook(
      [broken](FakeOp op, std::string_view key) -> std::optional<StorageError> {
        if (op == FakeOp::PutLocated || (op == FakeOp::GetLocated && key == broken))
          throw std::runtime_error("driver fault");
        return std::nullopt;
      });
  auto failed = router.put(kDisk, chunk_id(16), sealed);
  ASSERT_FALSE(failed);
  // All six uploads throw the same text, so the error is the same whichever of them is reported.
  EXPECT_EQ(failed.error(), StorageError::backend("task threw: driver fault"));

  auto back = router.get(*placed);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, sealed);
}

TEST_F(RouterTest, PerformanceLines) {
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  // Answers "1" to whatever setting the log asks for, which switches it on without touching the
  // real environment.
  PerfLog log([](const char*) -> const char* { return "1"; }, fileno(sink));
  auto stores = make_stores(2);
  Router router(std::vector<ObjectStorePtr>(stores.begin(), stores.end()), 4, 2, pool_, log);
  // The removals below assume that s0 comes first in the plan for this chunk: fragments 0 and 2 on
  // s0, fragment 1 on s1. Another id, store name or score could reverse that, and the read would
  // then succeed.
  auto placed = router.put(kDisk, chunk_id(14), random_bytes(1234, 14));
  ASSERT_TRUE(placed);
  (void)stores[0]->remove(placed->fragments[0].object_key);
  (void)stores[1]->remove(placed->fragments[1].object_key);
  (void)stores[0]->remove(placed->fragments[2].object_key);
  EXPECT_FALSE(router.get(*placed));  // a failed rebuild writes its line too

  std::string text(4096, '\0');
  // The log writes through the descriptor, which shares its file position with the stream; without
  // going back to the start the read would begin after the last line.
  std::rewind(sink);
  text.resize(std::fread(text.data(), 1, text.size(), sink));
  std::fclose(sink);
  // Milliseconds vary: compare each line up to its "ms=".
  const auto first_end = text.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  const std::string put_line = text.substr(0, first_end);
  // The length is the distance from the first newline to the second, less one for the newline
  // itself.
  const std::string get_line =
      text.substr(first_end + 1, text.find('\n', first_end + 1) - first_end - 1);
  EXPECT_TRUE(put_line.starts_with("VMPERF 0 router.put frags=6 backends=2 ct_len=1234 ms="))
      << put_line;
  // Three of six fragments were removed, so the read got three where k asks for four.
  EXPECT_TRUE(get_line.starts_with("VMPERF 1 router.get k=4 got=3 rtt=3 ct_len=1234 ms="))
      << get_line;
}

// Compares the encoding with bytes written out by hand. A round trip alone would still pass if
// field order or widths changed, although placements already stored could then no longer be read.
TEST(PlacementCodec, FieldOrderBytesAndRoundTrip) {
  PlacementEntry p;
  p.ec = {4, 2};
  p.ct_len = 0x0102;
  FragmentLoc a{1, "ab", "k", Hash::from(Bytes(32, 0xAA)), std::nullopt};
  FragmentLoc b{0, "c", "", Hash::from(Bytes(32, 0xBB)), std::string("L")};
  // Indexes 1 and 0 are out of order on purpose, to show that the codec keeps the list as given
  // and does not sort it.
  p.fragments = {a, b};
  auto bytes = encode_record(p);
  ASSERT_TRUE(bytes);
  // One byte each for data and parity, then ct_len 0x0102 as eight bytes, lowest first (02 01 and
  // six zeros), then the fragment count 2 in eight bytes.
  Bytes expected = {4, 2, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
  auto append_u64 = [&](std::uint64_t v) {
    // Appends the lowest byte first, so 2 becomes 02 and seven zeros. Strings carry such a length
    // ahead of their characters.
    for (int i = 0; i < 8; ++i) expected.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  expected.insert(expected.end(), {1, 0});
  append_u64(2);
  expected.insert(expected.end(), {'a', 'b'});
  append_u64(1);
  expected.push_back('k');
  // The hash has a fixed size, so its 32 bytes follow without a length.
  expected.insert(expected.end(), 32, 0xAA);
  // A single 0 marks the absent locator and nothing follows it; the second fragment has a 1 here,
  // then the string.
  expected.push_back(0);
  expected.insert(expected.end(), {0, 0});
  append_u64(1);
  expected.push_back('c');
  // An empty key is still written, as a length of zero.
  append_u64(0);
  expected.insert(expected.end(), 32, 0xBB);
  expected.push_back(1);
  append_u64(1);
  expected.push_back('L');
  EXPECT_EQ(*bytes, expected);

  auto back = decode_record<PlacementEntry>(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);  // order kept, absent locator stays absent
  EXPECT_FALSE(back->fragments[0].locator);
}

}  // namespace
}  // namespace velmora
