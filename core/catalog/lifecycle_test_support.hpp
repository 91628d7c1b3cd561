#pragma once

// A data space for the lifecycle, reclaim, upkeep, size and version tests:
// a versioned fake metadata store, a fake default chunk store, the fake
// backend factory, and cache and pending roots in a temporary folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "core/catalog/catalog.hpp"
#include "core/engine/engine_test_support.hpp"
#include "core/records/account_records.hpp"
#include "core/space/core.hpp"
#include "tests/support/fake_backend_factory.hpp"
#include "tests/support/fake_blob_store.hpp"
#include "tests/support/fake_object_store.hpp"

namespace velmora::lifecycle_testing {

namespace fs = std::filesystem;
using engine_testing::TempDir;
using testing::FakeBackendFactory;
using testing::FakeBlobStore;
using testing::FakeObjectStore;
using testing::FakeOp;

class TestSpace {
 public:
  TestSpace()
      : meta(FakeBlobStore::create()),
        chunks(FakeObjectStore::create("space")),
        factory(FakeBackendFactory::create()),
        core(Core::from_user_key(SecretBytes::generate(), meta, chunks)) {
    core.set_default_ec(1, 0);
    core.set_backend_factory(factory);
    core.set_l2_cache(l2_root(), 1 << 26);
    core.set_pending_root(pending_root());
  }

  fs::path l2_root() const { return dir.path() / "chunks"; }
  fs::path pending_root() const { return dir.path() / "pending"; }

  DiskCatalog catalog() const {
    auto c = load_catalog(core);
    EXPECT_TRUE(c) << c.error().display();
    return c ? *c : DiskCatalog{};
  }
  void store_catalog(const DiskCatalog& c) const {
    auto saved = save_catalog(core, c);
    ASSERT_TRUE(saved) << saved.error().display();
  }
  // The first entry with the name (a copy); a failed expectation when none.
  DiskEntry entry(std::string_view name) const {
    for (const DiskEntry& e : catalog().disks) {
      if (e.name == name) return e;
    }
    ADD_FAILURE() << "no entry " << name;
    return {};
  }
  std::size_t catalog_writes() const { return meta->writes(kCatalogKey).size(); }

  TempDir dir;
  std::shared_ptr<FakeBlobStore> meta;
  std::shared_ptr<FakeObjectStore> chunks;
  std::shared_ptr<FakeBackendFactory> factory;
  Core core;
};

// A catalog entry that was never created in any store.
inline DiskEntry bare_entry(std::uint8_t id, std::string name) {
  DiskEntry e;
  e.id.bytes.fill(id);
  e.name = std::move(name);
  e.ec = {1, 0};
  return e;
}
inline DiskEntry trashed(DiskEntry e, std::uint64_t at) {
  e.deleted_at = at;
  return e;
}
inline DiskEntry reclaiming(DiskEntry e, std::uint64_t at) {
  e.reclaiming = at;
  return e;
}

inline void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

}  // namespace velmora::lifecycle_testing
