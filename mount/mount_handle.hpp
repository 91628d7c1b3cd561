#pragma once

// MountHandle: the shell's handle to one disk the drive host holds open. It
// owns the disk's FileSystem behind one mutex, the flags through which the
// shell, the disk's worker thread and the drive callbacks talk, the worker
// thread, and, while a drive shows the disk, its host.
//
// A handle is in one of four shapes:
//   mounted   a drive shows the disk and a worker runs (mount_filesystem, or
//             reattach of a detached or headless handle);
//   detached  the drive is gone (take_host); the worker finishes the pending
//             uploads in the background (the deferred unmount);
//   headless  no drive; a worker resumes pending uploads after sign-in
//             (start_mount_worker) and finishes by itself;
//   view      a read-only drive of a snapshot or a stored version, no worker
//             (mount_read_only_view).
//
// Destroying a handle is the immediate unmount: the drive goes, the worker is
// stopped and joined, files still being written are stored and moved into the
// disk's trash, pending chunks get at most the unmount drain period, and the
// state is saved. It blocks for seconds: the shell destroys handles on a
// blocking thread, never on a dispatcher thread. A moved-from handle does
// nothing when destroyed.
//
// Lock order everywhere: the save lock, then the FileSystem mutex.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/engine/thinning.hpp"
#include "fs/file_system.hpp"
#include "mount/callbacks.hpp"
#include "mount/mount_error.hpp"
#include "types/bytes.hpp"
#include "types/result.hpp"

namespace velmora {

// The periods of a disk's worker and of the unmount. Production uses the
// defaults; tests pass shorter ones when they build a handle.
struct WorkerPeriods {
  // Sleep at the top of every pass.
  std::chrono::milliseconds tick{200};
  // Least time between two periodic saves.
  std::chrono::milliseconds save{1500};
  // Least time between two offline retries.
  std::chrono::milliseconds retry{15000};
  // Pause after a finishing pass without progress.
  std::chrono::milliseconds finish_pause{500};
  // A finishing worker gives up after this many passes without progress.
  std::uint32_t finish_idle_passes = 40;
  // The immediate unmount drains pending chunks for at most this long.
  std::chrono::milliseconds unmount_drain{3000};
  // A mounted disk collects its garbage once the content that rewrites let
  // go of may amount to an eighth of what it stores, and at least to this.
  std::uint64_t collect_released_min = 64ULL << 20;
};

class WinFspHost;  // mount/host.hpp

// What MountHandle::share hands out: enough for a shell task to work on the
// mounted disk after it released its table of open disks. Copies share the
// same objects. Every failure comes back as the file-system layer's display
// text ("core: ..." around an engine error).
struct MountShare {
  std::string drive;
  std::shared_ptr<SharedFileSystem> fs;
  std::shared_ptr<std::mutex> save_lock;

  // Drains the pending chunks first (no lock held), then a publish under the
  // save lock: prepared under the mutex, written without it, finished under it.
  std::optional<std::string> publish_snapshot(std::string label, std::string kind) const;
  // A user snapshot saved the same way; its number.
  Result<std::uint64_t, std::string> create_snapshot(std::string label) const;
  Result<Bytes, std::string> read_current_file(std::string_view path) const;
  std::vector<SnapshotInfo> list_snapshots() const;
  std::optional<std::uint64_t> snapshot_would_duplicate() const;
  // Newest first.
  Result<std::vector<FileVersionInfo>, std::string> file_versions(
      std::string_view path) const;
  // version: the version's node text (64 hexadecimal digits).
  Result<Bytes, std::string> read_file_version(std::string_view path,
                                                      std::string_view version) const;
  // The version becomes the file's content (saved at once) and the drive
  // shows the new content at once.
  std::optional<std::string> restore_file_version(std::string_view path,
                                                  std::string_view version) const;
};

// Dropping it saves a checkpoint of the disk at once: an automatic snapshot
// when a policy is present, then a full (Compact) save. Never fails; its
// failures are diagnostic lines. A moved-from guard does nothing.
class CheckpointGuard {
 public:
  CheckpointGuard(std::optional<AutoSnapshotPolicy> policy, std::shared_ptr<SharedFileSystem> fs,
                  std::shared_ptr<std::mutex> save_lock, std::shared_ptr<std::atomic<bool>> dirty);
  ~CheckpointGuard();
  CheckpointGuard(CheckpointGuard&& other) noexcept;
  CheckpointGuard& operator=(CheckpointGuard&&) = delete;
  CheckpointGuard(const CheckpointGuard&) = delete;
  CheckpointGuard& operator=(const CheckpointGuard&) = delete;

 private:
  std::optional<AutoSnapshotPolicy> policy_;
  std::shared_ptr<SharedFileSystem> fs_;
  std::shared_ptr<std::mutex> save_lock_;
  std::shared_ptr<std::atomic<bool>> dirty_;
};

class MountHandle {
 public:
  ~MountHandle();  // the immediate unmount (see the top of this file)
  MountHandle(MountHandle&&) noexcept;
  MountHandle& operator=(MountHandle&&) noexcept;
  MountHandle(const MountHandle&) = delete;
  MountHandle& operator=(const MountHandle&) = delete;

  // The immediate unmount now, instead of at destruction: absent when the
  // state reached the store (or the handle is a view, abandoned, or its
  // worker had already finished); else why the final save failed, the state
  // then kept in the disk's pending folder where it has one. The failure is
  // also an error line of the diagnostics log. Afterwards the handle is
  // spent: destroying it does nothing more.
  std::optional<std::string> unmount();

  // Mounts the drive again on a detached or headless handle: finish cleared,
  // the worker restarted when it had ended, the existing FileSystem served on
  // `drive`. Success at once, nothing changed, when a drive is present. On a
  // failure the handle keeps its old drive text and stays without a host.
  Result<void, MountError> reattach(std::string drive);

  bool is_mounted() const;
  // The host, leaving the handle without a drive; dropping it unmounts.
  std::unique_ptr<WinFspHost> take_host();
  // Bytes per second of the worker's current drain; 0 when idle.
  std::uint64_t upload_rate() const;
  bool has_local_state_file() const;
  // The worker has run its final flush and ended.
  bool worker_finished() const;
  bool is_stalled() const;
  // Open handles with writes: copies in progress.
  std::uint64_t writing_handle_count() const;
  void request_finish();
  // Absent for a view.
  std::optional<CheckpointGuard> checkpoint_guard() const;
  std::uint64_t pending_uploads() const;
  // Never waits: the count of the last time the mutex was free when it is busy.
  std::uint64_t pending_uploads_cached() const;
  // Never touches the disk's lock: the count the worker last reported (or
  // the last one counted above).
  std::uint64_t pending_uploads_reported() const;
  // Never waits: absent when the mutex is busy.
  std::optional<TrashFilterStats> trash_filter_stats() const;
  // Absent on success, else the error's display text.
  std::optional<std::string> convert_format();
  // "x:\Docs\a.txt" on drive "X:" -> "/Docs/a.txt"; absent off this drive.
  std::optional<std::string> internal_path(std::string_view explorer_path) const;
  MountShare share() const;
  // "<drive>\.velmora-versioni\<version>\<name>".
  std::string version_view_path(std::string_view version, std::string_view name) const;
  bool uses_old_format() const;
  const std::string& drive() const;
  // The disk is being purged: the worker stops at its next pass and the drop
  // neither drains nor saves.
  void abandon();

  // The same operations under the names the shell's disk commands use.
  static std::vector<SnapshotInfo> list_snapshots(const MountShare& s) {
    return s.list_snapshots();
  }
  static std::optional<std::uint64_t> snapshot_would_duplicate(const MountShare& s) {
    return s.snapshot_would_duplicate();
  }
  static Result<std::uint64_t, std::string> create_snapshot(const MountShare& s,
                                                                   std::string label) {
    return s.create_snapshot(std::move(label));
  }
  static std::optional<std::string> publish_snapshot(const MountShare& s, std::string label,
                                                     std::string kind) {
    return s.publish_snapshot(std::move(label), std::move(kind));
  }
  static Result<std::vector<FileVersionInfo>, std::string> file_versions(
      const MountShare& s, std::string_view path) {
    return s.file_versions(path);
  }
  static Result<Bytes, std::string> read_file_version(const MountShare& s,
                                                             std::string_view path,
                                                             std::string_view version) {
    return s.read_file_version(path, version);
  }
  static Result<Bytes, std::string> read_current_file(const MountShare& s,
                                                             std::string_view path) {
    return s.read_current_file(path);
  }
  static std::optional<std::string> restore_file_version(const MountShare& s,
                                                         std::string_view path,
                                                         std::string_view version) {
    return s.restore_file_version(path, version);
  }

  struct State;  // shared with the worker thread

 private:
  friend Result<MountHandle, MountError> mount_filesystem(
      Engine, std::string, std::optional<AutoSnapshotPolicy>, WorkerPeriods);
  friend MountHandle start_mount_worker(Engine, std::optional<AutoSnapshotPolicy>,
                                        WorkerPeriods);
  friend Result<MountHandle, MountError> mount_read_only_view(Engine, std::string);
  explicit MountHandle(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

// Mounts the opened disk on `drive` ("E:".."Z:") and starts its worker. On a
// failure the engine is dropped without a save. A present policy also turns on
// live file versions and the garbage collection of the final flush.
Result<MountHandle, MountError> mount_filesystem(
    Engine engine, std::string drive, std::optional<AutoSnapshotPolicy> policy,
    WorkerPeriods periods = {});
// No drive: a worker that drains the pending uploads, runs the final flush
// and reports worker_finished.
MountHandle start_mount_worker(Engine engine, std::optional<AutoSnapshotPolicy> policy,
                               WorkerPeriods periods = {});
// A read-only drive of a snapshot's or stored version's engine; no worker,
// nothing ever saved.
Result<MountHandle, MountError> mount_read_only_view(Engine engine, std::string drive);

// FUSE can serve drives here (/dev/fuse usable, fusermount3 present).
bool winfsp_is_installed();

// For tests: when set, MountShare::create_snapshot calls it after the state
// was taken and before it is sealed, with the disk's mutex free. Set it
// before the snapshot starts and clear it after.
std::function<void()>& snapshot_seal_gate();

}  // namespace velmora
