/*
 * Exercises Core with fake blob and object stores and with folders in a temporary directory. The
 * fixture gives each test a new Core with a generated user key and no optional parts; the tests
 * then add settings step by step, so later checks in a test rely on the earlier calls. A counting
 * factory and a plain struct with the three setters take the places of the backend builder and the
 * engine, which shows how far a call got and what it installed. The time conversion is tested
 * without a Core.
 */
#include "core/space/core.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "crypto/hash.hpp"
#include "storage/blob_stores.hpp"
#include "tests/support/fake_blob_store.hpp"
#include "tests/support/fake_object_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::FakeBlobStore;
using testing::FakeObjectStore;

class CoreDir : public velmora::testing::TempDir {
 public:
  CoreDir() : velmora::testing::TempDir("velmora-core") {}
};

// One byte fills the whole id, so entries with different numbers get different folder names; the
// name they share plays no part in that.
DiskEntry entry_with(std::uint8_t id, std::vector<BackendConfig> backends = {}) {
  DiskEntry e;
  e.id.bytes.fill(id);
  e.name = "disco";
  e.backends = std::move(backends);
  return e;
}

// Builds a named fake store per backend and fails on WebDAV.
class RecordingFactory final : public BackendFactory {
 public:
  CoreResult<ObjectStorePtr> make_backend(const BackendConfig& config) const override {
    // Counted before the WebDav check, so a call that fails is counted too.
    ++calls;
    if (config.is<BackendConfig::WebDav>())
      return std::unexpected(CoreError(StorageError::auth_revoked()));
    // The number is the index of the configuration's kind, not its place in the entry: a Dropbox
    // backend in second place gives "b4".
    return FakeObjectStore::create("b" + std::to_string(config.index()));
  }
  // Mutable because make_backend is const and Core holds the factory as a pointer to const.
  mutable int calls = 0;
};

// What attach_caches writes into an engine.
struct EngineSlots {
  void set_space_offline(bool on) { offline = on; }
  void set_l2(std::shared_ptr<ChunkL2> cache) { l2 = std::move(cache); }
  void set_pending_dir(std::shared_ptr<PendingDir> dir) { pending_dir = std::move(dir); }

  // Starts false, so a true value proves that set_space_offline was called.
  bool offline = false;
  std::shared_ptr<ChunkL2> l2;
  std::shared_ptr<PendingDir> pending_dir;
};

class CoreFixture : public ::testing::Test {
 protected:
  std::shared_ptr<FakeBlobStore> meta_ = FakeBlobStore::create();
  std::shared_ptr<FakeObjectStore> chunks_ = FakeObjectStore::create("default");
  // Must stay below meta_ and chunks_: members are initialised in declaration order, and this one
  // copies both pointers.
  Core core_ = Core::from_user_key(SecretBytes::generate(), meta_, chunks_);
};

TEST_F(CoreFixture, Defaults) {
  EXPECT_EQ(core_.default_ec(), (EcParams{4, 2}));
  // 5 * 2^30, the decimal form of kDefaultL2Capacity.
  EXPECT_EQ(core_.l2_capacity(), 5368709120ull);
  EXPECT_FALSE(core_.l2_root().has_value());
  EXPECT_FALSE(core_.pending_root().has_value());
  EXPECT_EQ(core_.backend_factory(), nullptr);
  EXPECT_EQ(core_.meta_cache(), nullptr);
  EXPECT_FALSE(core_.offline());
  // Without a mirror the very same store comes back, with no layer around it, even for a Cached
  // disk.
  EXPECT_EQ(core_.meta_store(), meta_);
  EXPECT_EQ(core_.disk_meta_store(DiskMode::Cached), meta_);

  core_.set_default_ec(1, 0);
  EXPECT_EQ(core_.default_ec(), (EcParams{1, 0}));

  // The user key comes out as a fresh copy; the catalog key is derived from it.
  SecretBytes a = core_.user_key();
  SecretBytes b = core_.user_key();
  EXPECT_TRUE(a == b);
  // Equal bytes at different addresses show that user_key clones the key and does not expose the
  // shared holder.
  EXPECT_NE(a.expose().data(), b.expose().data());
  EXPECT_EQ(catalog_key(core_), subkey(a.expose(), as_bytes("tlfhnty-jjxl-sggekxm-w9")));
}

TEST_F(CoreFixture, MetadataStoresWithAMirror) {
  auto mirror = FakeBlobStore::create();
  core_.set_meta_cache(mirror);

  auto catalog_store = std::dynamic_pointer_cast<LayeredBlobStore>(core_.meta_store());
  ASSERT_NE(catalog_store, nullptr);
  EXPECT_FALSE(catalog_store->is_cache_first());
  auto cached =
      std::dynamic_pointer_cast<LayeredBlobStore>(core_.disk_meta_store(DiskMode::Cached));
  ASSERT_NE(cached, nullptr);
  EXPECT_TRUE(cached->is_cache_first());
  // The mirror is set here, so it is the mode alone that keeps an Ephemeral disk away from it.
  EXPECT_EQ(core_.disk_meta_store(DiskMode::Ephemeral), meta_);

  // The cache-first store reads the mirror first.
  mirror->insert("k", {1});
  // The two stores disagree on the same key, so a 1 can only have come from the mirror and a 2
  // only from the remote store.
  meta_->insert("k", {2});
  EXPECT_EQ(*cached->get("k"), Bytes{1});
  EXPECT_EQ(*catalog_store->get("k"), Bytes{2});
}

TEST_F(CoreFixture, ChunkStoresOfAnEntry) {
  const DiskEntry plain = entry_with(1);
  const DiskEntry byo = entry_with(2, {BackendConfig::Local{}, BackendConfig::Dropbox{"t"}});

  // Without a factory: the default store for an entry without backends only.
  auto defaults = core_.entry_stores(plain);
  ASSERT_TRUE(defaults.has_value());
  ASSERT_EQ(defaults->size(), 1u);
  EXPECT_EQ((*defaults)[0], chunks_);
  EXPECT_EQ(core_.entry_stores(byo).error().kind(), CoreError::NoBackendFactory);
  EXPECT_EQ(core_.build_backends(byo).error().kind(), CoreError::NoBackendFactory);
  // build_backends looks for the factory before it looks at the list, so even an entry without
  // backends fails here, while entry_stores accepts it.
  EXPECT_EQ(core_.build_backends(plain).error().kind(), CoreError::NoBackendFactory);

  auto factory = std::make_shared<RecordingFactory>();
  core_.set_backend_factory(factory);
  auto built = core_.build_backends(byo);
  ASSERT_TRUE(built.has_value());
  ASSERT_EQ(built->size(), 2u);
  EXPECT_EQ((*built)[0]->name(), "b0");
  EXPECT_EQ((*built)[1]->name(), "b4");
  // Setting a factory does not change where an entry without backends lives: entry_stores still
  // returns the default store, and build_backends returns an empty list.
  EXPECT_EQ(core_.entry_stores(plain)->at(0), chunks_);
  EXPECT_EQ(core_.build_backends(plain)->size(), 0u);

  // The first factory error ends the mapping and passes through unchanged.
  factory->calls = 0;
  // The failing backend sits in the middle, so the test sees one success before it and one backend
  // that must not be reached.
  const DiskEntry broken =
      entry_with(3, {BackendConfig::Local{}, BackendConfig::WebDav{}, BackendConfig::Local{}});
  auto failed = core_.entry_stores(broken);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), CoreError(StorageError::auth_revoked()));
  // Local is call 1 and WebDav is call 2; the loop returns there, so the last Local is never
  // built.
  EXPECT_EQ(factory->calls, 2);
}

TEST_F(CoreFixture, AttachCachesOpensTheDiskFolders) {
  CoreDir dir;
  DiskId id;
  id.bytes.fill(0xAB);
  const std::string hex = hex_id16(id);

  // No roots: only the offline flag moves.
  core_.set_offline_mode(true);
  EngineSlots bare;
  core_.attach_caches(bare, DiskMode::Cached, id);
  EXPECT_TRUE(bare.offline);
  EXPECT_EQ(bare.l2, nullptr);
  EXPECT_EQ(bare.pending_dir, nullptr);

  core_.set_l2_cache(dir.path() / "chunks", 1234);
  core_.set_pending_root(dir.path() / "pending");
  EXPECT_EQ(core_.l2_capacity(), 1234u);

  // An Ephemeral disk is left as it was, even in an offline space.
  EngineSlots ephemeral;
  core_.attach_caches(ephemeral, DiskMode::Ephemeral, id);
  EXPECT_FALSE(ephemeral.offline);
  EXPECT_EQ(ephemeral.l2, nullptr);
  // The mode is checked before any folder is opened, so not even the root has been created.
  EXPECT_FALSE(fs::exists(dir.path() / "chunks"));

  EngineSlots engine;
  core_.attach_caches(engine, DiskMode::Cached, id);
  EXPECT_TRUE(engine.offline);
  ASSERT_NE(engine.l2, nullptr);
  EXPECT_EQ(engine.l2->root(), dir.path() / "chunks" / hex);
  EXPECT_EQ(engine.l2->capacity(), 1234u);
  EXPECT_TRUE(fs::is_directory(dir.path() / "chunks" / hex / "staging"));
  ASSERT_NE(engine.pending_dir, nullptr);
  EXPECT_EQ(engine.pending_dir->path(), dir.path() / "pending" / hex);
  EXPECT_TRUE(fs::is_directory(dir.path() / "pending" / hex));

  // A root that cannot hold folders leaves that part absent and keeps the
  // engine's previous cache.
  std::ofstream(dir.path() / "file") << "x";
  core_.set_pending_root(dir.path() / "file");
  core_.set_offline_mode(false);
  // The copy shares its pointers with the first engine, so a slot that attach_caches leaves alone
  // still compares equal afterwards.
  EngineSlots again = engine;
  auto previous_pending = again.pending_dir;
  core_.attach_caches(again, DiskMode::Cached, id);
  EXPECT_FALSE(again.offline);
  // The chunk root still works, so a new ChunkL2 over the same folder replaces the old one; only
  // the pending part fails to open and keeps its slot.
  EXPECT_NE(again.l2, engine.l2);
  EXPECT_EQ(again.pending_dir, previous_pending);
}

TEST_F(CoreFixture, PruneAndRemoveLocalDirs) {
  CoreDir dir;
  const fs::path l2 = dir.path() / "chunks";
  const fs::path pending = dir.path() / "pending";
  core_.set_l2_cache(l2, 1 << 20);
  core_.set_pending_root(pending);

  const DiskEntry kept = entry_with(1);
  DiskEntry trashed = entry_with(2);
  // Pruning goes by the id alone and does not read this field, so a trashed disk must keep its
  // folders.
  trashed.deleted_at = 5;
  const DiskEntry gone = entry_with(3);
  for (const DiskEntry& e : {kept, trashed, gone}) {
    EngineSlots slots;
    // The slots go out of scope on each turn, which drops the opened caches but leaves their
    // folders on disk for the pruning below.
    core_.attach_caches(slots, DiskMode::Cached, e.id);
  }
  fs::create_directories(l2 / "stray" / "deep");
  std::ofstream(l2 / "file-kept") << "x";
  // The bytes 0xff and 0xfe never occur in UTF-8, so is_utf8 rejects this name and the folder must
  // survive.
  const fs::path not_text = l2 / std::string("\xff\xfe");
  fs::create_directories(not_text);
  // Puts a file in the folder to be pruned, so the removal has to take a whole tree and not just
  // an empty folder.
  std::ofstream(pending / hex_id16(gone.id) / "state") << "sealed";
  // A link to a folder elsewhere is neither followed nor emptied.
  fs::create_directories(dir.path() / "elsewhere");
  std::ofstream(dir.path() / "elsewhere" / "own") << "x";
  fs::create_directory_symlink(dir.path() / "elsewhere", pending / "linked");

  core_.prune_local_dirs({kept, trashed});
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere" / "own"));
  EXPECT_TRUE(fs::is_symlink(pending / "linked"));
  for (const fs::path& root : {l2, pending}) {
    EXPECT_TRUE(fs::is_directory(root / hex_id16(kept.id)));
    EXPECT_TRUE(fs::is_directory(root / hex_id16(trashed.id)));
    EXPECT_FALSE(fs::exists(root / hex_id16(gone.id)));
  }
  EXPECT_FALSE(fs::exists(l2 / "stray"));
  EXPECT_TRUE(fs::exists(l2 / "file-kept"));
  EXPECT_TRUE(fs::is_directory(not_text));

  core_.remove_local_dirs(kept.id);
  EXPECT_FALSE(fs::exists(l2 / hex_id16(kept.id)));
  EXPECT_FALSE(fs::exists(pending / hex_id16(kept.id)));
  // Removing one disk must not touch its neighbour under the same root.
  EXPECT_TRUE(fs::exists(pending / hex_id16(trashed.id)));

  // An empty list removes every folder and keeps the files.
  core_.prune_local_dirs({});
  EXPECT_FALSE(fs::exists(l2 / hex_id16(trashed.id)));
  EXPECT_FALSE(fs::exists(pending / hex_id16(trashed.id)));
  EXPECT_TRUE(fs::exists(l2 / "file-kept"));

  // Missing roots are no error.
  Core bare = Core::from_user_key(SecretBytes::generate(), meta_, chunks_);
  // The pending root stays unset, so these two calls cover both a root that does not exist on disk
  // and one that was never configured.
  bare.set_l2_cache(dir.path() / "missing", 1);
  bare.prune_local_dirs({});
  bare.remove_local_dirs(kept.id);
}

TEST(UnixSecs, ClampsBefore1970) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  EXPECT_EQ(unix_secs(system_clock::time_point{} - seconds(5)), 0u);
  EXPECT_EQ(unix_secs(system_clock::time_point{}), 0u);
  EXPECT_EQ(unix_secs(system_clock::time_point{} + seconds(1797214591)), 1797214591u);
  // Only a lower bound, because the clock moves on; it fails on a machine whose clock is set far
  // back.
  EXPECT_GT(unix_now_secs(), 1700000000u);
}

}  // namespace
}  // namespace velmora
