/*
 * Drives the stored-version calls against fake metadata and chunk stores, checking both what they
 * return and what they leave in the stores. Several tests start from make_versions, which leaves
 * two checkpoints in the history and one later change in the journal, so a result shows by its
 * files which layer it came from. The tests for offline work and for the mirror build cached disks
 * of their own, because they need a state that was kept locally. Recovery is checked by comparing
 * stored bytes and, where it succeeds, by opening the disk again.
 */
#include "core/catalog/stored_versions.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/catalog/lifecycle.hpp"
#include "core/catalog/lifecycle_test_support.hpp"
#include "core/engine/engine_test_access.hpp"
#include "core/records/disk_keys.hpp"
#include "storage/blob_stores.hpp"

namespace velmora {
namespace {

using namespace lifecycle_testing;
using engine_testing::has_file;
using engine_testing::put_file;

CoreResult<void> checkpoint(Engine& e) { return e.commit_with_mode(SaveMode::Checkpoint); }

// A failed ASSERT inside make_versions returns from that helper only and the test goes on, so the
// tests check the number of versions before they index into them.
class StoredVersionsTest : public ::testing::Test {
 protected:
  // Version 1 holds /uno, version 2 /uno and /due; then a journal record
  // adds /tre to the current state.
  void make_versions(std::string_view name) {
    auto e = open_or_create_disk(space.core, name);
    ASSERT_TRUE(e) << e.error().display();
    id = EngineTestAccess::disk_id(*e);
    put_file(*e, "/uno", "uno");
    ASSERT_TRUE(checkpoint(*e));
    put_file(*e, "/due", "due");
    ASSERT_TRUE(checkpoint(*e));
    put_file(*e, "/tre", "tre");
    // An incremental commit writes a journal record and adds no version, so /tre belongs to the
    // current state but to neither checkpoint. The next assertion makes sure the record really
    // exists, since tests rely on it being dropped or kept.
    ASSERT_TRUE(e->commit_with_mode(SaveMode::Incremental));
    ASSERT_TRUE(space.meta->current(journal_record_key(id, 0)));
  }
  // Uses EXPECT because ASSERT needs a function returning void. On failure it yields an empty
  // list, which the callers' size checks then catch.
  std::vector<std::uint64_t> versions(std::string_view name) {
    auto v = cloud_disk_versions(space.core, name);
    EXPECT_TRUE(v) << v.error().display();
    return v ? *v : std::vector<std::uint64_t>{};
  }
  TestSpace space;
  // Set by make_versions, or by the test itself when it creates its own disk; the state and
  // journal keys are built from it.
  DiskId id;
};

TEST_F(StoredVersionsTest, ListSummariseViewAndRecover) {
  make_versions("dati");
  const auto v = versions("dati");
  // Three files were committed but only two stamps appear, because the third commit went to the
  // journal.
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v, space.meta->history(state_object_key(id)).value());

  auto summary = cloud_version_summary(space.core, "dati", v[1]);
  ASSERT_TRUE(summary) << summary.error().display();
  ASSERT_TRUE(*summary);
  // The summary covers the change since the previous checkpoint, not the whole content: version 2
  // holds /uno and /due but names only "due", without the slash.
  EXPECT_EQ((*summary)->added.names, (std::vector<std::string>{"due"}));

  auto view = cloud_view_version(space.core, "dati", v[0]);
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_TRUE(has_file(*view, "/uno"));
  EXPECT_FALSE(has_file(*view, "/due"));
  // The store still holds the journal record for /tre at this point, so a length of zero shows
  // that the view did not replay it.
  EXPECT_EQ(EngineTestAccess::journal_len(*view), 0u);
  EXPECT_FALSE(EngineTestAccess::l2(*view));
  EXPECT_EQ(EngineTestAccess::router(*view).ec(), (EcParams{1, 0}));

  // Taken before the refused writes, so a write that slipped through to the state would show up in
  // the comparison.
  const auto current = space.meta->current(state_object_key(id));
  engine_testing::expect_refuses_writes(*view);
  EXPECT_EQ(space.meta->current(state_object_key(id)), current);

  ASSERT_TRUE(cloud_recover_disk(space.core, "dati", v[0]));
  // Equality of the sealed bytes shows that recovery stores the version as it was, without sealing
  // it again.
  EXPECT_EQ(space.meta->current(state_object_key(id)),
            space.meta->get_at(state_object_key(id), v[0]).value());
  for (const std::string& key : space.meta->keys())
    EXPECT_FALSE(key.starts_with(journal_prefix(id)));
  // A plain put: the history did not grow.
  EXPECT_EQ(versions("dati").size(), 2u);
  // A fresh open tells the two halves of recovery apart: a missing /due means the state was
  // replaced, a missing /tre means the journal went with it.
  auto opened = open_disk(space.core, "dati");
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_TRUE(has_file(*opened, "/uno"));
  EXPECT_FALSE(has_file(*opened, "/due"));
  EXPECT_FALSE(has_file(*opened, "/tre"));
}

// Mend: a version whose chunks the stores no longer hold is refused with the
// count, and nothing of the current state or its journal is touched.
TEST_F(StoredVersionsTest, RecoveryOfAVersionWithLostChunksFailsAndWritesNothing) {
  make_versions("dati");
  const auto v = versions("dati");
  ASSERT_EQ(v.size(), 2u);
  // Only the chunk objects go; the metadata stays. Both versions can therefore still be opened,
  // and the refusal has to come from the count of unreadable chunks.
  ASSERT_TRUE(space.chunks->remove_prefix("disks/" + hex_id16(id) + "/obj/"));
  const auto state = space.meta->current(state_object_key(id));
  // Version 1 holds one small file and loses one chunk; version 2 holds two files with different
  // content and loses two.
  for (const auto& [at, lost] : {std::pair{v[0], "1 chunk"}, std::pair{v[1], "2 chunk"}}) {
    auto r = cloud_recover_disk(space.core, "dati", at);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find(lost), std::string::npos) << r.error().display();
  }
  EXPECT_EQ(space.meta->current(state_object_key(id)), state);
  EXPECT_TRUE(space.meta->current(journal_record_key(id, 0)));
}

TEST_F(StoredVersionsTest, ErrorsAndStoresWithoutHistory) {
  make_versions("dati");
  // The unknown name fails at the catalog lookup, before any history is asked for.
  EXPECT_EQ(cloud_disk_versions(space.core, "altro").error().kind(), CoreError::DiskNotFound);
  // Here the disk exists and only the stamp is unknown, so the error comes from the metadata store
  // and has the Storage kind.
  auto missing = cloud_version_summary(space.core, "dati", 999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Storage);

  // A store that keeps no history lists none and refuses time travel.
  Core plain = Core::from_user_key(SecretBytes::generate(),
                                   ObjectBlobStore::create(FakeObjectStore::create()),
                                   FakeObjectStore::create());
  ASSERT_TRUE(open_or_create_disk(plain, "locale"));
  auto none = cloud_disk_versions(plain, "locale");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // All three need the state at a given stamp. Recovery meets the refusal while opening its view,
  // before it writes.
  for (auto r : {cloud_version_summary(plain, "locale", 1).error(),
                 cloud_view_version(plain, "locale", 1).error(),
                 cloud_recover_disk(plain, "locale", 1).error()}) {
    // The kind is asserted first because the next line dereferences the storage error.
    ASSERT_EQ(r.kind(), CoreError::Storage);
    EXPECT_EQ(r.storage_error()->kind(), StorageErrorKind::Unsupported);
  }
}

TEST_F(StoredVersionsTest, VersionWithoutSummaryIsAbsent) {
  auto e = open_or_create_disk(space.core, "dati");
  ASSERT_TRUE(e);
  const DiskId disk = EngineTestAccess::disk_id(*e);
  // The current state, stored again as a version that records no change.
  auto disk_key = load_disk_key(space.core.user_key_ref(), disk, *space.meta);
  ASSERT_TRUE(disk_key);
  SymKey state_key = derive_state_key(*disk_key, disk);
  auto plain = open_state_blob(*space.meta->current(state_object_key(disk)), state_key);
  ASSERT_TRUE(plain);
  auto state = decode_disk_state(*plain);
  ASSERT_TRUE(state);
  // With the summary cleared and the state sealed again under the same disk key, the version still
  // opens and decodes; only the summary is absent.
  state->last_change.reset();
  auto sealed = seal_disk_state(*state, disk_key->expose(), disk);
  ASSERT_TRUE(sealed);
  // put_checkpoint adds a stamp to the history. It is the only one, since the state written when
  // the disk was created is not listed as a version.
  ASSERT_TRUE(space.meta->put_checkpoint(state_object_key(disk), *sealed));

  const auto v = versions("dati");
  ASSERT_EQ(v.size(), 1u);
  auto summary = cloud_version_summary(space.core, "dati", v[0]);
  // Two layers are checked: the call itself succeeds, and the optional inside it is empty.
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_FALSE(*summary);
}

// Mend: a disk in the trash is browsed by its name, but a live disk wins over
// a namesake being reclaimed.
TEST_F(StoredVersionsTest, NameSelectsTrashedDisksAndPrefersLiveOnes) {
  make_versions("dati");
  ASSERT_TRUE(delete_disk(space.core, "dati", 5));
  EXPECT_EQ(versions("dati").size(), 2u);

  DiskCatalog c = space.catalog();
  // The namesake goes to the front of the catalog, so a lookup that simply took the first matching
  // name would pick the wrong disk.
  c.disks.insert(c.disks.begin(), reclaiming(bare_entry(9, "dati"), 1));
  space.store_catalog(c);
  // The namesake gets a single version of one byte. Selecting it by mistake would list one version
  // instead of two.
  ASSERT_TRUE(space.meta->put_checkpoint(state_object_key(bare_entry(9, "").id), Bytes{1}));
  EXPECT_EQ(versions("dati").size(), 2u);
  const auto v = versions("dati");
  ASSERT_TRUE(cloud_recover_disk(space.core, "dati", v[1]));
  // The recovery went to the trashed disk: the namesake's state is still its one byte.
  EXPECT_EQ(space.meta->current(state_object_key(bare_entry(9, "").id)), Bytes{1});
  // The version was recovered while the disk was in the trash; it is restored before being opened
  // to look at its files.
  ASSERT_TRUE(restore_disk(space.core, "dati"));
  auto opened = open_disk(space.core, "dati");
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_TRUE(has_file(*opened, "/due"));
  EXPECT_FALSE(has_file(*opened, "/tre"));
}

// Work kept offline, adopted at the next open and then brought to the store
// by a publish or a checkpoint, is a change: the stored version's summary
// names the files added offline.
TEST_F(StoredVersionsTest, OfflineWorkAdoptedAtOpenIsSummarisedWhenStored) {
  const std::vector<std::pair<const char*, std::function<CoreResult<void>(Engine&)>>> stores = {
      {"publish", [](Engine& e) { return e.publish(100, "sync", "sync"); }},
      {"checkpoint", [](Engine& e) { return checkpoint(e); }},
  };
  for (const auto& [how, store] : stores) {
    SCOPED_TRACE(how);
    // Each pass gets a disk of its own, so the versions of one way of storing do not mix with
    // those of the other.
    const std::string name = std::string("dati-") + how;
    {
      auto e = create_disk_entry(space.core, name, {BackendConfig::Velmora{}}, 1, 0,
                                 DiskMode::Cached);
      ASSERT_TRUE(e) << e.error().display();
      id = EngineTestAccess::disk_id(*e);
      put_file(*e, "/uno", "uno");
      ASSERT_TRUE(checkpoint(*e));
      put_file(*e, "/offline", "scritto offline");
      // Keeps /offline out of the store. The block then closes the engine, so the reopening below
      // has a local state to adopt.
      ASSERT_TRUE(e->keep_state_locally());
    }
    // Counted before the disk is reopened: the one extra version expected below must come from the
    // open and the storing call that follow.
    const std::size_t before = versions(name).size();
    auto e = open_disk(space.core, name);
    ASSERT_TRUE(e) << e.error().display();
    ASSERT_TRUE(EngineTestAccess::local_state_adopted(*e));
    ASSERT_TRUE(store(*e));

    const auto v = versions(name);
    ASSERT_EQ(v.size(), before + 1);
    auto summary = cloud_version_summary(space.core, name, v.back());
    ASSERT_TRUE(summary) << summary.error().display();
    ASSERT_TRUE(*summary);
    // /uno was already in the earlier checkpoint, so only the file added offline is named.
    EXPECT_EQ((*summary)->added.names, (std::vector<std::string>{"offline"}));
  }
}

// A cached disk of a space with a metadata mirror reads the mirror first and
// adopts a newer pending state file: recovery brings both in line.
TEST_F(StoredVersionsTest, RecoveryReachesTheMirrorAndThePendingState) {
  auto mirror = FakeBlobStore::create();
  // Set before the disk is created, so that its checkpoints reach the mirror as well.
  space.core.set_meta_cache(mirror);
  auto e =
      create_disk_entry(space.core, "cloud", {BackendConfig::Velmora{}}, 1, 0, DiskMode::Cached);
  ASSERT_TRUE(e) << e.error().display();
  id = EngineTestAccess::disk_id(*e);
  put_file(*e, "/uno", "uno");
  ASSERT_TRUE(checkpoint(*e));
  put_file(*e, "/due", "due");
  ASSERT_TRUE(checkpoint(*e));
  // Offline: the next change goes to the pending state file only.
  put_file(*e, "/tre", "tre");
  ASSERT_TRUE(e->keep_state_locally());
  ASSERT_TRUE(e->has_pending_state_file());
  // Without a state already in the mirror, the later comparison could not show that recovery
  // replaced one.
  ASSERT_TRUE(mirror->current(state_object_key(id)));

  const auto v = versions("cloud");
  ASSERT_EQ(v.size(), 2u);
  ASSERT_TRUE(cloud_recover_disk(space.core, "cloud", v[0]));
  EXPECT_EQ(mirror->current(state_object_key(id)), space.meta->current(state_object_key(id)));
  auto opened = open_disk(space.core, "cloud");
  ASSERT_TRUE(opened) << opened.error().display();
  // Each absent file stands for one local source: /due would return from a stale mirror, /tre from
  // the pending state file.
  EXPECT_TRUE(has_file(*opened, "/uno"));
  EXPECT_FALSE(has_file(*opened, "/due"));
  EXPECT_FALSE(has_file(*opened, "/tre"));

  // The view of a brought disk goes through the factory.
  auto view = cloud_view_version(space.core, "cloud", v[1]);
  // Recovering the first version left the second in the history, so it can still be viewed.
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_TRUE(has_file(*view, "/due"));
  // This disk lists a backend, so its view has to build stores; with no factory set, that step
  // fails and its error is passed on.
  space.core.set_backend_factory(nullptr);
  EXPECT_EQ(cloud_view_version(space.core, "cloud", v[1]).error().kind(),
            CoreError::NoBackendFactory);
}

}  // namespace
}  // namespace velmora
