// Reads of byte ranges whose store fetches run without the owner's lock.

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "core/engine/engine.hpp"
#include "core/records/disk_keys.hpp"
#include "crypto/kdf.hpp"
#include "storage/buffer_pool.hpp"
#include "storage/chunk_seal.hpp"
#include "storage/executor.hpp"
#include "types/perf.hpp"

namespace velmora {

void ChunkFetch::publish(std::shared_ptr<Bytes> result) {
  {
    std::lock_guard lock(mutex);
    if (done) return;
    done = true;
    plain = std::move(result);
  }
  cv.notify_all();
}

std::shared_ptr<Bytes> ChunkFetch::wait() {
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return done; });
  return plain;
}

ReadPlan::~ReadPlan() {
  for (ReadPlanChunk& c : chunks) {
    if (c.fetcher && c.fetch) c.fetch->publish(nullptr);
    c.key.wipe();
  }
}

ReadPlan ReadPlan::take_ahead() {
  ReadPlan ahead;
  // Wanted chunks come first: the parts name only them.
  const auto first = std::find_if(chunks.begin(), chunks.end(),
                                  [](const ReadPlanChunk& c) { return !c.wanted; });
  ahead.chunks.assign(std::make_move_iterator(first), std::make_move_iterator(chunks.end()));
  chunks.erase(first, chunks.end());
  if (!ahead.chunks.empty()) {
    ahead.router = router;
    ahead.l2 = l2;
    ahead.cache = cache;
  }
  return ahead;
}

namespace {

// One chunk's plaintext from the on-disk cache or the stores, as
// Engine::fetch_chunk gets it past the RAM cache.
CoreResult<Bytes> fetch_planned(const ReadPlanChunk& c, const Router& router,
                                const std::shared_ptr<ChunkL2>& l2,
                                const std::shared_ptr<ChunkCache>& cache) {
  const auto t0 = perf_now();
  const auto open = [&](Bytes sealed_bytes) {
    SealedBlob blob;
    blob.nonce = c.ref.nonce;
    blob.commitment = c.ref.commitment;
    blob.ciphertext = std::move(sealed_bytes);
    return decrypt_chunk(c.key, std::move(blob));
  };
  std::optional<StorageResult<Bytes>> plain;
  if (l2) {
    if (auto cached = l2->get(c.ref.id)) {
      plain = open(std::move(*cached));
      // A damaged copy would fail every later read: it goes, and the stores
      // are asked instead when they hold the chunk.
      if (!*plain) {
        l2->remove(c.ref.id);
        if (c.placed) plain.reset();
      }
    }
  }
  if (!plain) {
    if (!c.placed) return std::unexpected(CoreError(CoreError::MissingPlacement));
    auto fetched = router.get_unhashed(*c.placed);
    if (!fetched) return std::unexpected(CoreError(fetched.error()));
    // Kept only once they opened: damaged bytes never enter the cache.
    Bytes copy = l2 ? *fetched : Bytes();
    plain = open(std::move(*fetched));
    if (!*plain) {
      // A damaged fragment: read again with each one checked, so that the
      // sound ones rebuild the chunk.
      auto checked = router.get(*c.placed);
      if (!checked) return std::unexpected(CoreError(checked.error()));
      if (l2) copy = *checked;
      plain = open(std::move(*checked));
    }
    if (*plain && l2) l2->put(c.ref.id, copy);
  }
  if (!*plain) return std::unexpected(CoreError(plain->error()));
  // Here, on a fetching thread, rather than at the finish under the owner's
  // lock: the copy into the RAM cache and the wiping of what it evicts then
  // overlap between readers instead of queueing behind the lock. The plan
  // keeps its own bytes for the finish.
  if (cache) {
    cache->prepare((*plain)->size());
    cache->put_copy(c.ref.id, **plain);
  }
  if (t0)
    perf_line("core.fetch_chunk", {{"plain", c.ref.plain_len},
                                   {"ct", c.ref.ct_len},
                                   PerfField::word("miss"),
                                   {"ms", perf_ms(t0)}});
  return std::move(**plain);
}

void take_result(ReadPlanChunk& c, CoreResult<Bytes> r) {
  if (r) {
    c.plain = std::make_shared<Bytes>(std::move(*r));
  } else {
    c.error = r.error();
  }
  c.fetch->publish(c.plain);
}

}  // namespace

void fetch_read(ReadPlan& plan) {
  if (plan.fetched) return;
  plan.fetched = true;
  const std::shared_ptr<ChunkCache> no_cache;
  const std::shared_ptr<ChunkCache>& cache = plan.cache_later_ ? no_cache : plan.cache;
  std::vector<std::size_t> own;
  for (std::size_t i = 0; i < plan.chunks.size(); ++i)
    if (plan.chunks[i].fetcher) own.push_back(i);

  // Every own fetch is published before this plan waits for any other one,
  // so two reads waiting for each other's chunks always both get them.
  if (own.size() == 1) {
    ReadPlanChunk& c = plan.chunks[own[0]];
    take_result(c, fetch_planned(c, *plan.router, plan.l2, cache));
  } else if (!own.empty()) {
    TaskSet<CoreResult<Bytes>> fetches(Executor::io());
    std::size_t started = 0;
    std::size_t finished = 0;
    const auto fill = [&] {
      while (started < own.size() && started - finished < kReadWindow) {
        const ReadPlanChunk* c = &plan.chunks[own[started++]];
        fetches.spawn([c, &plan, &cache] { return fetch_planned(*c, *plan.router, plan.l2, cache); });
      }
    };
    fill();
    while (auto done = fetches.next()) {
      take_result(plan.chunks[own[done->first]], std::move(done->second));
      ++finished;
      fill();
    }
  }
  for (ReadPlanChunk& c : plan.chunks) {
    if (!c.fetcher && !c.cached) c.plain = c.fetch->wait();
  }
}

void cache_fetched(ReadPlan& plan) {
  if (!plan.cache_later_ || !plan.cache) return;
  for (const ReadPlanChunk& c : plan.chunks) {
    if (!c.fetcher || !c.plain) continue;
    plan.cache->prepare(c.plain->size());
    plan.cache->put_copy(c.ref.id, *c.plain);
  }
  plan.cache_later_ = false;
}

std::size_t Engine::add_to_plan(ReadPlan& plan, const ChunkRef& ref, bool cached, bool wanted,
                                std::uint64_t start, std::uint64_t stop) const {
  ReadPlanChunk c;
  c.ref = ref;
  c.cached = cached;
  c.wanted = wanted;
  c.start = start;
  c.stop = stop;
  std::shared_ptr<ChunkFetch>& slot = chunk_fetches[ref.id];
  if (!slot) {
    slot = std::make_shared<ChunkFetch>();
    if (cached) {
      // Held as a fetch is, so a collection meanwhile leaves it placed. A
      // fetch made only to hold the chunk has nothing to run: it is done at
      // once, without bytes, and a read that waits for it asks again under
      // the lock.
      slot->publish(nullptr);
    } else {
      c.fetcher = true;
      c.key = chunk_keys_masked ? mask_chunk_key(disk_key.expose(), ref.id, ref.key) : ref.key;
      if (const auto placed = placement.find(ref.id); placed != placement.end())
        c.placed = placed->second;
    }
  }
  ++slot->users;
  c.fetch = slot;
  plan.chunks.push_back(std::move(c));
  return plan.chunks.size() - 1;
}

ReadPlan Engine::plan_read(const FileNode& node, std::uint64_t offset, std::uint64_t length,
                           std::uint64_t ahead) const {
  ReadPlan plan;
  const std::uint64_t sum = length > std::numeric_limits<std::uint64_t>::max() - offset
                                ? std::numeric_limits<std::uint64_t>::max()
                                : offset + length;
  const std::uint64_t end = std::min(sum, node.size);
  plan.offset = offset;
  plan.length = length;
  plan.size = node.size;
  if (offset >= end) return plan;

  std::uint64_t pos = 0;
  std::size_t after = node.chunks.size();  // the first chunk past the range
  for (std::size_t i = 0; i < node.chunks.size(); ++i) {
    const ChunkRef& c = node.chunks[i];
    if (pos >= end) {
      after = i;
      break;
    }
    const std::uint64_t next = pos + c.plain_len;
    if (next > offset) {
      const std::uint64_t start = offset > pos ? offset - pos : 0;
      const std::uint64_t stop = std::min(next, end) - pos;
      // What the RAM cache holds is copied at the finish, straight to where
      // the bytes go: copied here, it went through a buffer of its own first.
      plan.parts.push_back(add_to_plan(plan, c, chunk_cache->touch(c.id), true, start, stop));
    }
    pos = next;
  }
  // Read ahead whatever of the window past the range is neither cached nor
  // being fetched: a sequential reader keeps its whole window in flight ahead
  // of it, a chunk or so asked for at each request. Asked for only once half
  // the window was unknown, the chunks ahead were between half a window and
  // one away, and a reader held up for a moment caught up with them. Chunks
  // known are never asked for again.
  const auto known = [&](const ChunkId& id) {
    return chunk_cache->contains(id) || chunk_fetches.contains(id);
  };
  if (ahead != 0) {
    std::uint64_t covered = 0;
    for (std::size_t i = after; i < node.chunks.size() && covered < ahead; ++i) {
      covered += node.chunks[i].plain_len;
      if (!known(node.chunks[i].id)) add_to_plan(plan, node.chunks[i], false, false, 0, 0);
    }
  }
  if (!plan.ready()) {
    plan.router = router;
    plan.l2 = l2;
    plan.cache = chunk_cache;
  }
  return plan;
}

CoreResult<ReadPlan> Engine::plan_current_read(std::string_view path, std::uint64_t offset,
                                               std::uint64_t length, std::uint64_t ahead) const {
  auto file = fat.lookup(path);
  if (!file) return std::unexpected(CoreError(file.error()));
  return plan_read(**file, offset, length, ahead);
}

std::optional<CoreError> Engine::copy_parts(ReadPlan& plan, const ReadSink& sink) const {
  // A plan finished without its fetch step fetches under the lock.
  fetch_read(plan);
  plan.copied = true;
  std::optional<CoreError> failure;
  for (const std::size_t part : plan.parts) {
    ReadPlanChunk& c = plan.chunks[part];
    if (c.cached && chunk_cache->copy_range(c.ref.id, c.start, c.stop, sink)) continue;
    std::optional<Bytes> again;
    const Bytes* plain = c.plain.get();
    if (plain == nullptr) {
      // Failed without the lock (or its fetcher did), or evicted from the RAM
      // cache since the plan: once more the usual way, which also finds a
      // chunk uploaded and placed meanwhile.
      auto r = fetch_chunk(c.ref);
      if (!r) {
        failure = r.error();
        break;
      }
      again = std::move(*r);
      plain = &*again;
    }
    // A plaintext shorter than its recorded length gives fewer bytes.
    const std::uint64_t hi = std::min<std::uint64_t>(plain->size(), c.stop);
    const std::uint64_t lo = std::min(hi, c.start);
    sink(plain->data() + lo, static_cast<std::size_t>(hi - lo));
  }
  return failure;
}

CoreResult<void> Engine::finish_parts(ReadPlan& plan, const ReadSink& sink) const {
  const auto t0 = perf_now();
  std::optional<CoreError> failure;
  if (!plan.copied) failure = copy_parts(plan, sink);
  // A plan that caches later and was not cached (a failed read) caches now:
  // what it fetched is sound and would be fetched again otherwise.
  cache_fetched(plan);
  for (ReadPlanChunk& c : plan.chunks) {
    const bool last = --c.fetch->users == 0;
    if (last) {
      const auto it = chunk_fetches.find(c.ref.id);
      if (it != chunk_fetches.end() && it->second == c.fetch) chunk_fetches.erase(it);
    }
    // Released: nothing is left for the destructor to publish.
    std::shared_ptr<ChunkFetch> fetch = std::move(c.fetch);
    // The fetch put its bytes into the RAM cache already; the last read
    // holding them hands the buffer back for the next chunk read. Until then
    // the fetch stays known and later plans wait for it instead of fetching
    // again. A read ahead that failed put nothing and is fetched again when
    // really read.
    if (!last || !c.plain) {
      c.plain.reset();
      continue;
    }
    fetch->plain.reset();
    if (c.plain.use_count() == 1) give_buffer(std::move(*c.plain));
    c.plain.reset();
  }
  if (failure) return std::unexpected(*failure);
  if (t0)
    perf_line("core.read_range", {{"off", plan.offset},
                                  {"len", plan.length},
                                  {"fetched", plan.parts.size()},
                                  {"ms", perf_ms(t0)}});
  return {};
}

CoreResult<Bytes> Engine::finish_read(ReadPlan plan) const {
  Bytes out;
  const std::uint64_t end = plan.end();
  // A plan copied already only lets its chunks go.
  if (plan.offset < end && !plan.copied) out.reserve(static_cast<std::size_t>(end - plan.offset));
  auto done = finish_parts(plan, [&](const std::uint8_t* bytes, std::size_t n) {
    out.insert(out.end(), bytes, bytes + n);
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

namespace {

std::function<void(const std::uint8_t*, std::size_t)> sink_into(std::span<std::uint8_t> dest,
                                                                std::size_t& filled) {
  return [dest, &filled](const std::uint8_t* bytes, std::size_t n) {
    n = std::min(n, dest.size() - filled);
    if (n != 0) std::memcpy(dest.data() + filled, bytes, n);
    filled += n;
  };
}

}  // namespace

CoreResult<std::size_t> Engine::finish_read_into(ReadPlan plan, std::span<std::uint8_t> dest) const {
  std::size_t filled = 0;
  auto done = finish_parts(plan, sink_into(dest, filled));
  if (!done) return std::unexpected(done.error());
  return filled;
}

CoreResult<std::size_t> Engine::copy_read_into(ReadPlan& plan, std::span<std::uint8_t> dest) const {
  std::size_t filled = 0;
  if (auto failure = copy_parts(plan, sink_into(dest, filled))) return std::unexpected(*failure);
  return filled;
}

}  // namespace velmora
