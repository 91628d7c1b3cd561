/*
 * Answers without contacting anything. The inherited remove_prefix fails too, because its first
 * step is list.
 */
#include "storage/offline_store.hpp"

namespace velmora {

StorageResult<void> OfflineStore::put(std::string_view, ByteView) {
  return std::unexpected(StorageError::offline());
}

StorageResult<Bytes> OfflineStore::get(std::string_view) {
  return std::unexpected(StorageError::offline());
}

StorageResult<void> OfflineStore::remove(std::string_view) {
  return std::unexpected(StorageError::offline());
}

// Succeeds, unlike the operations around it; with both counts absent the router ranks this store
// as having unlimited free room.
StorageResult<StoreUsage> OfflineStore::usage() { return StoreUsage{}; }

StorageResult<std::vector<std::string>> OfflineStore::list(std::string_view) {
  return std::unexpected(StorageError::offline());
}

}  // namespace velmora
