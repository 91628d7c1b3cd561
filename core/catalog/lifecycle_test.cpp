/*
 * Drives the lifecycle operations on a test space and reads back the saved catalog, the stored
 * keys and the local folders to see what each step left behind. States that need a certain
 * history, such as an old namesake being reclaimed, are written straight into the catalog.
 * Scripted store failures check that the original error comes back and that nothing half-made
 * remains. The last test covers the trimming that renaming depends on, without a space.
 */
#include "core/catalog/lifecycle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/catalog/lifecycle_test_support.hpp"
#include "core/engine/engine_test_access.hpp"
#include "core/records/disk_keys.hpp"

namespace velmora {
namespace {

using namespace lifecycle_testing;

// A success becomes 255, a value no test here compares with, so an unexpected success shows as a
// plain mismatch instead of an attempt to read an error that is not there.
template <class T>
CoreError::Kind kind_of(const CoreResult<T>& r) {
  return r ? CoreError::Kind(255) : r.error().kind();
}

// The framework builds a new fixture for each test, so no disk or scripted failure carries over
// from one to the next.
class LifecycleTest : public ::testing::Test {
 protected:
  Engine create(std::string_view name) {
    auto e = open_or_create_disk(space.core, name);
    // EXPECT is used because the ASSERT macros can only return from a void function.
    EXPECT_TRUE(e) << e.error().display();
    return std::move(*e);
  }
  TestSpace space;
};

// Follows one id through the whole cycle: active, trashed at 1000, restored, trashed again at
// 2000, purged at 3000, and finally its name given to another disk.
TEST_F(LifecycleTest, EntryMovesThroughTrashRestoreAndPurge) {
  // The engine is a temporary and is gone after this line, so the checks below see only what was
  // stored.
  const DiskId id = EngineTestAccess::disk_id(create("dati"));
  DiskEntry e = space.entry("dati");
  EXPECT_EQ(e.id, id);
  EXPECT_EQ(e.mode, DiskMode::Cached);
  EXPECT_EQ(e.ec, (EcParams{1, 0}));  // the space's default
  EXPECT_TRUE(e.backends.empty());
  // The disk's secret is stored bare: 32 bytes under "dk".
  ASSERT_TRUE(space.meta->current(dk_object_key(id)));
  EXPECT_EQ(space.meta->current(dk_object_key(id))->size(), 32u);
  EXPECT_TRUE(space.meta->current(state_object_key(id)));

  auto reopened = open_disk(space.core, "dati");
  ASSERT_TRUE(reopened) << reopened.error().display();
  EXPECT_EQ(EngineTestAccess::disk_id(*reopened), id);

  ASSERT_TRUE(delete_disk(space.core, "dati", 1000));
  EXPECT_EQ(space.entry("dati").deleted_at, 1000u);
  // The second deletion finds no active entry, which is a different answer from the DiskExists
  // that opening gives for the same trashed disk.
  EXPECT_EQ(kind_of(delete_disk(space.core, "dati", 1001)), CoreError::DiskNotFound);
  EXPECT_EQ(kind_of(open_disk(space.core, "dati")), CoreError::DiskExists);
  EXPECT_EQ(kind_of(open_or_create_disk(space.core, "dati")), CoreError::DiskExists);
  EXPECT_EQ(kind_of(create_disk_entry(space.core, "dati", {}, 1, 0, DiskMode::Cached)),
            CoreError::DiskExists);

  ASSERT_TRUE(restore_disk(space.core, "dati"));
  EXPECT_TRUE(space.entry("dati").is_active());
  EXPECT_EQ(kind_of(restore_disk(space.core, "dati")), CoreError::DiskNotFound);

  ASSERT_TRUE(delete_disk(space.core, "dati", 2000));
  auto purged = purge_disk_metadata(space.core, "dati", false, 3000);
  ASSERT_TRUE(purged) << purged.error().display();
  // Both timestamps are set now, 2000 and 3000. The reclaiming one decides the state, which is why
  // restoring is refused further down despite the deletion mark.
  EXPECT_EQ(purged->deleted_at, 2000u);
  EXPECT_EQ(purged->reclaiming, 3000u);
  EXPECT_EQ(space.entry("dati"), *purged);
  // Metadata gone: dk, state and journal.
  for (const std::string& key : space.meta->keys()) EXPECT_FALSE(key.starts_with(disk_prefix(id)));
  EXPECT_EQ(kind_of(purge_disk_metadata(space.core, "dati", false, 3001)), CoreError::DiskNotFound);
  EXPECT_EQ(kind_of(restore_disk(space.core, "dati")), CoreError::DiskNotFound);

  // The name is free again: a new disk with another id.
  const DiskId second = EngineTestAccess::disk_id(create("dati"));
  EXPECT_NE(second, id);
  // The purged entry stays listed beside its new namesake, hence two entries with one name.
  EXPECT_EQ(space.catalog().disks.size(), 2u);
}

// Mend: only the creation path creates; a stale or mistyped name fails.
TEST_F(LifecycleTest, OpeningAnUnknownNameNeverCreatesADisk) {
  create("dati");
  const auto keys_before = space.meta->keys();
  // Neither a capital letter nor a trailing space is smoothed over when a name is looked up.
  EXPECT_EQ(kind_of(open_disk(space.core, "Dati")), CoreError::DiskNotFound);
  EXPECT_EQ(kind_of(open_disk(space.core, "dati ")), CoreError::DiskNotFound);

  // A name held only by a disk being reclaimed opens nothing either.
  DiskCatalog c = space.catalog();
  c.disks.push_back(reclaiming(trashed(bare_entry(7, "vecchio"), 1), 2));
  space.store_catalog(c);
  // Read after the catalog was set up by hand, so only a write made by open_disk could change the
  // count.
  const std::size_t writes = space.catalog_writes();
  EXPECT_EQ(kind_of(open_disk(space.core, "vecchio")), CoreError::DiskNotFound);
  EXPECT_EQ(space.catalog_writes(), writes);
  EXPECT_EQ(space.catalog().disks.size(), 2u);
  std::size_t state_keys = 0;
  // Each comparison adds 0 or 1. The entry put in by hand has no objects, so the single state
  // belongs to "dati".
  for (const std::string& key : space.meta->keys()) state_keys += key.ends_with("/state");
  EXPECT_EQ(state_keys, 1u);

  // The creation path takes that name.
  auto made = open_or_create_disk(space.core, "vecchio");
  ASSERT_TRUE(made) << made.error().display();
  // A different id shows that a new disk was made and the old entry was not revived.
  EXPECT_NE(EngineTestAccess::disk_id(*made), bare_entry(7, "").id);
}

// Creation does not trim, so a leading space or another case makes a separate disk; renaming would
// trim the space away.
TEST_F(LifecycleTest, CreateKeepsNamesAsGiven) {
  create("dati");
  create(" dati");
  create("DATI");
  EXPECT_EQ(space.catalog().disks.size(), 3u);
}

TEST_F(LifecycleTest, CreateOnBackendsChecksRedundancyAndFactory) {
  const BackendConfig a = BackendConfig::WebDav{"https://a", "u", "p"};
  const BackendConfig b = BackendConfig::WebDav{"https://b", "u", "p"};
  const BackendConfig c = BackendConfig::WebDav{"https://c", "u", "p"};
  // A row with ok false expects InsufficientBackends. For 2 + 1, three backends are just enough
  // and two are one short.
  struct Case {
    std::vector<BackendConfig> backends;
    std::uint8_t data, parity;
    bool ok;
  } cases[] = {
      {{a, b, c}, 2, 1, true},
      {{a, b}, 2, 1, false},
      {{a}, 3, 0, true},             // parity 0: the count is not checked
      {{a, b, c}, 200, 100, false},  // 300 backends needed, no 8-bit wrap
  };
  // The number advances for refused rows too, so the names run from byo0 to byo3, and byo0 is one
  // that was really created.
  int n = 0;
  for (const Case& k : cases) {
    const std::string name = "byo" + std::to_string(n++);
    auto made =
        create_disk_entry(space.core, name, k.backends, k.data, k.parity, DiskMode::Ephemeral);
    if (k.ok) {
      ASSERT_TRUE(made) << name << ": " << made.error().display();
      const DiskEntry e = space.entry(name);
      EXPECT_EQ(e.backends, k.backends);
      EXPECT_EQ(e.ec, (EcParams{k.data, k.parity}));
      EXPECT_EQ(e.mode, DiskMode::Ephemeral);
      // The same numbers must reach both the saved entry and the engine's router.
      EXPECT_EQ(EngineTestAccess::router(*made).ec(), (EcParams{k.data, k.parity}));
    } else {
      EXPECT_EQ(kind_of(made), CoreError::InsufficientBackends) << name;
    }
  }
  // One backend with parity 0 would pass the redundancy check, so the taken name is the only
  // reason for refusal.
  EXPECT_EQ(kind_of(create_disk_entry(space.core, "byo0", {a}, 1, 0, DiskMode::Cached)),
            CoreError::DiskExists);

  // This core is given no factory. An empty list with parity 0 gets past the count check, so the
  // missing factory is what stops the creation, before the catalog is written.
  Core bare = Core::from_user_key(SecretBytes::generate(), FakeBlobStore::create(),
                                  FakeObjectStore::create());
  EXPECT_EQ(kind_of(create_disk_entry(bare, "x", {}, 1, 0, DiskMode::Cached)),
            CoreError::NoBackendFactory);
  auto none = load_catalog(bare);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->disks.empty());

  // A factory failure is returned as it is.
  space.factory->fail_store("webdav:https://a", CoreError(StorageError::offline()));
  auto failed = create_disk_entry(space.core, "down", {a}, 1, 0, DiskMode::Cached);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CoreError(StorageError::offline()));
}

TEST_F(LifecycleTest, CachedCreateGetsLocalFoldersAndOpensAgain) {
  const BackendConfig v = BackendConfig::Velmora{};
  auto made = create_disk_entry(space.core, "cloud", {v}, 1, 0, DiskMode::Cached);
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_TRUE(EngineTestAccess::l2(*made));
  EXPECT_TRUE(EngineTestAccess::pending_dir(*made));
  engine_testing::put_file(*made, "a.txt", "contenuto");
  // Creation has already committed an empty first state. This second commit saves the file, which
  // the disk opened by name below must then show.
  ASSERT_TRUE(made->commit());
  auto opened = open_disk(space.core, "cloud");
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_TRUE(engine_testing::has_file(*opened, "a.txt"));
  EXPECT_GT(space.factory->store("velmora")->object_count(), 0u);
}

TEST_F(LifecycleTest, FailedCreationLeavesNothingUnderTheNewId) {
  // Only the catalog write fails, so the key and the first state are already stored when creation
  // gives up, and the cleanup has something to remove.
  space.meta->script().fail(FakeOp::Put, std::string(kCatalogKey), StorageError::backend("pieno"));
  auto made =
      create_disk_entry(space.core, "cloud", {BackendConfig::Velmora{}}, 1, 0, DiskMode::Cached);
  ASSERT_FALSE(made);
  // The error must be the one from the catalog write, not one from the cleanup that follows it.
  EXPECT_EQ(made.error(), CoreError(StorageError::backend("pieno")));
  EXPECT_TRUE(space.meta->keys().empty());
  EXPECT_TRUE(fs::is_empty(space.l2_root()));
  EXPECT_TRUE(fs::is_empty(space.pending_root()));

  // The same failure on the default-store path, which shares the final steps and so must also
  // leave no keys.
  space.meta->script().fail(FakeOp::Put, std::string(kCatalogKey), StorageError::backend("pieno"));
  EXPECT_FALSE(open_or_create_disk(space.core, "dati"));
  EXPECT_TRUE(space.meta->keys().empty());
}

// The first part renames a disk to its own name, which skips the search for a taken name and
// leaves the description as the only thing that changes.
TEST_F(LifecycleTest, RenameTrimsAndChecksTheDescription) {
  create("dati");
  create("altro");
  const std::string c200(200, 'x');
  std::string e200;  // 200 characters of two bytes each
  for (int i = 0; i < 200; ++i) e200 += "\xC3\xA8";
  struct Case {
    std::optional<std::string> description;
    bool ok;
    std::optional<std::string> stored;
  } cases[] = {
      {c200, true, c200},
      {e200, true, e200},
      {"  " + c200 + "\xE2\x80\x83", true, c200},  // counted after trimming
      {c200 + "y", false, std::nullopt},
      {e200 + "\xC3\xA8", false, std::nullopt},
      {"   \t", true, std::nullopt},  // blank clears
      {std::nullopt, true, std::nullopt},
      {" nota ", true, "nota"},
  };
  for (const Case& k : cases) {
    // Start from a set description so that clearing shows.
    ASSERT_TRUE(rename_disk(space.core, "dati", "dati", "prima"));
    // Counted after the description is set to "prima", so a refused one must add no write of its
    // own.
    const std::size_t writes = space.catalog_writes();
    auto r = k.description ? rename_disk(space.core, "dati", "dati", *k.description)
                           : rename_disk(space.core, "dati", "dati", std::nullopt);
    if (k.ok) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(space.entry("dati").description, k.stored);
    } else {
      EXPECT_EQ(kind_of(r), CoreError::DescriptionTooLong);
      EXPECT_EQ(r.error().display(), "descrizione troppo lunga (max 200 caratteri)");
      EXPECT_EQ(space.catalog_writes(), writes);
    }
  }

  ASSERT_TRUE(rename_disk(space.core, "dati", "\xC2\xA0 nuovo \n", std::nullopt));
  // A rename changes the entry where it stands: the id and the first position in the catalog stay
  // the same. The no-break space and the newline around the name are trimmed.
  EXPECT_EQ(space.entry("nuovo").id, space.catalog().disks[0].id);
  // The ideographic space counts as white space, so nothing is left of this name after trimming.
  auto empty = rename_disk(space.core, "nuovo", " \xE3\x80\x80 ", std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(),
            "(de)serializzazione dello stato: il nome del disco non può essere vuoto");
  EXPECT_EQ(kind_of(rename_disk(space.core, "nuovo", "altro", std::nullopt)),
            CoreError::DiskExists);
  // "x" is free, so the refusal comes from the old name.
  EXPECT_EQ(kind_of(rename_disk(space.core, "assente", "x", std::nullopt)),
            CoreError::DiskNotFound);

  // A name held only by a disk being reclaimed is taken for a rename, though
  // a new disk may use it.
  DiskCatalog c = space.catalog();
  c.disks.push_back(reclaiming(bare_entry(9, "vecchio"), 5));
  space.store_catalog(c);
  EXPECT_EQ(kind_of(rename_disk(space.core, "nuovo", "vecchio", std::nullopt)),
            CoreError::DiskExists);
  EXPECT_TRUE(open_or_create_disk(space.core, "vecchio"));
}

// Mend: a disk being reclaimed never takes the place of a live namesake.
TEST_F(LifecycleTest, SelectionByNamePrefersEntriesNotBeingReclaimed) {
  // The old namesake stands first on purpose: a search that took the first match would act on
  // index 0 instead of 1.
  DiskCatalog c;
  c.disks.push_back(reclaiming(trashed(bare_entry(1, "dati"), 10), 20));
  c.disks.push_back(trashed(bare_entry(2, "dati"), 30));
  space.store_catalog(c);

  ASSERT_EQ(select_entry_by_name(space.catalog(), "dati"), 1u);
  ASSERT_TRUE(restore_disk(space.core, "dati"));
  DiskCatalog after = space.catalog();
  // The whole entry is compared, so any change to the disk being reclaimed would show, its
  // timestamps included.
  EXPECT_EQ(after.disks[0], c.disks[0]);
  EXPECT_TRUE(after.disks[1].is_active());

  ASSERT_TRUE(rename_disk(space.core, "dati", "lavoro", "nota"));
  after = space.catalog();
  EXPECT_EQ(after.disks[0], c.disks[0]);
  EXPECT_EQ(after.disks[1].name, "lavoro");
  EXPECT_EQ(after.disks[1].description, "nota");

  // Only the entry being reclaimed has the name: restore refuses it, rename
  // may still act on it.
  EXPECT_EQ(kind_of(restore_disk(space.core, "dati")), CoreError::DiskNotFound);
  EXPECT_EQ(space.catalog().disks[0], c.disks[0]);
  // Index 1 is called "lavoro" by now, so selection falls back to the entry being reclaimed at
  // index 0.
  ASSERT_TRUE(rename_disk(space.core, "dati", "vecchio", std::nullopt));
  EXPECT_EQ(space.catalog().disks[0].name, "vecchio");
}

TEST_F(LifecycleTest, PurgeRemovesMetadataSecurelyWhenAskedAndKeepsItsFolders) {
  Engine e = create("dati");
  ASSERT_TRUE(delete_disk(space.core, "dati", 1));
  const std::string hex = hex_id16(EngineTestAccess::disk_id(e));
  // Made by hand because the engine from the creation path has no local caches. Both folders are
  // empty, so unsaved work plays no part in which one survives.
  fs::create_directories(space.l2_root() / hex);
  fs::create_directories(space.l2_root() / "stray");

  space.meta->script().fail(FakeOp::RemovePrefixSecure, "disks/", StorageError::backend("no"));
  const std::size_t writes = space.catalog_writes();
  auto failed = purge_disk_metadata(space.core, "dati", true, 2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Storage);
  // A failed removal must come back before the entry is marked, leaving the catalog unwritten and
  // the disk ready for the next attempt.
  EXPECT_EQ(space.catalog_writes(), writes);
  EXPECT_FALSE(space.entry("dati").is_reclaiming());

  // Clears the failed attempt from the log, so the count of one below belongs to the second purge
  // alone.
  space.meta->script().clear_log();
  auto purged = purge_disk_metadata(space.core, "dati", true, 3);
  ASSERT_TRUE(purged) << purged.error().display();
  EXPECT_EQ(space.meta->script().count(FakeOp::RemovePrefixSecure,
                                       disk_prefix(EngineTestAccess::disk_id(e))),
            1u);
  EXPECT_FALSE(space.meta->current(dk_object_key(EngineTestAccess::disk_id(e))));
  // The purged entry is still listed, so its folder stays, while "stray" matches no entry and is
  // pruned.
  EXPECT_TRUE(fs::exists(space.l2_root() / hex));
  EXPECT_FALSE(fs::exists(space.l2_root() / "stray"));
}

TEST(LifecycleText, TrimWhiteSpace) {
  // The multi-byte characters around the text are a next-line control, a line separator and an
  // ideographic space. The space between a and b is inside the text and stays.
  EXPECT_EQ(trim_white_space(" \t\xC2\x85"
                             "a b\xE2\x80\xA8\xE3\x80\x80"),
            "a b");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B"
                             "a"),
            "\xE2\x80\x8B"
            "a");  // ZWSP is not White_Space
  // A byte that is not valid UTF-8 is kept as text, and the space after it is still trimmed.
  EXPECT_EQ(trim_white_space("\xFF "), "\xFF");
  EXPECT_EQ(trim_white_space("   "), "");
}

}  // namespace
}  // namespace velmora
