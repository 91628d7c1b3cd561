/*
 * Builds a Core for tests over a fake metadata store, with chunks kept either in a LocalStore on
 * disk or in a fake object store. create() writes a disk's key and first state, and open() can
 * then load it. The catalog is saved and loaded separately, so a test decides which disks it
 * lists.
 */
#include "tests/support/data_space.hpp"

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

#include "core/records/disk_keys.hpp"
#include "crypto/kdf.hpp"

namespace velmora::testing {

namespace {

template <class Chunks>
std::shared_ptr<Chunks> make_chunks(const TempDir& dir) {
  // Only the branch for the chosen store is compiled, so each may return its own type. A store
  // that fails to open is reported and given as null.
  if constexpr (std::is_same_v<Chunks, LocalStore>) {
    auto store = LocalStore::open("local", dir.path() / "store");
    EXPECT_TRUE(store) << store.error().display();
    return store ? *store : nullptr;
  } else {
    return FakeObjectStore::create("space");
  }
}

}  // namespace

template <class Chunks>
DataSpace<Chunks>::DataSpace(DataSpaceOptions options)
    : meta(FakeBlobStore::create()),
      chunks(make_chunks<Chunks>(dir)),
      factory(options.backend_factory ? FakeBackendFactory::create() : nullptr),
      core(Core::from_user_key(SecretBytes::generate(), meta, chunks)) {
  // The same layout as in entry() and create(); the three have to agree.
  core.set_default_ec(1, 0);
  if (factory) core.set_backend_factory(factory);
  core.set_l2_cache(l2_root(), options.l2_bytes);
  if (options.pending_root) core.set_pending_root(pending_root());
}

template <class Chunks>
DiskEntry DataSpace<Chunks>::entry(std::uint8_t id, DiskMode mode) const {
  // Fills the whole id with one byte, so different numbers give different disks, all under the
  // same name. Nothing is stored.
  DiskEntry e;
  e.id.bytes.fill(id);
  e.name = "disco";
  e.ec = {1, 0};
  e.mode = mode;
  return e;
}

template <class Chunks>
void DataSpace<Chunks>::create(const DiskEntry& e) {
  // Every byte is 0xA0 XOR the id's first byte: id 1 gives 0xA1, so disks made by entry() with
  // different ids get different keys.
  Bytes dk(32, static_cast<std::uint8_t>(0xA0 ^ e.id.bytes[0]));
  // The stored key and the one given to the engine must come from the same dk.
  meta->insert(dk_object_key(e.id), dk);
  Engine engine(derive_disk_key(core.user_key_ref(), dk, e.id), e.id, core.disk_meta_store(e.mode),
                {core.chunks()}, 1, 0);
  auto saved = engine.commit();
  ASSERT_TRUE(saved) << saved.error().display();
}

template <class Chunks>
CoreResult<Engine> DataSpace<Chunks>::open(const DiskEntry& e) const {
  return Engine::open(core, e);
}

template <class Chunks>
Engine DataSpace<Chunks>::open_ok(const DiskEntry& e) const {
  auto opened = open(e);
  EXPECT_TRUE(opened) << opened.error().display();
  return std::move(*opened);
}

template <class Chunks>
DiskCatalog DataSpace<Chunks>::catalog() const {
  auto c = load_catalog(core);
  // ASSERT needs a function returning void, so a failed load is recorded and the test goes on with
  // an empty catalog.
  EXPECT_TRUE(c) << c.error().display();
  return c ? *c : DiskCatalog{};
}

template <class Chunks>
void DataSpace<Chunks>::store_catalog(const DiskCatalog& c) const {
  auto saved = save_catalog(core, c);
  ASSERT_TRUE(saved) << saved.error().display();
}

template <class Chunks>
DiskEntry DataSpace<Chunks>::entry(std::string_view name) const {
  // Loads the catalog anew; the temporary lives through the loop because the range is its member.
  // The first match wins.
  for (const DiskEntry& e : catalog().disks) {
    if (e.name == name) return e;
  }
  ADD_FAILURE() << "no entry " << name;
  return {};
}

template <class Chunks>
std::size_t DataSpace<Chunks>::catalog_writes() const {
  return meta->writes(kCatalogKey).size();
}

// The member templates are defined here, so another store type needs its own line or its users
// won't link.
template class DataSpace<LocalStore>;
template class DataSpace<FakeObjectStore>;

}  // namespace velmora::testing
