/*
 * Holds object stores and blob stores to the same expectations. SetUp takes a store from the
 * factory, the cases write through store_ and largely check through reopened(), and TearDown lets
 * the store go before the factory cleans up. TestedStore forwards each call to whichever kind it
 * holds, so one case body serves both. Key sets are compared as sorted lists, so a store may list
 * in whatever order it likes. The factory's profile decides whether a case runs or skips.
 */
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

// A failed listing is recorded as a test failure and returned as an empty list, so the calling
// case goes on. A check that expects no keys would still pass its comparison, but the case fails
// through the expectation here.
std::vector<std::string> listed(ObjectStore& s, std::string_view prefix) {
  auto r = s.list(prefix);
  EXPECT_TRUE(r.has_value()) << "list(" << prefix << "): " << r.error().display();
  return r ? sorted(*r) : std::vector<std::string>{};
}

// Repeatable bytes from a linear congruential generator: the same n and seed give the same
// content, so a case can rebuild what it wrote. Unsigned arithmetic wraps by definition. The top
// byte is taken because the low bits of such a generator repeat after short periods. Seed 0 starts
// x at 1, steps to 0x41C67EA6 and yields 0x41 first.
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

// As in the three methods below, an unset object_ means blob_ is used without a check, so the
// store must test true first; SetUp makes sure of that for store_.
StorageResult<Bytes> TestedStore::get(std::string_view key) const {
  return object_ ? object_->get(key) : blob_->get(key);
}

StorageResult<void> TestedStore::put(std::string_view key, ByteView bytes) const {
  return object_ ? object_->put(key, bytes) : blob_->put(key, bytes);
}

StorageResult<void> TestedStore::remove(std::string_view key) const {
  return object_ ? object_->remove(key) : blob_->remove(key);
}

StorageResult<void> TestedStore::remove_prefix(std::string_view prefix) const {
  return object_ ? object_->remove_prefix(prefix) : blob_->remove_prefix(prefix);
}

void PrintTo(const StoreFactory& factory, std::ostream* os) { *os << factory.label; }

// Without this, GoogleTest reports a failure in a binary that links the suite but instantiates it
// for no store.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(StoreConformance);

std::string store_factory_name(const ::testing::TestParamInfo<StoreFactory>& info) {
  return info.param.label;
}

void StoreConformance::SetUp() {
  store_ = GetParam().create();
  // A fatal failure here keeps the case body from running on an empty store; TearDown still runs.
  ASSERT_TRUE(store_) << "the factory made no store";
}

void StoreConformance::TearDown() {
  // The fixture's reference goes first, so cleanup does not remove the content while store_ still
  // holds the store.
  store_ = nullptr;
  if (GetParam().cleanup) GetParam().cleanup();
}

TestedStore StoreConformance::reopened() {
  return GetParam().reopen ? GetParam().reopen() : store_;
}

// For a blob store the answer can hold only keys from `written`: a stray key that is not in that
// list goes unseen, so callers pass every key whose presence or absence matters.
std::vector<std::string> StoreConformance::keys_under(const TestedStore& s,
                                                      std::string_view prefix,
                                                      const std::vector<std::string>& written) {
  if (s.object()) return listed(*s.object(), prefix);
  std::vector<std::string> found;
  for (const auto& k : written) {
    if (!k.starts_with(prefix)) continue;
    auto got = s.get(k);
    if (got) {
      found.push_back(k);
    } else {
      // Only NotFound counts as absence. Were other errors let through, a store that fails its
      // reads would pass the checks that expect nothing left.
      EXPECT_EQ(got.error().kind(), StorageErrorKind::NotFound) << k << ": "
                                                                << got.error().display();
    }
  }
  return sorted(std::move(found));
}

// The content cases run on stores that keep what they are given.
#define SKIP_UNLESS_FULL()                                                          \
  if (GetParam().profile != StoreProfile::Full) GTEST_SKIP() << "all-offline store"

TEST_P(StoreConformance, PutGetReplaceAndSizes) {
  // The macro expands to GTEST_SKIP, which returns from the enclosing function, so it has to stand
  // in the case body itself, ahead of the first store call.
  SKIP_UNLESS_FULL();
  struct Case {
    std::string key;
    Bytes bytes;
  };
  // The sizes are 0, 5, 1048576 and 4097 bytes, the last one past a multiple of 4096. The empty
  // value must come back as a stored empty value, not as a missing key, and "top-level" is a key
  // without any folder.
  const std::vector<Case> cases = {
      {"disks/d1/obj/empty", {}},
      {"disks/d1/obj/small", to_bytes("hello")},
      {"disks/d1/obj/big", pattern(1 << 20, 7)},
      {"top-level", pattern(4097, 9)},
  };
  for (const auto& c : cases) {
    auto put = store_.put(c.key, c.bytes);
    ASSERT_TRUE(put) << c.key << ": " << put.error().display();
  }
  auto other = reopened();
  for (const auto& c : cases) {
    auto got = other.get(c.key);
    ASSERT_TRUE(got) << c.key << ": " << got.error().display();
    EXPECT_EQ(*got, c.bytes) << c.key;
  }
  // A put over an existing key replaces its content.
  ASSERT_TRUE(store_.put("disks/d1/obj/small", to_bytes("replaced, longer than before")));
  EXPECT_EQ(reopened().get("disks/d1/obj/small"), to_bytes("replaced, longer than before"));
  if (store_.object()) {
    EXPECT_EQ(store_.object()->name(), reopened().object()->name());
  }
}

TEST_P(StoreConformance, MissingKeysAndIdempotentDelete) {
  SKIP_UNLESS_FULL();
  EXPECT_EQ(store_.get("disks/none/obj/x").error().kind(), StorageErrorKind::NotFound);
  EXPECT_EQ(store_.get("never-written").error().kind(), StorageErrorKind::NotFound);

  ASSERT_TRUE(store_.put("disks/d2/obj/a", to_bytes("a")));
  ASSERT_TRUE(store_.remove("disks/d2/obj/a"));
  EXPECT_EQ(reopened().get("disks/d2/obj/a").error().kind(), StorageErrorKind::NotFound);
  // Deleting what is not there, again or ever, succeeds.
  EXPECT_TRUE(store_.remove("disks/d2/obj/a"));
  EXPECT_TRUE(store_.remove("disks/never/obj/b"));
  // Asks the object that did the deleting, while the read above went through reopened(): both
  // views must agree that the key is gone.
  EXPECT_TRUE(keys_under(store_, "disks/d2/", {"disks/d2/obj/a"}).empty());
}

TEST_P(StoreConformance, ListWithAndWithoutPrefix) {
  SKIP_UNLESS_FULL();
  if (!store_.object()) GTEST_SKIP() << "a blob store does not list";
  // Kept in byte order, because the first check compares it as it stands with a sorted listing:
  // '/' (0x2F) sorts before 'b' (0x62), so "disks/a/..." comes ahead of "disks/ab/...". A new key
  // must go in at its sorted place.
  const std::vector<std::string> keys = {"disks/a/obj/1",  "disks/a/obj/2", "disks/a/state",
                                         "disks/ab/obj/3", "disks/b/obj/4", "root-object"};
  for (const auto& k : keys) ASSERT_TRUE(store_.put(k, to_bytes(k)));
  auto other = reopened();

  EXPECT_EQ(listed(*other.object(), ""), keys);
  struct Case {
    std::string prefix;
    std::vector<std::string> expected;
  };
  // "disks/a/" must not bring in "disks/ab/obj/3", which a store that drops the trailing '/'
  // before matching would return. The expected lists are sorted too.
  const std::vector<Case> cases = {
      {"disks/a/", {"disks/a/obj/1", "disks/a/obj/2", "disks/a/state"}},
      {"disks/a/obj/", {"disks/a/obj/1", "disks/a/obj/2"}},
      {"disks/ab/", {"disks/ab/obj/3"}},
      {"disks/",
       {"disks/a/obj/1", "disks/a/obj/2", "disks/a/state", "disks/ab/obj/3", "disks/b/obj/4"}},
      {"disks/missing/", {}},
      {"nowhere/", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(listed(*other.object(), c.prefix), c.expected) << c.prefix;
  // Listed keys never carry a leading '/'.
  for (const auto& k : listed(*other.object(), "")) EXPECT_FALSE(k.starts_with('/')) << k;
}

TEST_P(StoreConformance, RemovePrefixTakesOnlyWhatIsUnderIt) {
  SKIP_UNLESS_FULL();
  const std::vector<std::string> keys = {"disks/x/obj/1", "disks/x/obj/2", "disks/x/meta",
                                         "disks/xy/obj/3", "disks/y/obj/4"};
  for (const auto& k : keys) ASSERT_TRUE(store_.put(k, to_bytes(k)));

  // "disks/xy/obj/3" begins with "disks/x" but not with "disks/x/", so it has to survive.
  auto removed = store_.remove_prefix("disks/x/");
  ASSERT_TRUE(removed) << removed.error().display();
  auto other = reopened();
  EXPECT_EQ(keys_under(other, "disks/", keys),
            (std::vector<std::string>{"disks/xy/obj/3", "disks/y/obj/4"}));
  EXPECT_EQ(other.get("disks/x/obj/1").error().kind(), StorageErrorKind::NotFound);
  EXPECT_EQ(other.get("disks/xy/obj/3"), to_bytes("disks/xy/obj/3"));

  // A prefix with nothing under it, and one removed already, are no error.
  EXPECT_TRUE(store_.remove_prefix("disks/x/"));
  EXPECT_TRUE(store_.remove_prefix("disks/never/"));
  // The same store object can write under the removed prefix again.
  ASSERT_TRUE(store_.put("disks/x/obj/5", to_bytes("again")));
  EXPECT_EQ(reopened().get("disks/x/obj/5"), to_bytes("again"));
}

TEST_P(StoreConformance, KeysWithSpacesAndNonAscii) {
  SKIP_UNLESS_FULL();
  const std::vector<std::string> keys = {
      "disks/with space/obj/a b",
      "disks/accentati/obj/perché è così",
      "disks/u/obj/\xe2\x82\xac\xf0\x9f\x98\x80",
      "disks/sym/obj/a+b=c,d;e",
      "disks/sym/obj/percent%20no",
      "disks/sym/obj/q?x#y&z",
  };
  for (const auto& k : keys) {
    auto put = store_.put(k, to_bytes("v:" + k));
    ASSERT_TRUE(put) << k << ": " << put.error().display();
  }
  auto other = reopened();
  for (const auto& k : keys) EXPECT_EQ(other.get(k), to_bytes("v:" + k)) << k;
  EXPECT_EQ(keys_under(other, "disks/", keys), sorted(keys));
  EXPECT_EQ(keys_under(other, "disks/with space/", keys),
            (std::vector<std::string>{"disks/with space/obj/a b"}));
  for (const auto& k : keys) EXPECT_TRUE(store_.remove(k)) << k;
  // `other` read these keys before store_ removed them. Where the factory reopens a second object,
  // that object must notice the removals and not answer from what it read earlier.
  EXPECT_TRUE(keys_under(other, "disks/", keys).empty());
}

// Names that a store must carry unchanged through its URLs, queries and listings: every
// character that means something in a URL or a form, escapes that must not be decoded,
// non-ASCII, and names of the longest length a file system allows (255 bytes).
TEST_P(StoreConformance, HostileNamesRoundTrip) {
  SKIP_UNLESS_FULL();
  const std::size_t longest = GetParam().longest_name;
  // Adds whole three-byte characters only, so the name is never cut inside one: a limit of 255
  // gives 85 characters and exactly 255 bytes, a limit of 250 gives 83 characters and 249 bytes.
  std::string euros;
  while (euros.size() + 3 <= longest) euros += "\xe2\x82\xac";
  // Decoding once too often would turn "%2F%2e%2E" into "/..", "%41%4a" into "AJ" and, by form
  // rules, "a+b" into "a b", so the value would be stored or looked up under another key.
  const std::vector<std::string> names = {
      "two  spaces",
      "100%",
      "%",
      "%2F%2e%2E",
      "%41%4a",
      "a+b",
      "+",
      "#frag",
      "?q=1&r=2",
      "a#b?c",
      "~tilde-._",
      "caf\xc3\xa9",
      "\xe5\x90\x8d\xe5\x89\x8d",
      "\xf0\x9f\x98\x80 e",
      std::string(longest, 'n'),
      euros,
  };
  std::vector<std::string> keys;
  for (const auto& n : names) keys.push_back("disks/h/obj/" + n);
  // A folder of hostile names too: its listing and its removal must find the same place.
  const std::string folder = "disks/100% + #?\xc3\xa9/";
  keys.push_back(folder + "obj/k");
  for (const auto& k : keys) {
    auto put = store_.put(k, to_bytes("v:" + k));
    ASSERT_TRUE(put) << k << ": " << put.error().display();
  }
  auto other = reopened();
  for (const auto& k : keys) {
    auto got = other.get(k);
    ASSERT_TRUE(got) << k << ": " << got.error().display();
    EXPECT_EQ(*got, to_bytes("v:" + k)) << k;
  }
  EXPECT_EQ(keys_under(other, "disks/", keys), sorted(keys));
  EXPECT_EQ(keys_under(other, folder, keys), std::vector<std::string>{folder + "obj/k"});
  // This folder goes by prefix and the other names go key by key below, so both ways of removing
  // meet the special characters.
  ASSERT_TRUE(store_.remove_prefix(folder));
  EXPECT_EQ(other.get(folder + "obj/k").error().kind(), StorageErrorKind::NotFound);
  for (const auto& n : names) {
    EXPECT_TRUE(store_.remove("disks/h/obj/" + n)) << n;
    EXPECT_EQ(other.get("disks/h/obj/" + n).error().kind(), StorageErrorKind::NotFound) << n;
  }
  EXPECT_TRUE(keys_under(other, "disks/", keys).empty());
}

TEST_P(StoreConformance, ConcurrentPutsIntoOneNewFolder) {
  SKIP_UNLESS_FULL();
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread writes its own element
  // without a lock. The results are read only after every join.
  std::vector<StorageResult<void>> results(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    // No earlier step creates "disks/c/obj", so the puts may race to make it; losing that race
    // must not fail a put.
    threads.emplace_back(
        [&, i] { results[i] = store_.put("disks/c/obj/" + std::to_string(i), pattern(1000, i)); });
  }
  for (auto& t : threads) t.join();
  std::vector<std::string> expected;
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_TRUE(results[i]) << i << ": " << results[i].error().display();
    expected.push_back("disks/c/obj/" + std::to_string(i));
  }
  EXPECT_EQ(keys_under(reopened(), "disks/c/", expected), sorted(expected));
}

TEST_P(StoreConformance, UsageIsConsistent) {
  SKIP_UNLESS_FULL();
  if (!store_.object()) GTEST_SKIP() << "a blob store counts no usage";
  ASSERT_TRUE(store_.put("disks/u/obj/1", pattern(10000, 1)));
  auto usage = store_.object()->usage();
  ASSERT_TRUE(usage) << usage.error().display();
  // Either figure may be absent; the case then asks only that the call succeeds. The amount used
  // is not compared with the 10000 bytes written.
  if (usage->used && usage->total) {
    EXPECT_LE(*usage->used, *usage->total);
  }
}

TEST_P(StoreConformance, AllOfflineProfileAnswersEveryCallWithOffline) {
  if (GetParam().profile != StoreProfile::AllOffline) GTEST_SKIP() << "a store that stores";
  // The whole error is compared, not just its kind.
  const auto offline = StorageError::offline();
  EXPECT_EQ(store_.put("disks/o/obj/1", to_bytes("v")).error(), offline);
  EXPECT_EQ(store_.get("disks/o/obj/1").error(), offline);
  EXPECT_EQ(store_.get("never-written").error(), offline);
  // Removing a missing key or prefix succeeds on a full store, but here it must fail: an
  // unreachable store cannot know that nothing is there.
  EXPECT_EQ(store_.remove("disks/o/obj/1").error(), offline);
  EXPECT_EQ(store_.remove_prefix("disks/o/").error(), offline);
  // TestedStore does not forward list or put_located, so these calls go straight to the object
  // store and are left out for a blob store.
  if (auto* object = store_.object()) {
    EXPECT_EQ(object->list("").error(), offline);
    EXPECT_EQ(object->list("disks/").error(), offline);
    EXPECT_EQ(object->put_located("disks/o/obj/2", to_bytes("v")).error(), offline);
  }
  // A reopened one is no better.
  EXPECT_EQ(reopened().get("disks/o/obj/1").error(), offline);
}

}  // namespace velmora::testing
