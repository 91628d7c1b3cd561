#include "mount/worker.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "mount/block_on.hpp"
#include "mount/diag.hpp"
#include "storage/executor.hpp"
#include "types/perf.hpp"

namespace velmora {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::uint64_t whole_ms(SteadyClock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

const char* mode_name(SaveMode mode) {
  switch (mode) {
    case SaveMode::Incremental:
      return "Incremental";
    case SaveMode::Compact:
      return "Compact";
    case SaveMode::Checkpoint:
      return "Checkpoint";
  }
  return "Incremental";
}

const char* yes_no(bool b) { return b ? "true" : "false"; }

std::string fs_text(CoreError e) { return FsError::from_core_error(std::move(e)).display(); }

// What a finished save leaves the caller to know: absent when it reached the store.
std::optional<std::string> outcome_failure(const CommitOutcome& outcome) {
  switch (outcome.kind) {
    case CommitOutcome::Done:
      return std::nullopt;
    case CommitOutcome::Offline:
      return std::string("offline: server non raggiungibile");
    case CommitOutcome::Failed:
      return outcome.text;
  }
  return std::nullopt;
}

}  // namespace

const std::optional<std::string>& note_state_write(SharedFileSystem& fs,
                                                   const std::optional<std::string>& failure) {
  fs.unstored = failure;
  return failure;
}

std::optional<std::string> state_write_failure(const CommitOutcome& outcome,
                                               const CoreResult<void>& finished) {
  if (auto failure = outcome_failure(outcome)) return failure;
  if (!finished) return fs_text(finished.error());
  return std::nullopt;
}

std::uint64_t wall_secs() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

FinishedWrite finish_written(SharedFileSystem& fs, CommitPlan plan, const CommitOutcome& outcome,
                             const char* what, StagedReleaser* releaser,
                             const std::function<void(const Engine&)>& under_lock) {
  std::shared_ptr<ChunkL2> l2;
  std::vector<ChunkL2::StagedClaim> claims;
  FinishedWrite out{{}, std::nullopt};
  {
    std::lock_guard lock(fs.mutex);
    Engine& engine = fs.fs.engine();
    // Taken out of the plan, whose finish would delete them under the lock.
    if (outcome.kind == CommitOutcome::Done) {
      l2 = engine.l2_cache();
      claims = std::exchange(plan.staged_claims, {});
    }
    out.finished = engine.finish_commit(std::move(plan), outcome);
    if (!out.finished && what != nullptr) mount_diag_error(what, fs_text(out.finished.error()));
    out.failure = note_state_write(fs, state_write_failure(outcome, out.finished));
    if (under_lock) under_lock(engine);
  }
  if (l2 && !claims.empty()) {
    if (releaser) {
      releaser->release(std::move(l2), std::move(claims));
    } else {
      l2->release_staged(claims);
    }
  }
  return out;
}

std::optional<std::string> save_state(SharedFileSystem& fs, std::mutex& save_lock, SaveMode mode,
                                      StagedReleaser* releaser) {
  std::lock_guard save(save_lock);
  return save_state_held(fs, mode, releaser);
}

std::optional<std::string> save_state_held(SharedFileSystem& fs, SaveMode mode,
                                           StagedReleaser* releaser) {
  const bool perf = perf_enabled();
  SteadyClock::time_point t0{};
  if (perf) t0 = SteadyClock::now();
  std::optional<CommitPlan> plan;
  // The syncs this save makes durable once its state is kept.
  std::uint64_t covers = 0;
  {
    std::lock_guard lock(fs.mutex);
    covers = fs.sync_tickets;
    auto prepared = fs.fs.engine().prepare_commit(mode);
    if (!prepared) {
      std::string text = fs_text(prepared.error());
      mount_diag_error("save_state.prepare", text);
      return text;
    }
    if (!*prepared) {
      // Nothing the kept state lacks.
      fs.durable_through = std::max(fs.durable_through, covers);
      // Offline, the save went to the pending folder only: the store still
      // lacks it.
      const Engine& engine = fs.fs.engine();
      if (engine.is_offline() && engine.has_pending_state_file() && !fs.unstored) {
        fs.unstored = "offline: server non raggiungibile";
      }
      return std::nullopt;
    }
    plan = std::move(**prepared);
  }
  const std::uint64_t prep_ms = perf ? whole_ms(SteadyClock::now() - t0) : 0;
  const CommitOutcome outcome = mount_block_on([&] { return execute_commit_plan(*plan); });
  const std::uint64_t total_ms = perf ? whole_ms(SteadyClock::now() - t0) : 0;
  const std::uint64_t net_ms = total_ms > prep_ms ? total_ms - prep_ms : 0;
  const auto compact_note = [](const Engine& engine) {
    mount_diag("save_state.compact", std::string("offline=") + yes_no(engine.is_offline()) +
                                         " size_hist=" + std::to_string(engine.size_info().size_history.size()) +
                                         " kinds=[" + engine.size_history_kinds() + "]");
  };
  const auto under_lock = [&](const Engine& engine) {
    if (mode == SaveMode::Checkpoint) compact_note(engine);
  };
  FinishedWrite done = finish_written(fs, std::move(*plan), outcome, "save_state.commit", releaser,
                                      under_lock);
  if (done.finished) {
    // Kept in the store or in the pending file: durable either way.
    std::lock_guard lock(fs.mutex);
    fs.durable_through = std::max(fs.durable_through, covers);
  }
  if (perf) {
    std::fprintf(stderr, "VMPERF %llu mount.save_state mode=%s prep_ms=%llu net_ms=%llu\n",
                 static_cast<unsigned long long>(perf_count()), mode_name(mode),
                 static_cast<unsigned long long>(prep_ms), static_cast<unsigned long long>(net_ms));
  }
  return std::move(done.failure);
}

void auto_snapshot(SharedFileSystem& fs, std::mutex& save_lock, std::uint64_t now_secs,
                   const AutoSnapshotPolicy& policy) {
  std::lock_guard save(save_lock);
  std::optional<CommitPlan> plan;
  {
    std::lock_guard lock(fs.mutex);
    auto prepared = fs.fs.engine().auto_snapshot(now_secs, policy);
    if (!prepared) {
      mount_diag_error("auto_snapshot.prepare", fs_text(prepared.error()));
      return;
    }
    if (!*prepared) return;
    plan = std::move(**prepared);
  }
  const CommitOutcome outcome = mount_block_on([&] { return execute_commit_plan(*plan); });
  (void)finish_written(fs, std::move(*plan), outcome, "auto_snapshot.commit");
}

// Chunks one pass of the worker's drain takes from the staged ones: short
// enough that the drive's lock is taken only briefly for each pass.
constexpr std::uint64_t kDrainBatch = 64;

// Deletions in flight at once: a few overlap a busy disk's waits; more
// would only take pool threads from the uploads.
constexpr std::size_t kReleasesInFlight = 2;

struct StagedReleaser::Queue {
  std::mutex mu;
  std::deque<std::pair<std::shared_ptr<ChunkL2>, std::vector<ChunkL2::StagedClaim>>> items;
  std::size_t running = 0;
};

StagedReleaser::StagedReleaser()
    : queue_(std::make_shared<Queue>()),
      tasks_(std::make_unique<TaskSet<StorageResult<void>>>(Executor::io())) {}

StagedReleaser::~StagedReleaser() { finish(); }

void StagedReleaser::release(std::shared_ptr<ChunkL2> l2, std::vector<ChunkL2::StagedClaim> claims) {
  if (!l2 || claims.empty()) return;
  {
    std::lock_guard lock(queue_->mu);
    queue_->items.emplace_back(std::move(l2), std::move(claims));
    if (queue_->running >= kReleasesInFlight) return;
    ++queue_->running;
  }
  tasks_->spawn([queue = queue_]() -> StorageResult<void> {
    for (;;) {
      std::pair<std::shared_ptr<ChunkL2>, std::vector<ChunkL2::StagedClaim>> item;
      {
        std::lock_guard lock(queue->mu);
        if (queue->items.empty()) {
          --queue->running;
          return {};
        }
        item = std::move(queue->items.front());
        queue->items.pop_front();
      }
      item.first->release_staged(item.second);
    }
  });
}

void StagedReleaser::finish() {
  while (tasks_->next()) {
  }
}

DrainResult drain_staged(SharedFileSystem& fs, std::uint64_t max_chunks,
                         const std::atomic<bool>& exit, std::atomic<std::uint64_t>& rate) {
  std::vector<ChunkId> ids;
  std::shared_ptr<ChunkL2> l2;
  std::optional<UploadTarget> target;
  {
    std::lock_guard lock(fs.mutex);
    Engine& engine = fs.fs.engine();
    if (engine.is_offline() || engine.is_stalled()) {
      rate.store(0);
      return DrainResult::NothingStaged;
    }
    ids = engine.staged_batch(max_chunks);
    if (ids.empty()) {
      rate.store(0);
      return DrainResult::NothingStaged;
    }
    l2 = engine.l2_cache();
    target = engine.upload_target();
  }
  if (!l2) {
    rate.store(0);
    return DrainResult::NothingStaged;
  }
  // What the upload tasks read so far, for the rate's estimate; shared with
  // them, as they may outlive an abandoned drain.
  struct Reads {
    std::atomic<std::uint64_t> chunks{0};
    std::atomic<std::uint64_t> bytes{0};
    // Chunks whose staged copy was not there.
    std::mutex mu;
    std::vector<ChunkId> missing;
  };
  const auto reads = std::make_shared<Reads>();
  // Each upload task reads its own chunk as it starts: a batch's reads no
  // longer stand, one batch at a time, before its first upload.
  ChunkReader read = [l2, reads](const ChunkId& id) -> std::optional<Bytes> {
    std::optional<Bytes> sealed = l2->get(id);
    if (sealed) {
      reads->bytes.fetch_add(sealed->size());
      reads->chunks.fetch_add(1);
    } else {
      std::lock_guard lock(reads->mu);
      reads->missing.push_back(id);
    }
    return sealed;
  };
  const SteadyClock::time_point start = SteadyClock::now();
  bool progress = false;
  std::uint64_t uploaded = 0;
  // One task records the batches, one after another in their order, so the
  // drain's thread goes straight back to starting uploads; the chunks' cache
  // files stay until a save names the placements. Every recording ends
  // before this function returns, so the next pass never takes an uploaded
  // chunk again.
  struct Recording {
    std::mutex mu;
    std::deque<UploadedBatch> queue;
    bool running = false;
  } recording;
  TaskSet<StorageResult<void>> recorder(Executor::io());
  const auto record = [&fs, &recording]() -> StorageResult<void> {
    for (;;) {
      UploadedBatch batch;
      {
        std::lock_guard lock(recording.mu);
        if (recording.queue.empty()) {
          recording.running = false;
          return {};
        }
        batch = std::move(recording.queue.front());
        recording.queue.pop_front();
      }
      std::lock_guard lock(fs.mutex);
      fs.fs.engine().mark_uploaded(batch);
    }
  };
  auto on_chunks_uploaded = [&](UploadedBatch batch) {
    progress = true;
    uploaded += batch.size();
    const unsigned __int128 ms = std::max<std::uint64_t>(whole_ms(SteadyClock::now() - start), 1);
    // The chunks read so far stand for the size of those uploaded.
    const std::uint64_t read_chunks = std::max<std::uint64_t>(reads->chunks.load(), 1);
    const unsigned __int128 estimated =
        static_cast<unsigned __int128>(uploaded) * reads->bytes.load() / read_chunks;
    rate.store(static_cast<std::uint64_t>(estimated * 1000 / ms));
    bool start_recorder = false;
    {
      std::lock_guard lock(recording.mu);
      recording.queue.push_back(std::move(batch));
      start_recorder = !std::exchange(recording.running, true);
    }
    if (start_recorder) recorder.spawn(record);
  };
  const DrainOutcome outcome = mount_block_on([&] {
    return drain_staged_uploads(std::move(ids), std::move(read), target->router, target->disk_hex,
                                exit, on_chunks_uploaded, 8);
  });
  while (recorder.next()) {
  }
  // A chunk gone from the cache (deleted behind the program's back, a disk
  // error) cannot go up from here: it is reported and set aside, so that it
  // does not hold back every chunk behind it, pass after pass.
  std::size_t set_aside = 0;
  {
    std::vector<ChunkId> missing;
    {
      std::lock_guard lock(reads->mu);
      missing = std::move(reads->missing);
    }
    if (!missing.empty()) {
      std::lock_guard lock(fs.mutex);
      set_aside = fs.fs.engine().set_aside_missing(missing);
    }
  }
  if (set_aside > 0) {
    mount_diag_error("drain.missing", std::to_string(set_aside) +
                                          " chunk mancanti dalla cache locale: saltati, il resto "
                                          "del caricamento prosegue");
  }
  if (reads->chunks.load() == 0 && !progress) {
    rate.store(0);
    return set_aside > 0 ? DrainResult::SetAside : DrainResult::NothingStaged;
  }
  const std::uint64_t total_bytes = reads->bytes.load();
  if (outcome.went_offline && !progress) {
    std::lock_guard lock(fs.mutex);
    fs.fs.engine().mark_offline();
  }
  if (outcome.stall) {
    std::lock_guard lock(fs.mutex);
    fs.fs.engine().mark_stalled();
  }
  if (progress) {
    const unsigned __int128 ms = std::max<std::uint64_t>(whole_ms(SteadyClock::now() - start), 1);
    const auto chunk_s = static_cast<std::uint64_t>(uploaded * static_cast<unsigned __int128>(1000) / ms);
    const auto mb_s =
        static_cast<std::uint64_t>((total_bytes * static_cast<unsigned __int128>(1000) / ms) >> 20);
    mount_diag("drain.rate", "chunks=" + std::to_string(uploaded) +
                                 " bytes=" + std::to_string(total_bytes) +
                                 " ms=" + std::to_string(static_cast<std::uint64_t>(ms)) +
                                 " chunk_s=" + std::to_string(chunk_s) +
                                 " MB_s=" + std::to_string(mb_s) +
                                 " peak=" + std::to_string(outcome.peak));
  }
  if (progress) return DrainResult::Uploaded;
  return set_aside > 0 ? DrainResult::SetAside : DrainResult::NoneUploaded;
}

bool drain_batch(SharedFileSystem& fs, std::uint64_t max_chunks, const std::atomic<bool>& exit,
                 std::atomic<std::uint64_t>& rate) {
  const DrainResult result = drain_staged(fs, max_chunks, exit, rate);
  return result == DrainResult::Uploaded || result == DrainResult::SetAside;
}

std::optional<std::string> final_flush(SharedFileSystem& fs, std::mutex& save_lock,
                                       std::atomic<bool>& dirty,
                                       const std::optional<AutoSnapshotPolicy>& policy,
                                       bool read_only, bool pending) {
  if (read_only) return std::nullopt;
  dirty.store(false);
  if (policy) {
    auto_snapshot(fs, save_lock, wall_secs(), *policy);
    if (!pending) {
      std::lock_guard lock(fs.mutex);
      (void)mount_block_on([&] { return fs.fs.collect_garbage(); });
    }
  }
  return save_state(fs, save_lock, SaveMode::Compact);
}

// ---- the worker loop ------------------------------------------------------------------

WorkerPass::WorkerPass(WorkerContext context) : ctx_(std::move(context)) {
  last_save_ = last_snapshot_ = last_retry_ = last_unsaved_retry_ = SteadyClock::now();
}

bool WorkerPass::run_once() {
  // Offline retry: whenever the engine is offline (not only with chunks
  // waiting), so a disk whose saves went to its pending state leaves offline
  // too; the retried save then brings the state to the store.
  const SteadyClock::time_point now = SteadyClock::now();
  if (now - last_retry_ >= ctx_.periods.retry) {
    bool retried = false;
    {
      std::lock_guard lock(ctx_.fs->mutex);
      Engine& engine = ctx_.fs->fs.engine();
      if (engine.is_offline() && !engine.is_stalled()) {
        engine.set_space_offline(false);
        retried = true;
      }
    }
    if (retried) {
      mount_diag("offline.retry", "riprovo la rete (auto-recovery)");
      ctx_.dirty->store(true);
      drained_at_.reset();
    }
    last_retry_ = SteadyClock::now();
  }

  // Drain. An earlier drain that found nothing, with no change since, needs
  // no new walk of the disk for staged chunks.
  bool progress = false;
  const std::uint64_t changes = ctx_.changes ? ctx_.changes->load() : 0;
  if (!(ctx_.changes && drained_at_ && *drained_at_ == changes)) {
    // What is about to go up shows while it does: the window reads this
    // count, not the disk, and a batch may take long.
    report_pending();
    DrainResult last = DrainResult::NothingStaged;
    while (!ctx_.exit_now->load()) {
      last = drain_staged(*ctx_.fs, kDrainBatch, *ctx_.exit_now, *ctx_.upload_rate);
      report_pending();
      if (last == DrainResult::SetAside) continue;  // the chunks behind them next
      if (last != DrainResult::Uploaded) break;
      progress = true;
      // A long backlog is saved as it goes up: the staged copies of what the
      // saves name are deleted behind them, and a crash repeats less.
      if (!ctx_.finish->load() && SteadyClock::now() - last_save_ >= ctx_.periods.save) {
        (void)save_state(*ctx_.fs, *ctx_.save_lock, SaveMode::Incremental, &releaser_);
        last_save_ = SteadyClock::now();
      }
    }
    if (progress) ctx_.dirty->store(true);
    // Only "nothing staged" is remembered: failed uploads are tried again.
    if (last == DrainResult::NothingStaged && !progress) {
      drained_at_ = changes;
    } else {
      drained_at_.reset();
    }
  }

  // Content a full or failing store refused is written again, at the pace of
  // the saves, while the disk is mounted.
  if (SteadyClock::now() - last_unsaved_retry_ >= ctx_.periods.save) {
    bool stored = false;
    {
      std::lock_guard lock(ctx_.fs->mutex);
      stored = mount_block_on([&] { return ctx_.fs->fs.retry_unsaved(); });
    }
    if (stored) {
      ctx_.dirty->store(true);
      if (ctx_.changes) ctx_.changes->fetch_add(1);
    }
    last_unsaved_retry_ = SteadyClock::now();
  }

  if (ctx_.finish->load()) return finishing_check(progress);

  // Periodic save.
  if (SteadyClock::now() - last_save_ >= ctx_.periods.save && ctx_.dirty->exchange(false)) {
    (void)save_state(*ctx_.fs, *ctx_.save_lock, SaveMode::Incremental, &releaser_);
    last_save_ = SteadyClock::now();
    // A save that fell offline, or a retry, may leave chunks to look at.
    drained_at_.reset();
  }

  collect_released();

  // Automatic snapshot.
  if (ctx_.policy) {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - last_snapshot_).count();
    if (static_cast<std::uint64_t>(secs) >= ctx_.policy->interval_secs) {
      auto_snapshot(*ctx_.fs, *ctx_.save_lock, wall_secs(), *ctx_.policy);
      last_snapshot_ = SteadyClock::now();
    }
  }
  return true;
}

// A file rewritten in place again and again (a database at each of its
// transactions) lets go of chunks at every store; without a collection while
// mounted they would stay in the store until the trash is emptied. The bar
// grows with the disk, so the collections' walks of the whole disk stay a
// small share of the work that made the garbage.
void WorkerPass::collect_released() {
  {
    std::lock_guard lock(ctx_.fs->mutex);
    const Engine& engine = ctx_.fs->fs.engine();
    const std::uint64_t released = engine.released_bytes();
    const std::uint64_t least = ctx_.periods.collect_released_min;
    if (released < least || engine.is_offline()) return;
    if (!collect_at_) collect_at_ = std::max(least, engine.placed_bytes() / 8);
    if (released < *collect_at_) return;
  }
  const SteadyClock::time_point t = SteadyClock::now();
  std::lock_guard save(*ctx_.save_lock);
  std::lock_guard lock(ctx_.fs->mutex);
  Engine& engine = ctx_.fs->fs.engine();
  auto stats = mount_block_on([&] { return engine.collect_garbage(); });
  collect_at_.reset();
  if (!stats) {
    mount_diag_error("gc.rilasciati", fs_text(stats.error()));
    return;
  }
  mount_diag("gc.rilasciati", "chunks=" + std::to_string(stats->chunks_removed) +
                                  " bytes=" + std::to_string(stats->bytes_freed) +
                                  " ms=" + std::to_string(whole_ms(SteadyClock::now() - t)));
}

void WorkerPass::report_pending() {
  if (!ctx_.pending) return;
  std::lock_guard lock(ctx_.fs->mutex);
  ctx_.pending->store(ctx_.fs->fs.pending_uploads());
}

bool WorkerPass::finishing_check(bool progress) {
  std::uint64_t pending = 0;
  bool offline = false;
  bool stalled = false;
  {
    std::lock_guard lock(ctx_.fs->mutex);
    pending = ctx_.fs->fs.pending_uploads();
    offline = ctx_.fs->fs.engine().is_offline();
    stalled = ctx_.fs->fs.engine().is_stalled();
  }
  if (ctx_.pending) ctx_.pending->store(pending);
  bool final_step = false;
  if (progress) {
    idle_passes_ = 0;
    final_step = pending == 0 || offline || stalled;
  } else {
    const std::uint32_t n = idle_passes_ + 1;
    if (pending == 0 || offline || stalled || idle_passes_ + 1 >= ctx_.periods.finish_idle_passes) {
      final_step = true;
    } else {
      std::this_thread::sleep_for(ctx_.periods.finish_pause);
    }
    idle_passes_ = n;
  }
  // A reattach cleared finish meanwhile: back to ordinary passes.
  if (!final_step || !ctx_.finish->load()) return true;
  const SteadyClock::time_point t = SteadyClock::now();
  std::optional<std::string> failure =
      final_flush(*ctx_.fs, *ctx_.save_lock, *ctx_.dirty, ctx_.policy, false, pending > 0);
  ctx_.worker_done->store(true);
  mount_diag("deferred.finalize", "ms=" + std::to_string(whole_ms(SteadyClock::now() - t)) +
                                      " leftover=" + std::to_string(pending) +
                                      " offline=" + yes_no(offline) +
                                      " stall=" + std::to_string(idle_passes_));
  if (failure) mount_diag_error("deferred.flush", "stato non salvato nello store: " + *failure);
  return false;
}

void mount_worker_loop(WorkerContext context) {
  WorkerPass pass(std::move(context));
  const WorkerContext& ctx = pass.context();
  // The tick is slept in short slices so that an unmount waiting for the
  // thread is not held up by a whole tick.
  constexpr auto kSlice = std::chrono::milliseconds(5);
  while (true) {
    if (ctx.exit_now->load()) return;
    const auto wake = SteadyClock::now() + ctx.periods.tick;
    for (auto now = SteadyClock::now(); now < wake && !ctx.exit_now->load();
         now = SteadyClock::now()) {
      std::this_thread::sleep_for(std::min<SteadyClock::duration>(kSlice, wake - now));
    }
    if (ctx.exit_now->load()) return;
    if (!pass.run_once()) return;
  }
}

}  // namespace velmora
