// The upload drain: chunks staged in the on-disk cache go to the stores,
// a bounded number at once, their placements handed back in batches.

#include <atomic>
#include <memory>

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

DrainOutcome drain_pending_uploads(UploadList list, const Router& router, std::string disk_hex,
                                   const std::atomic<bool>& exit,
                                   const std::function<void(UploadedBatch)>& on_batch,
                                   std::size_t batch_size) {
  // Shared with the upload tasks, which may outlive an abandoned drain.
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
  std::size_t next = 0;
  bool ended = false;
  const auto take_more = [&] {
    while (!ended && uploads.pending() < kMaxUploadsInFlight && next < list.size()) {
      if (exit.load()) {
        ended = true;
        break;
      }
      auto bytes = std::make_shared<Bytes>(std::move(list[next].second));
      const ChunkId id = list[next].first;
      ++next;
      uploads.spawn([router = router, disk_hex, id, bytes, gauge]() mutable {
        const std::uint64_t now = gauge->in_flight.fetch_add(1) + 1;
        std::uint64_t seen = gauge->peak.load();
        while (now > seen && !gauge->peak.compare_exchange_weak(seen, now)) {
        }
        auto put = router.put(disk_hex, id, *bytes);
        gauge->in_flight.fetch_sub(1);
        // Released as soon as the upload ends, whatever its result, back to
        // the buffer pool for the next chunk read (sealed bytes, no secret).
        give_buffer(std::move(*bytes));
        bytes.reset();
        if (!put) return Result(std::unexpect, std::move(put.error()));
        return Result(std::in_place, id, std::move(*put));
      });
    }
    if (next >= list.size()) ended = true;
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
  list.clear();
  out.peak = gauge->peak.load();
  return out;
}

}  // namespace velmora
