/*
 * Turns a backend configuration into a store name and hands out one in-memory store per name, so
 * configurations with equal names share one set of objects. make_backend counts the request,
 * checks the scripted failures, then goes through store(), which makes the store on first use. One
 * mutex guards the stores, the failures and the count.
 */
#include "tests/support/fake_backend_factory.hpp"

#include <type_traits>
#include <utility>
#include <variant>

namespace velmora::testing {

std::string FakeBackendFactory::store_name(const BackendConfig& config) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, BackendConfig::Local>) return "local";
        if constexpr (std::is_same_v<T, BackendConfig::Velmora>) return "velmora";
        // Other fields do not matter: two S3 configurations with endpoint "e" and bucket "b" both
        // give "s3:e/b" and share a store.
        if constexpr (std::is_same_v<T, BackendConfig::S3>) return "s3:" + v.endpoint + "/" + v.bucket;
        if constexpr (std::is_same_v<T, BackendConfig::WebDav>) return "webdav:" + v.base_url;
        if constexpr (std::is_same_v<T, BackendConfig::Dropbox>) return "dropbox";
        if constexpr (std::is_same_v<T, BackendConfig::Gdrive>) return "gdrive";
        if constexpr (std::is_same_v<T, BackendConfig::OneDrive>) return "onedrive";
      },
      config.value);
}

std::shared_ptr<FakeObjectStore> FakeBackendFactory::store(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto& slot = stores_[name];
  if (!slot) slot = FakeObjectStore::create(name);
  return slot;
}

void FakeBackendFactory::fail_store(const std::string& name, std::optional<CoreError> error) {
  std::lock_guard lock(mutex_);
  if (error) {
    failures_.insert_or_assign(name, std::move(*error));
  } else {
    failures_.erase(name);
  }
}

std::size_t FakeBackendFactory::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

CoreResult<ObjectStorePtr> FakeBackendFactory::make_backend(const BackendConfig& config) const {
  const std::string name = store_name(config);
  {
    // Released before store() is called below, which locks the same non-recursive mutex.
    std::lock_guard lock(mutex_);
    ++requests_;
    if (auto it = failures_.find(name); it != failures_.end()) return std::unexpected(it->second);
  }
  return store(name);
}

}  // namespace velmora::testing
