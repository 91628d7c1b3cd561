#pragma once

// A backend factory for tests: every backend configuration maps to one
// FakeObjectStore, the same store each time it is asked for, so that a disk
// created, opened and reclaimed through the factory sees one set of objects.
// Configurations are told apart by what locates their storage (bucket,
// folder address, provider), not by credentials, so a reconnected OAuth
// backend keeps its store. Failures can be scripted per store name.
//
// Header-only: the test support library is built below the core and must not
// need the core's library to link.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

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
  static std::string store_name(const BackendConfig& config) {
    return std::visit(
        [](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, BackendConfig::Local>) return "local";
          if constexpr (std::is_same_v<T, BackendConfig::Velmora>) return "velmora";
          if constexpr (std::is_same_v<T, BackendConfig::S3>)
            return "s3:" + v.endpoint + "/" + v.bucket;
          if constexpr (std::is_same_v<T, BackendConfig::WebDav>) return "webdav:" + v.base_url;
          if constexpr (std::is_same_v<T, BackendConfig::Dropbox>) return "dropbox";
          if constexpr (std::is_same_v<T, BackendConfig::Gdrive>) return "gdrive";
          if constexpr (std::is_same_v<T, BackendConfig::OneDrive>) return "onedrive";
        },
        config.value);
  }

  // The store of that name, made on first use.
  std::shared_ptr<FakeObjectStore> store(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto& slot = stores_[name];
    if (!slot) slot = FakeObjectStore::create(name);
    return slot;
  }
  std::shared_ptr<FakeObjectStore> store_for(const BackendConfig& config) const {
    return store(store_name(config));
  }

  // Every later request for the store of that name fails with `error`
  // (cleared by passing nothing).
  void fail_store(const std::string& name, std::optional<CoreError> error) {
    std::lock_guard lock(mutex_);
    if (error) {
      failures_.insert_or_assign(name, std::move(*error));
    } else {
      failures_.erase(name);
    }
  }

  // Requests answered so far, failed ones included.
  std::size_t requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  CoreResult<ObjectStorePtr> make_backend(const BackendConfig& config) const override {
    const std::string name = store_name(config);
    {
      std::lock_guard lock(mutex_);
      ++requests_;
      if (auto it = failures_.find(name); it != failures_.end()) return std::unexpected(it->second);
    }
    return store(name);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::shared_ptr<FakeObjectStore>> stores_;
  std::map<std::string, CoreError> failures_;
  mutable std::size_t requests_ = 0;
};

}  // namespace velmora::testing
