#pragma once

// The per-disk worker thread and the procedures it shares with the mount
// handle: the three-phase save and automatic snapshot, one bounded upload
// drain of staged chunks, and the final flush. Every network wait runs
// without the FileSystem mutex; saves and snapshots hold the save lock
// across theirs, so two of them never overlap. Lock order: the save lock,
// then the FileSystem mutex.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/engine/thinning.hpp"
#include "mount/callbacks.hpp"
#include "mount/mount_handle.hpp"
#include "storage/executor.hpp"

namespace velmora {

// What the worker thread shares with its handle.
struct WorkerContext {
  std::optional<AutoSnapshotPolicy> policy;
  WorkerPeriods periods;
  std::shared_ptr<std::atomic<bool>> exit_now;
  std::shared_ptr<SharedFileSystem> fs;
  std::shared_ptr<std::atomic<std::uint64_t>> upload_rate;
  std::shared_ptr<std::atomic<bool>> dirty;
  // Advanced by the drive callbacks with every change: a pass that finds it
  // unmoved since its last empty drain skips the walk for staged chunks.
  std::shared_ptr<std::atomic<std::uint64_t>> changes;
  std::shared_ptr<std::atomic<bool>> finish;
  std::shared_ptr<std::mutex> save_lock;
  std::shared_ptr<std::atomic<bool>> worker_done;
  // The count of chunks still to upload, refreshed by the worker after its
  // drains, so the window's polling reads it without the disk's lock.
  std::shared_ptr<std::atomic<std::uint64_t>> pending;
};

// The thread body.
void mount_worker_loop(WorkerContext context);

// Deletes the staged copies of saved uploads on the I/O pool, outside the
// drive's lock, a few batches at a time; the worker's periodic save hands
// them over and goes on with its next pass. Destroying it waits for every
// deletion handed over.
class StagedReleaser {
 public:
  StagedReleaser();
  ~StagedReleaser();
  StagedReleaser(const StagedReleaser&) = delete;
  StagedReleaser& operator=(const StagedReleaser&) = delete;
  void release(std::shared_ptr<ChunkL2> l2, std::vector<ChunkL2::StagedClaim> claims);
  // Waits until everything handed over so far is released.
  void finish();

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;
  std::unique_ptr<TaskSet<StorageResult<void>>> tasks_;
};

// The last phase of a save around a written plan: finish_commit and the note
// of the state write under the drive's lock (`under_lock` runs there too),
// then, once the lock is let go, the staged copies of the uploads a save that
// reached the store names are deleted, through `releaser` when given, else at
// once. A failed finish is logged under `what` when one is given.
struct FinishedWrite {
  CoreResult<void> finished;
  // The noted failure of the state write (note_state_write).
  std::optional<std::string> failure;
};
FinishedWrite finish_written(SharedFileSystem& fs, CommitPlan plan, const CommitOutcome& outcome,
                             const char* what = nullptr, StagedReleaser* releaser = nullptr,
                             const std::function<void(const Engine&)>& under_lock = {});

// One pass of the worker without its sleep, for the loop and for measuring
// what an idle pass costs. Returns false when the thread must end.
class WorkerPass {
 public:
  explicit WorkerPass(WorkerContext context);
  bool run_once();
  const WorkerContext& context() const { return ctx_; }

 private:
  bool finishing_check(bool progress);
  void report_pending();
  void collect_released();

  WorkerContext ctx_;
  // The periodic save's deletions run behind the next passes.
  StagedReleaser releaser_;
  std::chrono::steady_clock::time_point last_save_;
  std::chrono::steady_clock::time_point last_snapshot_;
  std::chrono::steady_clock::time_point last_retry_;
  std::chrono::steady_clock::time_point last_unsaved_retry_;
  std::uint32_t idle_passes_ = 0;
  // The change count at the last drain that found nothing to upload.
  std::optional<std::uint64_t> drained_at_;
  // Released bytes that start a collection; worked out again after each.
  std::optional<std::uint64_t> collect_at_;
};

// Failures become diagnostic lines. Absent when the state reached the store
// (or there was nothing to save); else why not: an error's text, or that the
// store was offline or failed and the state was kept locally (or not kept).
// The staged copies of uploads the written state names are then deleted
// outside the drive's lock: handed to `releaser` when given, else before it
// returns.
std::optional<std::string> save_state(SharedFileSystem& fs, std::mutex& save_lock, SaveMode mode,
                                      StagedReleaser* releaser = nullptr);
// The same with the save lock already held by the caller.
std::optional<std::string> save_state_held(SharedFileSystem& fs, SaveMode mode,
                                           StagedReleaser* releaser = nullptr);
void auto_snapshot(SharedFileSystem& fs, std::mutex& save_lock, std::uint64_t now_secs,
                   const AutoSnapshotPolicy& policy);
// Records how a write of the state ended (absent: it reached the store) in
// fs.unstored; the FileSystem mutex is held. Returns `failure`.
const std::optional<std::string>& note_state_write(SharedFileSystem& fs,
                                                   const std::optional<std::string>& failure);
// The write's failure: the outcome's, else finish_commit's error text.
std::optional<std::string> state_write_failure(const CommitOutcome& outcome,
                                               const CoreResult<void>& finished);
enum class DrainResult : std::uint8_t {
  Uploaded,       // at least one chunk uploaded and recorded
  NoneUploaded,   // chunks were there, none went up
  NothingStaged,  // nothing to upload (or offline, stalled, no cache)
  SetAside,       // none went up, but chunks missing from the cache were set
                  // aside: the next batch takes those behind them
};
DrainResult drain_staged(SharedFileSystem& fs, std::uint64_t max_chunks,
                         const std::atomic<bool>& exit, std::atomic<std::uint64_t>& rate);
// True when the drain moved on: a chunk uploaded and recorded, or chunks
// missing from the cache set aside.
bool drain_batch(SharedFileSystem& fs, std::uint64_t max_chunks, const std::atomic<bool>& exit,
                 std::atomic<std::uint64_t>& rate);
// The save lock is taken inside; nothing for a view. What save_state said.
std::optional<std::string> final_flush(SharedFileSystem& fs, std::mutex& save_lock, std::atomic<bool>& dirty,
                 const std::optional<AutoSnapshotPolicy>& policy, bool read_only, bool pending);

// Whole seconds since 1970 (0 before).
std::uint64_t wall_secs();

}  // namespace velmora
