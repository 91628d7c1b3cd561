// The on-disk cache of cloud disks and offline pinning through the commands,
// against the fake vendor service: the figures, emptying the cache, the file
// selection of the offline switch, pinning whole disks, a full cache, and a
// service that refuses while pinned files still read and new writes stage.

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "core/engine/engine_test_access.hpp"
#include "shells/desktop/commands/disks/cloud_disks.hpp"
#include "shells/desktop/commands/disks/disk_cache.hpp"
#include "shells/desktop/commands/disks/disks.hpp"
#include "tests/cloud_disks/fixture.hpp"

namespace velmora::commands {
namespace {

using namespace cloud_disks_testing;

std::unexpected<std::string> cache_refusal(std::string t) { return std::unexpected(std::move(t)); }

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

class DiskCache : public ::testing::Test {
 protected:
  void SetUp() override {
    m = std::make_unique<Machine>(fake.base_url());
    m->sign_up();
    ASSERT_EQ(create_velmora_disk(m->state, "Foto", false), Json(nullptr));
    ASSERT_EQ(create_velmora_disk(m->state, "Effimero", true), Json(nullptr));
  }
  void TearDown() override { m.reset(); }

  // Writes the files into the closed disk and publishes them, so that they
  // live on the service and the cache holds none of them.
  void put_files(const std::string& disk, const std::map<std::string, std::string>& files) {
    auto engine = open_cloud_disk(m->state, disk);
    ASSERT_TRUE(engine) << engine.error();
    for (const auto& [path, bytes] : files) {
      const auto slash = path.rfind('/');
      if (slash != std::string::npos) (void)engine->mkdir(path.substr(0, slash));
      auto w = engine->write_file(path, ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      ASSERT_TRUE(w) << path << ": " << w.error().display();
    }
    auto published = engine->publish(1, "sync", "sync");
    ASSERT_TRUE(published) << published.error().display();
    engine->clear_l2();
  }
  // The files of the disk whose every chunk is pinned in the cache.
  std::set<std::string> pinned_files(const std::string& disk) {
    std::set<std::string> out;
    auto engine = open_cloud_disk(m->state, disk);
    EXPECT_TRUE(engine) << engine.error();
    if (!engine) return out;
    auto l2 = engine->l2_cache();
    for (const std::string& p : engine->subtree_paths("")) {
      auto file = EngineTestAccess::fat(std::as_const(*engine)).lookup(p);
      bool all = file.has_value() && !(*file)->chunks.empty();
      if (all)
        for (const ChunkRef& c : (*file)->chunks) all = all && l2->is_pinned(c.id) && l2->contains(c.id);
      if (all) out.insert(p);
    }
    return out;
  }
  Json stats(const std::string& disk) { return cache_stats(m->state, disk).value(); }

  testing::VendorServer fake;
  std::unique_ptr<Machine> m;
};

TEST_F(DiskCache, FiguresAreNullWithoutACacheAndCountPinnedChunks) {
  EXPECT_EQ(cache_stats(m->state, "Effimero"), Json(nullptr));
  EXPECT_EQ(stats("Foto"), (Json{{"entries", 0}, {"bytes", 0}, {"pinned_bytes", 0}, {"cap", 5368709120ull}}));
  put_files("Foto", {{"a.bin", random_bytes(300'000, 1)}, {"b.bin", random_bytes(200'000, 2)}});
  ASSERT_EQ(pin_disk(m->state, "Foto"), Json(nullptr));
  const Json s = stats("Foto");
  EXPECT_GE(s["entries"].get<std::uint64_t>(), 2u);
  EXPECT_GE(s["bytes"].get<std::uint64_t>(), 500'000u);
  EXPECT_EQ(s["pinned_bytes"], s["bytes"]);
  EXPECT_EQ(pinned_files("Foto"), (std::set<std::string>{"a.bin", "b.bin"}));
  // Pinning again fetches nothing.
  fake.clear_log();
  ASSERT_EQ(pin_disk(m->state, "Foto"), Json(nullptr));
  EXPECT_EQ(fake.http().count("GET", "/v1/chunk"), 0u);
  // Disks without a cache accept the pins and keep nothing.
  put_files("Effimero", {{"x", "uno"}});
  EXPECT_EQ(pin_disk(m->state, "Effimero"), Json(nullptr));
  EXPECT_EQ(pin_offline(m->state, "Effimero", "x"), Json(nullptr));
  EXPECT_EQ(set_offline(m->state, "Effimero", "x", true), cache_refusal(std::string(kNotCachedText)));
}

TEST_F(DiskCache, TheOfflineSwitchSelectsFilesByWholePathComponents) {
  put_files("Foto", {{"a/b", "1"}, {"a/c/d", "22"}, {"ab", "333"}, {"x", "4444"}});
  struct Case {
    std::string path;
    std::uint64_t count;
    std::set<std::string> pinned;
  };
  const std::set<std::string> all = {"a/b", "a/c/d", "ab", "x"};
  const std::vector<Case> cases = {
      {"", 4, all},        {"/", 4, all},          {"a", 2, {"a/b", "a/c/d"}}, {"a/", 2, {"a/b", "a/c/d"}},
      {"/a/", 2, {"a/b", "a/c/d"}}, {"ab", 1, {"ab"}}, {"a/b", 1, {"a/b"}},     {"a/bc", 0, {}},
      {"zz", 0, {}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(set_offline(m->state, "Foto", "", false), Json(4)) << c.path;
    EXPECT_EQ(pinned_files("Foto"), std::set<std::string>{}) << c.path;
    EXPECT_EQ(set_offline(m->state, "Foto", c.path, true), Json(c.count)) << c.path;
    EXPECT_EQ(pinned_files("Foto"), c.pinned) << c.path;
  }
  // Unpinning selects by the same rule and keeps the others.
  ASSERT_EQ(set_offline(m->state, "Foto", "/", true), Json(4));
  EXPECT_EQ(set_offline(m->state, "Foto", "a", false), Json(2));
  EXPECT_EQ(pinned_files("Foto"), (std::set<std::string>{"ab", "x"}));
  // Files never pinned unpin without complaint.
  EXPECT_EQ(set_offline(m->state, "Foto", "a", false), Json(2));
}

TEST_F(DiskCache, OneFileCommandsRefuseFoldersAndMissingPaths) {
  put_files("Foto", {{"a/b", "1"}, {"x", "2"}});
  const std::string not_a_file = "fat: non è un file";
  const std::string missing = "fat: non trovato";
  EXPECT_EQ(pin_offline(m->state, "Foto", "a"), cache_refusal(not_a_file));
  EXPECT_EQ(unpin_offline(m->state, "Foto", "a"), cache_refusal(not_a_file));
  EXPECT_EQ(pin_offline(m->state, "Foto", "nessuno"), cache_refusal(missing));
  EXPECT_EQ(unpin_offline(m->state, "Foto", "nessuno"), cache_refusal(missing));
  EXPECT_EQ(pin_offline(m->state, "Foto", "a/b"), Json(nullptr));
  EXPECT_EQ(pinned_files("Foto"), (std::set<std::string>{"a/b"}));
  EXPECT_EQ(unpin_offline(m->state, "Foto", "a/b"), Json(nullptr));
  EXPECT_EQ(pinned_files("Foto"), std::set<std::string>{});
  // The unpinned chunk stays as a plain cache entry.
  EXPECT_EQ(stats("Foto")["entries"], 1);
  EXPECT_EQ(stats("Foto")["pinned_bytes"], 0);
  // Every command needs the cloud connection.
  ShellState signed_out;
  const auto no_cloud = cache_refusal(std::string(kNotConnected));
  EXPECT_EQ(cache_stats(signed_out, "Foto"), no_cloud);
  EXPECT_EQ(clear_cache(signed_out, "Foto"), no_cloud);
  EXPECT_EQ(pin_offline(signed_out, "Foto", "x"), no_cloud);
  EXPECT_EQ(unpin_offline(signed_out, "Foto", "x"), no_cloud);
  EXPECT_EQ(set_offline(signed_out, "Foto", "x", true), no_cloud);
  EXPECT_EQ(pin_disk(signed_out, "Foto"), no_cloud);
}

TEST_F(DiskCache, ClearingKeepsPinnedAndStagedChunks) {
  put_files("Foto", {{"tenuto", random_bytes(100'000, 3)}, {"letto", random_bytes(100'000, 4)}});
  ASSERT_EQ(pin_offline(m->state, "Foto", "tenuto"), Json(nullptr));
  {
    auto engine = open_cloud_disk(m->state, "Foto");
    ASSERT_TRUE(engine);
    // A read brings a plain entry; a write made now stays staged.
    ASSERT_TRUE(engine->read_file("letto"));
    const std::string fresh = random_bytes(50'000, 5);
    ASSERT_TRUE(engine->write_file("nuovo", ByteView(reinterpret_cast<const std::uint8_t*>(fresh.data()), fresh.size())));
    // Saved, so the staged chunk belongs to the disk's state.
    ASSERT_TRUE(engine->commit());
  }
  const Json before = stats("Foto");
  EXPECT_EQ(before["entries"], 3);
  ASSERT_EQ(clear_cache(m->state, "Foto"), Json(nullptr));
  const Json after = stats("Foto");
  EXPECT_EQ(after["entries"], 2);
  EXPECT_EQ(after["pinned_bytes"], before["pinned_bytes"]);
  EXPECT_EQ(pinned_files("Foto"), (std::set<std::string>{"tenuto"}));
}

TEST_F(DiskCache, APinThatDoesNotFitNamesTheFilesLeftOut) {
  put_files("Foto", {{"uno", random_bytes(120'000, 6)}, {"due", random_bytes(120'000, 7)},
                     {"tre", random_bytes(120'000, 8)}});
  {
    // A cache with room for two of the three.
    std::lock_guard lock(m->state.session_mutex);
    Core& core = *m->state.session.cloud->core;
    core.set_l2_cache(*core.l2_root(), 300'000);
  }
  auto pinned = pin_disk(m->state, "Foto");
  ASSERT_FALSE(pinned);
  const std::set<std::string> kept = pinned_files("Foto");
  ASSERT_EQ(kept.size(), 2u);
  std::string left_out;
  for (const char* f : {"uno", "due", "tre"})
    if (!kept.contains(f)) left_out = f;
  EXPECT_EQ(pinned.error(), cache_full_text({left_out}));
  EXPECT_NE(pinned.error().find(left_out), std::string::npos);
  // Nothing is left marked that the cache does not hold.
  const Json s = stats("Foto");
  EXPECT_EQ(s["entries"], 2);
  EXPECT_EQ(s["pinned_bytes"], s["bytes"]);
  EXPECT_LE(s["bytes"].get<std::uint64_t>(), 300'000u);
  // The files that fit were pinned as asked.
  EXPECT_EQ(pin_offline(m->state, "Foto", *kept.begin()), Json(nullptr));
  EXPECT_EQ(pin_offline(m->state, "Foto", left_out), cache_refusal(cache_full_text({left_out})));
}

TEST_F(DiskCache, AFailedFetchEndsThePinAfterTheFilesBeforeIt) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 40; ++i) files["f" + std::to_string(100 + i)] = random_bytes(20'000, 100 + i);
  put_files("Foto", files);
  std::vector<std::string> order;
  {
    auto engine = open_cloud_disk(m->state, "Foto");
    ASSERT_TRUE(engine);
    order = engine->subtree_paths("");
  }
  // One fetch, whichever reaches the service seventh, finds nothing.
  fake.service().answer_once("/v1/chunk", {404, ""}, 6);
  auto pinned = pin_disk(m->state, "Foto");
  ASSERT_FALSE(pinned);
  EXPECT_TRUE(pinned.error().starts_with("storage: ")) << pinned.error();
  // What was pinned is exactly the files before the one that failed, in order.
  const std::set<std::string> kept = pinned_files("Foto");
  std::size_t prefix = 0;
  while (prefix < order.size() && kept.contains(order[prefix])) ++prefix;
  EXPECT_EQ(kept.size(), prefix);
  EXPECT_LT(prefix, order.size());
  // Nothing after the failure is marked.
  EXPECT_EQ(stats("Foto")["pinned_bytes"], stats("Foto")["bytes"]);
}

TEST_F(DiskCache, WithTheServiceRefusingPinnedFilesReadAndNewWritesStage) {
  const std::string photo = random_bytes(200'000, 9);
  put_files("Foto", {{"foto.jpg", photo}, {"altro", random_bytes(50'000, 10)}});
  ASSERT_EQ(set_offline(m->state, "Foto", "foto.jpg", true), Json(1));
  fake.http().fail_always("*", "/v1/chunk", testing::FakeFault::reset());
  auto engine = open_cloud_disk(m->state, "Foto");
  ASSERT_TRUE(engine) << engine.error();
  auto read = engine->read_file("foto.jpg");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(std::string(read->begin(), read->end()), photo);
  EXPECT_FALSE(engine->read_file("altro"));
  const std::string fresh = random_bytes(30'000, 11);
  ASSERT_TRUE(engine->write_file("nuovo", ByteView(reinterpret_cast<const std::uint8_t*>(fresh.data()), fresh.size())));
  EXPECT_GT(engine->pending_count(), 0u);
  EXPECT_GT(engine->l2_stats()->staging_bytes, 0u);
  fake.http().clear_faults();
}

}  // namespace
}  // namespace velmora::commands
