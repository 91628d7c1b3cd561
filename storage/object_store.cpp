/*
 * Fallback bodies that let a store work with only the pure virtual operations written. Located
 * calls reduce to put and get by key, and prefix removal to list plus remove. The steps are
 * virtual calls, so a store that overrides get_located also changes get_located_into, and one that
 * overrides remove_prefix also changes remove_prefix_secure.
 */
#include "storage/object_store.hpp"

#include <cstring>

#include "storage/buffer_pool.hpp"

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

StorageResult<std::uint64_t> ObjectStore::get_located_into(
    std::string_view key, const std::optional<std::string>& locator, std::span<std::uint8_t> dest) {
  auto bytes = get_located(key, locator);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const std::size_t n = bytes->size();
  // A length mismatch is still a success: a 5-byte object with an 8-byte dest returns 5 and leaves
  // dest untouched, so callers must compare the result with dest.size(). The zero test keeps
  // possibly null pointers out of memcpy.
  if (n == dest.size() && n != 0) std::memcpy(dest.data(), bytes->data(), n);
  give_buffer(std::move(*bytes));
  return n;
}

StorageResult<void> ObjectStore::remove_prefix(std::string_view prefix) {
  auto keys = list(prefix);
  if (!keys) return std::unexpected(std::move(keys.error()));
  for (const auto& key : *keys) {
    auto r = remove(key);
    // Keys removed before the failure stay removed.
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
