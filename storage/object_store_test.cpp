// The trait's default operations, through stores that keep them.

#include "storage/object_store.hpp"

#include <gtest/gtest.h>

#include <map>

#include "storage/blob_store.hpp"
#include "tests/support/fake_object_store.hpp"

namespace velmora {
namespace {

using testing::FakeObjectStore;
using testing::FakeOp;

// Keeps every default of the trait.
class MapStore final : public ObjectStore {
 public:
  std::string name() const override { return "map"; }
  // Assignment through operator[] replaces what an existing key held.
  StorageResult<void> put(std::string_view key, ByteView bytes) override {
    objects[std::string(key)] = Bytes(bytes.begin(), bytes.end());
    return {};
  }
  StorageResult<Bytes> get(std::string_view key) override {
    // Counted before the lookup, so a miss raises it too.
    ++gets;
    auto it = objects.find(std::string(key));
    if (it == objects.end()) return std::unexpected(StorageError::not_found());
    return it->second;
  }
  // Erasing an absent key is a success here, not NotFound.
  StorageResult<void> remove(std::string_view key) override {
    objects.erase(std::string(key));
    return {};
  }
  StorageResult<StoreUsage> usage() override { return StoreUsage{}; }
  StorageResult<std::vector<std::string>> list(std::string_view prefix) override {
    std::vector<std::string> out;
    // std::map iterates in key order, so the list comes out sorted. The match is plain text: "p/"
    // takes "p/a" but not "q/k".
    for (auto& [k, v] : objects)
      if (k.starts_with(prefix)) out.push_back(k);
    return out;
  }
  std::map<std::string, Bytes> objects;
  int gets = 0;
};

TEST(ObjectStoreDefaults, LocatedCallsGoThroughPutAndGetByKey) {
  MapStore s;
  auto loc = s.put_located("k", to_bytes("v"));
  ASSERT_TRUE(loc);
  // Two layers: the outer result says the put succeeded, the inner optional says the store gave no
  // locator.
  EXPECT_FALSE(loc->has_value());
  // The made-up locator must not matter, since the default looks only at the key.
  auto got = s.get_located("k", std::string("some-locator"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, to_bytes("v"));
  // Must stand before the lookup of "missing" below, which also goes through get and would make
  // the count 2.
  EXPECT_EQ(s.gets, 1);
  EXPECT_FALSE(s.supports_prefix_delete());
  EXPECT_TRUE(s.flush_durable());
  EXPECT_EQ(s.get_located("missing", std::nullopt).error(), StorageError::not_found());
}

// The list of "disks/ab/" is empty, so the loop in remove_prefix never runs and the result is
// success rather than NotFound.
TEST(ObjectStoreDefaults, RemovePrefixOfNothingSucceedsAndDeletesNothing) {
  auto s = FakeObjectStore::create();
  s->insert("other/a", to_bytes("x"));
  EXPECT_TRUE(s->remove_prefix("disks/ab/"));
  EXPECT_EQ(s->script().count(FakeOp::Delete), 0u);
  EXPECT_TRUE(s->contains("other/a"));
}

TEST(ObjectStoreDefaults, RemovePrefixStopsAtTheFirstFailedDelete) {
  auto s = FakeObjectStore::create();
  for (int i = 1; i <= 5; ++i) s->insert("p/k" + std::to_string(i), to_bytes("x"));
  // Outside the prefix, so it must survive whatever happens to the "p/" keys.
  s->insert("q/k", to_bytes("x"));
  s->script().fail(FakeOp::Delete, "p/k3", StorageError::backend("third"));
  auto r = s->remove_prefix("p/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StorageError::backend("third"));
  // k1 and k2 are gone for good, k3 failed, and k4 and k5 were never tried. The Delete count below
  // is 3 because the failed call is counted along with the two that worked.
  EXPECT_EQ(s->keys(), (std::vector<std::string>{"p/k3", "p/k4", "p/k5", "q/k"}));
  EXPECT_EQ(s->script().count(FakeOp::Delete), 3u);
}

// Without a key list there is nothing to remove, so the list error itself comes back and no Delete
// is issued.
TEST(ObjectStoreDefaults, FailedListDeletesNothing) {
  auto s = FakeObjectStore::create();
  s->insert("p/a", to_bytes("x"));
  s->script().fail(FakeOp::List, "", StorageError::offline());
  EXPECT_EQ(s->remove_prefix("p/").error(), StorageError::offline());
  EXPECT_TRUE(s->contains("p/a"));
  EXPECT_EQ(s->script().count(FakeOp::Delete), 0u);
}

// Covers both ends of the forwarding. MapStore keeps the default remove_prefix, so its secure
// removal ends in list and remove; the fake, switched to prefix deletion, must receive a single
// RemovePrefix and neither List nor Delete. A default that went straight to list and remove would
// pass the first half and fail the second.
TEST(ObjectStoreDefaults, SecureRemovalReachesTheStoresOwnPrefixRemoval) {
  auto s = FakeObjectStore::create();
  s->set_prefix_delete(true);
  s->insert("p/a", to_bytes("x"));
  s->insert("p/b", to_bytes("x"));
  MapStore m;
  m.objects["p/a"] = to_bytes("x");
  EXPECT_TRUE(m.remove_prefix_secure("p/"));
  EXPECT_TRUE(m.objects.empty());

  ASSERT_TRUE(s->remove_prefix_secure("p/"));
  EXPECT_EQ(s->object_count(), 0u);
  EXPECT_EQ(s->script().count(FakeOp::RemovePrefix), 1u);
  EXPECT_EQ(s->script().count(FakeOp::List), 0u);
  EXPECT_EQ(s->script().count(FakeOp::Delete), 0u);
}

// Keeps every default of the blob trait.
class MapBlobStore final : public BlobStore {
 public:
  StorageResult<Bytes> get(std::string_view) override {
    return std::unexpected(StorageError::not_found());
  }
  // Only the key is logged; the bytes are dropped, so a later get still fails with NotFound.
  StorageResult<void> put(std::string_view key, ByteView) override {
    log.push_back("put " + std::string(key));
    return {};
  }
  StorageResult<void> remove(std::string_view) override { return {}; }
  StorageResult<void> remove_prefix(std::string_view prefix) override {
    log.push_back("remove_prefix " + std::string(prefix));
    return {};
  }
  // Calls in the order they arrived, which lets one comparison check both the target and the
  // sequence of forwarded calls.
  std::vector<std::string> log;
};

TEST(BlobStoreDefaults, CheckpointIsPutAndVersionsAreUnsupported) {
  MapBlobStore b;
  EXPECT_TRUE(b.put_checkpoint("disks/x/state", to_bytes("s")));
  EXPECT_TRUE(b.remove_prefix_secure("disks/x/"));
  // Neither put_checkpoint nor remove_prefix_secure is overridden above, so these entries show
  // that the defaults passed the key and prefix on unchanged.
  EXPECT_EQ(b.log, (std::vector<std::string>{"put disks/x/state", "remove_prefix disks/x/"}));
  auto h = b.history("disks/x/state");
  ASSERT_TRUE(h);
  // The two version calls differ: history succeeds with an empty list, while get_at fails with
  // Unsupported.
  EXPECT_TRUE(h->empty());
  auto at = b.get_at("disks/x/state", 5);
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error().kind(), StorageErrorKind::Unsupported);
  // The text is compared exactly, so rewording the message breaks this test.
  EXPECT_EQ(at.error().display(),
            "operazione non supportata: time-travel non supportato da questo store");
}

}  // namespace
}  // namespace velmora
