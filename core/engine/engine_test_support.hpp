#pragma once

// A data space in a temporary folder for engine tests: a LocalStore for
// chunks, a versioned fake metadata store, cache and pending roots, and the
// helpers that put files into an engine's table without the file engine.

#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/engine/engine_test_access.hpp"
#include "core/records/account_records.hpp"
#include "core/records/disk_keys.hpp"
#include "core/space/core.hpp"
#include "crypto/kdf.hpp"
#include "storage/local_store.hpp"
#include "tests/support/data_space.hpp"
#include "tests/support/fake_blob_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace velmora::engine_testing {

namespace fs = std::filesystem;

using testing::TempDir;

enum class Where { Uploaded, Staged };

// Uploads the staged chunks of the file at `path` and records their
// placements; the staged copies stay until a save names them.
inline void upload_staged(Engine& e, std::string_view path) {
  auto file = EngineTestAccess::fat(e).lookup(path);
  ASSERT_TRUE(file) << file.error().display();
  UploadList list;
  for (const ChunkRef& c : (*file)->chunks) {
    if (EngineTestAccess::placement(e).contains(c.id)) continue;
    auto sealed = EngineTestAccess::l2(e)->get(c.id);
    ASSERT_TRUE(sealed) << "staged chunk missing from the cache";
    list.emplace_back(c.id, std::move(*sealed));
  }
  const UploadTarget target = e.upload_target();
  std::atomic<bool> never{false};
  UploadedBatch placed;
  const DrainOutcome drained = drain_pending_uploads(
      std::move(list), target.router, target.disk_hex, never,
      [&](UploadedBatch b) { placed.insert(placed.end(), b.begin(), b.end()); }, 8);
  ASSERT_FALSE(drained.went_offline || drained.stall);
  e.mark_uploaded(placed);
}

// Writes a file at `path` through the engine's write path; with
// Where::Uploaded its chunks are then placed too (on an engine with an
// on-disk cache, by a drain of just that file's staged chunks) and their
// staged copies dropped, as a save would.
inline void put_file(Engine& e, std::string_view path, std::string_view content,
                     Where where = Where::Uploaded) {
  if (where == Where::Staged) {
    ASSERT_TRUE(EngineTestAccess::l2(e)) << "staging needs an on-disk cache";
  }
  auto written = e.write_file(path, as_bytes(content));
  ASSERT_TRUE(written) << written.error().display();
  if (where == Where::Staged || !EngineTestAccess::l2(e)) return;
  ASSERT_NO_FATAL_FAILURE(upload_staged(e, path));
  auto file = EngineTestAccess::fat(e).lookup(path);
  ASSERT_TRUE(file) << file.error().display();
  std::vector<ChunkL2::StagedClaim> claims;
  for (const ChunkRef& c : (*file)->chunks) claims.push_back(EngineTestAccess::l2(e)->claim_staged(c.id));
  EngineTestAccess::l2(e)->release_staged(claims);
}

inline bool has_file(const Engine& e, std::string_view path) {
  return EngineTestAccess::fat(e).lookup(path).has_value();
}

template <class T>
CoreResult<void> void_of(const CoreResult<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// A read-only view refuses every call that would write its state over the
// disk's (store, journal or pending file): each fails with Unsupported.
inline void expect_refuses_writes(Engine& view) {
  ASSERT_TRUE(EngineTestAccess::read_only(view));
  put_file(view, "/scritto-nella-vista", "non va salvato");
  const std::vector<std::pair<const char*, std::function<CoreResult<void>(Engine&)>>> writes = {
      {"commit", [](Engine& e) { return e.commit(); }},
      {"incremental", [](Engine& e) { return e.commit_with_mode(SaveMode::Incremental); }},
      {"checkpoint", [](Engine& e) { return e.commit_with_mode(SaveMode::Checkpoint); }},
      {"publish", [](Engine& e) { return e.publish(1, "vista", "sync"); }},
      {"collect_garbage", [](Engine& e) { return void_of(e.collect_garbage()); }},
      {"snapshot_create", [](Engine& e) { return void_of(e.snapshot_create("vista", 1)); }},
      {"save_pending_state", [](Engine& e) { return e.save_pending_state(false); }},
      {"keep_state_locally", [](Engine& e) { return e.keep_state_locally(); }},
  };
  for (const auto& [name, run] : writes) {
    auto done = run(view);
    ASSERT_FALSE(done) << name;
    ASSERT_TRUE(done.error().storage_error()) << name << ": " << done.error().display();
    EXPECT_EQ(done.error().storage_error()->kind(), StorageErrorKind::Unsupported) << name;
  }
  EXPECT_FALSE(view.has_pending_state_file());
}

// One data space: chunks in a LocalStore, metadata in a versioned fake,
// cache and pending roots under the temporary folder.
class Space : public testing::DataSpace<LocalStore> {
 public:
  explicit Space(bool with_pending_root = true)
      : DataSpace({.pending_root = with_pending_root}) {}
};

// Deterministic bytes that do not compress.
inline Bytes noise(std::size_t n, std::uint64_t seed) {
  Bytes out(n);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// The bytes [off, off + len) of b, cut at its end.
inline Bytes slice(const Bytes& b, std::uint64_t off, std::uint64_t len) {
  const std::uint64_t lo = std::min<std::uint64_t>(off, b.size());
  const std::uint64_t hi = len > b.size() - lo ? b.size() : lo + len;
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(lo),
               b.begin() + static_cast<std::ptrdiff_t>(hi));
}

}  // namespace velmora::engine_testing
