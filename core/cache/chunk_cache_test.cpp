#include "core/cache/chunk_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/cache/lru.hpp"

namespace velmora {
namespace {

ChunkId cache_id_of(char name) {
  ChunkId id;
  id.hash.bytes.fill(static_cast<std::uint8_t>(name));
  return id;
}

Bytes cache_filled(std::size_t len, std::uint8_t value) { return Bytes(len, value); }

// copy_range's runs appended to `out`.
bool append_range(ChunkCache& cache, const ChunkId& id, std::uint64_t start, std::uint64_t stop,
                  Bytes& out) {
  return cache.copy_range(id, start, stop, [&](const std::uint8_t* bytes, std::size_t n) {
    out.insert(out.end(), bytes, bytes + n);
  });
}

// Records every buffer the cache releases, and whether it was all zeros.
struct Releases {
  std::vector<char> ids;
  std::vector<bool> zeroed;
  std::vector<std::size_t> allocation;

  ChunkCache::ReleaseProbe probe() {
    return [this](const ChunkId& id, ByteView alloc) {
      ids.push_back(static_cast<char>(id.hash.bytes[0]));
      zeroed.push_back(std::all_of(alloc.begin(), alloc.end(), [](auto b) { return b == 0; }));
      allocation.push_back(alloc.size());
    };
  }
};

// One scripted scenario: "put A 4", "get A", "get X" (expects a miss when the
// id was never put or has gone), "remove A", run in order on a cache of the
// given capacity.
struct Scenario {
  const char* name;
  std::uint64_t capacity;
  std::vector<std::string> steps;
  std::string present;   // ids cached at the end
  std::uint64_t used;    // bytes cached at the end
  std::string released;  // ids of released buffers, in release order
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class ChunkCacheScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(ChunkCacheScenario, EvictsByBytesAndZeroesWhatLeaves) {
  const Scenario& s = GetParam();
  Releases rel;
  ChunkCache cache(s.capacity, rel.probe());
  for (const auto& step : s.steps) {
    std::istringstream in(step);
    std::string op;
    char id = 0;
    std::size_t len = 0;
    in >> op >> id >> len;
    if (op == "put") {
      cache.put(cache_id_of(id), cache_filled(len, static_cast<std::uint8_t>(id)));
    } else if (op == "get") {
      auto got = cache.get(cache_id_of(id));
      if (got) {
        EXPECT_EQ(*got, cache_filled(got->size(), static_cast<std::uint8_t>(id))) << step;
      }
    } else if (op == "remove") {
      cache.remove(cache_id_of(id));
    } else {
      FAIL() << "bad step " << step;
    }
  }
  std::string present;
  for (char c = 'A'; c <= 'Z'; ++c)
    if (cache.contains(cache_id_of(c))) present.push_back(c);
  EXPECT_EQ(present, s.present);
  EXPECT_EQ(cache.used(), s.used);
  EXPECT_LE(cache.used(), cache.capacity());
  EXPECT_EQ(std::string(rel.ids.begin(), rel.ids.end()), s.released);
  for (bool z : rel.zeroed) EXPECT_TRUE(z);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkCacheScenario,
    ::testing::Values(
        Scenario{"exactly_capacity_is_kept", 10, {"put A 10"}, "A", 10, ""},
        Scenario{
            "longer_than_capacity_is_refused_and_zeroed", 10, {"put A 4", "put B 11"}, "A", 4, "B"},
        Scenario{"least_recently_used_goes_first",
                 10,
                 {"put A 4", "put B 4", "get A", "put C 4"},
                 "AC",
                 8,
                 "B"},
        Scenario{"a_miss_changes_no_order",
                 10,
                 {"put A 4", "put B 4", "get X", "put C 4"},
                 "BC",
                 8,
                 "A"},
        Scenario{
            "replacing_an_id_zeroes_the_older_buffer", 10, {"put A 3", "put A 5"}, "A", 5, "A"},
        Scenario{"remove_of_absent_changes_nothing", 10, {"put A 4", "remove B"}, "A", 4, ""},
        Scenario{
            "remove_lowers_used_and_zeroes", 10, {"put A 4", "put B 3", "remove A"}, "B", 3, "A"},
        Scenario{"one_put_can_evict_several",
                 10,
                 {"put A 3", "put B 3", "put C 3", "put D 9"},
                 "D",
                 9,
                 "ABC"},
        Scenario{"no_entry_limit", 10, {"put A 1", "put B 1", "put C 1", "put D 0"}, "ABCD", 3, ""},
        Scenario{"zero_capacity_keeps_only_empty", 0, {"put A 1", "put B 0"}, "B", 0, "A"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkCache, ZeroesSpareCapacityOfReleasedBuffers) {
  Releases rel;
  ChunkCache cache(8, rel.probe());
  Bytes big = cache_filled(64, 0xAA);
  big.resize(4);  // spare capacity still holds 0xAA
  cache.put(cache_id_of('A'), std::move(big));
  cache.put(cache_id_of('B'), cache_filled(8, 0xBB));  // evicts A
  ASSERT_EQ(rel.ids, std::vector<char>{'A'});
  EXPECT_EQ(rel.allocation[0], 64u);
  EXPECT_TRUE(rel.zeroed[0]);
}

TEST(ChunkCache, DestructionZeroesEveryEntry) {
  Releases rel;
  {
    ChunkCache cache(100, rel.probe());
    cache.put(cache_id_of('A'), cache_filled(5, 1));
    cache.put(cache_id_of('B'), cache_filled(7, 2));
  }
  std::multiset<char> ids(rel.ids.begin(), rel.ids.end());
  EXPECT_EQ(ids, (std::multiset<char>{'A', 'B'}));
  for (bool z : rel.zeroed) EXPECT_TRUE(z);
}

TEST(ChunkCache, GetHandsOutCopies) {
  ChunkCache cache(100);
  cache.put(cache_id_of('A'), cache_filled(4, 7));
  auto first = cache.get(cache_id_of('A'));
  ASSERT_TRUE(first);
  (*first)[0] = 99;
  EXPECT_EQ(cache.get(cache_id_of('A')), cache_filled(4, 7));
}

TEST(ChunkCache, CopyRangeHandsOnlyThePartAsked) {
  ChunkCache cache(100);
  Bytes plain{1, 2, 3, 4, 5, 6};
  cache.put(cache_id_of('A'), plain);
  cache.put(cache_id_of('B'), cache_filled(4, 9));
  const std::vector<std::tuple<std::uint64_t, std::uint64_t, Bytes>> cases = {
      {1, 4, Bytes{2, 3, 4}}, {0, 100, plain}, {6, 10, Bytes{}}, {9, 12, Bytes{}}, {3, 3, Bytes{}}};
  for (const auto& [start, stop, want] : cases) {
    Bytes out;
    ASSERT_TRUE(append_range(cache, cache_id_of('A'), start, stop, out));
    EXPECT_EQ(out, want) << start << ".." << stop;
  }
  Bytes both;
  ASSERT_TRUE(append_range(cache, cache_id_of('A'), 4, 6, both));
  ASSERT_TRUE(append_range(cache, cache_id_of('A'), 0, 1, both));
  EXPECT_EQ(both, (Bytes{5, 6, 1})) << "appends after what is there";
  Bytes untouched;
  EXPECT_FALSE(append_range(cache, cache_id_of('Z'), 0, 1, untouched));
  EXPECT_TRUE(untouched.empty());
  // A hit counts as a use: A outlives B when room runs out.
  cache.put(cache_id_of('C'), cache_filled(92, 1));
  EXPECT_TRUE(cache.contains(cache_id_of('A')));
  EXPECT_FALSE(cache.contains(cache_id_of('B')));
  // So does a touch: A, older than C, outlives it.
  EXPECT_FALSE(cache.touch(cache_id_of('Z')));
  EXPECT_TRUE(cache.touch(cache_id_of('A')));
  cache.put(cache_id_of('D'), cache_filled(6, 2));
  EXPECT_TRUE(cache.contains(cache_id_of('A')));
  EXPECT_FALSE(cache.contains(cache_id_of('C')));
}

// Small entries on the heap, (at 8 MiB) entries of slot sizes that are
// evicted while others take their slots, and (at 32 MiB) long ones in pieces
// whose room other threads are making at the same time.
class ChunkCacheConcurrent
    : public ::testing::TestWithParam<std::tuple<std::uint64_t, std::size_t, std::size_t>> {};

TEST_P(ChunkCacheConcurrent, ConcurrentUseKeepsTheBound) {
  const auto [capacity, base_len, len_step] = GetParam();
  ChunkCache cache(capacity);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t, base_len, len_step] {
      for (int i = 0; i < 2000; ++i) {
        const char id = static_cast<char>('A' + (i * 7 + t) % 20);
        switch (i % 3) {
          case 0: {
            const std::size_t len = base_len + (i % 400) * len_step;
            cache.prepare(len);
            cache.put(cache_id_of(id), cache_filled(len, static_cast<std::uint8_t>(id)));
            break;
          }
          case 1:
            if (auto got = cache.get(cache_id_of(id))) {
              ASSERT_TRUE(std::all_of(got->begin(), got->end(),
                                      [id](auto b) { return b == static_cast<std::uint8_t>(id); }));
            }
            break;
          default:
            cache.remove(cache_id_of(id));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::uint64_t sum = 0;
  for (char c = 'A'; c < 'A' + 20; ++c)
    if (auto got = cache.get(cache_id_of(c))) sum += got->size();
  EXPECT_EQ(sum, cache.used());
  EXPECT_LE(cache.used(), cache.capacity());
}

INSTANTIATE_TEST_SUITE_P(Sizes, ChunkCacheConcurrent,
                         ::testing::Values(std::tuple{std::uint64_t{4096}, std::size_t{100},
                                                      std::size_t{1}},
                                           std::tuple{std::uint64_t{8} << 20, std::size_t{1024},
                                                      std::size_t{128}},
                                           std::tuple{std::uint64_t{32} << 20, std::size_t{60000},
                                                      std::size_t{500}}));

// Entries of slot sizes live in the arena; past its quarter of the capacity
// they go to the heap. Both kinds read back the bytes put, copies stay the
// caller's, and every slot is zeroed whole when it leaves.
TEST(ChunkCache, ArenaAndHeapEntriesReadBackAndAreZeroedWhenTheyGo) {
  constexpr std::uint64_t kCapacity = std::uint64_t{16} << 20;  // an arena of two regions
  constexpr std::size_t kLen = 4096;
  std::vector<std::size_t> released;
  bool all_zero = true;
  ChunkCache cache(kCapacity, [&](const ChunkId&, ByteView alloc) {
    released.push_back(alloc.size());
    all_zero = all_zero && std::all_of(alloc.begin(), alloc.end(), [](auto b) { return b == 0; });
  });
  const auto id_of = [](std::uint32_t n) {
    ChunkId id;
    std::memcpy(id.hash.bytes.data(), &n, sizeof n);
    return id;
  };
  const auto content = [](std::uint32_t n, std::size_t len) {
    Bytes b(len, static_cast<std::uint8_t>(n * 7 + 1));
    std::memcpy(b.data(), &n, sizeof n);
    return b;
  };
  // Three regions' worth: the third region's share stays on the heap.
  const std::uint32_t kCount = 3 * (2u << 20) / kLen;
  for (std::uint32_t n = 0; n < kCount; ++n) {
    Bytes mine = content(n, kLen);
    if (n % 2 == 0) {
      cache.put_copy(id_of(n), mine);
      mine[5] ^= 0xFF;  // the cache's copy must not follow
    } else {
      cache.put(id_of(n), std::move(mine));
    }
  }
  EXPECT_EQ(cache.arena_bytes(), std::size_t{4} << 20);
  EXPECT_EQ(cache.entries(), kCount);
  EXPECT_EQ(cache.used(), std::uint64_t{kCount} * kLen);
  for (std::uint32_t n = 0; n < kCount; ++n) {
    ASSERT_EQ(cache.get(id_of(n)), content(n, kLen)) << n;
    Bytes part;
    ASSERT_TRUE(append_range(cache, id_of(n), 4090, 5000, part));
    ASSERT_EQ(part, Bytes(6, static_cast<std::uint8_t>(n * 7 + 1))) << n;
  }
  // A replaced entry gives its slot back; a longer one takes the next size.
  cache.put_copy(id_of(0), content(0, kLen + 1));
  EXPECT_EQ(cache.get(id_of(0)), content(0, kLen + 1));
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0], kLen);

  for (std::uint32_t n = 0; n < kCount; ++n) cache.remove(id_of(n));
  EXPECT_EQ(cache.used(), 0u);
  EXPECT_EQ(cache.entries(), 0u);
  EXPECT_EQ(released.size(), kCount + 1);
  EXPECT_TRUE(all_zero);
  EXPECT_LE(cache.arena_bytes(), std::size_t{2} << 20) << "emptied regions go, one spare stays";
}

// Eviction and destruction release arena entries like heap ones, and an
// evicted entry's slot serves a later one.
TEST(ChunkCache, ArenaEntriesAreEvictedByBytesAndZeroedOnDestruction) {
  constexpr std::size_t kLen = 60000;
  constexpr std::uint32_t kPuts = 200;
  const std::uint64_t capacity = std::uint64_t{8} << 20;  // an arena of one region
  std::size_t released = 0;
  bool all_zero = true;
  const auto id_of = [](std::uint32_t n) {
    ChunkId id;
    std::memcpy(id.hash.bytes.data(), &n, sizeof n);
    return id;
  };
  {
    ChunkCache cache(capacity, [&](const ChunkId&, ByteView alloc) {
      ++released;
      all_zero = all_zero && std::all_of(alloc.begin(), alloc.end(), [](auto b) { return b == 0; });
    });
    for (std::uint32_t n = 0; n < kPuts; ++n)
      cache.put_copy(id_of(n), Bytes(kLen, static_cast<std::uint8_t>(n)));
    const std::uint32_t kept = static_cast<std::uint32_t>(capacity / kLen);
    EXPECT_EQ(cache.entries(), kept);
    EXPECT_EQ(released, kPuts - kept);
    EXPECT_EQ(cache.arena_bytes(), PlainArena::kRegionBytes);
    for (std::uint32_t n = 0; n < kPuts; ++n) {
      auto got = cache.get(id_of(n));
      ASSERT_EQ(got.has_value(), n >= kPuts - kept) << n;
      if (got) {
        ASSERT_EQ(*got, Bytes(kLen, static_cast<std::uint8_t>(n))) << n;
      }
    }
  }
  EXPECT_EQ(released, kPuts);
  EXPECT_TRUE(all_zero);
}

// Long entries: without room made ahead they stay on the heap as before;
// after prepare they are copied into pieces, read back whole and in ranges
// across the pieces' edges, and every piece is zeroed when it leaves.
TEST(ChunkCache, LongEntriesGoIntoPreparedPiecesAndReadBackAcrossTheirEdges) {
  constexpr std::size_t kPiece = ChunkCache::kPieceBytes;
  constexpr std::size_t kLen = 5 * kPiece + 123;
  Bytes content(kLen);
  for (std::size_t i = 0; i < kLen; ++i) content[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
  std::vector<std::size_t> released;
  bool all_zero = true;
  {
    ChunkCache cache(std::uint64_t{64} << 20, [&](const ChunkId&, ByteView alloc) {
      released.push_back(alloc.size());
      all_zero = all_zero && std::all_of(alloc.begin(), alloc.end(), [](auto b) { return b == 0; });
    });
    cache.put(cache_id_of('H'), content);
    EXPECT_EQ(cache.piece_bytes(), 0u) << "no room made: kept on the heap";
    EXPECT_TRUE(released.empty());

    cache.prepare(kLen);
    EXPECT_GE(cache.piece_bytes(), kLen);
    const std::size_t mapped = cache.piece_bytes();
    Bytes given = content;
    cache.put(cache_id_of('P'), std::move(given));
    cache.put_copy(cache_id_of('C'), content);
    EXPECT_EQ(cache.piece_bytes(), mapped) << "a put never maps";
    EXPECT_TRUE(released.empty()) << "the buffer given goes back to the pool as it is";
    EXPECT_EQ(cache.used(), 3 * kLen);

    struct Range {
      std::uint64_t start, stop;
    };
    const Range ranges[] = {{0, kLen},
                            {0, 1},
                            {kPiece - 1, kPiece + 1},
                            {kPiece, 2 * kPiece},
                            {3 * kPiece + 5, kLen + 50},
                            {kLen - 1, kLen},
                            {kLen, kLen + 10},
                            {kLen + 10, kLen + 20}};
    for (const char id : {'H', 'P', 'C'}) {
      EXPECT_EQ(cache.get(cache_id_of(id)), content) << id;
      for (const Range& r : ranges) {
        Bytes part{9};
        ASSERT_TRUE(append_range(cache, cache_id_of(id), r.start, r.stop, part));
        const std::size_t hi = std::min<std::size_t>(kLen, r.stop);
        const std::size_t lo = std::min<std::size_t>(hi, r.start);
        // Appended after what the buffer held already.
        ASSERT_FALSE(part.empty());
        EXPECT_EQ(part[0], 9);
        EXPECT_EQ(Bytes(part.begin() + 1, part.end()),
                  Bytes(content.begin() + static_cast<std::ptrdiff_t>(lo),
                        content.begin() + static_cast<std::ptrdiff_t>(hi)))
            << id << " " << r.start << ".." << r.stop;
      }
    }
    cache.remove(cache_id_of('P'));
    EXPECT_EQ(released.size(), 6u) << "one release a piece";
    EXPECT_FALSE(cache.get(cache_id_of('P')));
  }
  EXPECT_TRUE(all_zero);
}

// A cache kept full by a sequential reader refills the pieces it evicts:
// the pieces stay within their limit and no fresh region is mapped.
TEST(ChunkCache, AFullCacheReusesItsPieces) {
  constexpr std::size_t kLen = 300'000;
  const std::uint64_t capacity = std::uint64_t{8} << 20;
  ChunkCache cache(capacity);
  const auto id_of = [](std::uint32_t n) {
    ChunkId id;
    std::memcpy(id.hash.bytes.data(), &n, sizeof n);
    return id;
  };
  std::size_t mapped_at_full = 0;
  for (std::uint32_t n = 0; n < 200; ++n) {
    cache.prepare(kLen);
    cache.put(id_of(n), Bytes(kLen, static_cast<std::uint8_t>(n)));
    if (n == 60) mapped_at_full = cache.piece_bytes();
    EXPECT_LE(cache.used(), capacity);
    EXPECT_LE(cache.piece_bytes(), capacity + capacity / 8);
  }
  EXPECT_EQ(cache.piece_bytes(), mapped_at_full);
  EXPECT_EQ(cache.get(id_of(199)), Bytes(kLen, 199));
  EXPECT_FALSE(cache.get(id_of(0)));
}

// A long entry put into a full cache goes into the pieces of the entry it
// evicts, zeroed before they are handed on: the memory just wiped is warm.
TEST(ChunkCache, ALongPutIntoAFullCacheFillsThePiecesItEvicted) {
  constexpr std::size_t kLen = 5 * ChunkCache::kPieceBytes;
  constexpr std::uint64_t kCapacity = std::uint64_t{16} << 20;
  constexpr std::uint32_t kFit = kCapacity / kLen;
  const auto id_of = [](std::uint32_t n) {
    ChunkId id;
    std::memcpy(id.hash.bytes.data(), &n, sizeof n);
    return id;
  };
  std::vector<const std::uint8_t*> released_first;
  bool all_zero = true;
  ChunkCache cache(kCapacity, [&](const ChunkId& id, ByteView alloc) {
    if (id == id_of(0)) released_first.push_back(alloc.data());
    all_zero = all_zero && std::all_of(alloc.begin(), alloc.end(), [](auto b) { return b == 0; });
  });
  for (std::uint32_t n = 0; n <= kFit; ++n) {
    cache.prepare(kLen);
    cache.put_copy(id_of(n), Bytes(kLen, static_cast<std::uint8_t>(n)));
  }
  EXPECT_FALSE(cache.contains(id_of(0)));
  ASSERT_EQ(released_first.size(), 5u) << "one release a piece";
  EXPECT_TRUE(all_zero);
  std::vector<const std::uint8_t*> pieces_last;
  ASSERT_TRUE(cache.copy_range(id_of(kFit), 0, kLen, [&](const std::uint8_t* at, std::size_t) {
    pieces_last.push_back(at);
  }));
  std::ranges::sort(released_first);
  std::ranges::sort(pieces_last);
  EXPECT_EQ(pieces_last, released_first);
  EXPECT_EQ(cache.get(id_of(kFit)), Bytes(kLen, static_cast<std::uint8_t>(kFit)));
  EXPECT_EQ(cache.get(id_of(1)), Bytes(kLen, 1));
}

TEST(LruMap, OrdersByUseAndHandsBackValues) {
  LruMap<int, std::string> m;
  EXPECT_FALSE(m.insert(1, "one"));
  EXPECT_FALSE(m.insert(2, "two"));
  EXPECT_FALSE(m.insert(3, "three"));
  ASSERT_NE(m.touch(1), nullptr);           // order now 1, 3, 2
  EXPECT_EQ(*m.peek(2), "two");             // peek does not reorder
  EXPECT_EQ(m.insert(3, "drei"), "three");  // order now 3, 1, 2
  EXPECT_EQ(m.touch(9), nullptr);
  EXPECT_EQ(m.erase(9), std::nullopt);
  std::vector<int> order;
  m.for_each([&](int k, const std::string&) { order.push_back(k); });
  EXPECT_EQ(order, (std::vector<int>{3, 1, 2}));
  EXPECT_EQ(m.pop_oldest()->first, 2);
  EXPECT_EQ(m.erase(3), "drei");
  EXPECT_EQ(m.pop_oldest()->second, "one");
  EXPECT_TRUE(m.empty());
  EXPECT_FALSE(m.pop_oldest());
}

}  // namespace
// Long entries copied by several threads at once, which copy and wipe
// outside the cache's mutex: the cache stays within its capacity, every
// entry kept reads back as put, and everything that left is zeroed.
TEST(ChunkCache, LongEntriesPutFromManyThreadsStayWholeAndLeaveZeroed) {
  constexpr std::size_t kLen = 3 * ChunkCache::kPieceBytes + 17;
  constexpr std::uint64_t kCapacity = 64 * kLen;
  std::mutex mu;
  std::size_t released = 0;
  bool all_zero = true;
  ChunkCache cache(kCapacity, [&](const ChunkId&, ByteView alloc) {
    std::lock_guard lock(mu);
    ++released;
    all_zero = all_zero && std::all_of(alloc.begin(), alloc.end(), [](auto b) { return b == 0; });
  });
  const auto id_of = [](std::uint32_t n) {
    ChunkId id;
    std::memcpy(id.hash.bytes.data(), &n, sizeof n);
    return id;
  };
  const auto content = [](std::uint32_t n) {
    Bytes b(kLen, static_cast<std::uint8_t>(n * 13 + 5));
    std::memcpy(b.data() + kLen - sizeof n, &n, sizeof n);
    return b;
  };
  constexpr std::uint32_t kThreads = 4, kEach = 100;
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < kEach; ++i) {
        const std::uint32_t n = t * kEach + i;
        cache.prepare(kLen);
        cache.put_copy(id_of(n), content(n));
        EXPECT_LE(cache.used(), kCapacity);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(cache.piece_bytes(), 0u) << "the entries went into pieces";
  std::size_t kept = 0;
  for (std::uint32_t n = 0; n < kThreads * kEach; ++n) {
    if (auto got = cache.get(id_of(n))) {
      ++kept;
      EXPECT_EQ(*got, content(n)) << n;
    }
  }
  EXPECT_EQ(kept, cache.entries());
  EXPECT_EQ(cache.used(), kept * kLen);
  std::lock_guard lock(mu);
  EXPECT_GT(released, 0u);
  EXPECT_TRUE(all_zero);
}

}  // namespace velmora
