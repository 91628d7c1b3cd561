/*
 * Exercises the upkeep functions on an in-memory space: purging expired disks, pruning leftover
 * local folders, replacing OAuth tokens and setting the snapshot interval. A test stores a catalog
 * in the space, calls one function with `space.core`, then reads the catalog back or looks at the
 * disk to see what changed. Many catalogs hold two entries with one name, so that a lookup by name
 * has to pass over the one being reclaimed. PruneTest adds a folder layout to the same fixture but
 * does not store its catalog, because some tests need the state before that.
 */
#include "core/catalog/upkeep.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/catalog/lifecycle.hpp"
#include "core/catalog/lifecycle_test_support.hpp"
#include "core/engine/engine_test_access.hpp"

namespace velmora {
namespace {

using namespace lifecycle_testing;

class UpkeepTest : public ::testing::Test {
 protected:
  // Goes through the real creation path, so the disk is in the stored catalog; the engine is
  // dropped on return and only the id is kept, to find the disk's objects later.
  DiskId create(std::string_view name) {
    auto e = open_or_create_disk(space.core, name);
    EXPECT_TRUE(e) << e.error().display();
    return EngineTestAccess::disk_id(*e);
  }
  TestSpace space;
};

TEST_F(UpkeepTest, ExpiryPurgesAtTheRetentionAndSkipsDisksBeingReclaimed) {
  constexpr std::uint64_t kRet = kDiskTrashRetentionSecs;
  // Ten retentions, so that `kNow - kRet` below cannot wrap under zero.
  constexpr std::uint64_t kNow = 10 * kRet;
  const DiskId due = create("scaduto");
  const DiskId early = create("presto");
  create("vivo");
  // Deleted exactly one retention ago, which is already due; the next disk is one second short of
  // it and must stay.
  ASSERT_TRUE(delete_disk(space.core, "scaduto", kNow - kRet));
  ASSERT_TRUE(delete_disk(space.core, "presto", kNow - kRet + 1));
  // An object under the due disk's prefix, to show later that the purge emptied the chunk store
  // and did not just drop the entry.
  space.chunks->insert(disk_prefix(due) + "obj/x", Bytes{1});

  // An old entry being reclaimed under the name of a live disk: neither is touched.
  DiskCatalog c = space.catalog();
  // Its deletion time of 1 is long past the retention, so only the reclaiming mark keeps it from
  // being purged and counted.
  c.disks.insert(c.disks.begin(), reclaiming(trashed(bare_entry(1, "vivo"), 1), 2));
  // Saturating sum: deleted at the last second never expires.
  c.disks.push_back(trashed(bare_entry(2, "eterno"), std::numeric_limits<std::uint64_t>::max()));
  space.store_catalog(c);

  // With a wrapping sum, max + kRet would come to kRet - 1, below kNow, and "eterno" would be
  // purged too.
  auto n = purge_expired_disks(space.core, kNow, kRet);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 1u);
  const DiskCatalog after = space.catalog();
  // Five entries went in and only "scaduto" left; the others keep their order, which the indexes
  // below rely on.
  ASSERT_EQ(after.disks.size(), 4u);
  EXPECT_EQ(after.disks[0], c.disks[0]);
  EXPECT_EQ(after.disks[1].id, early);
  EXPECT_FALSE(after.disks[1].is_reclaiming());
  EXPECT_TRUE(after.disks[2].is_active());
  EXPECT_EQ(after.disks[3].name, "eterno");
  // Reclaimed synchronously, finalisation included.
  EXPECT_FALSE(space.chunks->contains(disk_prefix(due) + "obj/x"));
  // The objects went without the secure form of prefix removal being called.
  EXPECT_EQ(space.chunks->script().count(FakeOp::RemovePrefixSecure), 0u);
}

// Both disks are due, but the store of the first cannot be reached. The failure must not stop the
// pass: "locale" is still reclaimed, and the count is 1.
TEST_F(UpkeepTest, ExpiryCountsOnlyDisksItCouldReclaim) {
  DiskCatalog c;
  DiskEntry byo = trashed(bare_entry(1, "byo"), 0);
  byo.backends.push_back(BackendConfig::WebDav{"https://a", "u", "p"});
  c.disks.push_back(byo);
  c.disks.push_back(trashed(bare_entry(2, "locale"), 0));
  space.store_catalog(c);
  // The key is the backend's kind and URL; it has to match the entry above for the failure to
  // apply.
  space.factory->fail_store("webdav:https://a", CoreError(StorageError::offline()));
  // Deleted at 0 with now equal to the retention: due at the exact second.
  auto n = purge_expired_disks(space.core, kDiskTrashRetentionSecs, kDiskTrashRetentionSecs);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  const DiskCatalog after = space.catalog();
  ASSERT_EQ(after.disks.size(), 1u);
  EXPECT_EQ(after.disks[0].name, "byo");
  // The mark stays in the stored catalog although the reclaim did not finish, so the entry is no
  // longer plain trash.
  EXPECT_TRUE(after.disks[0].is_reclaiming());
}

class PruneTest : public UpkeepTest {
 protected:
  // Builds the same layout under both roots: a folder per catalog entry, two folders that match no
  // entry and a plain file. The catalog is only kept in the member; a test stores it when it wants
  // pruning to start.
  void SetUp() override {
    DiskCatalog c;
    c.disks.push_back(bare_entry(1, "attivo"));
    c.disks.push_back(trashed(bare_entry(2, "cestino"), 5));
    c.disks.push_back(reclaiming(trashed(bare_entry(3, "recupero"), 5), 6));
    c.disks.push_back(bare_entry(0xAB, "maiuscolo"));
    catalog = c;
    for (const fs::path& root : {space.l2_root(), space.pending_root()}) {
      for (const DiskEntry& e : c.disks) fs::create_directories(root / hex_id16(e.id));
      fs::create_directories(root / std::string(32, 'f'));  // unknown id
      fs::create_directories(root / kUpperHex);             // upper case: no id matches
      touch(root / "file.txt");
    }
    // Unsaved work of disks the catalog does not list.
    touch(space.l2_root() / kStagedHex / "staging" / std::string(64, '0'));
    touch(space.pending_root() / kPendingHex / "state");
  }
  void expect_pruned() {
    for (const fs::path& root : {space.l2_root(), space.pending_root()}) {
      // Trashed and reclaiming entries protect their folders just as the active ones do: being
      // listed is enough.
      for (const DiskEntry& e : catalog.disks) EXPECT_TRUE(fs::exists(root / hex_id16(e.id)));
      EXPECT_FALSE(fs::exists(root / std::string(32, 'f')));
      EXPECT_FALSE(fs::exists(root / kUpperHex));
      EXPECT_TRUE(fs::exists(root / "file.txt"));
    }
    // Each kind of unsaved work is planted under one root only: staged chunks under the L2 root, a
    // state file under the pending root.
    EXPECT_TRUE(fs::exists(space.l2_root() / kStagedHex / "staging"));
    EXPECT_TRUE(fs::exists(space.pending_root() / kPendingHex / "state"));
  }
  // The upper-case form of the id of an entry added to the catalog.
  static inline const std::string kUpperHex = [] {
    // Sixteen times "AB" gives 32 digits, the length of a real id, so only the letter case sets
    // this folder apart from the one of disk 0xAB.
    std::string s;
    for (int i = 0; i < 16; ++i) s += "AB";
    return s;
  }();
  // Well-formed ids that no catalog entry has: without the unsaved work inside, these folders
  // would go like the 'f' one.
  static inline const std::string kStagedHex = std::string(32, 'a');
  static inline const std::string kPendingHex = std::string(32, 'b');
  DiskCatalog catalog;
};

// Mend: an absent catalog prunes nothing; staged chunks and pending states stay.
TEST_F(PruneTest, LocalFoldersAtLogin) {
  // Nothing is stored yet. The call succeeds, and the unknown folders, which the next pass
  // removes, are still there.
  ASSERT_TRUE(prune_local_dirs_at_login(space.core));
  EXPECT_TRUE(fs::exists(space.l2_root() / std::string(32, 'f')));
  EXPECT_TRUE(fs::exists(space.pending_root() / std::string(32, 'f')));

  space.store_catalog(catalog);
  ASSERT_TRUE(prune_local_dirs_at_login(space.core));
  expect_pruned();

  // A stored catalog that is empty does prune, unsaved work still excepted.
  space.store_catalog(DiskCatalog{});
  ASSERT_TRUE(prune_local_dirs_at_login(space.core));
  // Disk 1 kept its folder in the pass above because it was listed; now nothing lists it and it
  // holds no unsaved work.
  EXPECT_FALSE(fs::exists(space.l2_root() / hex_id16(bare_entry(1, "").id)));
  EXPECT_TRUE(fs::exists(space.l2_root() / kStagedHex));
  EXPECT_TRUE(fs::exists(space.pending_root() / kPendingHex));
}

// An unreadable catalog must not pass for an empty one, which would prune the folders of all
// listed disks.
TEST_F(PruneTest, CatalogErrorIsReturnedAndPrunesNothing) {
  space.meta->insert(std::string(kCatalogKey), Bytes{1, 2, 3});
  EXPECT_FALSE(prune_local_dirs_at_login(space.core));
  EXPECT_TRUE(fs::exists(space.l2_root() / std::string(32, 'f')));
}

// The mirror's folders for the staged and pending ids hold the same "state" file as the 'f' folder
// that is removed. What saves them is the unsaved work SetUp left under the other two roots, not
// their own content.
TEST_F(PruneTest, CachedMetadataFolders) {
  const fs::path mirror = space.dir.path() / "mirror" / "disks";
  for (const DiskEntry& e : catalog.disks) touch(mirror / hex_id16(e.id) / "state");
  touch(mirror / std::string(32, 'f') / "state");
  touch(mirror / kStagedHex / "state");
  touch(mirror / kPendingHex / "state");
  touch(mirror / "file");
  // A name that is not valid UTF-8 cannot be an id; the pass has to leave it alone and still
  // succeed.
  fs::create_directories(mirror / "\xFF\xFE");

  ASSERT_TRUE(prune_cached_disk_metadata(space.core, mirror));  // no catalog: nothing
  EXPECT_TRUE(fs::exists(mirror / std::string(32, 'f')));

  space.store_catalog(catalog);
  ASSERT_TRUE(prune_cached_disk_metadata(space.core, mirror));
  for (const DiskEntry& e : catalog.disks) EXPECT_TRUE(fs::exists(mirror / hex_id16(e.id)));
  EXPECT_FALSE(fs::exists(mirror / std::string(32, 'f')));
  EXPECT_TRUE(fs::exists(mirror / kStagedHex));
  EXPECT_TRUE(fs::exists(mirror / kPendingHex));
  EXPECT_TRUE(fs::exists(mirror / "file"));
  EXPECT_TRUE(fs::exists(mirror / "\xFF\xFE"));
  // A mirror folder that does not exist counts as nothing to prune, not as an error.
  EXPECT_TRUE(prune_cached_disk_metadata(space.core, space.dir.path() / "assente"));
}

// Mend: a token goes only to the backends of its provider.
TEST_F(UpkeepTest, ReconnectReplacesTokensOfOneProviderOnly) {
  DiskEntry e = bare_entry(1, "byo");
  e.backends = {BackendConfig::Dropbox{"d1"}, BackendConfig::OneDrive{"o1"},
                BackendConfig::Dropbox{"d2"}, BackendConfig::WebDav{"https://a", "u", "p"}};
  DiskCatalog c;
  // The lookup by name meets this entry first and must go on to the live one; the whole entry is
  // compared below.
  c.disks.push_back(reclaiming(bare_entry(2, "byo"), 1));  // old namesake first
  c.disks.push_back(e);
  space.store_catalog(c);

  ASSERT_TRUE(reconnect_backend(space.core, "byo", OAuthProvider::Dropbox, "nuovo"));
  DiskCatalog after = space.catalog();
  EXPECT_EQ(after.disks[0], c.disks[0]);
  // Each reconnected store keeps the name its first token gave it.
  EXPECT_EQ(
      after.disks[1].backends,
      (std::vector<BackendConfig>{
          BackendConfig::Dropbox{"nuovo", *e.backends[0].oauth_store_name()},
          BackendConfig::OneDrive{"o1"},
          BackendConfig::Dropbox{"nuovo", *e.backends[2].oauth_store_name()}, e.backends[3]}));
  // Both Dropbox backends now hold the same token, so names derived from it would merge two stores
  // into one.
  EXPECT_NE(*e.backends[0].oauth_store_name(), *e.backends[2].oauth_store_name());
  ASSERT_TRUE(reconnect_backend(space.core, "byo", OAuthProvider::OneDrive, "altro"));
  EXPECT_EQ(*space.catalog().disks[1].backends[1].refresh_token(), "altro");

  // Counted before the refused call, to show that an error leaves the catalog unwritten.
  const std::size_t writes = space.catalog_writes();
  auto none = reconnect_backend(space.core, "byo", OAuthProvider::Gdrive, "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(),
            "(de)serializzazione dello stato: il disco non ha un backend OAuth "
            "(Dropbox/Google Drive/OneDrive) da riconnettere");
  EXPECT_EQ(space.catalog_writes(), writes);
  // "altro" was only used as a token above; no disk has that name.
  EXPECT_EQ(reconnect_backend(space.core, "altro", OAuthProvider::Dropbox, "x").error().kind(),
            CoreError::DiskNotFound);
}

// Mend: a store's name outlives its token, or a reconnect strands every
// fragment written before (fragments find their store by name).
TEST_F(UpkeepTest, ReconnectingTwiceKeepsTheFirstStoreName) {
  DiskEntry e = bare_entry(1, "byo");
  e.backends = {BackendConfig::Gdrive{"first"}};
  const std::string first_name = *e.backends[0].oauth_store_name();
  DiskCatalog c;
  c.disks.push_back(e);
  space.store_catalog(c);
  ASSERT_TRUE(reconnect_backend(space.core, "byo", OAuthProvider::Gdrive, "second"));
  // The second reconnect is the telling one: a name taken from the token being replaced would be
  // right after the first and become that of "second" here.
  ASSERT_TRUE(reconnect_backend(space.core, "byo", OAuthProvider::Gdrive, "third"));
  const BackendConfig after = space.catalog().disks[0].backends[0];
  EXPECT_EQ(*after.refresh_token(), "third");
  EXPECT_EQ(after.oauth_store_name(), first_name);
  // A backend built directly from "third" gets another name, so the match above can only come from
  // the name that was kept.
  EXPECT_NE(BackendConfig(BackendConfig::Gdrive{"third"}).oauth_store_name(), first_name);
}

// A rotated refresh token replaces the old one in the backends that held it.
TEST_F(UpkeepTest, RotatedTokenIsStoredWhereTheOldOneWas) {
  DiskEntry e = bare_entry(1, "byo");
  e.backends = {BackendConfig::OneDrive{"old"}, BackendConfig::Dropbox{"other"}};
  DiskCatalog c;
  // Holds the same old token on another disk, so a replacement by token alone, ignoring the disk
  // id, would show.
  c.disks.push_back(bare_entry(2, "altro"));
  c.disks.back().backends = {BackendConfig::OneDrive{"old"}};
  c.disks.push_back(e);
  space.store_catalog(c);
  ASSERT_TRUE(store_rotated_token(space.core, e.id, "old", "rotated"));
  DiskCatalog after = space.catalog();
  EXPECT_EQ(after.disks[0], c.disks[0]);  // another disk's backend is not touched
  EXPECT_EQ(after.disks[1].backends,
            (std::vector<BackendConfig>{
                BackendConfig::OneDrive{"rotated", *e.backends[0].oauth_store_name()},
                BackendConfig::Dropbox{"other"}}));
  const std::size_t writes = space.catalog_writes();
  // No backend holds "old" any more: a late repeat succeeds, changes nothing and writes no
  // catalog.
  ASSERT_TRUE(store_rotated_token(space.core, e.id, "old", "again"));
  EXPECT_EQ(space.catalog_writes(), writes);
}

// The entry that takes the interval is itself in the trash; only the reclaiming namesake before it
// is passed over.
TEST_F(UpkeepTest, SnapshotIntervalSetsAndClearsOnTheLiveDisk) {
  DiskCatalog c;
  c.disks.push_back(reclaiming(bare_entry(2, "dati"), 1));
  c.disks.push_back(trashed(bare_entry(1, "dati"), 1));
  space.store_catalog(c);
  ASSERT_TRUE(set_snapshot_interval(space.core, "dati", 900));
  EXPECT_EQ(space.catalog().disks[1].snapshot_interval_secs, 900u);
  EXPECT_FALSE(space.catalog().disks[0].snapshot_interval_secs);
  // An empty optional clears the setting; it does not store a zero.
  ASSERT_TRUE(set_snapshot_interval(space.core, "dati", std::nullopt));
  EXPECT_FALSE(space.catalog().disks[1].snapshot_interval_secs);
  EXPECT_EQ(set_snapshot_interval(space.core, "x", 1).error().kind(), CoreError::DiskNotFound);
}

}  // namespace
}  // namespace velmora
