/*
 * Checks the catalog against a real local store and against scripted fakes. The tests save a mixed
 * set of disks, then read it back whole, through the views, with another key, from damaged bytes
 * and through a mirror. The last test watches freed memory during a save and a load for leftover
 * credentials. Several tests read or replace the stored bytes directly, so they depend on the
 * envelope's layout as well as on the public functions.
 */
#include "core/catalog/catalog.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "core/records/formato.hpp"
#include "storage/blob_stores.hpp"
#include "storage/local_store.hpp"
#include "tests/support/fake_blob_store.hpp"
#include "tests/support/fake_object_store.hpp"
#include "tests/support/freed_memory.hpp"
#include "tests/support/temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::FakeBlobStore;
using testing::FakeObjectStore;
using testing::FakeOp;

class CatalogDir : public velmora::testing::TempDir {
 public:
  CatalogDir() : velmora::testing::TempDir("velmora-catalog") {}
};

// Fills every byte of the id with the one given, so a test can rebuild the id of entry 2 with
// fill(2). The entry is active until a test sets deleted_at or reclaiming.
DiskEntry entry(std::uint8_t id, std::string name, std::vector<BackendConfig> backends = {}) {
  DiskEntry e;
  e.id.bytes.fill(id);
  e.name = std::move(name);
  e.backends = std::move(backends);
  return e;
}

// Active, trashed, reclaiming and trashed-and-reclaiming entries, in an order
// that no view may change.
DiskCatalog mixed_catalog() {
  DiskCatalog c;
  c.disks.push_back(entry(1, "Lavoro", {BackendConfig::Local{}, BackendConfig::Velmora{}}));
  DiskEntry trashed =
      entry(2, "Foto", {BackendConfig::Local{}, BackendConfig::WebDav{"u", "a", "p"}});
  trashed.deleted_at = 1700;
  c.disks.push_back(trashed);
  DiskEntry reclaiming = entry(3, "Vecchio");
  reclaiming.reclaiming = 1800;
  c.disks.push_back(reclaiming);
  c.disks.push_back(entry(4, "Musica", {BackendConfig::Dropbox{"token"}}));
  // Carries both marks, so it belongs to the trash list and to the reclaiming view. Its deletion
  // time, 1600, is earlier than the 1700 of the entry before it, which would show up a view that
  // sorts by time.
  DiskEntry both = entry(5, "Archivio", {BackendConfig::Velmora{}});
  both.deleted_at = 1600;
  both.reclaiming = 1900;
  both.description = "descrizione";
  c.disks.push_back(both);
  return c;
}

class CatalogOnLocalSpace : public ::testing::Test {
 protected:
  void SetUp() override {
    auto local = LocalStore::open("local", dir_.path());
    ASSERT_TRUE(local.has_value());
    meta_ = ObjectBlobStore::create(*local);
  }
  // Cores made here share the metadata store and differ in their key, which lets a test read one
  // stored catalog under two user keys. The key is cloned so that the fixture's own stays usable.
  Core core(const SecretBytes& key) const {
    return Core::from_user_key(key.clone(), meta_, FakeObjectStore::create());
  }

  CatalogDir dir_;
  BlobStorePtr meta_;
  SecretBytes user_key_ = SecretBytes::generate();
};

TEST_F(CatalogOnLocalSpace, SavesConvergentlyAndLoadsBack) {
  const Core space = core(user_key_);
  auto empty = load_catalog(space);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->disks.empty());
  // Loading a missing catalog must not store an empty one as a side effect.
  EXPECT_FALSE(meta_->get("catalog").has_value());

  const DiskCatalog catalog = mixed_catalog();
  ASSERT_TRUE(save_catalog(space, catalog));
  const Bytes first = *meta_->get("catalog");
  EXPECT_EQ(load_catalog(space), catalog);
  // Saves what was loaded, not the original object: the bytes stay equal only if decoding and
  // encoding again loses and reorders nothing.
  ASSERT_TRUE(save_catalog(space, *load_catalog(space)));
  EXPECT_EQ(*meta_->get("catalog"), first);
  // The envelope starts with four letters and the bytes 1 and 0. The next test changes the 1 at
  // offset 4 to get a newer envelope.
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 6), (Bytes{'V', 'L', 'M', 'R', 1, 0}));

  DiskCatalog renamed = catalog;
  renamed.disks[0].name = "Lavoro 2";
  ASSERT_TRUE(save_catalog(space, renamed));
  EXPECT_NE(*meta_->get("catalog"), first);
  EXPECT_EQ(load_catalog(space), renamed);
}

TEST_F(CatalogOnLocalSpace, AnotherUserKeyOrDamageFailsNeverEmpty) {
  ASSERT_TRUE(save_catalog(core(user_key_), mixed_catalog()));
  const Bytes good = *meta_->get("catalog");

  auto foreign = load_catalog(core(SecretBytes::generate()));
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().kind(), CoreError::Crypto);
  EXPECT_EQ(*foreign.error().crypto_error(), CryptoError::CommitmentMismatch);
  // The views must pass the load's error on; an empty list here would look like a space without
  // disks.
  EXPECT_EQ(active_disks(core(SecretBytes::generate())).error().kind(), CoreError::Crypto);

  struct Case {
    const char* what;
    Bytes bytes;
    CoreError::Kind kind;
  };
  Bytes flipped = good;
  // Makes sure that the 40-byte cut below really shortens the record.
  ASSERT_GT(good.size(), 60u);
  flipped.at(good.size() - 1) ^= 1;
  Bytes newer = good;
  newer[4] = 2;
  // The cases fail at different steps of the load. A flipped last byte still parses and decodes,
  // then fails to open. A changed version or a missing header is refused by the envelope parser.
  // The 40-byte cut keeps the 6-byte header whole, so parsing passes and decoding the sealed blob
  // fails.
  const Case cases[] = {
      {"altered ciphertext", flipped, CoreError::Crypto},
      {"newer envelope", newer, CoreError::Format},
      {"no envelope", Bytes(good.begin() + 6, good.end()), CoreError::Format},
      {"cut short", Bytes(good.begin(), good.begin() + 40), CoreError::StateSerde},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(meta_->put("catalog", c.bytes));
    auto loaded = load_catalog(core(user_key_));
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), c.kind);
  }
}

TEST_F(CatalogOnLocalSpace, ViewsKeepCatalogOrder) {
  const Core space = core(user_key_);
  ASSERT_TRUE(save_catalog(space, mixed_catalog()));

  auto names = [](const std::vector<DiskEntry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.name);
    return out;
  };
  EXPECT_EQ(names(*active_disks(space)), (std::vector<std::string>{"Lavoro", "Musica"}));
  EXPECT_EQ(names(*reclaiming_disks(space)), (std::vector<std::string>{"Vecchio", "Archivio"}));

  DiskId foto, archivio;
  foto.bytes.fill(2);
  archivio.bytes.fill(5);
  // Foto has a WebDav backend and counts as the user's own storage; Archivio has only Velmora and
  // does not. Vecchio is reclaiming without a deletion time, so it is absent.
  EXPECT_EQ(
      *list_trashed_disks(space),
      (std::vector<TrashedDisk>{{"Foto", foto, 1700, true}, {"Archivio", archivio, 1600, false}}));
}

// With a mirror, the catalog reads the remote first and the mirror only when
// the remote is offline; writes reach both.
TEST(CatalogWithMirror, FallsBackToTheMirrorOnlyWhenOffline) {
  auto remote = FakeBlobStore::create();
  auto mirror = FakeBlobStore::create();
  Core space = Core::from_user_key(SecretBytes::generate(), remote, FakeObjectStore::create());
  space.set_meta_cache(mirror);

  const DiskCatalog catalog = mixed_catalog();
  ASSERT_TRUE(save_catalog(space, catalog));
  EXPECT_EQ(remote->current("catalog"), mirror->current("catalog"));

  remote->script().fail(FakeOp::Get, "catalog", StorageError::offline());
  EXPECT_EQ(load_catalog(space), catalog);

  // The mirror holds a good copy at this point, yet the load must fail: an error other than
  // offline is reported, not hidden behind a copy that may be older.
  remote->script().fail(FakeOp::Get, "catalog", StorageError::backend("errore"));
  auto failed = load_catalog(space);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), CoreError::Storage);

  remote->script().fail(FakeOp::Put, "catalog", StorageError::backend("pieno"));
  EXPECT_EQ(save_catalog(space, DiskCatalog{}).error().kind(), CoreError::Storage);
  // The refused save left the earlier catalog readable. No rule is cleared before this load, so it
  // also relies on each scripted failure being used up by one call.
  EXPECT_EQ(load_catalog(space), catalog);
}

// The catalog's plaintext holds storage credentials and refresh tokens: no
// buffer freed while saving or loading it still holds them.
TEST(CatalogSecrets, PlaintextIsWipedBeforeItIsFreed) {
  auto meta = FakeBlobStore::create();
  Core space = Core::from_user_key(SecretBytes::generate(), meta, FakeObjectStore::create());
  // Long, distinctive strings: a match in freed memory can hardly be chance.
  const std::string token = "rt-segreto-0123456789abcdef-dropbox";
  const std::string password = "pw-segreta-0123456789abcdef-webdav";
  DiskCatalog catalog = mixed_catalog();
  catalog.disks.push_back(entry(6, "Conti", {BackendConfig::Dropbox{token}}));
  catalog.disks.push_back(
      entry(7, "Casa", {BackendConfig::WebDav{"https://dav.example", "utente", password}}));

  // Each watch covers a single call, so that memory freed by the test's own setup and checks is
  // not counted.
  velmora::testing::FreedMemoryWatch saving;
  ASSERT_TRUE(save_catalog(space, catalog));
  saving.stop();
  velmora::testing::FreedMemoryWatch loading;
  auto loaded = load_catalog(space);
  loading.stop();
  ASSERT_TRUE(loaded);
  // Shows that both credentials really passed through the save and the load; otherwise their
  // absence from freed memory would prove nothing.
  ASSERT_EQ(*loaded, catalog);
  for (const auto* watch : {&saving, &loading}) {
    // A watch that recorded no freed block would pass the two checks below without testing
    // anything.
    EXPECT_GT(watch->blocks(), 0u);
    EXPECT_FALSE(watch->saw(as_bytes(token)));
    EXPECT_FALSE(watch->saw(as_bytes(password)));
  }
}

}  // namespace
}  // namespace velmora
