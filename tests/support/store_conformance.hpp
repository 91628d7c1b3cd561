#pragma once

// One behaviour suite that every store runs, object stores and blob stores alike: a store
// type supplies only how to create a fresh empty instance, how to open a second instance
// over the same content, and how to clean up. Instantiate it in the store's own test
// binary:
//
//   VELMORA_STORE_CONFORMANCE(Local, StoreFactory{"local", create, reopen, cleanup});
//
// A blob store cannot list or count its usage: the cases that need those skip for it,
// and the others tell which keys are there by reading them. A store of the all-offline
// profile (a stand-in for one that cannot be reached) runs one case only: every call
// fails with Offline.

#include <gtest/gtest.h>

#include <concepts>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "storage/blob_store.hpp"
#include "storage/object_store.hpp"

namespace velmora::testing {

// The store one case runs on: an object store or a blob store.
class TestedStore {
 public:
  TestedStore() = default;
  TestedStore(std::nullptr_t) {}  // NOLINT: implicit on purpose
  template <class S>
    requires std::derived_from<S, ObjectStore>
  TestedStore(std::shared_ptr<S> s) : object_(std::move(s)) {}  // NOLINT
  template <class S>
    requires std::derived_from<S, BlobStore>
  TestedStore(std::shared_ptr<S> s) : blob_(std::move(s)) {}  // NOLINT

  explicit operator bool() const { return object_ || blob_; }
  // Null for a blob store.
  ObjectStore* object() const { return object_.get(); }

  StorageResult<Bytes> get(std::string_view key) const;
  StorageResult<void> put(std::string_view key, ByteView bytes) const;
  StorageResult<void> remove(std::string_view key) const;
  StorageResult<void> remove_prefix(std::string_view prefix) const;

 private:
  std::shared_ptr<ObjectStore> object_;
  std::shared_ptr<BlobStore> blob_;
};

enum class StoreProfile {
  // Stores what it is given.
  Full,
  // Answers every read and write with Offline.
  AllOffline,
};

struct StoreFactory {
  // Names the instantiated cases: letters, digits and '_' only.
  std::string label;
  // A fresh store with nothing in it (a new folder, bucket or prefix per call).
  std::function<TestedStore()> create;
  // A second store object over the content of the one create() returned last, so a case
  // can tell stored content from content cached in the object. May be empty: then the
  // store from create() is used again.
  std::function<TestedStore()> reopen;
  // Called after each case; may be empty.
  std::function<void()> cleanup;
  StoreProfile profile = StoreProfile::Full;
  // The longest last name component (bytes) the store behind the tests holds: 255, what
  // a file system allows, unless a test server keeps names with a suffix of its own.
  std::size_t longest_name = 255;
};

// Failure messages name the factory by its label.
void PrintTo(const StoreFactory& factory, std::ostream* os);

class StoreConformance : public ::testing::TestWithParam<StoreFactory> {
 protected:
  void SetUp() override;
  void TearDown() override;
  TestedStore reopened();
  // The keys under `prefix`, sorted: as listed by an object store, or, for a blob store,
  // those of `written` that it can read.
  std::vector<std::string> keys_under(const TestedStore& s, std::string_view prefix,
                                      const std::vector<std::string>& written);

  TestedStore store_;
};

// Test names from the factory's label.
std::string store_factory_name(const ::testing::TestParamInfo<StoreFactory>& info);

}  // namespace velmora::testing

// Use at namespace scope.
#define VELMORA_STORE_CONFORMANCE(Prefix, ...)                                       \
  using ::velmora::testing::StoreConformance;                                        \
  INSTANTIATE_TEST_SUITE_P(Prefix, StoreConformance, ::testing::Values(__VA_ARGS__), \
                           ::velmora::testing::store_factory_name)
