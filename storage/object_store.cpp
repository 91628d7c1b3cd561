#include "storage/object_store.hpp"

namespace velmora {

StorageResult<std::optional<std::string>> ObjectStore::put_located(std::string_view key,
                                                                   ByteView bytes) {
  auto r = put(key, bytes);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<std::string>{};
}

StorageResult<Bytes> ObjectStore::get_located(std::string_view key,
                                              const std::optional<std::string>&) {
  return get(key);
}

StorageResult<void> ObjectStore::remove_prefix(std::string_view prefix) {
  auto keys = list(prefix);
  if (!keys) return std::unexpected(std::move(keys.error()));
  for (const auto& key : *keys) {
    auto r = remove(key);
    if (!r) return r;
  }
  return {};
}

bool ObjectStore::supports_prefix_delete() const { return false; }

StorageResult<void> ObjectStore::remove_prefix_secure(std::string_view prefix) {
  return remove_prefix(prefix);
}

StorageResult<void> ObjectStore::flush_durable() { return {}; }

}  // namespace velmora
