// The shared store behaviour suite over the stores of this library and the in-memory
// fakes.

#include "tests/support/store_conformance.hpp"

#include <memory>

#include "storage/blob_stores.hpp"
#include "storage/local_store.hpp"
#include "storage/offline_store.hpp"
#include "tests/support/fake_blob_store.hpp"
#include "tests/support/fake_object_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace velmora {
namespace {

using testing::StoreFactory;
using testing::StoreProfile;
using testing::TestedStore;

// A fresh folder per case; `over` turns a local store on it into the store under test, so
// a reopened one is a new object over the same folder.
StoreFactory local_factory(std::string label,
                           std::function<TestedStore(std::shared_ptr<LocalStore>)> over) {
  auto dir = std::make_shared<std::unique_ptr<testing::TempDir>>();
  auto open = [dir, over]() -> TestedStore {
    auto s = LocalStore::open("local", (*dir)->path() / "root");
    return s ? over(*s) : nullptr;
  };
  return {std::move(label),
          [dir, open] {
            *dir = std::make_unique<testing::TempDir>("velmora-conf");
            return open();
          },
          open, [dir] { dir->reset(); }};
}

StoreFactory fake_factory() {
  auto current = std::make_shared<std::shared_ptr<testing::FakeObjectStore>>();
  return {"fake",
          [current]() -> TestedStore {
            *current = testing::FakeObjectStore::create("fake");
            return *current;
          },
          [current]() -> TestedStore { return *current; }, [current] { current->reset(); }};
}

StoreFactory fake_blob_factory() {
  auto current = std::make_shared<std::shared_ptr<testing::FakeBlobStore>>();
  return {"fake_blob",
          [current]() -> TestedStore {
            *current = testing::FakeBlobStore::create();
            return *current;
          },
          [current]() -> TestedStore { return *current; }, [current] { current->reset(); }};
}

// Both halves in memory; a reopened store is a new layer over the same two halves.
StoreFactory layered_factory(std::string label, bool cache_first) {
  struct Halves {
    BlobStorePtr remote, cache;
  };
  auto halves = std::make_shared<Halves>();
  auto layer = [halves, cache_first]() -> TestedStore {
    return std::make_shared<LayeredBlobStore>(halves->remote, halves->cache, cache_first);
  };
  return {std::move(label),
          [halves, layer] {
            *halves = {testing::FakeBlobStore::create(), testing::FakeBlobStore::create()};
            return layer();
          },
          layer, [halves] { *halves = {}; }};
}

StoreFactory offline_factory() {
  return {"offline", [] { return TestedStore(OfflineStore::create("velmora")); }, nullptr,
          nullptr, StoreProfile::AllOffline};
}

StoreFactory offline_blob_factory() {
  return {"offline_blob", [] { return TestedStore(OfflineBlobStore::create()); }, nullptr, nullptr,
          StoreProfile::AllOffline};
}

VELMORA_STORE_CONFORMANCE(
    Stores, local_factory("local", [](std::shared_ptr<LocalStore> s) { return TestedStore(s); }),
    fake_factory(),
    local_factory("object_blob_local",
                  [](std::shared_ptr<LocalStore> s) {
                    return TestedStore(ObjectBlobStore::create(std::move(s)));
                  }),
    fake_blob_factory(), layered_factory("layered_cache_first", true),
    layered_factory("layered_remote_first", false), offline_factory(), offline_blob_factory());

}  // namespace
}  // namespace velmora
