#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <unordered_set>

#include "core/engine/engine.hpp"
#include "core/engine/engine_test_access.hpp"
#include "core/engine/engine_test_support.hpp"
#include "tests/support/crash_env.hpp"
#include "tests/support/fake_object_store.hpp"

namespace velmora {
namespace {

using engine_testing::put_file;
using engine_testing::Space;
using engine_testing::Where;
using testing::FakeObjectStore;
using testing::FakeOp;

class Pinning : public ::testing::Test {
 protected:
  void SetUp() override {
    entry = space.entry(5);
    space.create(entry);
  }
  Engine open(DiskMode mode = DiskMode::Cached) {
    entry.mode = mode;
    return space.open_ok(entry);
  }
  static ChunkId chunk_at(const Engine& e, std::string_view path) {
    return EngineTestAccess::fat(e).lookup(path).value()->chunks.at(0).id;
  }
  // A router whose every fetch fails: pins that still succeed used no network.
  static void cut_network(Engine& e) {
    auto down = FakeObjectStore::create("local");
    down->script().fail_always(FakeOp::Get, "", StorageError::offline());
    EngineTestAccess::router(e) = Router({down}, 1, 0);
  }

  Space space;
  DiskEntry entry;
};

TEST_F(Pinning, FetchesUncachedChunksThroughTheRouterAndPinsThem) {
  Engine e = open();
  ASSERT_TRUE(EngineTestAccess::l2(e));
  ASSERT_TRUE(e.mkdir("/cartella"));
  put_file(e, "/cartella/a", "alfa");
  put_file(e, "/cartella/b", "beta");
  put_file(e, "/fuori", "gamma");
  const ChunkId a = chunk_at(e, "/cartella/a");
  ASSERT_FALSE(EngineTestAccess::l2(e)->contains(a));

  const auto paths = e.subtree_paths("/cartella");
  ASSERT_EQ(paths.size(), 2u);
  ASSERT_TRUE(e.pin_paths(paths));
  for (const char* p : {"/cartella/a", "/cartella/b"}) {
    const ChunkId id = chunk_at(e, p);
    EXPECT_TRUE(EngineTestAccess::l2(e)->is_pinned(id)) << p;
    // The cache holds the sealed bytes the router rebuilds.
    EXPECT_EQ(EngineTestAccess::l2(e)->get(id),
              EngineTestAccess::router(e).get(EngineTestAccess::placement(e).at(id)).value())
        << p;
  }
  EXPECT_FALSE(EngineTestAccess::l2(e)->is_pinned(chunk_at(e, "/fuori")));
  // The whole disk: the root's subtree is every file of the index.
  const auto all = e.subtree_paths("/");
  ASSERT_EQ(all.size(), 3u);
  ASSERT_TRUE(e.pin_paths(all));
  EXPECT_TRUE(EngineTestAccess::l2(e)->is_pinned(chunk_at(e, "/fuori")));

  // Pinned chunks are read from the cache from now on, with no network.
  cut_network(e);
  ASSERT_TRUE(e.pin_paths(paths));

  EXPECT_EQ(e.unpin_subtree("/").value(), 3u);
  EXPECT_FALSE(EngineTestAccess::l2(e)->is_pinned(a));
  EXPECT_TRUE(EngineTestAccess::l2(e)->contains(a));
}

// Deduplication shares chunks between files: unpinning one file leaves the
// markers of the chunks a file still kept offline names, so under cache
// pressure that file still reads without the network, while the other's own
// chunks are unpinned. Once no pinned file names a chunk, its marker goes.
TEST_F(Pinning, UnpinningAFileKeepsTheChunksAnotherPinnedFileShares) {
  constexpr std::uint64_t kCapacity = 4u << 20;
  const Bytes shared = engine_testing::noise(1u << 20, 1);
  const auto with_tail = [&](std::uint64_t seed) {
    Bytes out = shared;
    const Bytes tail = engine_testing::noise(512u << 10, seed);
    out.insert(out.end(), tail.begin(), tail.end());
    return std::string(out.begin(), out.end());
  };
  const std::vector<std::pair<const char*, std::function<CoreResult<void>(Engine&)>>> unpins = {
      {"file", [](Engine& e) { return e.unpin_path("/cartella/a"); }},
      {"folder", [](Engine& e) {
         auto n = e.unpin_subtree("/cartella");
         if (!n) return CoreResult<void>(std::unexpected(n.error()));
         EXPECT_EQ(*n, 1u);
         return CoreResult<void>();
       }},
  };
  for (const auto& [how, unpin] : unpins) {
    SCOPED_TRACE(how);
    Engine e = open();
    auto small = ChunkL2::open(space.dir.path() / "piccola" / how, kCapacity);
    ASSERT_TRUE(small);
    e.set_l2(std::make_shared<ChunkL2>(*small));
    EngineTestAccess::chunker(e) = ChunkerConfig{65536, 262144, 1048576};
    const std::string a = with_tail(2);
    const std::string b = with_tail(3);
    ASSERT_TRUE(e.mkdir("/cartella"));
    put_file(e, "/cartella/a", a);
    put_file(e, "/b", b);
    const auto chunks_of = [&](std::string_view path) {
      std::unordered_set<ChunkId> out;
      for (const ChunkRef& c : EngineTestAccess::fat(e).lookup(path).value()->chunks)
        out.insert(c.id);
      return out;
    };
    const auto in_a = chunks_of("/cartella/a");
    const auto in_b = chunks_of("/b");
    std::vector<ChunkId> common, only_a;
    for (const ChunkId& id : in_a) (in_b.contains(id) ? common : only_a).push_back(id);
    ASSERT_FALSE(common.empty());
    ASSERT_FALSE(only_a.empty());

    auto pinned = e.pin_files({"/cartella/a", "/b"});
    ASSERT_TRUE(pinned) << pinned.error().display();
    ASSERT_TRUE(pinned->empty());
    ASSERT_TRUE(unpin(e));
    const ChunkL2& l2 = *EngineTestAccess::l2(e);
    for (const ChunkId& id : in_b) EXPECT_TRUE(l2.is_pinned(id));
    for (const ChunkId& id : only_a) EXPECT_FALSE(l2.is_pinned(id));

    // Other content fills the cache many times over; then neither the
    // network nor the RAM cache can help.
    for (std::uint64_t i = 0; i < 16; ++i) {
      const Bytes other = engine_testing::noise(kCapacity / 4, 100 + i);
      l2.put(ChunkId::from(engine_testing::noise(32, 1000 + i)), other);
    }
    cut_network(e);
    EngineTestAccess::chunk_cache(e) = std::make_shared<ChunkCache>(64u << 20);
    auto read = e.read_file("/b");
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(std::string(read->begin(), read->end()), b);

    ASSERT_TRUE(e.unpin_path("/b"));
    for (const ChunkId& id : in_b) EXPECT_FALSE(l2.is_pinned(id));
  }
}

TEST_F(Pinning, StagedChunksNeedNoNetwork) {
  Engine e = open();
  put_file(e, "/offline", "scritto offline", Where::Staged);
  cut_network(e);
  ASSERT_TRUE(e.pin_paths({"/offline"}));
  const ChunkId id = chunk_at(e, "/offline");
  EXPECT_TRUE(EngineTestAccess::l2(e)->is_pinned(id));
  EXPECT_TRUE(EngineTestAccess::l2(e)->is_staged(id));
  ASSERT_TRUE(e.unpin_path("/offline"));
  EXPECT_FALSE(EngineTestAccess::l2(e)->is_pinned(id));
}

TEST_F(Pinning, TheFirstFailureEndsItAndEarlierFilesStayPinned) {
  Engine e = open();
  put_file(e, "/primo", "primo");
  put_file(e, "/secondo", "secondo");
  put_file(e, "/perso", "senza copia", Where::Staged);
  ASSERT_TRUE(e.mkdir("/cartella"));
  const ChunkId lost = chunk_at(e, "/perso");
  EngineTestAccess::l2(e)->unstage(lost);
  EngineTestAccess::l2(e)->remove(lost);

  auto missing = e.pin_paths({"/primo", "/perso", "/secondo"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::MissingPlacement);
  EXPECT_EQ(missing.error().display(), "chunk assente dalla placement map");
  EXPECT_TRUE(EngineTestAccess::l2(e)->is_pinned(chunk_at(e, "/primo")));
  EXPECT_FALSE(EngineTestAccess::l2(e)->is_pinned(chunk_at(e, "/secondo")));

  auto folder = e.pin_paths({"/cartella"});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), CoreError::Fat);
  EXPECT_EQ(e.pin_paths({"/manca"}).error().kind(), CoreError::Fat);
  EXPECT_EQ(e.unpin_path("/manca").error().kind(), CoreError::Fat);

  cut_network(e);
  auto offline = e.pin_paths({"/secondo"});
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().kind(), CoreError::Storage);
  EXPECT_FALSE(EngineTestAccess::l2(e)->is_pinned(chunk_at(e, "/secondo")));
}

TEST_F(Pinning, WithoutAnOnDiskCachePathsResolveAndNothingIsWritten) {
  Engine e = open(DiskMode::Ephemeral);
  ASSERT_FALSE(EngineTestAccess::l2(e));
  put_file(e, "/a", "alfa");
  put_file(e, "/b", "beta");
  cut_network(e);
  const auto all = e.subtree_paths("/");
  EXPECT_EQ(all.size(), 2u);
  EXPECT_TRUE(e.pin_paths(all));
  EXPECT_TRUE(e.prefetch_chunk(chunk_at(e, "/a")));
  EXPECT_EQ(e.unpin_subtree("").value(), 2u);
  EXPECT_EQ(e.pin_paths({"/c"}).error().kind(), CoreError::Fat);
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(space.dir.path() / "chunks" / hex_id16(entry.id), ec));
}

// A pinned entry that cannot be read or does not open with the chunk's key is
// fetched again, not kept as if it were there.
TEST_F(Pinning, ADamagedCachedEntryIsFetchedAgain) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&, const Bytes&)> damage;
  };
  const std::vector<Case> cases = {
      {"flipped byte",
       [](const std::filesystem::path& p, const Bytes& good) {
         Bytes bad = good;
         bad[bad.size() / 2] ^= 0x01;
         std::ofstream(p, std::ios::binary | std::ios::trunc)
             .write(reinterpret_cast<const char*>(bad.data()),
                    static_cast<std::streamsize>(bad.size()));
       }},
      {"empty", [](const std::filesystem::path& p,
                   const Bytes&) { std::ofstream(p, std::ios::binary | std::ios::trunc); }},
      {"a link",
       [](const std::filesystem::path& p, const Bytes&) {
         std::filesystem::remove(p);
         std::filesystem::create_symlink("/dev/zero", p);
       }},
  };
  Engine e = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = std::string("/") + c.what;
    put_file(e, path, std::string("contenuto di ") + c.what);
    const ChunkId id = chunk_at(e, path);
    ASSERT_TRUE(e.pin_paths({path}));
    const Bytes good =
        EngineTestAccess::router(e).get(EngineTestAccess::placement(e).at(id)).value();
    ASSERT_EQ(EngineTestAccess::l2(e)->get(id), good);

    c.damage(EngineTestAccess::l2(e)->root() / chunk_key_text(id), good);
    ASSERT_TRUE(e.pin_paths({path}));
    EXPECT_EQ(EngineTestAccess::l2(e)->get(id), good);
    EXPECT_TRUE(EngineTestAccess::l2(e)->is_pinned(id));
  }
}

// The fetches of a window may all end before the results of any are applied
// (here the first one is held until the others are in): the pin still goes
// on with the next window instead of stopping there with success.
TEST_F(Pinning, PinFilesGoesOnAfterAWholeWindowEndedBeforeItsFirstResult) {
  Engine e = open();
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < kPinWindow + 4; ++i) {
    paths.push_back("/f" + std::to_string(100 + i));
    put_file(e, paths.back(), "contenuto " + std::to_string(i));
  }
  // The same objects behind a fake store of the same name, whose fetch of
  // the first file waits for every other fetch of its window.
  auto slow = FakeObjectStore::create("local");
  const Router& real = EngineTestAccess::router(e);
  std::string first_key;
  for (const std::string& p : paths) {
    const PlacementEntry& placed = EngineTestAccess::placement(e).at(chunk_at(e, p));
    const FragmentLoc& frag = placed.fragments.at(0);
    ASSERT_TRUE(slow->put(frag.object_key, real.get(placed).value()));
    if (first_key.empty()) first_key = frag.object_key;
  }
  std::atomic<std::size_t> others{0};
  slow->script().set_hook([&](FakeOp, std::string_view key) -> std::optional<StorageError> {
    if (key != first_key) {
      ++others;
      return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (others.load() < kPinWindow - 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The others' results are handed back before this one's.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return std::nullopt;
  });
  EngineTestAccess::router(e) = Router({slow}, 1, 0);

  auto pinned = e.pin_files(paths);
  ASSERT_TRUE(pinned) << pinned.error().display();
  EXPECT_TRUE(pinned->empty());
  for (const std::string& p : paths) EXPECT_TRUE(EngineTestAccess::l2(e)->is_pinned(chunk_at(e, p))) << p;
  EXPECT_EQ(slow->script().count(FakeOp::Get), paths.size());
  // The files written beside the entries were all moved into place.
  std::size_t temporaries = 0;
  for (const auto& item : std::filesystem::directory_iterator(EngineTestAccess::l2(e)->root()))
    if (item.path().filename().string().front() == '.') ++temporaries;
  EXPECT_EQ(temporaries, 0u);
}

// A fetch that is slow to answer holds only its own place: the window's
// other places go on to the next chunks meanwhile, never more than
// kPinWindow fetches at once, and the results still land in order.
TEST_F(Pinning, PinFilesGoesOnFetchingBehindASlowFetch) {
  Engine e = open();
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < 3 * kPinWindow; ++i) {
    paths.push_back("/g" + std::to_string(100 + i));
    put_file(e, paths.back(), "contenuto " + std::to_string(i));
  }
  auto slow = FakeObjectStore::create("local");
  const Router& real = EngineTestAccess::router(e);
  std::string first_key;
  std::vector<Bytes> sealed;
  for (const std::string& p : paths) {
    const PlacementEntry& placed = EngineTestAccess::placement(e).at(chunk_at(e, p));
    const FragmentLoc& frag = placed.fragments.at(0);
    sealed.push_back(real.get(placed).value());
    ASSERT_TRUE(slow->put(frag.object_key, sealed.back()));
    if (first_key.empty()) first_key = frag.object_key;
  }
  std::atomic<std::size_t> others{0};
  std::atomic<std::size_t> at_once{0};
  std::atomic<std::size_t> most{0};
  std::atomic<bool> overtaken{false};
  slow->script().set_hook([&](FakeOp, std::string_view key) -> std::optional<StorageError> {
    const std::size_t now = ++at_once;
    for (std::size_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    if (key == first_key) {
      // Held until two whole windows of later chunks have been fetched.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (others.load() < 2 * kPinWindow && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      overtaken = others.load() >= 2 * kPinWindow;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ++others;
    }
    --at_once;
    return std::nullopt;
  });
  EngineTestAccess::router(e) = Router({slow}, 1, 0);

  auto pinned = e.pin_files(paths);
  ASSERT_TRUE(pinned) << pinned.error().display();
  EXPECT_TRUE(pinned->empty());
  EXPECT_TRUE(overtaken.load());
  EXPECT_LE(most.load(), kPinWindow);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const ChunkId id = chunk_at(e, paths[i]);
    EXPECT_TRUE(EngineTestAccess::l2(e)->is_pinned(id)) << paths[i];
    EXPECT_EQ(EngineTestAccess::l2(e)->get(id), sealed[i]) << paths[i];
  }
  EXPECT_EQ(slow->script().count(FakeOp::Get), paths.size());
}

// Pinned entries are flushed before their rename, and their names before the
// pin returns: a crash right after it leaves every pinned chunk whole in the
// cache, over several groups of entries.
TEST_F(Pinning, PinnedEntriesAreWholeAfterACrash) {
  auto env = std::make_shared<testing::CrashEnv>(space.dir.path() / "crash");
  const std::filesystem::path root = space.dir.path() / "crash" / "cache";
  std::vector<std::string> paths;
  std::vector<std::pair<ChunkId, Bytes>> sealed;
  {
    Engine e = open();
    auto l2 = ChunkL2::open(root, 1u << 30, env);
    ASSERT_TRUE(l2);
    e.set_l2(std::make_shared<ChunkL2>(*l2));
    for (std::size_t i = 0; i < 3 * kPinWindow; ++i) {
      paths.push_back("/f" + std::to_string(i));
      put_file(e, paths.back(), "contenuto " + std::to_string(i));
      const ChunkId id = chunk_at(e, paths.back());
      sealed.emplace_back(id, EngineTestAccess::router(e).get(EngineTestAccess::placement(e).at(id)).value());
      ASSERT_FALSE(e.l2_cache()->contains(id));
    }
    auto pinned = e.pin_files(paths);
    ASSERT_TRUE(pinned) << pinned.error().display();
    EXPECT_TRUE(pinned->empty());
  }
  env->crash();
  auto l2 = ChunkL2::open(root, 1u << 30, env);
  ASSERT_TRUE(l2);
  for (const auto& [id, bytes] : sealed) EXPECT_EQ(l2->get(id), bytes);
}

}  // namespace
}  // namespace velmora
