// The shared ObjectStore behaviour suite over the local store and the in-memory fake.

#include "tests/support/store_conformance.hpp"

#include <memory>

#include "storage/local_store.hpp"
#include "tests/support/fake_object_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace velmora {
namespace {

using testing::StoreFactory;

StoreFactory local_factory() {
  auto dir = std::make_shared<std::unique_ptr<testing::TempDir>>();
  auto open = [dir]() -> std::shared_ptr<ObjectStore> {
    auto s = LocalStore::open("local", (*dir)->path() / "root");
    return s ? *s : nullptr;
  };
  return {"local",
          [dir, open] {
            *dir = std::make_unique<testing::TempDir>("velmora-conf");
            return open();
          },
          open, [dir] { dir->reset(); }};
}

StoreFactory fake_factory() {
  auto current = std::make_shared<std::shared_ptr<testing::FakeObjectStore>>();
  return {"fake",
          [current]() -> std::shared_ptr<ObjectStore> {
            *current = testing::FakeObjectStore::create("fake");
            return *current;
          },
          [current]() -> std::shared_ptr<ObjectStore> { return *current; },
          [current] { current->reset(); }};
}

VELMORA_STORE_CONFORMANCE(Stores, local_factory(), fake_factory());

}  // namespace
}  // namespace velmora
