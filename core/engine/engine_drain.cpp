// The upload drain: chunks staged in the on-disk cache go to the stores,
// a bounded number at once, their placements handed back in batches.

#include <atomic>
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

DrainOutcome drain_from(std::shared_ptr<const UploadSource> source, const Router& router,
                        const std::string& disk_hex, const std::atomic<bool>& exit,
                        const std::function<void(UploadedBatch)>& on_batch, std::size_t batch_size) {
  struct Gauge {
    std::atomic<std::uint64_t> in_flight{0};
    std::atomic<std::uint64_t> peak{0};
  };
  const auto gauge = std::make_shared<Gauge>();
  DrainOutcome out;
  UploadedBatch batch;
  if (batch_size == 0) batch_size = 1;

  using Result = StorageResult<std::pair<ChunkId, PlacementEntry>>;
  TaskSet<Result> uploads(Executor::io());
  const std::size_t count = source->ids.size();
  std::size_t next = 0;
  bool ended = false;
  const auto take_more = [&] {
    while (!ended && uploads.pending() < kMaxUploadsInFlight && next < count) {
      if (exit.load()) {
        ended = true;
        break;
      }
      const std::size_t at = next++;
      uploads.spawn([router = router, disk_hex, source, at, gauge]() -> Result {
        // Read here, beside the other uploads, so no read of a whole batch
        // stands before its first upload and only the chunks in flight are
        // held.
        std::optional<Bytes> bytes = source->take(at);
        if (!bytes) return Result(std::unexpect, StorageError::not_found());
        const ChunkId& id = source->ids[at];
        const std::uint64_t now = gauge->in_flight.fetch_add(1) + 1;
        std::uint64_t seen = gauge->peak.load();
        while (now > seen && !gauge->peak.compare_exchange_weak(seen, now)) {
        }
        auto put = router.put(disk_hex, id, *bytes);
        gauge->in_flight.fetch_sub(1);
        // Released as soon as the upload ends, whatever its result, back to
        // the buffer pool for the next chunk read (sealed bytes, no secret).
        give_buffer(std::move(*bytes));
        if (!put) return Result(std::unexpect, std::move(put.error()));
        return Result(std::in_place, id, std::move(*put));
      });
    }
    if (next >= count) ended = true;
  };

  take_more();
  while (auto done = uploads.next()) {
    Result& put = done->second;
    if (put) {
      batch.emplace_back(std::move(put->first), std::move(put->second));
      if (batch.size() >= batch_size) {
        // The next uploads go out before the batch is handed over: its
        // recording waits for the disk's lock, the window need not.
        take_more();
        on_batch(std::exchange(batch, {}));
      }
    } else if (put.error().kind() == StorageErrorKind::Offline) {
      out.went_offline = true;
    } else if (put.error().kind() == StorageErrorKind::AuthRevoked) {
      out.stall = true;
      uploads.abandon();
      break;
    }
    take_more();
  }
  if (!batch.empty()) on_batch(std::move(batch));
  out.peak = gauge->peak.load();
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
