#include "tests/support/store_conformance.hpp"

#include <algorithm>
#include <thread>
#include <vector>

namespace velmora::testing {

namespace {

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> listed(ObjectStore& s, std::string_view prefix) {
  auto r = s.list(prefix);
  EXPECT_TRUE(r.has_value()) << "list(" << prefix << "): " << r.error().display();
  return r ? sorted(*r) : std::vector<std::string>{};
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

}  // namespace

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(StoreConformance);

std::string store_factory_name(const ::testing::TestParamInfo<StoreFactory>& info) {
  return info.param.label;
}

void StoreConformance::SetUp() {
  store_ = GetParam().create();
  ASSERT_NE(store_, nullptr) << "the factory made no store";
}

void StoreConformance::TearDown() {
  store_.reset();
  if (GetParam().cleanup) GetParam().cleanup();
}

std::shared_ptr<ObjectStore> StoreConformance::reopened() {
  return GetParam().reopen ? GetParam().reopen() : store_;
}

TEST_P(StoreConformance, PutGetReplaceAndSizes) {
  struct Case {
    std::string key;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"disks/d1/obj/empty", {}},
      {"disks/d1/obj/small", to_bytes("hello")},
      {"disks/d1/obj/big", pattern(1 << 20, 7)},
      {"top-level", pattern(4097, 9)},
  };
  for (const auto& c : cases) {
    auto put = store_->put(c.key, c.bytes);
    ASSERT_TRUE(put) << c.key << ": " << put.error().display();
  }
  auto other = reopened();
  for (const auto& c : cases) {
    auto got = other->get(c.key);
    ASSERT_TRUE(got) << c.key << ": " << got.error().display();
    EXPECT_EQ(*got, c.bytes) << c.key;
  }
  // A put over an existing key replaces its content.
  ASSERT_TRUE(store_->put("disks/d1/obj/small", to_bytes("replaced, longer than before")));
  EXPECT_EQ(reopened()->get("disks/d1/obj/small"), to_bytes("replaced, longer than before"));
  EXPECT_EQ(store_->name(), reopened()->name());
}

TEST_P(StoreConformance, MissingKeysAndIdempotentDelete) {
  EXPECT_EQ(store_->get("disks/none/obj/x").error().kind(), StorageErrorKind::NotFound);
  EXPECT_EQ(store_->get("never-written").error().kind(), StorageErrorKind::NotFound);

  ASSERT_TRUE(store_->put("disks/d2/obj/a", to_bytes("a")));
  ASSERT_TRUE(store_->remove("disks/d2/obj/a"));
  EXPECT_EQ(reopened()->get("disks/d2/obj/a").error().kind(), StorageErrorKind::NotFound);
  // Deleting what is not there, again or ever, succeeds.
  EXPECT_TRUE(store_->remove("disks/d2/obj/a"));
  EXPECT_TRUE(store_->remove("disks/never/obj/b"));
  EXPECT_TRUE(listed(*store_, "disks/d2/").empty());
}

TEST_P(StoreConformance, ListWithAndWithoutPrefix) {
  const std::vector<std::string> keys = {"disks/a/obj/1",  "disks/a/obj/2", "disks/a/state",
                                         "disks/ab/obj/3", "disks/b/obj/4", "root-object"};
  for (const auto& k : keys) ASSERT_TRUE(store_->put(k, to_bytes(k)));
  auto other = reopened();

  EXPECT_EQ(listed(*other, ""), keys);
  struct Case {
    std::string prefix;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"disks/a/", {"disks/a/obj/1", "disks/a/obj/2", "disks/a/state"}},
      {"disks/a/obj/", {"disks/a/obj/1", "disks/a/obj/2"}},
      {"disks/ab/", {"disks/ab/obj/3"}},
      {"disks/",
       {"disks/a/obj/1", "disks/a/obj/2", "disks/a/state", "disks/ab/obj/3", "disks/b/obj/4"}},
      {"disks/missing/", {}},
      {"nowhere/", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(listed(*other, c.prefix), c.expected) << c.prefix;
  // Listed keys never carry a leading '/'.
  for (const auto& k : listed(*other, "")) EXPECT_FALSE(k.starts_with('/')) << k;
}

TEST_P(StoreConformance, RemovePrefixTakesOnlyWhatIsUnderIt) {
  const std::vector<std::string> keys = {"disks/x/obj/1", "disks/x/obj/2", "disks/x/meta",
                                         "disks/xy/obj/3", "disks/y/obj/4"};
  for (const auto& k : keys) ASSERT_TRUE(store_->put(k, to_bytes(k)));

  auto removed = store_->remove_prefix("disks/x/");
  ASSERT_TRUE(removed) << removed.error().display();
  auto other = reopened();
  EXPECT_EQ(listed(*other, "disks/"),
            (std::vector<std::string>{"disks/xy/obj/3", "disks/y/obj/4"}));
  EXPECT_EQ(other->get("disks/x/obj/1").error().kind(), StorageErrorKind::NotFound);
  EXPECT_EQ(other->get("disks/xy/obj/3"), to_bytes("disks/xy/obj/3"));

  // A prefix with nothing under it, and one removed already, are no error.
  EXPECT_TRUE(store_->remove_prefix("disks/x/"));
  EXPECT_TRUE(store_->remove_prefix("disks/never/"));
  // The same store object can write under the removed prefix again.
  ASSERT_TRUE(store_->put("disks/x/obj/5", to_bytes("again")));
  EXPECT_EQ(reopened()->get("disks/x/obj/5"), to_bytes("again"));
}

TEST_P(StoreConformance, KeysWithSpacesAndNonAscii) {
  const std::vector<std::string> keys = {
      "disks/with space/obj/a b",
      "disks/accentati/obj/perché è così",
      "disks/u/obj/\xe2\x82\xac\xf0\x9f\x98\x80",
      "disks/sym/obj/a+b=c,d;e",
      "disks/sym/obj/percent%20no",
      "disks/sym/obj/q?x#y&z",
  };
  for (const auto& k : keys) {
    auto put = store_->put(k, to_bytes("v:" + k));
    ASSERT_TRUE(put) << k << ": " << put.error().display();
  }
  auto other = reopened();
  for (const auto& k : keys) EXPECT_EQ(other->get(k), to_bytes("v:" + k)) << k;
  EXPECT_EQ(listed(*other, "disks/"), sorted(keys));
  EXPECT_EQ(listed(*other, "disks/with space/"),
            (std::vector<std::string>{"disks/with space/obj/a b"}));
  for (const auto& k : keys) EXPECT_TRUE(store_->remove(k)) << k;
  EXPECT_TRUE(listed(*other, "disks/").empty());
}

TEST_P(StoreConformance, ConcurrentPutsIntoOneNewFolder) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<StorageResult<void>> results(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(
        [&, i] { results[i] = store_->put("disks/c/obj/" + std::to_string(i), pattern(1000, i)); });
  }
  for (auto& t : threads) t.join();
  std::vector<std::string> expected;
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_TRUE(results[i]) << i << ": " << results[i].error().display();
    expected.push_back("disks/c/obj/" + std::to_string(i));
  }
  EXPECT_EQ(listed(*reopened(), "disks/c/"), sorted(expected));
}

TEST_P(StoreConformance, UsageIsConsistent) {
  ASSERT_TRUE(store_->put("disks/u/obj/1", pattern(10000, 1)));
  auto usage = store_->usage();
  ASSERT_TRUE(usage) << usage.error().display();
  if (usage->used && usage->total) {
    EXPECT_LE(*usage->used, *usage->total);
  }
}

}  // namespace velmora::testing
