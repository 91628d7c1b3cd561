#pragma once

// A backend factory for tests: every backend configuration maps to one
// FakeObjectStore, the same store each time it is asked for, so that a disk
// created, opened and reclaimed through the factory sees one set of objects.
// Configurations are told apart by what locates their storage (bucket,
// folder address, provider), not by credentials, so a reconnected OAuth
// backend keeps its store. Failures can be scripted per store name.
//
// Built with the core (velmora_testsupport_core).

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/records/core_error.hpp"
#include "core/space/core.hpp"
#include "tests/support/fake_object_store.hpp"

namespace velmora::testing {

class FakeBackendFactory final : public BackendFactory {
 public:
  static std::shared_ptr<FakeBackendFactory> create() {
    return std::make_shared<FakeBackendFactory>();
  }

  // The name of the store a configuration maps to: "local", "velmora",
  // "s3:<endpoint>/<bucket>", "webdav:<base_url>", "dropbox", "gdrive",
  // "onedrive".
  static std::string store_name(const BackendConfig& config);

  // The store of that name, made on first use.
  std::shared_ptr<FakeObjectStore> store(const std::string& name) const;
  std::shared_ptr<FakeObjectStore> store_for(const BackendConfig& config) const {
    return store(store_name(config));
  }

  // Every later request for the store of that name fails with `error`
  // (cleared by passing nothing).
  void fail_store(const std::string& name, std::optional<CoreError> error);

  // Requests answered so far, failed ones included.
  std::size_t requests() const;

  CoreResult<ObjectStorePtr> make_backend(const BackendConfig& config) const override;

 private:
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::shared_ptr<FakeObjectStore>> stores_;
  std::map<std::string, CoreError> failures_;
  mutable std::size_t requests_ = 0;
};

}  // namespace velmora::testing
