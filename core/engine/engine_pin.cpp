// Offline pinning: the chunks of chosen files are brought into the on-disk
// cache and marked so that eviction keeps them. Without an on-disk cache the
// paths are still resolved, and nothing is fetched or marked.

#include "core/engine/engine.hpp"
#include "crypto/kdf.hpp"
#include "storage/chunk_seal.hpp"
#include "storage/executor.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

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

void Engine::unpin_files(const FileIndex& index, const std::unordered_set<InodeId>& leaving) const {
  if (!l2) return;
  std::unordered_set<ChunkId> chunks;
  for (const InodeId& inode : leaving) {
    const auto found = index.find(inode);
    if (found == index.end()) continue;
    auto file = fat.file_node(found->second.second);
    if (!file) continue;
    for (const ChunkRef& c : (*file)->chunks) chunks.insert(c.id);
  }
  if (chunks.empty()) return;
  // Deduplication shares chunks between files: one that another file kept
  // offline names keeps its marker, or eviction could take that file's
  // content. A file is kept offline while every chunk of it is pinned (as
  // a rewrite of it decides); only files sharing a chunk are asked.
  for (const auto& [inode, entry] : index) {
    if (leaving.contains(inode)) continue;
    auto file = fat.file_node(entry.second);
    if (!file) continue;
    const std::vector<ChunkRef>& refs = (*file)->chunks;
    if (std::ranges::none_of(refs, [&](const ChunkRef& c) { return chunks.contains(c.id); }))
      continue;
    if (!std::ranges::all_of(refs, [&](const ChunkRef& c) { return l2->is_pinned(c.id); }))
      continue;
    for (const ChunkRef& c : refs) chunks.erase(c.id);
    if (chunks.empty()) return;
  }
  for (const ChunkId& id : chunks) l2->unpin(id);
}

CoreResult<void> Engine::unpin_path(std::string_view path) const {
  auto file = fat.lookup(path);
  if (!file) return std::unexpected(CoreError(file.error()));
  if (!l2) return {};
  auto inode = fat.resolve(path);
  if (!inode) return std::unexpected(CoreError(inode.error()));
  unpin_files(fat.file_index(), {*inode});
  return {};
}

CoreResult<std::uint64_t> Engine::unpin_subtree(std::string_view path) const {
  const std::vector<std::string> paths = subtree_paths(path);
  if (!l2 || paths.empty()) return paths.size();
  const std::unordered_set<std::string_view> names(paths.begin(), paths.end());
  const FileIndex index = fat.file_index();
  std::unordered_set<InodeId> leaving;
  for (const auto& [inode, entry] : index) {
    if (names.contains(entry.first)) leaving.insert(inode);
  }
  unpin_files(index, leaving);
  return paths.size();
}

namespace {

// One chunk of a file being pinned, in the files' and chunks' order.
struct PinItem {
  std::size_t file;
  const ChunkRef* chunk;
  // An earlier item has the same chunk: no fetch of its own.
  bool repeat;
};

// What a fetch for a pin found: nothing to write (the cached copy opens with
// the chunk's key), or a chunk fetched from the stores, already written
// beside its cache entry by the fetching task, not yet flushed (empty when
// that write failed: the chunk then misses the cache as a failed put would).
using PinFetch = CoreResult<std::optional<ChunkL2::Prepared>>;

// The spawn position of a group flush among the fetches.
constexpr std::size_t kFlushTask = static_cast<std::size_t>(-1);

// How far past the next item to apply a fetch may start. A fetch that ends
// before the ones ahead of it waits for them as a file beside the cache, and
// its place in the window goes to the next chunk, so one slow answer does not
// idle the other fetches; the bound keeps an answer that never comes from
// having the rest of the disk written beside the cache meanwhile.
constexpr std::size_t kPinAhead = 4 * kPinWindow;

}  // namespace

CoreResult<std::vector<std::string>> Engine::pin_files(const std::vector<std::string>& paths) const {
  // Files resolve in order; a path that does not resolve ends the pin there,
  // after the files before it were pinned.
  std::vector<const FileNode*> files;
  std::optional<CoreError> failure;
  for (const std::string& path : paths) {
    auto file = fat.lookup(path);
    if (!file) {
      failure = CoreError(file.error());
      break;
    }
    files.push_back(*file);
  }
  std::vector<std::string> not_kept;
  if (!l2) {
    if (failure) return std::unexpected(*failure);
    return not_kept;
  }

  std::vector<PinItem> items;
  std::unordered_set<ChunkId> seen;
  for (std::size_t f = 0; f < files.size(); ++f)
    for (const ChunkRef& c : files[f]->chunks) items.push_back({f, &c, !seen.insert(c.id).second});

  const auto fetch = [this](const ChunkRef& chunk) -> PinFetch {
    const SymKey key = chunk_keys_masked ? mask_chunk_key(disk_key.expose(), chunk.id, chunk.key) : chunk.key;
    if (auto cached = l2->get(chunk.id)) {
      SealedBlob blob;
      blob.nonce = chunk.nonce;
      blob.commitment = chunk.commitment;
      blob.ciphertext = *cached;
      if (decrypt_chunk(key, blob)) return std::optional<ChunkL2::Prepared>();
    }
    const auto placed = placement.find(chunk.id);
    if (placed == placement.end()) return std::unexpected(CoreError(CoreError::MissingPlacement));
    auto sealed = router.get(placed->second);
    if (!sealed) return std::unexpected(CoreError(sealed.error()));
    // Written here, side by side with the other fetches; the flush waits
    // for a group, the move into place for the items' order.
    return std::optional<ChunkL2::Prepared>(l2->prepare_pinned(chunk.id, *sealed));
  };

  // Fetches run kPinWindow at once, a new one as soon as one ends; their
  // results are applied here, one after the other in the items' order, so
  // pins and the first failure are those of a pin that fetched one chunk at
  // a time.
  std::vector<char> file_missed(files.size(), 0);
  const auto apply = [&](const PinItem& item, std::optional<ChunkL2::Prepared> fetched) {
    const ChunkId& id = item.chunk->id;
    const bool was_pinned = l2->is_pinned(id);
    if (fetched) l2->put_prepared(std::move(*fetched));
    l2->pin(id);
    // The put's eviction pass removes the new entry itself when pinned and
    // staged entries alone fill the capacity: the chunk is not kept, and it
    // must not stay marked as if it were.
    if (!l2->contains(id)) {
      if (!was_pinned) l2->unpin(id);
      file_missed[item.file] = 1;
    }
  };

  std::vector<std::optional<PinFetch>> results(items.size());
  TaskSet<PinFetch> fetches(Executor::io());
  // The item of each fetch, by the fetch's spawn position (kFlushTask for a
  // group flush).
  std::vector<std::size_t> fetched_item;
  std::size_t started = 0;
  std::size_t taken = 0;
  // Fetches spawned and not yet ended (the group flush not counted).
  std::size_t running = 0;
  // Items past a failed fetch are never applied: none of them is started.
  std::size_t stop_at = items.size();
  // Fetched items leave the window in order into `gathering`; one group at a
  // time is flushed on the pool while the next gathers, so a group costs one
  // wait for the device, and is applied once flushed. The names they were
  // moved to are flushed once, at the end.
  std::vector<std::pair<std::size_t, std::optional<ChunkL2::Prepared>>> gathering;
  std::vector<std::pair<std::size_t, std::optional<ChunkL2::Prepared>>> flushing;
  std::vector<ChunkL2::Prepared> flushing_files;
  bool flush_running = false;
  bool moved = false;
  const auto fill = [&] {
    while (!failure && started < stop_at && running < kPinWindow && started - taken < kPinAhead) {
      const std::size_t i = started++;
      if (items[i].repeat) {
        results[i].emplace(std::optional<ChunkL2::Prepared>());
        continue;
      }
      fetched_item.push_back(i);
      ++running;
      fetches.spawn([&fetch, chunk = items[i].chunk] { return fetch(*chunk); });
    }
  };
  const auto take_ready = [&] {
    while (!failure && taken < items.size() && results[taken]) {
      PinFetch& r = *results[taken];
      if (!r) {
        failure = r.error();
        break;
      }
      gathering.emplace_back(taken, std::move(*r));
      results[taken].reset();
      ++taken;
    }
  };
  const auto start_flush = [&] {
    if (flush_running || gathering.empty()) return;
    flushing = std::exchange(gathering, {});
    flushing_files.clear();
    for (auto& [item, fetched] : flushing) {
      if (fetched) flushing_files.push_back(std::move(*fetched));
    }
    flush_running = true;
    fetched_item.push_back(kFlushTask);
    fetches.spawn([this, &flushing_files]() -> PinFetch {
      l2->flush_prepared(flushing_files);
      return std::optional<ChunkL2::Prepared>();
    });
  };
  const auto apply_flushed = [&] {
    std::size_t next_file = 0;
    for (auto& [item, fetched] : flushing) {
      std::optional<ChunkL2::Prepared> file;
      if (fetched) file.emplace(std::move(flushing_files[next_file++]));
      apply(items[item], std::move(file));
    }
    flushing.clear();
    flushing_files.clear();
    flush_running = false;
    moved = true;
  };
  for (;;) {
    fill();
    take_ready();
    start_flush();
    const bool all_taken = failure || taken == items.size();
    if (all_taken && !flush_running) break;
    // Every fetch started has been taken (the whole window ended before its
    // first result was taken): start the next ones before waiting.
    if (!all_taken && taken == started) continue;
    // The next item in order is a fetch still running (repeats are ready at
    // once), or the group flush is.
    auto done = fetches.next();
    if (!done) break;
    const std::size_t item = fetched_item[done->first];
    if (item == kFlushTask) {
      apply_flushed();
    } else {
      --running;
      if (!done->second) stop_at = std::min(stop_at, item + 1);
      results[item] = std::move(done->second);
    }
  }
  // Fetches still running read the engine: they finish before it returns.
  while (fetches.next()) {
  }
  if (moved) l2->flush_names();
  // Chunks pinned before a failure stay pinned; nothing is rolled back.
  for (std::size_t f = 0; f < files.size(); ++f)
    if (file_missed[f]) not_kept.push_back(paths[f]);
  if (failure) return std::unexpected(*failure);
  return not_kept;
}

}  // namespace velmora
