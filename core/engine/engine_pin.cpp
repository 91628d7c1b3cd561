// Offline pinning: the chunks of chosen files are brought into the on-disk
// cache and marked so that eviction keeps them. Without an on-disk cache the
// paths are still resolved, and nothing is fetched or marked.

#include "core/engine/engine.hpp"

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

CoreResult<void> Engine::pin_paths(const std::vector<std::string>& paths) const {
  for (const std::string& path : paths) {
    auto file = fat.lookup(path);
    if (!file) return std::unexpected(CoreError(file.error()));
    // Chunks pinned before a failure stay pinned.
    for (const ChunkRef& c : (*file)->chunks) {
      if (auto fetched = prefetch_chunk(c.id); !fetched) return fetched;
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
