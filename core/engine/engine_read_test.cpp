// Reads whose store fetches run without the owner's lock, while the file is
// replaced and its old content collected under that lock.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "core/engine/engine_test_access.hpp"
#include "core/engine/engine_test_support.hpp"
#include "storage/local_store.hpp"
#include "tests/support/fake_object_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace velmora {
namespace {

using engine_testing::Space;
using testing::FakeObjectStore;
using testing::FakeOp;

using engine_testing::noise;
using engine_testing::slice;

// Holds every store get while closed.
class Gate {
 public:
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      closed_ = false;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !closed_; });
  }
  bool wait_for_waiting(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
  int waiting_ = 0;
};

TEST(ReadOutsideTheLock, AChunkBeingFetchedOutlivesAReplaceAndACollection) {
  Space space;
  auto fake = FakeObjectStore::create("finto");
  Engine e(SecretBytes::generate(), space.entry(3).id, space.meta, {fake}, 1, 0);
  const Bytes first = noise(3'000'000, 1);
  ASSERT_TRUE(e.write_file("/f", first));  // too large to stay in the RAM cache
  const FileNode old = **EngineTestAccess::fat(e).lookup("/f");
  ASSERT_GE(old.chunks.size(), 2u);
  const auto placed = [&](const ChunkRef& c) {
    return EngineTestAccess::placement(e).contains(c.id);
  };

  Gate gate;
  fake->script().set_hook([&](FakeOp op, std::string_view) -> std::optional<StorageError> {
    if (op == FakeOp::Get || op == FakeOp::GetLocated) gate.pass();
    return std::nullopt;
  });
  fake->script().clear_log();
  gate.close();
  // Two reads of the first chunk: the second waits for the fetch of the first.
  auto one = e.plan_current_read("/f", 10, 1000);
  auto two = e.plan_current_read("/f", 500, 1000);
  ASSERT_TRUE(one && two);
  std::thread first_reader([&] { fetch_read(*one); });
  std::thread second_reader([&] { fetch_read(*two); });
  const bool fetching = gate.wait_for_waiting(1);
  EXPECT_TRUE(fetching);

  // Meanwhile, under the lock: the file is replaced and its old content collected.
  if (fetching) {
    EXPECT_TRUE(e.write_file("/f", noise(3'000'000, 2)));
    auto gc = e.collect_garbage();
    EXPECT_TRUE(gc) << gc.error().display();
    EXPECT_TRUE(placed(old.chunks[0])) << "a chunk being fetched was collected";
    EXPECT_FALSE(placed(old.chunks[1]));
  }
  gate.open();
  first_reader.join();
  second_reader.join();
  auto a = e.finish_read(std::move(*one));
  auto b = e.finish_read(std::move(*two));
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_TRUE(*a == slice(first, 10, 1000));
  EXPECT_TRUE(*b == slice(first, 500, 1000));
  EXPECT_EQ(fake->script().count(FakeOp::Get), 1u);

  // Both finished: the next collection frees the chunk.
  fake->script().set_hook({});
  ASSERT_TRUE(e.collect_garbage());
  EXPECT_FALSE(placed(old.chunks[0]));
}

// A plan that caches later gives its range at once and puts its chunk into
// the RAM cache only at cache_fetched; until it is finished the chunk stays
// held: another read waits for its bytes, and a collection leaves it placed.
TEST(ReadOutsideTheLock, APlanThatCachesLaterHoldsItsChunkUntilItIsFinished) {
  Space space;
  auto fake = FakeObjectStore::create("finto");
  Engine e(SecretBytes::generate(), space.entry(4).id, space.meta, {fake}, 1, 0);
  const Bytes first = noise(3'000'000, 21);
  ASSERT_TRUE(e.write_file("/f", first));
  const FileNode old = **EngineTestAccess::fat(e).lookup("/f");
  const auto cache = EngineTestAccess::chunk_cache(e);
  const auto placed = [&](const ChunkRef& c) {
    return EngineTestAccess::placement(e).contains(c.id);
  };
  ASSERT_FALSE(cache->contains(old.chunks[0].id));
  fake->script().clear_log();

  auto plan = e.plan_current_read("/f", 10, 1000);
  ASSERT_TRUE(plan);
  plan->cache_later();
  fetch_read(*plan);
  Bytes dest(1000, 0);
  auto n = e.copy_read_into(*plan, std::span<std::uint8_t>(dest.data(), dest.size()));
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_TRUE(Bytes(dest.begin(), dest.begin() + static_cast<std::ptrdiff_t>(*n)) == slice(first, 10, 1000));
  EXPECT_TRUE(plan->fetched_any());
  EXPECT_FALSE(cache->contains(old.chunks[0].id));

  auto other = e.plan_current_read("/f", 500, 1000);
  ASSERT_TRUE(other);
  fetch_read(*other);
  auto got = e.finish_read(std::move(*other));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(*got == slice(first, 500, 1000));
  EXPECT_EQ(fake->script().count(FakeOp::Get), 1u) << "a held chunk was fetched again";

  ASSERT_TRUE(e.write_file("/f", noise(3'000'000, 22)));
  ASSERT_TRUE(e.collect_garbage());
  EXPECT_TRUE(placed(old.chunks[0])) << "a chunk being read was collected";

  cache_fetched(*plan);
  EXPECT_TRUE(cache->contains(old.chunks[0].id));
  auto finished = e.finish_read(std::move(*plan));
  ASSERT_TRUE(finished) << finished.error().display();
  EXPECT_TRUE(finished->empty()) << "the range was given already";
  ASSERT_TRUE(e.collect_garbage());
  EXPECT_FALSE(placed(old.chunks[0]));
}

// A range the RAM cache holds at the plan is copied from it at the finish:
// the chunks stay placed through a replace and a collection meanwhile, and
// one evicted meanwhile is fetched then, so the read still gives the bytes
// it was planned on.
TEST(ReadOutsideTheLock, ChunksFoundInTheRamCacheAreHeldUntilTheFinish) {
  Space space;
  auto fake = FakeObjectStore::create("finto");
  Engine e(SecretBytes::generate(), space.entry(5).id, space.meta, {fake}, 1, 0);
  const Bytes first = noise(3'000'000, 11);
  ASSERT_TRUE(e.write_file("/f", first));
  const FileNode old = **EngineTestAccess::fat(e).lookup("/f");
  ASSERT_GE(old.chunks.size(), 2u);
  const auto placed = [&](const ChunkRef& c) {
    return EngineTestAccess::placement(e).contains(c.id);
  };
  ASSERT_TRUE(e.read_file("/f"));  // every chunk into the RAM cache
  for (const ChunkRef& c : old.chunks)
    ASSERT_TRUE(EngineTestAccess::chunk_cache(e)->contains(c.id));
  fake->script().clear_log();

  auto plan = e.plan_current_read("/f", 7, first.size());
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->ready()) << "a cached range has nothing to fetch";
  fetch_read(*plan);
  EXPECT_EQ(fake->script().count(FakeOp::Get), 0u);

  ASSERT_TRUE(e.write_file("/f", noise(3'000'000, 12)));
  auto gc = e.collect_garbage();
  ASSERT_TRUE(gc) << gc.error().display();
  for (const ChunkRef& c : old.chunks) EXPECT_TRUE(placed(c)) << "a chunk being read was collected";
  EngineTestAccess::chunk_cache(e)->remove(old.chunks[1].id);

  Bytes dest(first.size(), 0);
  auto n = e.finish_read_into(std::move(*plan), std::span<std::uint8_t>(dest.data(), dest.size()));
  ASSERT_TRUE(n) << n.error().display();
  const Bytes want = slice(first, 7, first.size());
  ASSERT_EQ(*n, want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), dest.begin()));
  EXPECT_EQ(fake->script().count(FakeOp::Get), 1u)
      << "only the evicted chunk is fetched";

  // Finished: the next collection frees them.
  ASSERT_TRUE(e.collect_garbage());
  for (const ChunkRef& c : old.chunks) EXPECT_FALSE(placed(c));
}

// A reader going through a file chunk by chunk finds, after each read, every
// chunk that starts within the window past it in the RAM cache and none
// beyond, and each chunk is asked of the store once.
TEST(ReadAheadWindow, ASequentialReaderKeepsItsWholeWindowAhead) {
  Space space;
  auto fake = FakeObjectStore::create("finto");
  Engine e(SecretBytes::generate(), space.entry(6).id, space.meta, {fake}, 1, 0);
  const Bytes content = noise(12'000'000, 13);
  ASSERT_TRUE(e.write_file("/f", content));
  const FileNode node = **EngineTestAccess::fat(e).lookup("/f");
  const std::size_t n = node.chunks.size();
  ASSERT_GT(n, 5u);
  const auto& cache = EngineTestAccess::chunk_cache(e);
  for (const ChunkRef& c : node.chunks) cache->remove(c.id);
  std::vector<std::uint64_t> start(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) start[i + 1] = start[i] + node.chunks[i].plain_len;
  constexpr std::uint64_t kWindow = 3'000'000;
  fake->script().clear_log();
  for (std::size_t i = 0; i < n; ++i) {
    auto got = e.read_range(node, start[i], 1000, kWindow);
    ASSERT_TRUE(got) << i;
    ASSERT_TRUE(*got == slice(content, start[i], 1000)) << i;
    for (std::size_t j = i + 1; j < n; ++j) {
      EXPECT_EQ(cache->contains(node.chunks[j].id), start[j] < start[i + 1] + kWindow)
          << "chunk " << j << " after reading chunk " << i;
    }
  }
  EXPECT_EQ(fake->script().count(FakeOp::Get), n);
}

// Readers plan and finish under the lock and fetch without it, while a
// writer replaces the file and collects: every read succeeds and gives the
// bytes of one version, never a mix.
TEST(ReadOutsideTheLock, ReadersSeeOneVersionWhileTheFileIsReplacedAndCollected) {
  Space space;
  auto fake = FakeObjectStore::create("finto");
  fake->script().set_latency(std::chrono::milliseconds(1), FakeOp::Get);
  Engine e(SecretBytes::generate(), space.entry(4).id, space.meta, {fake}, 1, 0);
  constexpr std::size_t kSize = 2'500'000;
  std::mutex lock;  // the owner's lock
  std::vector<Bytes> versions{noise(kSize, 100)};
  ASSERT_TRUE(e.write_file("/f", versions[0]));

  constexpr int kReaders = 4;
  constexpr int kReads = 25;
  std::vector<std::string> faults(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::uint64_t x = 77 + static_cast<std::uint64_t>(r);
      for (int i = 0; i < kReads && faults[r].empty(); ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        const std::uint64_t off = (x >> 20) % kSize;
        const std::uint64_t len = 1 + (x >> 40) % 600'000;
        const std::uint64_t ahead = (i % 2) ? (std::uint64_t{8} << 20) : 0;
        CoreResult<ReadPlan> plan = [&] {
          std::lock_guard held(lock);
          return e.plan_current_read("/f", off, len, ahead);
        }();
        if (!plan) {
          faults[r] = "plan: " + plan.error().display();
          break;
        }
        fetch_read(*plan);
        std::lock_guard held(lock);
        auto got = e.finish_read(std::move(*plan));
        if (!got) {
          faults[r] = "read: " + got.error().display();
          break;
        }
        bool one_version = false;
        for (const Bytes& v : versions) one_version = one_version || *got == slice(v, off, len);
        if (!one_version) faults[r] = "bytes of no single version at " + std::to_string(off);
      }
    });
  }
  // Threads are running: failures are noted, never returned from.
  for (std::uint64_t k = 1; k <= 10; ++k) {
    {
      std::lock_guard held(lock);
      versions.push_back(noise(kSize, 100 + k));
      auto written = e.write_file("/f", versions.back());
      EXPECT_TRUE(written) << written.error().display();
    }
    std::this_thread::yield();
    std::lock_guard held(lock);
    auto gc = e.collect_garbage();
    EXPECT_TRUE(gc) << gc.error().display();
  }
  for (std::thread& t : readers) t.join();
  for (int r = 0; r < kReaders; ++r) EXPECT_EQ(faults[r], "") << "reader " << r;
  // Nothing is held once every read finished.
  ASSERT_TRUE(e.collect_garbage());
  const FileNode last = **EngineTestAccess::fat(e).lookup("/f");
  EXPECT_EQ(EngineTestAccess::placement(e).size(), last.chunks.size());
}

// Reads finished into the caller's buffer give the file's bytes both cold
// (fetched, then kept in the RAM cache's pieces) and warm (copied from those
// pieces at the finish), within a chunk, across chunks, with a read ahead and
// past the end, and write nothing past the bytes they report.
TEST(ReadOutsideTheLock, ReadsFinishedIntoABufferGiveTheFileBytes) {
  Space space;
  auto fake = FakeObjectStore::create("finto");
  Engine e(SecretBytes::generate(), space.entry(3).id, space.meta, {fake}, 1, 0);
  const Bytes content = noise(3'000'000, 7);
  ASSERT_TRUE(e.write_file("/f", content));
  const FileNode node = **EngineTestAccess::fat(e).lookup("/f");
  ASSERT_GE(node.chunks.size(), 2u);
  for (const ChunkRef& c : node.chunks) EngineTestAccess::chunk_cache(e)->remove(c.id);
  const std::uint64_t first = node.chunks[0].plain_len;
  const std::uint64_t size = content.size();
  struct Case {
    std::uint64_t off, len, ahead;
  };
  const Case cases[] = {{0, 1 << 20, 0},
                        {first - 100, 200, 0},
                        {10, first + 5000, std::uint64_t{8} << 20},
                        {size - 300, 1 << 20, 0},
                        {size + 5, 100, 0}};
  for (const char* pass : {"cold", "warm"}) {
    for (const Case& c : cases) {
      auto plan = e.plan_current_read("/f", c.off, c.len, c.ahead);
      ASSERT_TRUE(plan) << plan.error().display();
      ReadPlan ahead = plan->take_ahead();
      fetch_read(*plan);
      fetch_read(ahead);
      Bytes dest(c.len + 64, 0xEE);
      auto n = e.finish_read_into(std::move(*plan), std::span<std::uint8_t>(dest.data(), c.len));
      ASSERT_TRUE(e.finish_read(std::move(ahead)));
      ASSERT_TRUE(n) << n.error().display();
      const Bytes want = slice(content, c.off, c.len);
      ASSERT_EQ(*n, want.size()) << pass << " at " << c.off;
      EXPECT_TRUE(std::equal(want.begin(), want.end(), dest.begin())) << pass << " at " << c.off;
      EXPECT_TRUE(std::all_of(dest.begin() + static_cast<std::ptrdiff_t>(want.size()), dest.end(),
                              [](std::uint8_t b) { return b == 0xEE; }))
          << pass << " at " << c.off << ": written past the bytes reported";
    }
  }
  EXPECT_GT(EngineTestAccess::chunk_cache(e)->piece_bytes(), 0u);
}

}  // namespace
// Fragments are read without their hashes, the chunk's own tag telling a
// damaged one: such a chunk is read again with each fragment checked, and
// the sound ones rebuild it while enough are left; past that the read fails,
// never giving other bytes. Both ways of fetching (a planned read and a
// whole-file read) and fragments damaged with their length kept.
TEST(ReadDamagedFragments, TheSoundOnesRebuildTheChunkOrTheReadFails) {
  struct Case {
    const char* name;
    std::uint8_t data, parity;
    std::vector<std::uint16_t> damaged;  // fragment indexes, in every chunk
    bool reads;
  };
  const Case cases[] = {
      {"4+2, none", 4, 2, {}, true},
      {"4+2, one data fragment", 4, 2, {1}, true},
      {"4+2, a data and a parity fragment", 4, 2, {3, 5}, true},
      {"4+2, two data fragments", 4, 2, {0, 2}, true},
      {"4+2, three", 4, 2, {0, 1, 4}, false},
      {"1+0, none", 1, 0, {}, true},
      {"1+0, the one fragment", 1, 0, {0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Space space;
    velmora::testing::TempDir dir;
    std::vector<ObjectStorePtr> stores;
    for (int i = 0; i < c.data + c.parity; ++i)
      stores.push_back(*LocalStore::open("l" + std::to_string(i), dir.path() / std::to_string(i)));
    Engine e(SecretBytes::generate(), space.entry(3).id, space.meta, stores, c.data, c.parity);
    const Bytes content = noise(3'000'000, 11);
    ASSERT_TRUE(e.write_file("/f", content));
    const FileNode node = **EngineTestAccess::fat(e).lookup("/f");
    ASSERT_GE(node.chunks.size(), 2u);
    for (const ChunkRef& ref : node.chunks) {
      for (const FragmentLoc& loc : EngineTestAccess::placement(e).at(ref.id).fragments) {
        if (std::ranges::find(c.damaged, loc.index) == c.damaged.end()) continue;
        ObjectStorePtr store = EngineTestAccess::router(e).store_by_name(loc.backend);
        auto bytes = store->get(loc.object_key);
        ASSERT_TRUE(bytes);
        (*bytes)[bytes->size() / 2] ^= 0x20;
        ASSERT_TRUE(store->put(loc.object_key, *bytes));
      }
    }
    const auto cold = [&] {
      for (const ChunkRef& ref : node.chunks) EngineTestAccess::chunk_cache(e)->remove(ref.id);
    };
    cold();
    auto whole = e.read_file("/f");
    EXPECT_EQ(whole.has_value(), c.reads);
    if (whole) {
      EXPECT_TRUE(*whole == content);
    }
    cold();
    auto plan = e.plan_current_read("/f", 0, content.size());
    ASSERT_TRUE(plan);
    fetch_read(*plan);
    auto planned = e.finish_read(std::move(*plan));
    EXPECT_EQ(planned.has_value(), c.reads);
    if (planned) {
      EXPECT_TRUE(*planned == content);
    }
  }
}

}  // namespace velmora
