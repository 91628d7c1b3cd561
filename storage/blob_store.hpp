#pragma once

// The metadata-store interface: records under text keys, optionally with versions.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "storage/error.hpp"
#include "types/bytes.hpp"

namespace velmora {

class BlobStore {
 public:
  virtual ~BlobStore() = default;

  // A key that holds nothing fails with NotFound.
  virtual StorageResult<Bytes> get(std::string_view key) = 0;
  virtual StorageResult<void> put(std::string_view key, ByteView bytes) = 0;
  // Writes like put; a store that keeps versions also keeps it in the key's history.
  // Default: put.
  virtual StorageResult<void> put_checkpoint(std::string_view key, ByteView bytes);
  // The trait's "delete" (a C++ keyword).
  virtual StorageResult<void> remove(std::string_view key) = 0;
  virtual StorageResult<void> remove_prefix(std::string_view prefix) = 0;
  // Default: remove_prefix.
  virtual StorageResult<void> remove_prefix_secure(std::string_view prefix);
  // Version stamps of the key. Default: empty, without touching storage.
  virtual StorageResult<std::vector<std::uint64_t>> history(std::string_view key);
  // Bytes of one version. Default: Unsupported "time-travel non supportato da questo store".
  virtual StorageResult<Bytes> get_at(std::string_view key, std::uint64_t at);
};

using BlobStorePtr = std::shared_ptr<BlobStore>;

}  // namespace velmora
