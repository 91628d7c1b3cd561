#pragma once

// A data space for the lifecycle, reclaim, upkeep, size and version tests:
// a versioned fake metadata store, a fake default chunk store whose failures
// can be scripted, the fake backend factory, and cache and pending roots in a
// temporary folder.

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
#include "tests/support/data_space.hpp"
#include "tests/support/fake_backend_factory.hpp"
#include "tests/support/fake_blob_store.hpp"
#include "tests/support/fake_object_store.hpp"

namespace velmora::lifecycle_testing {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::FakeBackendFactory;
using testing::FakeBlobStore;
using testing::FakeObjectStore;
using testing::FakeOp;

class TestSpace : public testing::DataSpace<FakeObjectStore> {
 public:
  TestSpace() : DataSpace({.l2_bytes = 1 << 26, .backend_factory = true}) {}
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
