/*
 * Supplies the fallbacks for the optional BlobStore operations: checkpoint writes and secure
 * prefix removals go through the virtual plain ones, so a store's own overrides apply, and
 * versions read as none.
 */
#include "storage/blob_store.hpp"

namespace velmora {

StorageResult<void> BlobStore::put_checkpoint(std::string_view key, ByteView bytes) {
  return put(key, bytes);
}

StorageResult<void> BlobStore::remove_prefix_secure(std::string_view prefix) {
  return remove_prefix(prefix);
}

StorageResult<std::vector<std::uint64_t>> BlobStore::history(std::string_view) {
  return std::vector<std::uint64_t>{};
}

StorageResult<Bytes> BlobStore::get_at(std::string_view, std::uint64_t) {
  return std::unexpected(StorageError::unsupported("time-travel non supportato da questo store"));
}

}  // namespace velmora
