/*
 * Tests the object-backed, layered and offline stores against scripted fakes. A test plants values
 * straight into a fake, makes chosen calls fail, and then checks both the result and the log of
 * calls, which shows which store was asked. An injected failure is used up by the calls it
 * matches, so the order of reads and writes within a test matters.
 */
#include "storage/blob_stores.hpp"

#include <gtest/gtest.h>

#include "tests/support/fake_blob_store.hpp"
#include "tests/support/fake_object_store.hpp"

namespace velmora {
namespace {

using testing::FakeBlobStore;
using testing::FakeObjectStore;
using testing::FakeOp;

// The wrapped fake stays reachable, so a test can plant keys beneath the wrapper and see which
// calls got through its checks.
class ObjectBlobStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeObjectStore> inner = FakeObjectStore::create("local");
  std::shared_ptr<ObjectBlobStore> blobs = ObjectBlobStore::create(inner);
};

TEST_F(ObjectBlobStoreTest, ReadsAndWritesPassThrough) {
  ASSERT_TRUE(blobs->put("catalog", to_bytes("c")));
  EXPECT_EQ(inner->object("catalog"), to_bytes("c"));
  EXPECT_EQ(blobs->get("catalog"), to_bytes("c"));
  EXPECT_EQ(blobs->get("missing").error(), StorageError::not_found());
  // ObjectBlobStore has no checkpoint write of its own: the base default turns it into one plain
  // Put on the inner store. The history and get_at answers below come from the base class as well.
  ASSERT_TRUE(blobs->put_checkpoint("disks/a/state", to_bytes("s")));
  EXPECT_EQ(inner->script().count(FakeOp::Put, "disks/a/state"), 1u);
  EXPECT_TRUE(blobs->history("disks/a/state")->empty());
  EXPECT_EQ(blobs->get_at("disks/a/state", 1).error(),
            StorageError::unsupported("time-travel non supportato da questo store"));
}

TEST_F(ObjectBlobStoreTest, DeleteRefusesTheAccountKeys) {
  inner->insert("account", to_bytes("a"));
  inner->insert("account.bak", to_bytes("b"));
  for (const char* k : {"account", "account.bak"}) {
    auto r = blobs->remove(k);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), std::string("backend: delete rifiutato: chiave riservata \"") +
                                       k + "\" (protezione identità, FIX-3)");
  }
  EXPECT_TRUE(inner->contains("account"));
  EXPECT_TRUE(inner->contains("account.bak"));
  // The refusal comes before the inner store is called, so its log shows no Delete at all.
  EXPECT_EQ(inner->script().count(FakeOp::Delete), 0u);
  // Keys that merely begin like a reserved one are passed on. Neither was inserted, yet both
  // removals succeed and count as two Deletes.
  EXPECT_TRUE(blobs->remove("accounts"));
  EXPECT_TRUE(blobs->remove("account.bak2"));
  EXPECT_EQ(inner->script().count(FakeOp::Delete), 2u);
}

TEST_F(ObjectBlobStoreTest, PrefixRemovalsRefuseWhatWouldCatchTheAccountKeys) {
  struct Case {
    const char* prefix;
    const char* captured;  // nullptr: passed on
  };
  // The rows walk the branches of captured_key. Up to seven matching characters, after trailing
  // slashes are trimmed, name "account"; "account." to "account.bak" name the backup key.
  // "accounts/" and "account.bakx" run past a reserved key and "disks/ab/" differs from the start,
  // so these three are passed on.
  const Case cases[] = {{"", "account"},
                        {"/", "account"},
                        {"acc", "account"},
                        {"account/", "account"},
                        {"account", "account"},
                        {"a//", "account"},
                        {"account.", "account.bak"},
                        {"account.b", "account.bak"},
                        {"account.bak/", "account.bak"},
                        {"accounts/", nullptr},
                        {"disks/ab/", nullptr},
                        {"account.bakx", nullptr}};
  for (const auto& c : cases) {
    for (bool secure : {false, true}) {
      // Cleared each round, so an empty log proves a refusal and a count of one proves a single
      // forwarded call.
      inner->script().clear_log();
      auto r = secure ? blobs->remove_prefix_secure(c.prefix) : blobs->remove_prefix(c.prefix);
      const FakeOp op = secure ? FakeOp::RemovePrefixSecure : FakeOp::RemovePrefix;
      if (c.captured) {
        ASSERT_FALSE(r) << c.prefix;
        EXPECT_EQ(r.error(),
                  StorageError::backend(
                      std::string(secure ? "remove_prefix_secure " : "remove_prefix ") +
                      velmora::quoted(c.prefix) + " rifiutato: catturerebbe la chiave riservata " +
                      velmora::quoted(c.captured) + " (FIX-3)"));
        EXPECT_TRUE(inner->script().calls().empty());
      } else {
        EXPECT_TRUE(r) << c.prefix;
        // The inner store must see the same kind of removal and the prefix as given: "disks/ab/"
        // keeps its slash, because only the check's own copy is trimmed.
        EXPECT_EQ(inner->script().count(op, c.prefix), 1u) << c.prefix;
      }
    }
  }
  // One message is spelled out in full, since the table builds its expected texts with the same
  // quoted helper as the code.
  EXPECT_EQ(blobs->remove_prefix("acc").error().display(),
            "backend: remove_prefix \"acc\" rifiutato: catturerebbe la chiave riservata "
            "\"account\" (FIX-3)");
}

// Both layered stores share the same two halves, so what one writes or copies is visible through
// the other.
class LayeredTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeBlobStore> remote = FakeBlobStore::create();
  std::shared_ptr<FakeBlobStore> cache = FakeBlobStore::create();
  std::shared_ptr<LayeredBlobStore> cache_first = LayeredBlobStore::cache_first(remote, cache);
  std::shared_ptr<LayeredBlobStore> remote_first = LayeredBlobStore::remote_first(remote, cache);
};

TEST_F(LayeredTest, CacheFirstReads) {
  cache->insert("k", to_bytes("mirror"));
  remote->insert("k", to_bytes("remote"));
  // The halves hold different values, so the answer itself tells which one was read.
  EXPECT_EQ(cache_first->get("k"), to_bytes("mirror"));
  EXPECT_EQ(remote->script().count(FakeOp::Get), 0u);

  remote->insert("only-remote", to_bytes("r"));
  EXPECT_EQ(cache_first->get("only-remote"), to_bytes("r"));
  // The miss was filled from the remote, and the read left a copy behind in the mirror.
  EXPECT_EQ(cache->current("only-remote"), to_bytes("r"));

  EXPECT_EQ(cache_first->get("nowhere").error(), StorageError::not_found());

  // An offline mirror goes on to the remote; any other mirror failure is the answer.
  cache->script().fail(FakeOp::Get, "k", StorageError::offline());
  // This read also replaces the mirror's "mirror" with "remote", as its copy succeeds once the
  // injected Get failure is used up.
  EXPECT_EQ(cache_first->get("k"), to_bytes("remote"));
  cache->script().fail(FakeOp::Get, "k", StorageError::backend("disk"));
  remote->script().clear_log();
  EXPECT_EQ(cache_first->get("k").error(), StorageError::backend("disk"));
  EXPECT_EQ(remote->script().count(FakeOp::Get), 0u);

  // Remote offline after a mirror miss: the mirror is asked a second time.
  cache->script().clear_log();
  remote->script().fail(FakeOp::Get, "miss", StorageError::offline());
  // The caller gets the mirror's NotFound from the second lookup, not the remote's Offline.
  EXPECT_EQ(cache_first->get("miss").error(), StorageError::not_found());
  EXPECT_EQ(cache->script().count(FakeOp::Get, "miss"), 2u);
}

TEST_F(LayeredTest, RemoteFirstReads) {
  cache->insert("k", to_bytes("mirror"));
  // Two failures cover the next two reads, of "k" and "absent"; the third read then meets the
  // remote's real state.
  remote->script().fail(FakeOp::Get, "", StorageError::offline(), 2);
  EXPECT_EQ(remote_first->get("k"), to_bytes("mirror"));
  // With the remote offline, the mirror's own miss becomes the answer.
  EXPECT_EQ(remote_first->get("absent").error(), StorageError::not_found());

  // The remote's NotFound holds even when the mirror has the key.
  cache->script().clear_log();
  EXPECT_EQ(remote_first->get("k").error(), StorageError::not_found());
  EXPECT_EQ(cache->script().count(FakeOp::Get), 0u);

  // A remote answer is copied into the mirror; a failed copy does not fail the read.
  remote->insert("r", to_bytes("v"));
  cache->script().fail(FakeOp::Put, "r", StorageError::backend("full"));
  EXPECT_EQ(remote_first->get("r"), to_bytes("v"));
  EXPECT_EQ(cache->current("r"), std::nullopt);
  // The Put failure was used up by the first read, so this second read's copy lands in the mirror.
  EXPECT_EQ(remote_first->get("r"), to_bytes("v"));
  EXPECT_EQ(cache->current("r"), to_bytes("v"));

  // The mirror still holds "k" here, but only Offline falls back to it; a revoked authorization is
  // reported as it is.
  remote->script().fail(FakeOp::Get, "", StorageError::auth_revoked());
  EXPECT_EQ(remote_first->get("k").error(), StorageError::auth_revoked());
}

TEST_F(LayeredTest, WritesGoToTheRemoteFirstThenTheMirror) {
  // Writes ignore the read mode, so both stores must behave alike. The second round starts with
  // "v1" on the remote but with no mirror entry, so the same checks hold again.
  for (auto& layered : {cache_first, remote_first}) {
    remote->script().fail(FakeOp::Put, "k", StorageError::offline());
    EXPECT_EQ(layered->put("k", to_bytes("v")).error(), StorageError::offline());
    EXPECT_EQ(cache->current("k"), std::nullopt);

    cache->script().fail(FakeOp::Put, "k", StorageError::backend("mirror broken"));
    // The remote took the value, so the write succeeds although the mirror could not be written.
    EXPECT_TRUE(layered->put("k", to_bytes("v1")));
    EXPECT_EQ(remote->current("k"), to_bytes("v1"));
    EXPECT_EQ(cache->current("k"), std::nullopt);
  }

  // Checkpoint, plain, checkpoint: the remote records three writes but lists versions only for the
  // first and third, which is why the history below expects stamps 0 and 2.
  ASSERT_TRUE(cache_first->put_checkpoint("disks/a/state", to_bytes("s1")));
  ASSERT_TRUE(cache_first->put("disks/a/state", to_bytes("s2")));
  ASSERT_TRUE(cache_first->put_checkpoint("disks/a/state", to_bytes("s3")));
  auto remote_writes = remote->writes("disks/a/state");
  ASSERT_EQ(remote_writes.size(), 3u);
  EXPECT_TRUE(remote_writes[0].checkpoint);
  EXPECT_FALSE(remote_writes[1].checkpoint);
  // The mirror receives even the checkpoint writes as plain puts, so its own history stays empty.
  for (const auto& w : cache->writes("disks/a/state")) EXPECT_FALSE(w.checkpoint);
  EXPECT_EQ(cache->current("disks/a/state"), to_bytes("s3"));

  auto h = cache_first->history("disks/a/state");
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (std::vector<std::uint64_t>{remote_writes[0].at, remote_writes[2].at}));
  EXPECT_TRUE(cache->history("disks/a/state")->empty());
  EXPECT_EQ(remote_first->get_at("disks/a/state", remote_writes[0].at), to_bytes("s1"));
  // A version is read from the remote without asking the mirror.
  EXPECT_EQ(cache->script().count(FakeOp::GetAt), 0u);
}

// A copy into the mirror that fails takes the mirror's older value away:
// reads then reach the remote's value, never the one it replaced.
TEST_F(LayeredTest, AFailedMirrorCopyRemovesTheOlderValue) {
  for (auto& layered : {cache_first, remote_first}) {
    for (const bool checkpoint : {false, true}) {
      SCOPED_TRACE(checkpoint ? "put_checkpoint" : "put");
      // Both halves go back to "old" each round, because the previous round ends with "new" in
      // both.
      cache->insert("k", to_bytes("old"));
      remote->insert("k", to_bytes("old"));
      cache->script().fail(FakeOp::Put, "k", StorageError::backend("disco pieno"));
      ASSERT_TRUE(checkpoint ? layered->put_checkpoint("k", to_bytes("new"))
                             : layered->put("k", to_bytes("new")));
      EXPECT_EQ(remote->current("k"), to_bytes("new"));
      EXPECT_EQ(cache->current("k"), std::nullopt);
      // The next cache-first read finds the remote's value and copies it back.
      EXPECT_EQ(cache_first->get("k"), to_bytes("new"));
      // The single Put failure was spent on the write, so the copy made by this read succeeds.
      EXPECT_EQ(cache->current("k"), to_bytes("new"));
    }
  }

  // The same for a remote-first read's copy over an older mirror value.
  cache->insert("r", to_bytes("old"));
  remote->insert("r", to_bytes("new"));
  cache->script().fail(FakeOp::Put, "r", StorageError::backend("disco pieno"));
  EXPECT_EQ(remote_first->get("r"), to_bytes("new"));
  EXPECT_EQ(cache->current("r"), std::nullopt);
}

// Checks that a removal clears both halves when the remote accepts it and neither when the remote
// fails.
TEST_F(LayeredTest, RemovalsReachBothHalvesAsPlainRemovals) {
  for (auto* b : {remote.get(), cache.get()}) {
    b->insert("disks/a/state", to_bytes("s"));
    b->insert("disks/a/dk", to_bytes("k"));
  }
  ASSERT_TRUE(remote_first->remove("disks/a/dk"));
  EXPECT_EQ(remote->current("disks/a/dk"), std::nullopt);
  EXPECT_EQ(cache->current("disks/a/dk"), std::nullopt);

  // LayeredBlobStore does not override the secure removal: the base default calls its
  // remove_prefix, which issues a plain removal on each half. Hence the counts below are one
  // RemovePrefix and no RemovePrefixSecure.
  ASSERT_TRUE(remote_first->remove_prefix_secure("disks/a/"));
  EXPECT_TRUE(remote->keys().empty());
  EXPECT_TRUE(cache->keys().empty());
  for (auto* b : {remote.get(), cache.get()}) {
    EXPECT_EQ(b->script().count(FakeOp::RemovePrefix), 1u);
    EXPECT_EQ(b->script().count(FakeOp::RemovePrefixSecure), 0u);
  }

  // Planted in the mirror alone: if a failed remote removal went on to the mirror, this entry
  // would vanish.
  cache->insert("x/1", to_bytes("1"));
  remote->script().fail(FakeOp::RemovePrefix, "", StorageError::offline());
  EXPECT_EQ(cache_first->remove_prefix("x/").error(), StorageError::offline());
  EXPECT_EQ(cache->current("x/1"), to_bytes("1"));
  remote->script().fail(FakeOp::Delete, "", StorageError::offline());
  EXPECT_EQ(cache_first->remove("x/1").error(), StorageError::offline());
  EXPECT_EQ(cache->current("x/1"), to_bytes("1"));
}

// The checkpoint write and the secure removal are base defaults; they are tested too because they
// must end in the same Offline error as the plain calls.
TEST(OfflineBlobStore, RefusesReadsAndWritesAndHasNoVersions) {
  auto off = OfflineBlobStore::create();
  EXPECT_EQ(off->get("catalog").error().display(), "offline: server non raggiungibile");
  EXPECT_EQ(off->put("k", to_bytes("v")).error(), StorageError::offline());
  EXPECT_EQ(off->put_checkpoint("k", to_bytes("v")).error(), StorageError::offline());
  EXPECT_EQ(off->remove("k").error(), StorageError::offline());
  EXPECT_EQ(off->remove_prefix("disks/").error(), StorageError::offline());
  EXPECT_EQ(off->remove_prefix_secure("disks/").error(), StorageError::offline());
  EXPECT_TRUE(off->history("k")->empty());
  // The text differs from the base class's own, which shows that the offline store's override
  // answered.
  EXPECT_EQ(off->get_at("k", 3).error().display(),
            "operazione non supportata: time-travel non disponibile offline");

  // A layered store over it answers reads from the mirror.
  auto mirror = FakeBlobStore::create();
  mirror->insert("catalog", to_bytes("c"));
  EXPECT_EQ(LayeredBlobStore::remote_first(off, mirror)->get("catalog"), to_bytes("c"));
  // The mirror misses, the remote is offline, and the mirror is asked again; its NotFound is what
  // comes back.
  EXPECT_EQ(LayeredBlobStore::cache_first(off, mirror)->get("nope").error(),
            StorageError::not_found());
}

}  // namespace
}  // namespace velmora
