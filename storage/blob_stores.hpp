#pragma once

// Blob stores built from other stores: over an object store, layered over a local
// mirror, and the placeholder of an unreachable metadata store.

#include <memory>

#include "storage/blob_store.hpp"
#include "storage/object_store.hpp"

namespace velmora {

// Blobs as objects of one ObjectStore; refuses to delete "account" and "account.bak"
// or any prefix that would take them along.
class ObjectBlobStore final : public BlobStore {
 public:
  explicit ObjectBlobStore(ObjectStorePtr inner) : inner_(std::move(inner)) {}
  static std::shared_ptr<ObjectBlobStore> create(ObjectStorePtr inner) {
    return std::make_shared<ObjectBlobStore>(std::move(inner));
  }

  StorageResult<Bytes> get(std::string_view key) override;
  StorageResult<void> put(std::string_view key, ByteView bytes) override;
  StorageResult<void> remove(std::string_view key) override;
  StorageResult<void> remove_prefix(std::string_view prefix) override;
  StorageResult<void> remove_prefix_secure(std::string_view prefix) override;

  const ObjectStorePtr& inner() const { return inner_; }

 private:
  ObjectStorePtr inner_;
};

// An authoritative remote joined with a local mirror: reads try one half and fall back
// to the other, writes go to the remote first and are then copied to the mirror. A copy
// that fails (a full or failing disk) takes the mirror's entry of the key away, so the
// mirror never answers with the value the remote has just replaced.
class LayeredBlobStore final : public BlobStore {
 public:
  LayeredBlobStore(BlobStorePtr remote, BlobStorePtr cache, bool cache_first)
      : remote_(std::move(remote)), cache_(std::move(cache)), cache_first_(cache_first) {}
  static std::shared_ptr<LayeredBlobStore> cache_first(BlobStorePtr remote, BlobStorePtr cache) {
    return std::make_shared<LayeredBlobStore>(std::move(remote), std::move(cache), true);
  }
  static std::shared_ptr<LayeredBlobStore> remote_first(BlobStorePtr remote, BlobStorePtr cache) {
    return std::make_shared<LayeredBlobStore>(std::move(remote), std::move(cache), false);
  }

  StorageResult<Bytes> get(std::string_view key) override;
  StorageResult<void> put(std::string_view key, ByteView bytes) override;
  StorageResult<void> put_checkpoint(std::string_view key, ByteView bytes) override;
  StorageResult<void> remove(std::string_view key) override;
  StorageResult<void> remove_prefix(std::string_view prefix) override;
  // The remote's versions alone; the mirror keeps none.
  StorageResult<std::vector<std::uint64_t>> history(std::string_view key) override;
  StorageResult<Bytes> get_at(std::string_view key, std::uint64_t at) override;

  bool is_cache_first() const { return cache_first_; }
  const BlobStorePtr& remote() const { return remote_; }
  const BlobStorePtr& cache() const { return cache_; }
  // Copies a value the remote holds into the mirror; the mirror's entry goes
  // when the copy fails, so that its older value is never read first.
  void refresh_mirror(std::string_view key, ByteView bytes);

 private:
  BlobStorePtr remote_;
  BlobStorePtr cache_;
  bool cache_first_;
};

// Reads and writes fail with Offline; no versions.
class OfflineBlobStore final : public BlobStore {
 public:
  static std::shared_ptr<OfflineBlobStore> create() { return std::make_shared<OfflineBlobStore>(); }

  StorageResult<Bytes> get(std::string_view key) override;
  StorageResult<void> put(std::string_view key, ByteView bytes) override;
  StorageResult<void> remove(std::string_view key) override;
  StorageResult<void> remove_prefix(std::string_view prefix) override;
  StorageResult<std::vector<std::uint64_t>> history(std::string_view key) override;
  // Unsupported "time-travel non disponibile offline".
  StorageResult<Bytes> get_at(std::string_view key, std::uint64_t at) override;
};

}  // namespace velmora
