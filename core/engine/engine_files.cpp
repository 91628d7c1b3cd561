// File content of an opened disk: whole-file writes into chunks and reads of
// byte ranges through the RAM cache, the on-disk cache and the stores.

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/engine/engine.hpp"
#include "core/records/disk_keys.hpp"
#include "crypto/hash.hpp"
#include "crypto/kdf.hpp"
#include "crypto/seal.hpp"
#include "storage/buffer_pool.hpp"
#include "storage/chunk_seal.hpp"
#include "types/perf.hpp"

namespace velmora {

namespace {

// Files up to this size leave their new chunks' plaintext in the RAM cache.
// Each cached byte is fresh memory until the cache is full (a page fault
// per 4 KiB, tens of microseconds each on a virtual machine), which made the
// copy a third of a tree write's time; sources, headers and documents are
// nearly all below this size, larger files are read back from the caches.
constexpr std::size_t kRamCacheOnWriteBytes = std::size_t{64} << 10;

// Up to this many spans, a write finds a repeated new chunk by comparing ids.
constexpr std::size_t kFewSpans = 16;

// One span of the content with what deduplication needs to know of it.
struct SpanInfo {
  ChunkSpan span;
  ChunkId id;
  SymKey key;
  // Index into the sealed list when the span is the first of a new chunk.
  std::optional<std::size_t> sealed_slot;
};

// Wipes the clear chunk keys a write worked with, on every way out of it.
template <class T>
struct WipeChunkKeys {
  std::vector<T>& items;
  ~WipeChunkKeys() {
    for (T& item : items) item.key.wipe();
  }
};

// Runs fn(i) for i in [0, n) on the compute pool and on the caller's
// thread, which takes items still queued instead of sleeping until they are
// done; one item runs on the caller's thread with no hand-off.
template <class Fn>
void parallel_for(std::size_t n, Fn fn) {
  if (n == 0) return;
  if (n == 1) {
    fn(0);
    return;
  }
  // Every task is waited for below, so what they borrow outlives them.
  TaskSet<StorageResult<void>> tasks(Executor::compute());
  for (std::size_t i = 0; i < n; ++i)
    tasks.spawn([&fn, i]() -> StorageResult<void> {
      fn(i);
      return {};
    });
  // An item whose task failed (it threw) runs again here, where a second
  // failure reaches the caller as it would without the pool.
  std::vector<std::size_t> failed;
  while (auto done = tasks.next(/*help=*/true))
    if (!done->second) failed.push_back(done->first);
  for (std::size_t i : failed) fn(i);
}

}  // namespace

// ---- write -----------------------------------------------------------------------------------

CoreResult<void> Engine::write_file(std::string_view path, ByteView content,
                                    std::uint64_t* index) {
  const auto t0 = perf_now();
  // A large file's segments are cut at once on the pool: cutting in order
  // ran alone ahead of the sealing, most of a large write's time.
  const std::vector<ChunkSpan> spans = cdc_split_segments(
      content, chunker, cut_segment_bytes,
      [](std::size_t n, const std::function<void(std::size_t)>& fn) { parallel_for(n, fn); });

  // Decided before anything changes: the new chunks inherit the pins of a
  // wholly pinned previous content.
  bool pinned = false;
  if (l2) {
    if (auto current = fat.lookup(path); current && !(*current)->chunks.empty()) {
      pinned = std::ranges::all_of((*current)->chunks,
                                   [&](const ChunkRef& c) { return l2->is_pinned(c.id); });
    }
  }

  // Ids first (the keyed hash the sealing derives them with): only spans
  // whose chunk is new are compressed and sealed.
  const ByteView secret = disk_key.expose();
  std::vector<SpanInfo> info(spans.size());
  const WipeChunkKeys<SpanInfo> wipe_info{info};
  parallel_for(spans.size(), [&](std::size_t i) {
    info[i].span = spans[i];
    auto [id, key] = chunk_id_and_key(secret, content.subspan(spans[i].offset, spans[i].length));
    info[i].id = id;
    info[i].key = key;
    key.wipe();
  });

  // First appearance of each chunk the placement map lacks, in content order.
  // The slot of a new chunk's id: a few spans (a small file's one or two)
  // are compared one by one, since a hash table's nodes cost more than that.
  std::vector<std::size_t> new_spans;
  std::unordered_map<ChunkId, std::size_t> slot_by_id;
  const bool few_spans = info.size() <= kFewSpans;
  const auto new_slot = [&](const ChunkId& id) -> std::optional<std::size_t> {
    if (few_spans) {
      for (std::size_t k = 0; k < new_spans.size(); ++k)
        if (info[new_spans[k]].id == id) return k;
      return std::nullopt;
    }
    const auto it = slot_by_id.find(id);
    if (it == slot_by_id.end()) return std::nullopt;
    return it->second;
  };
  for (std::size_t i = 0; i < info.size(); ++i) {
    if (placement.contains(info[i].id)) continue;
    if (new_slot(info[i].id)) continue;
    info[i].sealed_slot = new_spans.size();
    if (!few_spans) slot_by_id.emplace(info[i].id, new_spans.size());
    new_spans.push_back(i);
  }

  if (!l2 && offline && !new_spans.empty())
    return std::unexpected(CoreError(StorageError::offline()));

  // What sealing gave each new chunk, by its slot: what its references carry.
  struct SealedMeta {
    Nonce nonce;
    Commitment commitment;
    std::uint32_t ct_len = 0;
  };
  std::vector<SealedMeta> sealed_meta(new_spans.size());

  // Sealed and stored in batches, in content order: a batch is sealed in
  // parallel (each task writes only its own slot, so the result is the
  // sequential one) while the uploads of the one before are still running.
  // Placements are recorded only once every batch is stored, so a failure
  // in a later batch leaves the node and the placement map as they were.
  const std::string disk_hex = hex_id16(disk_id);
  using Upload = StorageResult<std::pair<ChunkId, PlacementEntry>>;
  // Made only for uploads in the background: a staged or single-chunk write
  // has none, and the set's shared state is an allocation of its own.
  std::optional<TaskSet<Upload>> uploads;
  UploadedBatch placed;
  if (!l2) placed.reserve(new_spans.size());
  const auto take_upload = [&]() -> CoreResult<bool> {
    if (!uploads) return false;
    auto done = uploads->next();
    if (!done) return false;
    if (!done->second) return std::unexpected(CoreError(done->second.error()));
    placed.emplace_back(std::move(done->second->first), std::move(done->second->second));
    return true;
  };
  std::vector<SealedChunk> batch;
  const WipeChunkKeys<SealedChunk> wipe_batch{batch};
  const std::size_t batch_bytes = std::max<std::size_t>(seal_batch_bytes, 1);
  for (std::size_t first = 0; first < new_spans.size();) {
    std::size_t stop = first;
    std::size_t bytes = 0;
    while (stop < new_spans.size() && (stop == first || bytes < batch_bytes)) {
      bytes += info[new_spans[stop]].span.length;
      ++stop;
    }
    for (SealedChunk& c : batch) c.key.wipe();
    batch.clear();
    batch.resize(stop - first);
    parallel_for(batch.size(), [&](std::size_t j) {
      const SpanInfo& s = info[new_spans[first + j]];
      // The id and key derived above: the content is not hashed again.
      SealedChunk c = encrypt_chunk(content.subspan(s.span.offset, s.span.length), s.id, s.key);
      batch[j] = std::move(c);
      c.key.wipe();
    });
    for (std::size_t j = 0; j < batch.size(); ++j) {
      const SealedChunk& c = batch[j];
      sealed_meta[first + j] = SealedMeta{c.sealed.nonce, c.sealed.commitment,
                                          static_cast<std::uint32_t>(c.sealed.ciphertext.size())};
    }

    if (l2) {
      // A staged chunk has no other copy: one the cache cannot keep fails the
      // write, before the node could name it.
      for (SealedChunk& c : batch) {
        if (auto kept = l2->put_staged(c.id, c.sealed.ciphertext); !kept)
          return std::unexpected(CoreError(kept.error()));
        note_staged(c.id);
        if (pinned) l2->pin(c.id);
        give_buffer(std::move(c.sealed.ciphertext));
      }
    } else if (new_spans.size() == 1) {
      auto entry = router.put(disk_hex, batch[0].id, batch[0].sealed.ciphertext);
      if (!entry) return std::unexpected(CoreError(entry.error()));
      placed.emplace_back(batch[0].id, std::move(*entry));
      give_buffer(std::move(batch[0].sealed.ciphertext));
    } else {
      // Abandoned uploads finish in the background: each task owns its bytes
      // and a copy of the router.
      if (!uploads) uploads.emplace(Executor::io());
      for (SealedChunk& c : batch) {
        while (uploads->pending() >= kMaxUploadsInFlight) {
          if (auto took = take_upload(); !took) return std::unexpected(took.error());
        }
        // Back to the buffer pool once its upload is done with it.
        auto shared = share_pooled(std::move(c.sealed.ciphertext));
        uploads->spawn([router = router, disk_hex, id = c.id, shared]() -> Upload {
          auto put = router.put(disk_hex, id, *shared);
          if (!put) return std::unexpected(std::move(put.error()));
          return std::pair{id, std::move(*put)};
        });
      }
    }
    first = stop;
  }
  for (;;) {
    auto took = take_upload();
    if (!took) return std::unexpected(took.error());
    if (!*took) break;
  }
  for (SealedChunk& c : batch) c.key.wipe();
  batch.clear();

  // The references, in content order; a chunk repeated in the content is
  // listed each time.
  std::vector<ChunkRef> refs;
  refs.reserve(info.size());
  {
    for (const SpanInfo& s : info) {
      ChunkRef r;
      r.id = s.id;
      r.key = chunk_keys_masked ? mask_chunk_key(secret, s.id, s.key) : s.key;
      r.plain_len = static_cast<std::uint32_t>(s.span.length);
      if (const auto slot = new_slot(s.id)) {
        const SealedMeta& m = sealed_meta[*slot];
        r.nonce = m.nonce;
        r.commitment = m.commitment;
        r.ct_len = m.ct_len;
      } else {
        // Already stored: the same plaintext seals to the same values, so
        // they are derived without sealing it again.
        r.nonce = content_nonce(content.subspan(s.span.offset, s.span.length));
        r.commitment = key_commitment(s.key.view(), r.nonce);
        r.ct_len = static_cast<std::uint32_t>(placement.at(s.id).ct_len);
      }
      refs.push_back(r);
    }
  }

  for (auto& [id, entry] : placed) {
    placement.insert_or_assign(id, std::move(entry));
    new_placements.push_back(id);
  }
  if (!placed.empty()) placement_changed();

  // The previous content's chunks that the new one no longer names: a file
  // rewritten in place (a database) leaves them behind at every store.
  std::uint64_t released = 0;
  if (auto current = fat.lookup(path); current) {
    std::unordered_set<ChunkId> kept;
    kept.reserve(refs.size());
    for (const ChunkRef& r : refs) kept.insert(r.id);
    for (const ChunkRef& c : (*current)->chunks) {
      if (!kept.contains(c.id)) released += c.ct_len;
    }
  }

  auto put = fat.put_file(path, FileNode{std::move(refs), content.size()});
  if (!put) return std::unexpected(CoreError(put.error()));
  released_bytes_ += released;
  if (index != nullptr) *index = index_of(*put);

  // A small file is usually read again soon (a build, an editor's save):
  // its new chunks go into the RAM cache now, so that the read costs no
  // cache file and no opening. Large files would only push others out.
  if (content.size() <= kRamCacheOnWriteBytes) {
    for (std::size_t k : new_spans) {
      const ChunkSpan& s = info[k].span;
      chunk_cache->put_copy(info[k].id, content.subspan(s.offset, s.length));
    }
  }

  if (t0)
    perf_line("core.write_file", {{"bytes", content.size()},
                                  {"chunks", spans.size()},
                                  {"new", new_spans.size()},
                                  {"ms", perf_ms(t0)}});
  return {};
}

// ---- read ------------------------------------------------------------------------------------

CoreResult<Bytes> Engine::fetch_chunk(const ChunkRef& ref) const {
  const auto t0 = perf_now();
  if (auto hit = chunk_cache->get(ref.id)) {
    if (t0)
      perf_line("core.fetch_chunk", {{"plain", ref.plain_len},
                                     {"ct", ref.ct_len},
                                     PerfField::word("hit"),
                                     {"ms", perf_ms(t0)}});
    return std::move(*hit);
  }

  const SymKey key =
      chunk_keys_masked ? mask_chunk_key(disk_key.expose(), ref.id, ref.key) : ref.key;
  const auto open = [&](Bytes sealed_bytes) {
    SealedBlob blob;
    blob.nonce = ref.nonce;
    blob.commitment = ref.commitment;
    blob.ciphertext = std::move(sealed_bytes);
    return decrypt_chunk(key, std::move(blob));
  };

  std::optional<StorageResult<Bytes>> plain;
  if (l2) {
    if (auto cached = l2->get(ref.id)) {
      plain = open(std::move(*cached));
      // A damaged copy would fail every later read: it goes, and the stores
      // are asked instead when they hold the chunk.
      if (!*plain) {
        l2->remove(ref.id);
        if (placement.contains(ref.id)) plain.reset();
      }
    }
  }
  if (!plain) {
    const auto placed = placement.find(ref.id);
    if (placed == placement.end()) return std::unexpected(CoreError(CoreError::MissingPlacement));
    auto fetched = router.get_unhashed(placed->second);
    if (!fetched) return std::unexpected(CoreError(fetched.error()));
    // Kept only once they opened: damaged bytes never enter the cache.
    Bytes copy = l2 ? *fetched : Bytes();
    plain = open(std::move(*fetched));
    if (!*plain) {
      // A damaged fragment: read again with each one checked, so that the
      // sound ones rebuild the chunk.
      auto checked = router.get(placed->second);
      if (!checked) return std::unexpected(CoreError(checked.error()));
      if (l2) copy = *checked;
      plain = open(std::move(*checked));
    }
    if (*plain && l2) l2->put(ref.id, copy);
  }
  if (!*plain) return std::unexpected(CoreError(plain->error()));

  chunk_cache->put(ref.id, **plain);
  if (t0)
    perf_line("core.fetch_chunk", {{"plain", ref.plain_len},
                                   {"ct", ref.ct_len},
                                   PerfField::word("miss"),
                                   {"ms", perf_ms(t0)}});
  return std::move(**plain);
}

namespace {

// Fetches the chunks in order through a window of kReadWindow fetches in
// flight or waiting to be taken; `take` receives each plaintext in list
// order. The earliest failing chunk in list order is the result; fetches
// still running then finish before this returns, since they read the engine.
// Chunks from `needed` on are only warmed (fetching puts them in the RAM
// cache): a failure among them is skipped.
template <class Take>
CoreResult<void> fetch_in_order(const Engine& engine, const std::vector<const ChunkRef*>& refs,
                                Take take, std::size_t needed = SIZE_MAX) {
  if (refs.empty()) return {};
  if (refs.size() == 1 && needed != 0) {
    auto plain = engine.fetch_chunk(*refs[0]);
    if (!plain) return std::unexpected(plain.error());
    take(0, std::move(*plain));
    return {};
  }
  std::vector<std::optional<CoreResult<Bytes>>> results(refs.size());
  TaskSet<CoreResult<Bytes>> fetches(Executor::io());
  std::size_t started = 0;
  std::size_t taken = 0;
  std::optional<CoreError> failure;
  const auto fill = [&] {
    while (!failure && started < refs.size() && started - taken < kReadWindow) {
      const ChunkRef* ref = refs[started++];
      fetches.spawn([&engine, ref] { return engine.fetch_chunk(*ref); });
    }
  };
  fill();
  while (auto done = fetches.next()) {
    results[done->first] = std::move(done->second);
    while (!failure && taken < refs.size() && results[taken]) {
      CoreResult<Bytes>& r = *results[taken];
      if (!r && taken < needed) {
        failure = r.error();
        break;
      }
      if (r) take(taken, std::move(*r));
      results[taken].reset();
      ++taken;
    }
    fill();
  }
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace

CoreResult<Bytes> Engine::read_filenode(const FileNode& node) const {
  const auto t0 = perf_now();
  std::vector<const ChunkRef*> refs;
  refs.reserve(node.chunks.size());
  for (const ChunkRef& c : node.chunks) refs.push_back(&c);
  Bytes out;
  out.reserve(static_cast<std::size_t>(node.size));
  auto done = fetch_in_order(*this, refs, [&](std::size_t, Bytes plain) {
    out.insert(out.end(), plain.begin(), plain.end());
  });
  if (!done) return std::unexpected(done.error());
  if (t0)
    perf_line("core.read_filenode",
              {{"size", node.size}, {"chunks", node.chunks.size()}, {"ms", perf_ms(t0)}});
  return out;
}

CoreResult<Bytes> Engine::read_range(const FileNode& node, std::uint64_t offset,
                                     std::uint64_t length, std::uint64_t ahead) const {
  ReadPlan plan = plan_read(node, offset, length, ahead);
  fetch_read(plan);
  return finish_read(std::move(plan));
}

CoreResult<Bytes> Engine::read_file(std::string_view path) const {
  auto file = fat.lookup(path);
  if (!file) return std::unexpected(CoreError(file.error()));
  const FileNode copy = **file;
  return read_filenode(copy);
}

CoreResult<Bytes> Engine::read_current_range(std::string_view path, std::uint64_t offset,
                                             std::uint64_t length, std::uint64_t ahead) const {
  auto file = fat.lookup(path);
  if (!file) return std::unexpected(CoreError(file.error()));
  const FileNode copy = **file;
  return read_range(copy, offset, length, ahead);
}

// ---- format ----------------------------------------------------------------------------------

CoreResult<void> Engine::convert_format() {
  if (!old_format) return {};
  if (read_only) return std::unexpected(refuse_read_only());
  // The flag goes first, so the state is sealed in the current form; a
  // failed write leaves it clear and the next full save writes that form.
  old_format = false;
  // A new generation: journal records of the state it replaces no longer
  // link to it, so none is replayed over a state that already holds it.
  auto sealed = seal_next_generation();
  if (!sealed) {
    full_save_needed = true;
    return std::unexpected(sealed.error());
  }
  if (auto put = meta->put(state_object_key(disk_id), *sealed); !put) {
    full_save_needed = true;
    return std::unexpected(CoreError(put.error()));
  }
  // What the table held unsaved is in the stored state now.
  fat.clear_dirty();
  new_placements.clear();
  journal_len = 0;
  journal_link = generation;
  return {};
}

}  // namespace velmora
