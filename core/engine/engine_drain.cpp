// The upload drain: chunks staged in the on-disk cache go to the stores,
// a bounded number at once, their placements handed back in batches.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <memory>
#include <optional>
#include <vector>

#include "core/engine/engine.hpp"
#include "storage/buffer_pool.hpp"

namespace velmora {

StagedUploads Engine::staged_uploads(std::uint64_t max) const {
  StagedUploads out;
  if (!l2 || max == 0) return out;
  for (const ChunkId& id : pending_chunks()) {
    auto sealed = l2->get(id);
    if (!sealed) {
      ++out.missing;
      continue;
    }
    out.list.emplace_back(id, std::move(*sealed));
    if (out.list.size() >= max) break;
  }
  return out;
}

namespace {

// The chunks of one drain: their ids, and their sealed bytes, which each
// upload task takes itself as it starts (nothing when they are gone). Shared
// with the tasks, which may outlive an abandoned drain.
struct UploadSource {
  std::vector<ChunkId> ids;
  std::function<std::optional<Bytes>(std::size_t)> take;
};

using UploadResult = StorageResult<std::pair<ChunkId, PlacementEntry>>;

// What the uploaders of one drain share with it; held by them, as they may
// outlive an abandoned drain.
struct DrainShared {
  DrainShared(std::shared_ptr<const UploadSource> source_, const Router& router_, std::string disk_hex_,
              const std::atomic<bool>& exit_)
      : source(std::move(source_)), router(router_), disk_hex(std::move(disk_hex_)), exit(&exit_) {}
  const std::shared_ptr<const UploadSource> source;
  const Router router;
  const std::string disk_hex;
  std::atomic<std::uint64_t> in_flight{0};
  std::atomic<std::uint64_t> peak{0};

  std::mutex mu;
  std::condition_variable finished;
  // Guarded by mu. `exit` is the caller's: read under mu, and only until
  // `stopped` is set, which the drain does before it returns early.
  const std::atomic<bool>* exit;
  std::size_t next = 0;
  bool ended = false;
  bool stopped = false;
  std::size_t uploaders = 0;
  std::deque<UploadResult> done;
};

// The next position to upload, or nothing once the stream has ended (the
// exit flag is read before each one is taken) or the drain stopped.
std::optional<std::size_t> take_next(DrainShared& d) {
  std::lock_guard lock(d.mu);
  if (d.stopped || d.ended) return std::nullopt;
  if (d.exit->load() || d.next >= d.source->ids.size()) {
    d.ended = true;
    return std::nullopt;
  }
  return d.next++;
}

UploadResult upload_one(DrainShared& d, std::size_t at) {
  // Read here, beside the other uploads, so no read of a whole batch stands
  // before its first upload and only the chunks in flight are held.
  std::optional<Bytes> bytes = d.source->take(at);
  if (!bytes) return UploadResult(std::unexpect, StorageError::not_found());
  const ChunkId& id = d.source->ids[at];
  const std::uint64_t now = d.in_flight.fetch_add(1) + 1;
  std::uint64_t seen = d.peak.load();
  while (now > seen && !d.peak.compare_exchange_weak(seen, now)) {
  }
  auto put = d.router.put(d.disk_hex, id, *bytes);
  d.in_flight.fetch_sub(1);
  // Released as soon as the upload ends, whatever its result, back to the
  // buffer pool for the next chunk read (sealed bytes, no secret).
  give_buffer(std::move(*bytes));
  if (!put) return UploadResult(std::unexpect, std::move(put.error()));
  return UploadResult(std::in_place, id, std::move(*put));
}

// One of the drain's uploaders: as soon as its upload ends it takes the next
// chunk itself, so a slot never waits for the caller's thread, and the
// uploaders bound what is in flight.
StorageResult<void> run_uploader(const std::shared_ptr<DrainShared>& d) {
  while (const std::optional<std::size_t> at = take_next(*d)) {
    UploadResult result = upload_one(*d, *at);
    {
      std::lock_guard lock(d->mu);
      // A revoked authorisation stops every uploader before its next chunk.
      if (!result && result.error().kind() == StorageErrorKind::AuthRevoked) d->stopped = true;
      d->done.push_back(std::move(result));
    }
    d->finished.notify_one();
  }
  {
    std::lock_guard lock(d->mu);
    --d->uploaders;
  }
  d->finished.notify_one();
  return {};
}

DrainOutcome drain_from(std::shared_ptr<const UploadSource> source, const Router& router,
                        const std::string& disk_hex, const std::atomic<bool>& exit,
                        const std::function<void(UploadedBatch)>& on_batch, std::size_t batch_size) {
  DrainOutcome out;
  UploadedBatch batch;
  if (batch_size == 0) batch_size = 1;
  const std::size_t count = source->ids.size();
  const auto d = std::make_shared<DrainShared>(std::move(source), router, disk_hex, exit);
  const std::size_t uploaders = std::min<std::size_t>(kMaxUploadsInFlight, count);
  d->uploaders = uploaders;
  TaskSet<StorageResult<void>> tasks(Executor::io());
  for (std::size_t i = 0; i < uploaders; ++i) tasks.spawn([d] { return run_uploader(d); });
  // A caller that is itself a pool thread runs uploaders not yet started
  // instead of only waiting for them.
  const bool on_pool = Executor::io().on_worker_thread();
  for (;;) {
    std::unique_lock lock(d->mu);
    while (d->done.empty() && d->uploaders > 0) {
      if (on_pool) {
        lock.unlock();
        (void)tasks.next();
        lock.lock();
      } else {
        d->finished.wait(lock);
      }
    }
    if (d->done.empty()) break;
    UploadResult put = std::move(d->done.front());
    d->done.pop_front();
    if (!put && put.error().kind() == StorageErrorKind::AuthRevoked) {
      // Stop at once: the uploads in flight are abandoned, and no uploader
      // reads the caller's exit flag after this.
      d->stopped = true;
      out.stall = true;
      break;
    }
    lock.unlock();
    if (put) {
      batch.emplace_back(std::move(put->first), std::move(put->second));
      if (batch.size() >= batch_size) on_batch(std::exchange(batch, {}));
    } else if (put.error().kind() == StorageErrorKind::Offline) {
      out.went_offline = true;
    }
  }
  if (!batch.empty()) on_batch(std::move(batch));
  out.peak = d->peak.load();
  return out;
}

}  // namespace

DrainOutcome drain_pending_uploads(UploadList list, const Router& router, std::string disk_hex,
                                   const std::atomic<bool>& exit,
                                   const std::function<void(UploadedBatch)>& on_batch,
                                   std::size_t batch_size) {
  auto bytes = std::make_shared<std::vector<Bytes>>();
  auto source = std::make_shared<UploadSource>();
  source->ids.reserve(list.size());
  bytes->reserve(list.size());
  for (auto& [id, sealed] : list) {
    source->ids.push_back(id);
    bytes->push_back(std::move(sealed));
  }
  list.clear();
  // Each position is taken by one task only.
  source->take = [bytes](std::size_t at) -> std::optional<Bytes> { return std::move((*bytes)[at]); };
  return drain_from(std::move(source), router, disk_hex, exit, on_batch, batch_size);
}

DrainOutcome drain_staged_uploads(std::vector<ChunkId> ids, ChunkReader read, const Router& router,
                                  std::string disk_hex, const std::atomic<bool>& exit,
                                  const std::function<void(UploadedBatch)>& on_batch,
                                  std::size_t batch_size) {
  auto source = std::make_shared<UploadSource>();
  source->ids = std::move(ids);
  source->take = [read = std::move(read), src = source.get()](std::size_t at) { return read(src->ids[at]); };
  return drain_from(std::move(source), router, disk_hex, exit, on_batch, batch_size);
}

}  // namespace velmora
