#pragma once

// One data space in a temporary folder for the tests of the engine, the
// catalog and the drive host: a versioned fake metadata store, a chunk store
// (a LocalStore in the folder, or a fake whose failures can be scripted), and
// cache and pending roots in the folder. Built with the core
// (velmora_testsupport_core).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/catalog/catalog.hpp"
#include "core/engine/engine.hpp"
#include "core/records/account_records.hpp"
#include "core/space/core.hpp"
#include "storage/local_store.hpp"
#include "tests/support/fake_backend_factory.hpp"
#include "tests/support/fake_blob_store.hpp"
#include "tests/support/fake_object_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace velmora::testing {

struct DataSpaceOptions {
  std::uint64_t l2_bytes = 1ull << 30;
  bool pending_root = true;
  // A FakeBackendFactory for disks on other backends than the default store.
  bool backend_factory = false;
};

// Chunks: LocalStore (in the folder's "store") or FakeObjectStore.
template <class Chunks>
class DataSpace {
 public:
  explicit DataSpace(DataSpaceOptions options = {});

  std::filesystem::path l2_root() const { return dir.path() / "chunks"; }
  std::filesystem::path pending_root() const { return dir.path() / "pending"; }

  // A catalog entry "disco" of a disk on the default store.
  DiskEntry entry(std::uint8_t id, DiskMode mode = DiskMode::Cached) const;
  // Creates the disk: its secret "dk" and a first full save of an empty state.
  void create(const DiskEntry& e);
  CoreResult<Engine> open(const DiskEntry& e) const;
  Engine open_ok(const DiskEntry& e) const;

  DiskCatalog catalog() const;
  void store_catalog(const DiskCatalog& c) const;
  // The first catalog entry with the name (a copy); a failed expectation when none.
  DiskEntry entry(std::string_view name) const;
  std::size_t catalog_writes() const;

  TempDir dir;
  std::shared_ptr<FakeBlobStore> meta;
  std::shared_ptr<Chunks> chunks;
  std::shared_ptr<FakeBackendFactory> factory;  // null unless asked for
  Core core;
};

extern template class DataSpace<LocalStore>;
extern template class DataSpace<FakeObjectStore>;

}  // namespace velmora::testing
