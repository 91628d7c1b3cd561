// Offline pinning: the chunks of chosen files are brought into the on-disk
// cache and marked so that eviction keeps them. Without an on-disk cache the
// paths are still resolved, and nothing is fetched or marked.

#include "core/engine/engine.hpp"
#include "crypto/kdf.hpp"
#include "storage/chunk_seal.hpp"

namespace velmora {

CoreResult<void> Engine::prefetch_chunk(const ChunkId& id) const {
  if (!l2) return {};
  // Cached, staged or pinned: nothing to fetch.
  if (l2->contains(id)) return {};
  const auto placed = placement.find(id);
  if (placed == placement.end()) return std::unexpected(CoreError(CoreError::MissingPlacement));
  auto sealed = router.get(placed->second);
  if (!sealed) return std::unexpected(CoreError(sealed.error()));
  // The cache holds sealed chunks only; a failed write is only a cache miss later.
  l2->put(id, *sealed);
  return {};
}

CoreResult<void> Engine::fetch_for_pin(const ChunkRef& chunk) const {
  if (!l2) return {};
  const SymKey key =
      chunk_keys_masked ? mask_chunk_key(disk_key.expose(), chunk.id, chunk.key) : chunk.key;
  auto opens = [&](const Bytes& sealed) {
    SealedBlob blob;
    blob.nonce = chunk.nonce;
    blob.commitment = chunk.commitment;
    blob.ciphertext = sealed;
    return decrypt_chunk(key, blob).has_value();
  };
  if (auto cached = l2->get(chunk.id); cached && opens(*cached)) return {};
  const auto placed = placement.find(chunk.id);
  if (placed == placement.end()) return std::unexpected(CoreError(CoreError::MissingPlacement));
  auto sealed = router.get(placed->second);
  if (!sealed) return std::unexpected(CoreError(sealed.error()));
  l2->put_pinned(chunk.id, *sealed);
  return {};
}

CoreResult<void> Engine::pin_paths(const std::vector<std::string>& paths) const {
  for (const std::string& path : paths) {
    auto file = fat.lookup(path);
    if (!file) return std::unexpected(CoreError(file.error()));
    // Chunks pinned before a failure stay pinned.
    for (const ChunkRef& c : (*file)->chunks) {
      if (auto fetched = fetch_for_pin(c); !fetched) return fetched;
      if (l2) l2->pin(c.id);
    }
  }
  return {};
}

CoreResult<void> Engine::unpin_path(std::string_view path) const {
  auto file = fat.lookup(path);
  if (!file) return std::unexpected(CoreError(file.error()));
  if (l2) {
    for (const ChunkRef& c : (*file)->chunks) l2->unpin(c.id);
  }
  return {};
}

CoreResult<std::uint64_t> Engine::unpin_subtree(std::string_view path) const {
  const std::vector<std::string> paths = subtree_paths(path);
  for (const std::string& p : paths) {
    if (auto done = unpin_path(p); !done) return std::unexpected(done.error());
  }
  return paths.size();
}

}  // namespace velmora
