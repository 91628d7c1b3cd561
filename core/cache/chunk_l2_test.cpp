#include "core/cache/chunk_l2.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "tests/support/crash_env.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/forwarding_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

class L2Dir : public velmora::testing::TempDir {
 public:
  L2Dir() : velmora::testing::TempDir("velmora-l2") {}
};

// Wall time that moves only when told, as the cache's environment sees it.
struct FakeWall {
  struct Source final : velmora::Clock {
    explicit Source(FakeWall& w) : wall(w) {}
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(Duration) override {}
    std::chrono::system_clock::time_point wall_now() override { return wall.now; }
    FakeWall& wall;
  };
  Clock::time_point now = Clock::time_point(std::chrono::seconds(1'700'000'000));
  EnvPtr env() { return make_system_env(std::make_shared<Source>(*this)); }
  void tick() { now += std::chrono::seconds(1); }
};

ChunkId l2_id_of(char name) {
  ChunkId id;
  id.hash.bytes.fill(static_cast<std::uint8_t>(name));
  return id;
}
std::string l2_key_of(char name) { return chunk_key_text(l2_id_of(name)); }

Bytes bytes_of(char name, std::size_t len) { return Bytes(len, static_cast<std::uint8_t>(name)); }

std::vector<std::string> l2_names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Cache entries (name -> size) as a fresh look at the folder sees them.
std::map<std::string, std::uint64_t> entries_in(const fs::path& root) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& name : l2_names_in(root)) {
    if (name.front() == '.' || fs::is_directory(root / name)) continue;
    out[name] = fs::file_size(root / name);
  }
  return out;
}

bool l2_has_temp_files(const fs::path& root) {
  for (const auto& name : l2_names_in(root))
    if (name.front() == '.') return true;
  return false;
}

void set_mtime(const fs::path& path, Clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  timespec times[2] = {{0, UTIME_OMIT},
                       {static_cast<time_t>(ns.count() / 1'000'000'000),
                        static_cast<long>(ns.count() % 1'000'000'000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// 1 MiB that no shorter or shifted copy of itself matches.
Bytes patterned(std::uint8_t salt) {
  Bytes b(1 << 20);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i ^ salt);
  return b;
}

// Three readers of one chunk that count each read other than `whole` (a
// missing entry is no tear) until stopped.
class TornReads {
 public:
  TornReads(const ChunkL2& l2, const ChunkId& id, const Bytes& whole) {
    for (int t = 0; t < 3; ++t)
      readers_.emplace_back([&l2, id, &whole, this] {
        while (!stop_) {
          auto got = l2.get(id);
          if (got && *got != whole) ++torn_;
        }
      });
  }
  ~TornReads() { stop(); }
  int stop() {
    stop_ = true;
    for (auto& r : readers_)
      if (r.joinable()) r.join();
    return torn_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> torn_{0};
  std::vector<std::thread> readers_;
};

// The cache exactly as the folder layout describes it, with no memory of its
// own: every put lists and stats the whole folder. The reference for the
// in-memory eviction.
struct LiteralCache {
  fs::path root;
  std::uint64_t capacity;

  bool marked(const std::string& key) const {
    return fs::exists(root / "pins" / key) || fs::exists(root / "staging" / key);
  }
  void evict() const {
    struct Item {
      std::string name;
      std::uint64_t size;
      std::int64_t mtime;
    };
    std::vector<Item> candidates;
    std::uint64_t total = 0;
    DIR* d = ::opendir(root.c_str());  // directory order, as the listing gives it
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.front() == '.') continue;
      struct stat st {};
      if (::stat((root / name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      total += static_cast<std::uint64_t>(st.st_size);
      if (!marked(name))
        candidates.push_back({name, static_cast<std::uint64_t>(st.st_size),
                              st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec});
    }
    ::closedir(d);
    if (total <= capacity) return;
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Item& a, const Item& b) { return a.mtime < b.mtime; });
    for (const auto& c : candidates) {
      if (total <= capacity) break;
      if (::unlink((root / c.name).c_str()) == 0) total -= c.size;
    }
  }
  void put(const std::string& key, const Bytes& bytes, Clock::time_point t) const {
    write_file(root / key, bytes);
    set_mtime(root / key, t);
    evict();
  }
  void get(const std::string& key, Clock::time_point t) const {
    if (fs::exists(root / key)) set_mtime(root / key, t);
  }
  void marker(const char* dir, const std::string& key, bool on) const {
    if (on) {
      write_file(root / dir / key, {});
    } else {
      fs::remove(root / dir / key);
    }
  }
  void remove(const std::string& key) const {
    fs::remove(root / key);
    fs::remove(root / "staging" / key);
  }
  void clear() const {
    for (const auto& [name, size] : entries_in(root))
      if (!marked(name)) fs::remove(root / name);
  }
  L2Stats stats() const {
    L2Stats s;
    s.capacity = capacity;
    for (const auto& [name, size] : entries_in(root)) {
      ++s.entries;
      s.bytes += size;
      if (fs::exists(root / "pins" / name)) s.pinned_bytes += size;
      if (fs::exists(root / "staging" / name)) s.staging_bytes += size;
    }
    return s;
  }
};

class ChunkL2Test : public ::testing::Test {
 protected:
  ChunkL2 open_cache(std::uint64_t capacity) {
    auto l2 = ChunkL2::open(dir_.path() / "cache", capacity, wall_.env());
    EXPECT_TRUE(l2.has_value());
    return *l2;
  }
  fs::path root() const { return dir_.path() / "cache"; }

  L2Dir dir_;
  FakeWall wall_;
};

// --- The documented examples, as scripts ----------------------------------

struct Op {
  enum Kind { Put, PutStaged, Get, Pin, Unpin, Stage, Unstage, Remove, Clear } kind;
  char id = 0;
  std::size_t len = 0;
};

struct Example {
  const char* name;
  std::uint64_t capacity;
  std::vector<Op> ops;
  std::map<char, std::size_t> entries;  // what remains: id -> size
  std::set<char> pins, staged;          // markers that remain
};

void PrintTo(const Example& e, std::ostream* os) { *os << e.name; }

class ChunkL2Example : public ChunkL2Test, public ::testing::WithParamInterface<Example> {};

void apply(const ChunkL2& l2, const Op& op) {
  const ChunkId id = l2_id_of(op.id);
  switch (op.kind) {
    case Op::Put:
      l2.put(id, bytes_of(op.id, op.len));
      break;
    case Op::PutStaged:
      ASSERT_TRUE(l2.put_staged(id, bytes_of(op.id, op.len)).has_value());
      break;
    case Op::Get:
      if (auto got = l2.get(id)) {
        EXPECT_EQ(*got, bytes_of(op.id, got->size()));
      }
      break;
    case Op::Pin:
      l2.pin(id);
      break;
    case Op::Unpin:
      l2.unpin(id);
      break;
    case Op::Stage:
      l2.stage(id);
      break;
    case Op::Unstage:
      l2.unstage(id);
      break;
    case Op::Remove:
      l2.remove(id);
      break;
    case Op::Clear:
      l2.clear();
      break;
  }
}

TEST_P(ChunkL2Example, FollowsTheLayoutRules) {
  const Example& ex = GetParam();
  ChunkL2 l2 = open_cache(ex.capacity);
  for (const Op& op : ex.ops) {
    wall_.tick();
    apply(l2, op);
  }
  std::map<std::string, std::uint64_t> want;
  std::uint64_t total = 0;
  for (auto [id, len] : ex.entries) {
    want[l2_key_of(id)] = len;
    total += len;
  }
  EXPECT_EQ(entries_in(root()), want);
  EXPECT_EQ(l2.stats().bytes, total);
  EXPECT_EQ(l2.stats().entries, want.size());
  std::vector<std::string> pins, staged;
  for (char c : ex.pins) pins.push_back(l2_key_of(c));
  for (char c : ex.staged) staged.push_back(l2_key_of(c));
  EXPECT_EQ(l2_names_in(root() / "pins"), pins);
  EXPECT_EQ(l2_names_in(root() / "staging"), staged);
  EXPECT_FALSE(l2_has_temp_files(root()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkL2Example,
    ::testing::Values(
        Example{"oldest_goes_first",
                100,
                {{Op::Put, 'A', 40}, {Op::Put, 'B', 40}, {Op::Put, 'C', 40}},
                {{'B', 40}, {'C', 40}},
                {},
                {}},
        Example{"a_read_makes_an_entry_young",
                100,
                {{Op::Put, 'A', 40}, {Op::Put, 'B', 40}, {Op::Get, 'A'}, {Op::Put, 'C', 40}},
                {{'A', 40}, {'C', 40}},
                {},
                {}},
        Example{"pinned_entries_count_but_stay",
                100,
                {{Op::Put, 'P', 80}, {Op::Pin, 'P'}, {Op::Put, 'U', 40}},
                {{'P', 80}},
                {'P'},
                {}},
        Example{"pinned_alone_above_capacity_delete_nothing",
                100,
                {{Op::Pin, 'P'}, {Op::Put, 'P', 80}, {Op::Pin, 'Q'}, {Op::Put, 'Q', 80}},
                {{'P', 80}, {'Q', 80}},
                {'P', 'Q'},
                {}},
        Example{"clear_keeps_marked_entries_and_all_markers",
                1000,
                {{Op::Put, 'A', 10},
                 {Op::Put, 'P', 10},
                 {Op::Pin, 'P'},
                 {Op::PutStaged, 'S', 10},
                 {Op::Pin, 'M'},
                 {Op::Clear}},
                {{'P', 10}, {'S', 10}},
                {'P', 'M'},
                {'S'}},
        Example{"remove_deletes_entry_and_staging_marker_not_pin",
                1000,
                {{Op::PutStaged, 'S', 10}, {Op::Pin, 'S'}, {Op::Remove, 'S'}},
                {},
                {'S'},
                {}},
        Example{"stage_without_file_then_remove",
                1000,
                {{Op::Stage, 'S'}, {Op::Remove, 'S'}},
                {},
                {},
                {}},
        Example{"unpinned_entry_becomes_evictable",
                100,
                {{Op::Put, 'P', 60},
                 {Op::Pin, 'P'},
                 {Op::Put, 'A', 30},
                 {Op::Unpin, 'P'},
                 {Op::Put, 'B', 30}},
                {{'A', 30}, {'B', 30}},
                {},
                {}},
        Example{"replacing_an_entry_counts_it_once",
                100,
                {{Op::Put, 'A', 40}, {Op::Put, 'B', 40}, {Op::Put, 'A', 50}},
                {{'A', 50}, {'B', 40}},
                {},
                {}},
        Example{"get_of_missing_creates_nothing", 100, {{Op::Get, 'Z'}}, {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChunkL2Test, PutThenGetGivesTheSameBytes) {
  ChunkL2 l2 = open_cache(1 << 20);
  Bytes sealed(5000);
  for (std::size_t i = 0; i < sealed.size(); ++i) sealed[i] = static_cast<std::uint8_t>(i * 31);
  l2.put(l2_id_of('A'), sealed);
  EXPECT_EQ(l2.get(l2_id_of('A')), sealed);
  EXPECT_TRUE(l2.contains(l2_id_of('A')));
  EXPECT_FALSE(l2.contains(l2_id_of('B')));
  EXPECT_FALSE(l2_has_temp_files(root()));
}

TEST_F(ChunkL2Test, StatsCountBothMarkers) {
  ChunkL2 l2 = open_cache(1000);
  ASSERT_TRUE(l2.put_staged(l2_id_of('B'), bytes_of('B', 30)));
  l2.pin(l2_id_of('B'));
  l2.put(l2_id_of('P'), bytes_of('P', 20));
  l2.pin(l2_id_of('P'));
  l2.put(l2_id_of('U'), bytes_of('U', 5));
  EXPECT_EQ(l2.stats(), (L2Stats{3, 55, 50, 30, 1000}));
  EXPECT_TRUE(l2.is_pinned(l2_id_of('B')));
  EXPECT_TRUE(l2.is_staged(l2_id_of('B')));
  EXPECT_FALSE(l2.is_staged(l2_id_of('P')));
}

TEST_F(ChunkL2Test, StagedKeysListsMarkerNamesAsText) {
  ChunkL2 l2 = open_cache(1000);
  l2.stage(l2_id_of('S'));
  write_file(root() / "staging" / "not-a-key\xff", {});
  auto keys = l2.staged_keys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{l2_key_of('S'), "not-a-key\xEF\xBF\xBD"}));
}

TEST(ChunkL2Open, ReportsTheFirstFolderThatCannotBeMade) {
  L2Dir dir;
  write_file(dir.path() / "file", {});
  EXPECT_FALSE(ChunkL2::open(dir.path() / "file" / "cache", 100).has_value());
  fs::create_directory(dir.path() / "c");
  write_file(dir.path() / "c" / "staging", {});
  EXPECT_FALSE(ChunkL2::open(dir.path() / "c", 100).has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "file" / "cache"));
  auto ok = ChunkL2::open(dir.path() / "a" / "b", 100);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b" / "pins"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b" / "staging"));
}

TEST_F(ChunkL2Test, OpeningLoadsWhatAnEarlierRunLeft) {
  fs::create_directories(root() / "pins");
  fs::create_directories(root() / "staging");
  // Oldest first: A (staged), B, C (pinned), D.
  const char* order = "ABCD";
  for (int i = 0; i < 4; ++i) {
    write_file(root() / l2_key_of(order[i]), bytes_of(order[i], 30));
    set_mtime(root() / l2_key_of(order[i]), wall_.now + std::chrono::seconds(i));
  }
  write_file(root() / "staging" / l2_key_of('A'), {});
  write_file(root() / "pins" / l2_key_of('C'), {});
  write_file(root() / ("." + l2_key_of('E') + ".123-4.tmp"), bytes_of('E', 500));
  write_file(root() / ".hidden", bytes_of('H', 500));
  wall_.now += std::chrono::seconds(10);

  ChunkL2 l2 = open_cache(100);
  EXPECT_EQ(l2.stats(), (L2Stats{4, 120, 30, 30, 100}));
  // An interrupted write of an earlier run is gone; other dot files are left.
  EXPECT_FALSE(fs::exists(root() / ("." + l2_key_of('E') + ".123-4.tmp")));
  EXPECT_TRUE(fs::exists(root() / ".hidden"));
  l2.put(l2_id_of('F'), bytes_of('F', 30));  // 150 > 100: B then D go
  std::map<std::string, std::uint64_t> want{
      {l2_key_of('A'), 30}, {l2_key_of('C'), 30}, {l2_key_of('F'), 30}};
  EXPECT_EQ(entries_in(root()), want);
}

// --- The in-memory view against the literal folder algorithm ---------------

TEST_F(ChunkL2Test, EvictsExactlyLikeAFullRescanEveryPut) {
  const std::uint64_t capacity = 1000;
  const fs::path lit_root = dir_.path() / "literal";
  fs::create_directories(lit_root / "pins");
  fs::create_directories(lit_root / "staging");
  LiteralCache literal{lit_root, capacity};

  std::optional<ChunkL2> l2 = open_cache(capacity);
  std::mt19937 rng(20261215);
  const std::string ids = "ABCDEFGHIJKLMNOPQRST";
  for (int step = 0; step < 600; ++step) {
    wall_.tick();
    const char c = ids[rng() % ids.size()];
    const ChunkId id = l2_id_of(c);
    const std::string key = l2_key_of(c);
    const unsigned pick = rng() % 100;
    if (pick < 45) {
      Bytes b = bytes_of(c, 20 + rng() % 180);
      l2->put(id, b);
      literal.put(key, b, wall_.now);
    } else if (pick < 52) {
      Bytes b = bytes_of(c, 20 + rng() % 180);
      ASSERT_TRUE(l2->put_staged(id, b));
      literal.marker("staging", key, true);  // marked before it is written
      literal.put(key, b, wall_.now);
    } else if (pick < 70) {
      l2->get(id);
      literal.get(key, wall_.now);
    } else if (pick < 76) {
      l2->pin(id);
      literal.marker("pins", key, true);
    } else if (pick < 84) {
      l2->unpin(id);
      literal.marker("pins", key, false);
    } else if (pick < 88) {
      l2->stage(id);
      literal.marker("staging", key, true);
    } else if (pick < 95) {
      l2->unstage(id);
      literal.marker("staging", key, false);
    } else if (pick < 98) {
      l2->remove(id);
      literal.remove(key);
    } else if (pick < 99) {
      l2->clear();
      literal.clear();
    } else {
      // A new process: the view is rebuilt from the folder.
      l2.reset();
      l2 = open_cache(capacity);
    }
    ASSERT_EQ(entries_in(root()), entries_in(lit_root)) << "step " << step;
    ASSERT_EQ(l2_names_in(root() / "pins"), l2_names_in(lit_root / "pins")) << "step " << step;
    ASSERT_EQ(l2_names_in(root() / "staging"), l2_names_in(lit_root / "staging")) << "step " << step;
    ASSERT_EQ(l2->stats(), literal.stats()) << "step " << step;
  }
}

TEST_F(ChunkL2Test, HandlesOnOneFolderShareMarkers) {
  ChunkL2 writer = open_cache(100);
  ChunkL2 reader = open_cache(100);
  ASSERT_TRUE(writer.put_staged(l2_id_of('S'), bytes_of('S', 50)));
  for (char c : std::string("ABCDEF")) {
    wall_.tick();
    reader.put(l2_id_of(c), bytes_of(c, 40));
  }
  EXPECT_EQ(reader.get(l2_id_of('S')), bytes_of('S', 50));
  EXPECT_EQ(writer.stats(), reader.stats());
  EXPECT_EQ(reader.stats().bytes, 90u);
}

// A marker written by another process after this one opened the cache is not in the
// memory view; the eviction pass must still find it on disk before it deletes the
// entry, since a staged chunk may be the only copy.
TEST_F(ChunkL2Test, AMarkerWrittenAfterOpenSurvivesEviction) {
  struct Case {
    const char* folder;
    bool (ChunkL2::*marked)(const ChunkId&) const;
  };
  for (const Case& c : {Case{"pins", &ChunkL2::is_pinned}, Case{"staging", &ChunkL2::is_staged}}) {
    SCOPED_TRACE(c.folder);
    const fs::path cache = root();
    fs::remove_all(cache);
    ChunkL2 l2 = open_cache(100);
    l2.put(l2_id_of('M'), bytes_of('M', 60));
    write_file(cache / c.folder / l2_key_of('M'), {});
    wall_.tick();
    l2.put(l2_id_of('A'), bytes_of('A', 60));  // over capacity: M is the oldest
    EXPECT_EQ(l2.get(l2_id_of('M')), bytes_of('M', 60));
    EXPECT_TRUE((l2.*c.marked)(l2_id_of('M')));
    EXPECT_FALSE(l2.contains(l2_id_of('A')));
    EXPECT_EQ(l2.stats().bytes, 60u);
  }
}

TEST_F(ChunkL2Test, ForgetsEntriesDeletedBehindItsBack) {
  ChunkL2 l2 = open_cache(100);
  l2.put(l2_id_of('A'), bytes_of('A', 60));
  fs::remove(root() / l2_key_of('A'));
  EXPECT_FALSE(l2.get(l2_id_of('A')));
  EXPECT_EQ(l2.stats().bytes, 0u);
  l2.put(l2_id_of('B'), bytes_of('B', 60));  // fits: nothing to evict
  EXPECT_TRUE(l2.contains(l2_id_of('B')));
}

// --- Staged chunks are the only copy ---------------------------------------

TEST_F(ChunkL2Test, StagedPutSurvivesItsOwnEvictionPass) {
  ChunkL2 l2 = open_cache(100);
  l2.pin(l2_id_of('P'));
  l2.put(l2_id_of('P'), bytes_of('P', 80));
  wall_.tick();
  ASSERT_TRUE(l2.put_staged(l2_id_of('S'), bytes_of('S', 40)));
  EXPECT_EQ(l2.get(l2_id_of('S')), bytes_of('S', 40));
  EXPECT_TRUE(l2.is_staged(l2_id_of('S')));
  EXPECT_EQ(l2.stats(), (L2Stats{2, 120, 80, 40, 100}));
  // Writing first and marking afterwards loses the chunk to that same pass.
  wall_.tick();
  l2.put(l2_id_of('T'), bytes_of('T', 40));
  l2.stage(l2_id_of('T'));
  EXPECT_FALSE(l2.contains(l2_id_of('T')));
}

// A release deletes what was staged when its claim was taken, and nothing a
// later staging wrote: that may be the only copy of new content.
TEST_F(ChunkL2Test, AReleaseDeletesOnlyWhatItsClaimSaw) {
  struct Case {
    const char* name;
    bool reopen;  // the chunk was staged by an earlier run
    std::function<void(const ChunkL2&)> between;
    bool staged;
    std::optional<Bytes> entry;
  };
  const ChunkId id = l2_id_of('S');
  const Bytes old_bytes = bytes_of('S', 30);
  const Bytes new_bytes = bytes_of('N', 20);
  const std::vector<Case> cases = {
      {"nothing in between", false, nullptr, false, std::nullopt},
      {"staged by an earlier run", true, nullptr, false, std::nullopt},
      {"pinned meanwhile", false, [&](const ChunkL2& l2) { l2.pin(id); }, false, old_bytes},
      {"staged again", false, [&](const ChunkL2& l2) { ASSERT_TRUE(l2.put_staged(id, new_bytes)); }, true,
       new_bytes},
      {"staged again after an earlier run", true,
       [&](const ChunkL2& l2) { ASSERT_TRUE(l2.put_staged(id, new_bytes)); }, true, new_bytes},
      {"marked again", false, [&](const ChunkL2& l2) { l2.stage(id); }, true, old_bytes},
      {"released already", false,
       [&](const ChunkL2& l2) {
         l2.release_staged(std::vector<ChunkL2::StagedClaim>{l2.claim_staged(id)});
         ASSERT_TRUE(l2.put_staged(id, new_bytes));
       },
       true, new_bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    std::optional<ChunkL2> l2 = open_cache(1000);
    ASSERT_TRUE(l2->put_staged(id, old_bytes));
    if (c.reopen) {
      l2.reset();
      l2 = open_cache(1000);
    }
    const ChunkL2::StagedClaim claim = l2->claim_staged(id);
    if (c.between) c.between(*l2);
    l2->release_staged(std::vector<ChunkL2::StagedClaim>{claim});
    EXPECT_EQ(l2->is_staged(id), c.staged);
    EXPECT_EQ(l2->get(id), c.entry);
    EXPECT_EQ(l2->stats().staging_bytes, c.staged ? c.entry->size() : 0u);
    EXPECT_EQ(l2->stats().bytes, c.entry ? c.entry->size() : 0u);
  }
}

// The system's files, with a hook that runs before each deletion.
class HookedEnv final : public velmora::testing::ForwardingEnv {
 public:
  std::function<void(const fs::path&)> before_remove;

  EnvResult<void> remove_file(const fs::path& path) override {
    if (before_remove) before_remove(path);
    return ForwardingEnv::remove_file(path);
  }
};

// The deletions of a release run outside the cache's lock; a staging of the
// same chunk that arrives while they do waits for them, and so survives.
TEST_F(ChunkL2Test, AStagingDuringARelease) {
  auto env = std::make_shared<HookedEnv>();
  auto opened = ChunkL2::open(root(), 1000, env);
  ASSERT_TRUE(opened);
  const ChunkL2 l2 = *opened;
  const ChunkId id = l2_id_of('S');
  const Bytes again = bytes_of('N', 20);
  ASSERT_TRUE(l2.put_staged(id, bytes_of('S', 30)));
  const ChunkL2::StagedClaim claim = l2.claim_staged(id);
  std::thread writer;
  std::atomic<bool> other_reads{false};
  env->before_remove = [&](const fs::path& path) {
    if (writer.joinable() || path != root() / "staging" / l2_key_of('S')) return;
    writer = std::thread([&] { EXPECT_TRUE(l2.put_staged(id, again)); });
    // Meanwhile another chunk is read: the cache's lock is free.
    std::thread reader([&] { other_reads = !l2.get(l2_id_of('X')).has_value(); });
    reader.join();
    // Time for the writer to reach the chunk's files if nothing held it off.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  l2.release_staged(std::vector<ChunkL2::StagedClaim>{claim});
  ASSERT_TRUE(writer.joinable());
  writer.join();
  EXPECT_TRUE(other_reads.load());
  EXPECT_TRUE(l2.is_staged(id));
  EXPECT_EQ(l2.get(id), again);
  EXPECT_EQ(l2.stats().staging_bytes, again.size());
}

TEST_F(ChunkL2Test, StagedPutReportsFailures) {
  ChunkL2 l2 = open_cache(1000);
  // The chunk's name is taken by a folder: the rename fails.
  fs::create_directories(root() / l2_key_of('D') / "x");
  auto r = l2.put_staged(l2_id_of('D'), bytes_of('D', 10));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Backend);
  EXPECT_FALSE(r.error().text().empty());
  EXPECT_FALSE(l2_has_temp_files(root()));
  l2.put(l2_id_of('D'), bytes_of('D', 10));  // a plain put stays silent
  EXPECT_FALSE(l2_has_temp_files(root()));

  // No staging folder: the marker cannot be written, so nothing is written.
  fs::remove_all(root() / "staging");
  auto m = l2.put_staged(l2_id_of('M'), bytes_of('M', 10));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().kind(), StorageErrorKind::Backend);
  EXPECT_FALSE(l2.contains(l2_id_of('M')));
}

// A write that fails halfway (a full disk): the staged one says so, the plain
// one stays silent, and neither leaves a partial chunk or temporary file.
TEST_F(ChunkL2Test, FailedWritesKeepTheOlderCopy) {
  ChunkL2 l2 = open_cache(1 << 20);
  l2.put(l2_id_of('A'), bytes_of('A', 10));
  StorageResult<void> staged;
  {
    velmora::testing::FileSizeLimit full(1024);
    l2.put(l2_id_of('A'), bytes_of('A', 4096));
    l2.put(l2_id_of('B'), bytes_of('B', 4096));
    staged = l2.put_staged(l2_id_of('C'), bytes_of('C', 4096));
  }
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().kind(), StorageErrorKind::Backend);
  EXPECT_EQ(l2.get(l2_id_of('A')), bytes_of('A', 10));
  EXPECT_FALSE(l2.contains(l2_id_of('B')));
  EXPECT_FALSE(l2.contains(l2_id_of('C')));
  EXPECT_FALSE(l2_has_temp_files(root()));
  EXPECT_EQ(l2.stats().bytes, 10u);
}

TEST_F(ChunkL2Test, WritesNeverTouchAnotherWritersTemporaryFile) {
  ChunkL2 l2 = open_cache(1000);
  // Another writer of the same chunk is halfway through its own file.
  const fs::path other = root() / ("." + l2_key_of('A') + ".tmp");
  write_file(other, bytes_of('x', 3));
  l2.put(l2_id_of('A'), bytes_of('A', 10));
  ASSERT_TRUE(l2.put_staged(l2_id_of('A'), bytes_of('A', 10)));
  EXPECT_EQ(l2.get(l2_id_of('A')), bytes_of('A', 10));
  ASSERT_TRUE(fs::exists(other));
  EXPECT_EQ(fs::file_size(other), 3u);
}

TEST_F(ChunkL2Test, ConcurrentWritersOfOneChunkNeverTearIt) {
  ChunkL2 l2 = open_cache(1 << 30);
  const Bytes sealed = patterned(0x5a);
  TornReads reads(l2, l2_id_of('A'), sealed);
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < 12; ++i) l2.put(l2_id_of('A'), sealed);
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(reads.stop(), 0);
  EXPECT_EQ(l2.get(l2_id_of('A')), sealed);
  EXPECT_FALSE(l2_has_temp_files(root()));
  EXPECT_EQ(l2.stats().entries, 1u);
}

// A new staged entry appears only whole to readers of its name; a file of
// that name that the cache's view lacks (written behind its back) is
// replaced, as a known entry is.
TEST_F(ChunkL2Test, NewStagedEntriesAppearWhole) {
  ChunkL2 l2 = open_cache(1 << 30);
  const Bytes sealed = patterned(0x3c);
  TornReads reads(l2, l2_id_of('N'), sealed);
  for (int i = 0; i < 40; ++i) {
    l2.remove(l2_id_of('N'));
    ASSERT_TRUE(l2.put_staged(l2_id_of('N'), sealed));
  }
  EXPECT_EQ(reads.stop(), 0);
  EXPECT_FALSE(l2_has_temp_files(root()));

  write_file(root() / l2_key_of('U'), bytes_of('x', 7));
  ASSERT_TRUE(l2.put_staged(l2_id_of('U'), bytes_of('U', 30)));
  EXPECT_EQ(l2.get(l2_id_of('U')), bytes_of('U', 30));
  EXPECT_TRUE(l2.is_staged(l2_id_of('U')));
  EXPECT_FALSE(l2_has_temp_files(root()));
  EXPECT_EQ(l2.stats().staging_bytes, sealed.size() + 30);
}

// --- Crashes ---------------------------------------------------------------

// A staged chunk may be the only copy: once flush_staged returns it survives
// a crash with its marker. A pinned entry is flushed before its rename, so a
// crash never leaves an empty or torn file under its name.
TEST(ChunkL2Crash, StagedAndPinnedChunksSurviveWhole) {
  L2Dir dir;
  auto env = std::make_shared<velmora::testing::CrashEnv>(dir.path());
  const fs::path root = dir.path() / "spaces" / "cache";
  {
    auto l2 = ChunkL2::open(root, 1 << 20, env);
    ASSERT_TRUE(l2);
    l2->put_pinned(l2_id_of('P'), bytes_of('P', 3000));
    l2->pin(l2_id_of('P'));
    ASSERT_TRUE(l2->put_staged(l2_id_of('S'), bytes_of('S', 2000)));
    ASSERT_TRUE(l2->put_staged(l2_id_of('T'), bytes_of('T', 1000)));
    // Flushes the cache folder, and so the pinned entry's name with it.
    ASSERT_TRUE(l2->flush_staged());
  }
  env->crash();
  auto l2 = ChunkL2::open(root, 1 << 20, env);
  ASSERT_TRUE(l2);
  EXPECT_EQ(l2->get(l2_id_of('S')), bytes_of('S', 2000));
  EXPECT_EQ(l2->get(l2_id_of('T')), bytes_of('T', 1000));
  EXPECT_TRUE(l2->is_staged(l2_id_of('S')));
  auto keys = l2->staged_keys();
  std::ranges::sort(keys);
  EXPECT_EQ(keys, (std::vector<std::string>{l2_key_of('S'), l2_key_of('T')}));
  EXPECT_EQ(l2->get(l2_id_of('P')), bytes_of('P', 3000));
}

// Staged entries share one flush. What a crash may take is only what no
// flush covered yet; an entry staged again over a flushed one keeps whole
// bytes (the old or the new), since a saved state may already name it; a
// flush that failed is owed to the next one.
TEST(ChunkL2Crash, StagingIsFlushedInBatchesAndNeverTearsAFlushedEntry) {
  L2Dir dir;
  auto env = std::make_shared<velmora::testing::CrashEnv>(dir.path());
  const fs::path root = dir.path() / "cache";
  {
    auto l2 = ChunkL2::open(root, 1 << 20, env);
    ASSERT_TRUE(l2);
    ASSERT_TRUE(l2->put_staged(l2_id_of('A'), bytes_of('A', 500)));
    ASSERT_TRUE(l2->flush_staged());
    const std::size_t flushes = env->flushed().size();
    for (char c : {'B', 'C', 'D'}) ASSERT_TRUE(l2->put_staged(l2_id_of(c), bytes_of(c, 700)));
    EXPECT_EQ(env->flushed().size(), flushes) << "no flush per staged chunk";
    // An injected failure leaves the batch owed.
    env->fail_flushes(1);
    EXPECT_FALSE(l2->flush_staged());
    ASSERT_TRUE(l2->flush_staged());
    // Not flushed: may be lost. Replacing a flushed entry: never torn.
    ASSERT_TRUE(l2->put_staged(l2_id_of('E'), bytes_of('E', 300)));
    ASSERT_TRUE(l2->put_staged(l2_id_of('A'), bytes_of('A', 500)));
    EXPECT_TRUE(l2->flush_staged());
    EXPECT_TRUE(l2->flush_staged()) << "nothing owed: nothing to do";
    ASSERT_TRUE(l2->put_staged(l2_id_of('A'), bytes_of('A', 500)));
    ASSERT_TRUE(l2->put_staged(l2_id_of('F'), bytes_of('F', 300)));
  }
  env->crash();
  auto l2 = ChunkL2::open(root, 1 << 20, env);
  ASSERT_TRUE(l2);
  for (char c : {'A', 'B', 'C', 'D', 'E'}) {
    EXPECT_EQ(l2->get(l2_id_of(c)), bytes_of(c, c == 'E' ? 300 : c == 'A' ? 500 : 700)) << c;
    EXPECT_TRUE(l2->is_staged(l2_id_of(c))) << c;
  }
  // F was never flushed: a crash took it (no folder flush covered its name).
  EXPECT_FALSE(l2->get(l2_id_of('F')));
}

// Pinned entries written as a group share one flush of their data before any
// rename, and one flush of their names after: a crash after the group keeps
// every entry whole; a crash before its names were flushed leaves no entry
// (never an empty or torn one) and no temporary file; an entry whose flush
// failed is never moved into place.
TEST(ChunkL2Crash, PinnedGroupIsWholeAfterACrash) {
  L2Dir dir;
  auto env = std::make_shared<velmora::testing::CrashEnv>(dir.path());
  const fs::path root = dir.path() / "cache";
  const std::vector<char> names{'A', 'B', 'C'};
  {
    auto l2 = ChunkL2::open(root, 1 << 20, env);
    ASSERT_TRUE(l2);
    std::vector<ChunkL2::Prepared> group;
    for (char c : names) group.push_back(l2->prepare_pinned(l2_id_of(c), bytes_of(c, 900)));
    l2->flush_prepared(group);
    for (auto& p : group) l2->put_prepared(std::move(p));
    l2->flush_names();
    // The next group: moved into place, its names not flushed yet.
    std::vector<ChunkL2::Prepared> next;
    next.push_back(l2->prepare_pinned(l2_id_of('D'), bytes_of('D', 400)));
    next.push_back(l2->prepare_pinned(l2_id_of('E'), bytes_of('E', 400)));
    l2->flush_prepared(next);
    l2->put_prepared(std::move(next[0]));
    // Written, never flushed: dropped with the crash.
    auto unflushed = l2->prepare_pinned(l2_id_of('F'), bytes_of('F', 400));
  }
  env->crash();
  auto l2 = ChunkL2::open(root, 1 << 20, env);
  ASSERT_TRUE(l2);
  for (char c : names) EXPECT_EQ(l2->get(l2_id_of(c)), bytes_of(c, 900)) << c;
  for (char c : {'D', 'E', 'F'}) EXPECT_FALSE(l2->contains(l2_id_of(c))) << c;
  EXPECT_FALSE(l2_has_temp_files(root));
}

TEST(ChunkL2Crash, PinnedEntryIsFlushedBeforeItsRenameEvenOutsideAGroup) {
  L2Dir dir;
  auto env = std::make_shared<velmora::testing::CrashEnv>(dir.path());
  const fs::path root = dir.path() / "cache";
  {
    auto l2 = ChunkL2::open(root, 1 << 20, env);
    ASSERT_TRUE(l2);
    // No group flush: put_prepared flushes it alone.
    l2->put_prepared(l2->prepare_pinned(l2_id_of('A'), bytes_of('A', 700)));
    // A group whose flush fails: its entry is dropped, never renamed.
    std::vector<ChunkL2::Prepared> group;
    group.push_back(l2->prepare_pinned(l2_id_of('B'), bytes_of('B', 700)));
    env->fail_flushes(1);
    l2->flush_prepared(group);
    l2->put_prepared(std::move(group[0]));
    EXPECT_FALSE(l2->contains(l2_id_of('B')));
    EXPECT_FALSE(l2_has_temp_files(root));
    l2->flush_names();
  }
  env->crash();
  auto l2 = ChunkL2::open(root, 1 << 20, env);
  ASSERT_TRUE(l2);
  EXPECT_EQ(l2->get(l2_id_of('A')), bytes_of('A', 700));
  EXPECT_FALSE(l2->contains(l2_id_of('B')));
}

// Entries and markers made by an older version with open modes are tightened
// at open; new ones are owner-only whatever the umask.
TEST(ChunkL2Modes, OwnerOnlyFoldersAndEntries) {
  L2Dir dir;
  const fs::path root = dir.path() / "cache";
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  fs::create_directories(root / "pins");
  write_file(root / l2_key_of('O'), bytes_of('O', 5));
  for (const fs::path& p : {root, root / "pins"}) fs::permissions(p, fs::perms(0755));
  fs::permissions(root / l2_key_of('O'), fs::perms(0644));
  const mode_t old_mask = ::umask(0);
  {
    auto l2 = ChunkL2::open(root, 1 << 20);
    ASSERT_TRUE(l2);
    l2->put(l2_id_of('N'), bytes_of('N', 5));
    ASSERT_TRUE(l2->put_staged(l2_id_of('S'), bytes_of('S', 5)));
  }
  ::umask(old_mask);
  for (const char* d : {"", "pins", "staging"}) EXPECT_EQ(mode_of(root / d), 0700u) << d;
  for (char c : {'O', 'N', 'S'}) EXPECT_EQ(mode_of(root / l2_key_of(c)), 0600u) << c;
  EXPECT_EQ(mode_of(root / "staging" / l2_key_of('S')), 0600u);
}

// A link or a special file under an entry's name is never read through.
TEST(ChunkL2Links, AnEntryThatIsNoRegularFileIsAMiss) {
  L2Dir dir;
  write_file(dir.path() / "outside", bytes_of('X', 10));
  auto l2 = ChunkL2::open(dir.path() / "cache", 1 << 20);
  ASSERT_TRUE(l2);
  fs::create_symlink(dir.path() / "outside", dir.path() / "cache" / l2_key_of('L'));
  fs::create_symlink("/dev/zero", dir.path() / "cache" / l2_key_of('Z'));
  EXPECT_EQ(l2->get(l2_id_of('L')), std::nullopt);
  EXPECT_EQ(l2->get(l2_id_of('Z')), std::nullopt);
  // A fetched copy replaces the link itself, never what it points to.
  l2->put_pinned(l2_id_of('L'), bytes_of('L', 4));
  EXPECT_EQ(l2->get(l2_id_of('L')), bytes_of('L', 4));
  std::ifstream in(dir.path() / "outside", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(10, 'X'));
}

}  // namespace
}  // namespace velmora
