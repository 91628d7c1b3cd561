#pragma once

// One behaviour suite that every ObjectStore implementation runs: a store type supplies only
// how to create a fresh empty instance, how to open a second instance over the same content,
// and how to clean up. Instantiate it in the store's own test binary:
//
//   VELMORA_STORE_CONFORMANCE(Local, StoreFactory{"local", create, reopen, cleanup});

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "storage/object_store.hpp"

namespace velmora::testing {

struct StoreFactory {
  // Names the instantiated cases: letters, digits and '_' only.
  std::string label;
  // A fresh store with nothing in it (a new folder, bucket or prefix per call).
  std::function<std::shared_ptr<ObjectStore>()> create;
  // A second store object over the content of the one create() returned last, so a case
  // can tell stored content from content cached in the object. May be empty: then the
  // store from create() is used again.
  std::function<std::shared_ptr<ObjectStore>()> reopen;
  // Called after each case; may be empty.
  std::function<void()> cleanup;
};

class StoreConformance : public ::testing::TestWithParam<StoreFactory> {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::shared_ptr<ObjectStore> reopened();

  std::shared_ptr<ObjectStore> store_;
};

// Test names from the factory's label.
std::string store_factory_name(const ::testing::TestParamInfo<StoreFactory>& info);

}  // namespace velmora::testing

// Use at namespace scope.
#define VELMORA_STORE_CONFORMANCE(Prefix, ...)                                       \
  using ::velmora::testing::StoreConformance;                                        \
  INSTANTIATE_TEST_SUITE_P(Prefix, StoreConformance, ::testing::Values(__VA_ARGS__), \
                           ::velmora::testing::store_factory_name)
