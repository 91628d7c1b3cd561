/*
 * Starts, serves and ends a mounted disk. The engine sits in a SharedFileSystem whose mutex guards
 * it; a host serves it on a drive and, except for read-only views, a worker thread works beside
 * it, steered through shared atomics. Unmounting removes the drive, joins the worker, then
 * trashes, retries, uploads and flushes what is left. MountShare and CheckpointGuard reach the
 * same file system from outside the handle. Where both locks are taken here, the save lock comes
 * before the mutex, and commit plans are executed without the mutex.
 */
#include "mount/mount_handle.hpp"

#include <thread>

#include "mount/block_on.hpp"
#include "mount/diag.hpp"
#include "mount/host.hpp"
#include "mount/worker.hpp"
#include "types/result.hpp"

namespace velmora {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Whole milliseconds since `t`, rounded down. A point still in the future gives 0 instead of a
// negative count wrapped into a huge unsigned one.
std::uint64_t ms_since(SteadyClock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

template <class T>
std::shared_ptr<std::atomic<T>> atomic_of(T v) {
  return std::make_shared<std::atomic<T>>(v);
}

}  // namespace

// What one handle owns. The worker must be joined before this is destroyed, since destroying a
// joinable std::thread ends the process; unmount sees to that. The atomics and the save lock sit
// behind shared pointers because the worker's context holds its own shares of them, and the host
// gets some as well.
struct MountHandle::State {
  std::optional<AutoSnapshotPolicy> policy;
  WorkerPeriods periods;
  std::unique_ptr<WinFspHost> host;
  std::string drive;
  std::shared_ptr<SharedFileSystem> fs;
  std::shared_ptr<std::atomic<bool>> dirty = atomic_of(false);
  std::shared_ptr<std::atomic<bool>> exit_now = atomic_of(false);
  std::shared_ptr<std::mutex> save_lock = std::make_shared<std::mutex>();
  // Set when the worker is to make the final save itself and report it through worker_done;
  // reattach takes the request back.
  std::shared_ptr<std::atomic<bool>> finish = atomic_of(false);
  std::shared_ptr<std::atomic<bool>> worker_done = atomic_of(false);
  std::shared_ptr<std::atomic<std::uint64_t>> upload_rate = atomic_of<std::uint64_t>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> changes = atomic_of<std::uint64_t>(0);
  // The last known count of pending uploads, readable while the file-system mutex is busy.
  std::shared_ptr<std::atomic<std::uint64_t>> pending_cache = atomic_of<std::uint64_t>(0);
  std::thread worker;
  bool read_only = false;
  bool abandoned = false;

  WorkerContext worker_context() const {
    return WorkerContext{policy, periods,     exit_now, fs,   upload_rate,
                         dirty,  changes,     finish,   save_lock, worker_done, pending_cache};
  }
  void start_worker() { worker = std::thread(mount_worker_loop, worker_context()); }
  // The `versions` flag follows the presence of a snapshot policy; a read-only view sets none and
  // so passes false.
  Result<std::unique_ptr<WinFspHost>, MountError> start_host(const std::string& on) {
    return start_winfsp_host(fs, dirty, changes, on, policy.has_value(), read_only, save_lock);
  }
};

// ---- creation ---------------------------------------------------------------------------

namespace {

// What a mounted drive and a headless worker share: the engine under its
// file-system layer, the policy and the worker's periods.
std::unique_ptr<MountHandle::State> new_mount_state(Engine engine,
                                                    std::optional<AutoSnapshotPolicy> policy,
                                                    WorkerPeriods periods) {
  engine.set_mounted(true);
  auto state = std::make_unique<MountHandle::State>();
  // The engine is asked before it is moved into the file system below, after which this local no
  // longer holds the disk. Readers of the cache thus have a figure before the worker has run.
  state->pending_cache->store(engine.pending_count());
  state->policy = policy;
  state->periods = periods;
  state->fs = std::make_shared<SharedFileSystem>(FileSystem(std::move(engine)));
  return state;
}

}  // namespace

// The host starts before the worker: if the drive cannot be mounted, the state is destroyed with
// no thread to join. The drive name is moved into the state only after start_host has read it.
Result<MountHandle, MountError> mount_filesystem(Engine engine, std::string drive,
                                                        std::optional<AutoSnapshotPolicy> policy,
                                                        WorkerPeriods periods) {
  // The one writing instance of the disk now: staged chunks its state no
  // longer needs may leave the cache. (A headless worker leaves them to the
  // next mount: a mount of the same disk may have begun meanwhile.)
  engine.clean_stale_staging();
  auto state = new_mount_state(std::move(engine), policy, periods);
  auto host = state->start_host(drive);
  if (!host) return std::unexpected(host.error());
  state->host = std::move(*host);
  state->drive = std::move(drive);
  state->start_worker();
  return MountHandle(std::move(state));
}

// Serves a disk that has no drive. The finish flag is set before the thread starts, so the worker
// cannot miss it, and is_mounted stays false until reattach supplies a host.
MountHandle start_mount_worker(Engine engine, std::optional<AutoSnapshotPolicy> policy,
                               WorkerPeriods periods) {
  auto state = new_mount_state(std::move(engine), policy, periods);
  state->finish->store(true);
  state->start_worker();
  return MountHandle(std::move(state));
}

// A view gets neither worker nor policy, so unmount has no thread to join for it and skips the
// retry of unsaved files and the drain.
Result<MountHandle, MountError> mount_read_only_view(Engine engine, std::string drive) {
  engine.set_mounted(true);
  auto state = std::make_unique<MountHandle::State>();
  state->read_only = true;
  state->fs = std::make_shared<SharedFileSystem>(FileSystem::new_read_only(std::move(engine)));
  auto host = state->start_host(drive);
  if (!host) return std::unexpected(host.error());
  state->host = std::move(*host);
  state->drive = std::move(drive);
  return MountHandle(std::move(state));
}

bool winfsp_is_installed() { return winfsp::host_is_installed(); }

// ---- lifetime ---------------------------------------------------------------------------

MountHandle::MountHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}
MountHandle::MountHandle(MountHandle&&) noexcept = default;
// The state held so far is unmounted before the new one moves in, which can take as long as a full
// unmount. Self-assignment is left alone, as it would unmount the very state to be kept. The text
// unmount returns is dropped here and in the destructor; only a direct call delivers it.
MountHandle& MountHandle::operator=(MountHandle&& other) noexcept {
  if (this != &other) {
    if (state_) (void)unmount();
    state_ = std::move(other.state_);
  }
  return *this;
}
MountHandle::~MountHandle() {
  if (state_) (void)unmount();
}

std::optional<std::string> MountHandle::unmount() {
  if (!state_) return std::nullopt;
  // Taking the state out empties the handle at once: a second unmount and the destructor find
  // nothing, and the state is destroyed on whichever path this function returns.
  std::unique_ptr<State> st = std::move(state_);
  const SteadyClock::time_point t0 = SteadyClock::now();
  // The copies still being written, noted before the drive goes: stopping the
  // host stores their content (it closes the opens the kernel never
  // released), and they then go into the disk's trash instead of standing in
  // the tree half-copied.
  std::vector<std::string> incomplete;
  if (!st->read_only && !st->abandoned) {
    std::lock_guard lock(st->fs->mutex);
    incomplete = st->fs->fs.incomplete_copies();
  }
  st->host.reset();
  // The flag goes up before the join, which would otherwise wait for a worker never told to end.
  // After the join the steps below no longer share the disk with it.
  st->exit_now->store(true);
  if (st->worker.joinable()) st->worker.join();
  // An abandoned handle ends here: nothing is trashed, retried, uploaded or saved.
  if (st->abandoned) {
    mount_diag("unmount.total", "ms=" + std::to_string(ms_since(t0)) + " abbandonato=1");
    return std::nullopt;
  }
  if (st->worker_done->load()) {
    mount_diag("unmount.total", "ms=" + std::to_string(ms_since(t0)) + " bg_finalized=1");
    // The finishing worker's own final save may have failed.
    std::lock_guard lock(st->fs->mutex);
    // The result is built before the guard releases the mutex.
    return st->fs->unstored;
  }
  mount_diag("unmount.join", "ms=" + std::to_string(ms_since(t0)) +
                                 " read_only=" + (st->read_only ? "true" : "false"));
  if (!incomplete.empty()) {
    std::uint64_t moved = 0;
    std::string first;
    {
      std::lock_guard lock(st->fs->mutex);
      Engine& engine = st->fs->fs.engine();
      // A path noted before the drive went may be gone by now, so each is looked up again, and one
      // that cannot be trashed is not counted. With three noted paths of which the first no longer
      // exists, `moved` ends at 2 and `first` is the second path.
      for (const std::string& path : incomplete) {
        if (!engine.stat(path)) continue;
        if (!engine.move_to_trash(path, wall_secs())) continue;
        if (moved++ == 0) first = path;
      }
    }
    if (moved > 0) {
      // Tells the final flush below that the tree has changed.
      st->dirty->store(true);
      mount_diag_error("unmount.copie_incomplete",
                       "rimosse=" + std::to_string(moved) + " prima=" + path_label(first));
    }
  }
  // Content a store refused during the mount gets one more try; what still
  // cannot be stored is told, never dropped without a word.
  std::optional<std::string> unsaved;
  if (!st->read_only) {
    std::vector<std::pair<std::string, std::string>> left;
    {
      std::lock_guard lock(st->fs->mutex);
      // A true answer marks the state dirty for the final flush, and the files still unsaved are
      // read under the same lock, so no change slips between the two.
      if (mount_block_on([&] { return st->fs->fs.retry_unsaved(); })) st->dirty->store(true);
      left = st->fs->fs.unsaved_files();
    }
    if (!left.empty()) {
      std::string names;
      // Two files left give "file non salvati (2): file#0000abcd, file#0000ef01: " and then the
      // reason of the first one alone. Paths are turned into labels because the text also goes to
      // the log.
      for (const auto& [path, why] : left) {
        if (!names.empty()) names += ", ";
        names += path_label(path);
      }
      unsaved = "file non salvati (" + std::to_string(left.size()) + "): " + names + ": " +
                left.front().second;
      mount_diag_error("unmount.non_salvati", *unsaved);
    }
  }
  std::uint64_t pending = 0;
  if (!st->read_only) {
    const SteadyClock::time_point t1 = SteadyClock::now();
    const SteadyClock::time_point deadline = t1 + st->periods.unmount_drain;
    std::atomic<bool> stay{false};
    // The batch runs before the clock is looked at, so even an unmount_drain of zero gets one
    // batch, and a batch begun in time is finished past the deadline. `stay` remains false
    // throughout; the loop ends when drain_batch answers false or the time is up.
    while (drain_batch(*st->fs, 4, stay, *st->upload_rate) && SteadyClock::now() < deadline) {
    }
    {
      std::lock_guard lock(st->fs->mutex);
      pending = st->fs->fs.pending_uploads();
    }
    mount_diag("unmount.drain",
               "ms=" + std::to_string(ms_since(t1)) + " leftover=" + std::to_string(pending));
  }
  // Runs for read-only views too; their `pending` is still 0, as the drain was skipped.
  std::optional<std::string> failure =
      final_flush(*st->fs, *st->save_lock, *st->dirty, st->policy, st->read_only, pending > 0);
  if (!failure && !st->read_only) {
    // Nothing left to write is no clean unmount when the last write of the
    // state failed (a worker's save, then the retry took the disk back
    // online) or the save was only kept offline: the store lacks the state.
    std::lock_guard lock(st->fs->mutex);
    const Engine& engine = st->fs->fs.engine();
    failure = st->fs->unstored;
    if (!failure && engine.is_offline() && engine.has_pending_state_file()) {
      failure = "offline: server non raggiungibile";
    }
  }
  if (failure) {
    // Whatever the store did not take stays in the pending folder.
    std::lock_guard lock(st->fs->mutex);
    (void)st->fs->fs.engine().save_pending_state(false);
    mount_diag_error("unmount.flush", "stato non salvato nello store: " + *failure);
  }
  mount_diag("unmount.total", "ms=" + std::to_string(ms_since(t0)));
  // Unsaved files come first, then the state's failure, joined by "; " when there are both. With
  // neither the answer is nullopt.
  if (unsaved) return failure ? *unsaved + "; " + *failure : *unsaved;
  return failure;
}

// ---- operations -------------------------------------------------------------------------

Result<void, MountError> MountHandle::reattach(std::string drive) {
  // Gives a drive to a handle without one, as after start_mount_worker or take_host. A handle that
  // still has its host succeeds unchanged, whatever `drive` says. The handle must still hold its
  // state.
  State& st = *state_;
  if (st.host) return {};
  // Withdrawn first, so that a worker which has not finished yet is kept instead of replaced.
  st.finish->store(false);
  // A worker that is done, or was never started, gets a successor. Both flags are lowered before
  // that, because the new thread shares the same atomics and would find them as the old one left
  // them.
  if (!st.read_only && (st.worker_done->load() || !st.worker.joinable())) {
    st.worker_done->store(false);
    st.exit_now->store(false);
    // Assigning to a std::thread that is still joinable ends the process, so the finished one is
    // joined first.
    if (st.worker.joinable()) st.worker.join();
    st.start_worker();
  }
  // The worker is already running at this point. If the host cannot start, it goes on and the
  // handle stays without a drive, so the call can be repeated.
  auto host = st.start_host(drive);
  if (!host) return std::unexpected(host.error());
  st.drive = std::move(drive);
  st.host = std::move(*host);
  return {};
}

bool MountHandle::is_mounted() const { return state_ && state_->host != nullptr; }

// The drive passes to the caller, and destroying the returned host removes it. The worker and the
// file system stay with the handle, which can reattach.
std::unique_ptr<WinFspHost> MountHandle::take_host() { return std::move(state_->host); }

std::uint64_t MountHandle::upload_rate() const { return state_->upload_rate->load(); }

bool MountHandle::has_local_state_file() const {
  std::lock_guard lock(state_->fs->mutex);
  return state_->fs->fs.engine().has_pending_state_file();
}

bool MountHandle::worker_finished() const { return state_->worker_done->load(); }

bool MountHandle::is_stalled() const {
  std::lock_guard lock(state_->fs->mutex);
  return state_->fs->fs.engine().is_stalled();
}

std::uint64_t MountHandle::writing_handle_count() const {
  std::lock_guard lock(state_->fs->mutex);
  return state_->fs->fs.writing_handle_count();
}

void MountHandle::request_finish() { state_->finish->store(true); }

// The guard does its work on destruction, so it is built in place inside the optional. It holds
// its own shares of the file system, save lock and dirty flag and may outlive the handle. A
// read-only view has nothing to save and gets none.
std::optional<CheckpointGuard> MountHandle::checkpoint_guard() const {
  if (state_->read_only) return std::nullopt;
  return std::optional<CheckpointGuard>(std::in_place, state_->policy, state_->fs,
                                        state_->save_lock, state_->dirty);
}

std::uint64_t MountHandle::pending_uploads() const {
  std::lock_guard lock(state_->fs->mutex);
  return state_->fs->fs.pending_uploads();
}

std::uint64_t MountHandle::pending_uploads_cached() const {
  // Does not wait: while another thread holds the mutex the last stored count is returned,
  // otherwise a fresh one is taken and stored for later callers.
  std::unique_lock lock(state_->fs->mutex, std::try_to_lock);
  if (!lock.owns_lock()) return state_->pending_cache->load();
  const std::uint64_t count = state_->fs->fs.pending_uploads();
  state_->pending_cache->store(count);
  return count;
}

// Does not even try the mutex, so the figure may be older than the one pending_uploads_cached
// gives.
std::uint64_t MountHandle::pending_uploads_reported() const { return state_->pending_cache->load(); }

std::optional<TrashFilterStats> MountHandle::trash_filter_stats() const {
  std::unique_lock lock(state_->fs->mutex, std::try_to_lock);
  // No figure is kept for this case, so a busy mutex gives nullopt instead of a wait.
  if (!lock.owns_lock()) return std::nullopt;
  return state_->fs->fs.trash_filter_stats();
}

std::optional<std::string> MountHandle::convert_format() {
  // Save lock first, then the mutex, as in publish_snapshot and create_snapshot; the opposite
  // order could deadlock against them. Both stay held through the whole conversion.
  std::lock_guard save(*state_->save_lock);
  std::lock_guard lock(state_->fs->mutex);
  auto done = mount_block_on([&] { return state_->fs->fs.convert_format(); });
  if (!done) return done.error().display();
  return std::nullopt;
}

// With drive "V:", "v:\Docs\a.txt" becomes "/Docs/a.txt" and "V:" alone becomes "/". Trailing
// backslashes of the drive are ignored, A to Z compare without case, and a path that does not
// begin with the drive gives nullopt.
std::optional<std::string> MountHandle::internal_path(std::string_view explorer_path) const {
  std::string_view prefix = state_->drive;
  while (!prefix.empty() && prefix.back() == '\\') prefix.remove_suffix(1);
  if (explorer_path.size() < prefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(explorer_path[i]) != lower(prefix[i])) return std::nullopt;
  }
  std::string rest(explorer_path.substr(prefix.size()));
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  if (!rest.empty() && rest.front() == '/') return rest;
  // The rest is empty or begins without a slash here: empty gives npos and so "/", while "Docs"
  // gives 0 and so "/Docs".
  std::size_t skip = rest.find_first_not_of('/');
  return "/" + (skip == std::string::npos ? std::string() : rest.substr(skip));
}

// The share works on the same file system and save lock as the handle, so its calls take turns
// with those of the worker and the drive.
MountShare MountHandle::share() const {
  return MountShare{state_->drive, state_->fs, state_->save_lock};
}

std::string MountHandle::version_view_path(std::string_view version, std::string_view name) const {
  return state_->drive + "\\" + std::string(kVersionsFolder.substr(1)) + "\\" + std::string(version) + "\\" +
         std::string(name);
}

bool MountHandle::uses_old_format() const {
  std::lock_guard lock(state_->fs->mutex);
  return state_->fs->fs.engine().uses_old_format();
}

const std::string& MountHandle::drive() const { return state_->drive; }

// Only raises flags: the worker is told to stop instead of finishing, but it is not joined and a
// drive stays up until unmount, which then leaves out its saving steps.
void MountHandle::abandon() {
  state_->abandoned = true;
  state_->finish->store(false);
  state_->exit_now->store(true);
}

// ---- checkpoint guard ---------------------------------------------------------------------

CheckpointGuard::CheckpointGuard(std::optional<AutoSnapshotPolicy> policy,
                                 std::shared_ptr<SharedFileSystem> fs,
                                 std::shared_ptr<std::mutex> save_lock,
                                 std::shared_ptr<std::atomic<bool>> dirty)
    : policy_(std::move(policy)),
      fs_(std::move(fs)),
      save_lock_(std::move(save_lock)),
      dirty_(std::move(dirty)) {}

// A moved-from shared_ptr is null, which is how the destructor of the emptied guard knows that it
// has nothing to do.
CheckpointGuard::CheckpointGuard(CheckpointGuard&& other) noexcept
    : policy_(std::move(other.policy_)),
      fs_(std::move(other.fs_)),
      save_lock_(std::move(other.save_lock_)),
      dirty_(std::move(other.dirty_)) {}

CheckpointGuard::~CheckpointGuard() {
  if (!fs_) return;
  // Cleared before the snapshot and the save, so that a change made while they run can set it
  // again; clearing it afterwards would wipe out that mark.
  dirty_->store(false);
  if (policy_) auto_snapshot(*fs_, *save_lock_, wall_secs(), *policy_);
  (void)save_state(*fs_, *save_lock_, SaveMode::Compact);
}

// ---- the shared part ------------------------------------------------------------------------

namespace {

// The three phases of a save around a prepared plan; the save lock is held by
// the caller.
std::optional<std::string> write_and_finish(SharedFileSystem& fs, CommitPlan plan) {
  // The plan is executed by reference and moved into finish_written only afterwards, together with
  // the outcome. The caller has released the file-system mutex by now, so the drive is not held up
  // by the write.
  const CommitOutcome outcome = mount_block_on([&] { return execute_commit_plan(plan); });
  const FinishedWrite done = finish_written(fs, std::move(plan), outcome);
  if (!done.finished) return FsError::from_core_error(done.finished.error()).display();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> MountShare::publish_snapshot(std::string label,
                                                        std::string kind) const {
  // An asked synchronisation is a retry of the network now: a disk marked
  // offline by an earlier failure would otherwise neither drain nor publish
  // until the worker's own retry.
  {
    std::lock_guard lock(fs->mutex);
    Engine& engine = fs->fs.engine();
    // A stalled engine keeps its offline mark; one that is merely offline is put back online.
    if (engine.is_offline() && !engine.is_stalled()) engine.set_space_offline(false);
  }
  std::atomic<bool> stay{false};
  std::atomic<std::uint64_t> rate{0};
  // Uploads go out before the save lock is taken, so other saves are not held up by them. `rate`
  // is a local, which leaves the upload rate shown by the handle untouched.
  while (drain_batch(*fs, 64, stay, rate)) {
  }
  std::lock_guard save(*save_lock);
  std::optional<CommitPlan> plan;
  {
    std::lock_guard lock(fs->mutex);
    auto prepared = mount_block_on([&] {
      return fs->fs.engine().prepare_publish(wall_secs(), std::move(label), std::move(kind));
    });
    if (!prepared) return FsError::from_core_error(prepared.error()).display();
    plan = std::move(*prepared);
  }
  // Only an unreachable store keeps the publication for later as a success;
  // any other failed write keeps the state locally too, but is the answer.
  const CommitOutcome outcome = mount_block_on([&] { return execute_commit_plan(*plan); });
  // Done for a failed write as well: the return on Failed comes only after it, or the plan would
  // be left unfinished.
  const FinishedWrite done = finish_written(*fs, std::move(*plan), outcome);
  if (outcome.kind == CommitOutcome::Failed) return "storage: " + outcome.text;
  if (!done.finished) return FsError::from_core_error(done.finished.error()).display();
  return std::nullopt;
}

// Empty unless something is assigned through the reference, and create_snapshot then passes it by.
// A gate runs between preparing and sealing, with the save lock held and the mutex free, so it
// must not itself start a snapshot or a publication on the same share: that would wait for the
// lock its own caller holds.
std::function<void()>& snapshot_seal_gate() {
  static std::function<void()> gate;
  return gate;
}

Result<std::uint64_t, std::string> MountShare::create_snapshot(std::string label) const {
  // Held to the end, also while the mutex is free, so that no other save under this lock comes
  // between preparing the plan and writing it.
  std::lock_guard save(*save_lock);
  std::uint64_t seq = 0;
  std::optional<CommitPlan> plan;
  {
    // Only the record and the state's encoding, mostly cached pieces, under
    // the mutex; the seal of the whole state runs without it.
    std::lock_guard lock(fs->mutex);
    auto made = fs->fs.engine().prepare_snapshot(std::move(label), wall_secs(), true);
    if (!made) return std::unexpected(FsError::from_core_error(made.error()).display());
    seq = made->first;
    plan = std::move(made->second);
  }
  if (plan) {
    if (const auto& gate = snapshot_seal_gate()) gate();
    seal_commit_plan(*plan);
    if (auto failure = write_and_finish(*fs, std::move(*plan))) return std::unexpected(*failure);
  }
  // Without a plan nothing is sealed or written, and the number alone is the answer.
  return seq;
}

Result<Bytes, std::string> MountShare::read_current_file(std::string_view path) const {
  std::lock_guard lock(fs->mutex);
  // The mutex is held for the whole read, so callbacks that need it wait until the file is
  // complete in memory.
  auto bytes = mount_block_on([&] { return fs->fs.read_whole_file(path); });
  if (!bytes) return std::unexpected(bytes.error().display());
  return std::move(*bytes);
}

std::vector<SnapshotInfo> MountShare::list_snapshots() const {
  std::lock_guard lock(fs->mutex);
  return fs->fs.engine().snapshot_list();
}

std::optional<std::uint64_t> MountShare::snapshot_would_duplicate() const {
  std::lock_guard lock(fs->mutex);
  return fs->fs.engine().matching_snapshot();
}

Result<std::vector<FileVersionInfo>, std::string> MountShare::file_versions(
    std::string_view path) const {
  std::lock_guard lock(fs->mutex);
  auto versions = fs->fs.engine().file_versions(path);
  if (!versions) return std::unexpected(FsError::from_core_error(versions.error()).display());
  return std::move(*versions);
}

Result<Bytes, std::string> MountShare::read_file_version(std::string_view path,
                                                                std::string_view version) const {
  std::lock_guard lock(fs->mutex);
  auto bytes = mount_block_on([&] { return fs->fs.read_version(path, version); });
  if (!bytes) return std::unexpected(bytes.error().display());
  return std::move(*bytes);
}

std::optional<std::string> MountShare::restore_file_version(std::string_view path,
                                                            std::string_view version) const {
  {
    std::lock_guard lock(fs->mutex);
    auto done = mount_block_on([&] { return fs->fs.restore_version(path, version, wall_secs()); });
    if (!done) return done.error().display();
  }
  // Reached only after a successful restore, and with the mutex released, so the host is not
  // notified under it. Without this call the drive could go on showing the old content from the
  // kernel's cache. When this process does not serve the drive, it does nothing.
  notify_item_updated(drive, path);
  return std::nullopt;
}

}  // namespace velmora
