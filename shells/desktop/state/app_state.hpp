#pragma once

// The program's one application state, made once at start-up and handed to
// every command, the window, the tray, the power handling, the single-instance
// hand-over and the quit through the command context. Its members are
// grouped by the lock that guards them: the seams and constants (set before
// the first command, read-only after), the sign-in under `session_mutex`, the
// disks under `disks_mutex`, the views, the reclamations, the gate of the
// running commands, and the background tasks last.
//
// Lock order: the sign-in lock first, the open-disk table second. Taking the
// sign-in lock while this thread holds the open-disk table aborts.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/cp_client.hpp"
#include "core/engine/engine.hpp"
#include "core/space/paths.hpp"
#include "core/space/account.hpp"
#include "core/space/core.hpp"
#include "crypto/secret.hpp"
#include "mount/mount_handle.hpp"
#include "platform/dialogs/dialogs.hpp"
#include "storage/blob_store.hpp"
#include "storage/object_store.hpp"
#include "types/result.hpp"

namespace velmora::shell {

// A cancel signal for a waiting storage link (Dropbox, Google Drive,
// OneDrive): notify() wakes every task waiting at that moment and is not
// remembered otherwise; close() wakes them and every later wait for good.
class Notify {
 public:
  void notify();
  void close();
  // Waits up to `timeout`; true when notify() or close() was called meanwhile
  // (at once when closed).
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
  bool closed_ = false;
};

// The local data space's stores: chunks and metadata.
struct LocalBackend {
  std::shared_ptr<ObjectStore> objects;
  std::shared_ptr<BlobStore> blobs;
};

}  // namespace velmora::shell

namespace velmora::commands {

// Objects keep their members in the order they are set: records go out in
// their fields' order.
using Json = nlohmann::ordered_json;
// A command answers one JSON value or one Italian text.
using CmdResult = Result<Json, std::string>;

inline constexpr std::string_view kNotSignedIn = "Non autenticato.";
inline constexpr std::string_view kNotConnected = "Non connesso a un account Velmora.";
inline constexpr std::string_view kDiskNotFound = "disco non trovato";

// A text the page shows as a system error (offering a diagnostic report).
std::string sys_error(std::string_view text);

// A disk the shell holds open under the drive host: mounted on a drive, or
// detached and still finishing its uploads. Destroying it unmounts, drains
// and saves, which blocks: callers destroy it off every lock.
class OpenDisk {
 public:
  virtual ~OpenDisk() = default;
  // The drive text ("E:") of its mount, also after the drive was given up.
  virtual std::string drive() const = 0;
  virtual bool holds_drive() const = 0;
  // Open files that received writes: a copy still running.
  virtual std::size_t writing_handle_count() const = 0;
  virtual std::uint64_t pending_uploads() = 0;
  // The last count, without waiting for the disk's lock.
  virtual std::uint64_t pending_uploads_cached() const = 0;
  // What the disk's worker last reported; never touches the disk's lock (for
  // the window's polling).
  virtual std::uint64_t pending_uploads_reported() const { return pending_uploads_cached(); }
  // Bytes per second of the current upload drain; 0 when idle.
  virtual std::uint64_t upload_rate() const { return 0; }
  // The worker has drained and finished: the handle may leave the map.
  virtual bool worker_finished() const = 0;
  // Deferred unmount: the drive goes away now (blocking), the worker keeps
  // uploading and then finishes.
  virtual Result<void, std::string> detach() = 0;
  // Mounts a detached disk again without reopening it.
  virtual Result<void, std::string> reattach(const std::string& drive,
                                                    const std::filesystem::path& mount_point) = 0;
  // Its destruction then neither drains nor saves (a purge follows).
  virtual void abandon() = 0;
  virtual bool needs_reauth() const { return false; }
  // A state kept on this machine while the storage was offline.
  virtual bool has_local_state_file() const { return false; }
  virtual bool legacy_format() const { return false; }
  // Rewrites the stored state in the current data format (nothing when it
  // already is); the error's display text on failure.
  virtual std::optional<std::string> convert_format() { return std::nullopt; }
  // The shared part of the open disk the history commands act on; nothing
  // for a disk that cannot give one.
  virtual std::optional<MountShare> share() const { return std::nullopt; }
  // The trash filter's counters of this mount; nothing while its file
  // system is busy (never waits for it).
  virtual std::optional<TrashFilterStats> trash_filter_stats() const { return std::nullopt; }
};
// Shared, so that a command keeps the disk alive while it works on it off the
// table's lock; the last holder's drop unmounts, drains and saves.
using OpenDiskPtr = std::shared_ptr<OpenDisk>;

// Hands an opened disk to the file-system host on a mount point.
class DriveHost {
 public:
  virtual ~DriveHost() = default;
  virtual bool available() const = 0;
  virtual Result<OpenDiskPtr, std::string> mount(Engine engine, const std::string& drive,
                                                        const std::filesystem::path& mount_point) = 0;
  // The same with the disk's automatic-snapshot policy (cloud disks mounted
  // online); a host without snapshots ignores it.
  virtual Result<OpenDiskPtr, std::string> mount_with_policy(Engine engine, const std::string& drive,
                                                                    const std::filesystem::path& mount_point,
                                                                    std::optional<AutoSnapshotPolicy>) {
    return mount(std::move(engine), drive, mount_point);
  }
  // A read-only volume of an opened copy (a snapshot view).
  virtual Result<OpenDiskPtr, std::string> mount_view(Engine, const std::string&,
                                                             const std::filesystem::path&) {
    return std::unexpected(std::string("host del file system non disponibile"));
  }
  // No drive: a worker that uploads the pending chunks, saves and finishes.
  virtual Result<OpenDiskPtr, std::string> start_headless(Engine, std::optional<AutoSnapshotPolicy>) {
    return std::unexpected(std::string("host del file system non disponibile"));
  }
};

// Save dialog of the export: the chosen path, nothing when cancelled.
struct SaveDialogRequest {
  std::string title;
  std::string suggested_name;
};
using SaveDialog = std::function<std::optional<std::string>(const SaveDialogRequest&)>;

// Opens a folder in the system's file manager, without waiting; the error is
// the opener's own text, for the diagnostics.
using Opener = std::function<Result<void, std::string>(const std::filesystem::path&)>;

// The connected cloud account: signed in to the service (online, with its
// session, which is also the space's metadata store) or opened from this
// machine's account cache (offline, no session).
struct CloudConnection {
  std::string email;
  std::shared_ptr<Core> core;
  std::shared_ptr<cloud::CpSession> session;
  bool online = false;
};

struct Session {
  std::filesystem::path space_dir;
  // The data-space folder's stores, opened at start-up.
  ObjectStorePtr chunks;
  BlobStorePtr meta;
  // Present exactly while the account is unlocked.
  std::shared_ptr<const SecretBytes> user_key;
  std::optional<Core> local;
  std::optional<CloudConnection> cloud;
  // Refresh tokens of the last link of each provider in this run; memory only,
  // kept across sign-out and lock.
  std::string dropbox_token;
  std::string gdrive_token;
  std::string onedrive_token;
};

// (space, disk name), both as the page sends them.
using DiskKey = std::pair<std::string, std::string>;

// Detached work of the commands (reclamations, a sign-in's cloud step, the
// drops of the disks a lock took). Every thread is joined: the finished ones
// when a new one starts, the rest at sign-out (bounded) and at quit.
class BackgroundTasks {
 public:
  ~BackgroundTasks() { join_all(); }
  void spawn(std::function<void()> fn);
  void join_all();
  // Joins the threads that finish before `deadline`; false when some still
  // run (they stay owned here).
  bool join_until(std::chrono::steady_clock::time_point deadline);

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_locked();
  std::mutex mutex_;
  std::condition_variable finished_;
  std::vector<Task> threads_;
};

// The two locks of the lock order, usable with std::lock_guard and
// std::unique_lock.
class SignInMutex {
 public:
  void lock();  // aborts when this thread holds the open-disk table
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
};
class DisksMutex {
 public:
  void lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex mu_;
};

// The commands running now: once closed, no command starts, and the quit
// waits (bounded) for those that run.
class CommandGate {
 public:
  // False once closed; else the caller leaves when its command is answered.
  bool enter();
  void leave();
  void close() { closed_.store(true, std::memory_order_seq_cst); }
  bool closed() const { return closed_.load(std::memory_order_seq_cst); }
  // True when no command runs by `deadline`.
  bool wait_idle(std::chrono::steady_clock::time_point deadline);

 private:
  std::atomic<std::uint64_t> running_{0};
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::condition_variable idle_;
};

class PinPrompter;

// How long a sign-out waits for the background tasks of the session.
inline constexpr std::chrono::seconds kSignOutJoinLimit{5};

struct AppState {
  AppState() = default;
  // The state of the settings file `config`, whose folder is the product's.
  explicit AppState(std::filesystem::path config)
      : product_dir(config.parent_path()), config_file(std::move(config)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  // Drops the disks still open first, while everything their stores may call
  // back into (the tasks, the sign-in lock) still lives, then joins the tasks.
  ~AppState();

  const std::filesystem::path& config_path() const { return config_file; }

  // ---- constants and seams: set before the first command ----
  // The product folder (account caches) and the settings file.
  std::filesystem::path product_dir;
  std::filesystem::path config_file;
  // The environment the settings, the service's address and the diagnostics
  // log are read from.
  EnvLookup shell_env = process_env;
  cloud::CpOptions cp_options;
  // Argon2id parameters of new and re-wrapped records (tests use small ones).
  AccountOptions account_options;
  std::shared_ptr<DriveHost> drive_host;
  Opener opener;
  // The native pickers; none where the page has no window of ours (the
  // loopback host), and a picker then answers as cancelled.
  std::shared_ptr<platform::dialogs::Dialogs> dialogs;
  // The native save dialog of the version export.
  SaveDialog save_dialog;
  // The environment the drive letters' mount point folders are read from.
  std::function<std::optional<std::string>(const char*)> env;
  std::function<std::uint64_t()> now_secs = [] { return unix_now_secs(); };
  // Whether a mount point is an active mount of the system.
  std::function<bool(const std::filesystem::path&)> is_mounted;
  // The cloud step of `login` and its clock (tests inject both).
  std::chrono::milliseconds login_cloud_limit{12'000};
  std::function<std::chrono::steady_clock::time_point()> steady_now = [] { return std::chrono::steady_clock::now(); };
  // The passkey assertion of a sign-in second factor: the answer JSON or the
  // ceremony's text. Unset: no authenticator on this machine.
  std::function<Result<nlohmann::ordered_json, std::string>(const nlohmann::ordered_json& challenge)>
      passkey_assertion;
  // The passkey registration of a creation challenge: the credential JSON or
  // the ceremony's text.
  std::function<Result<nlohmann::ordered_json, std::string>(const nlohmann::ordered_json& challenge)>
      passkey_register;
  // The page's PIN dialog of a security key; none without the program's
  // authenticator.
  std::shared_ptr<PinPrompter> pins;
  // Resumes the uploads of disks left unpublished (after sign-in).
  std::function<void(AppState&)> resume_pending_sync;

  // ---- the sign-in: `session` under `session_mutex` ----
  // Lock order: this one first; only the resume's entry of a headless disk
  // holds `disks_mutex` inside it (briefly).
  SignInMutex session_mutex;
  Session session;
  // Cancel signals of a waiting storage link (Dropbox, Google Drive,
  // OneDrive), one each; the quit closes them for good.
  shell::Notify dropbox_cancel;
  shell::Notify gdrive_cancel;
  shell::Notify onedrive_cancel;
  // A lock after the window's close waits for the running copies.
  std::atomic<bool> lock_pending{false};

  // ---- the disks: everything here under `disks_mutex` ----
  // Short holds only, never across a mount, save or wait.
  DisksMutex disks_mutex;
  std::map<DiskKey, OpenDiskPtr> open_disks;
  // Mounts under way: their keys and drives are taken while the lock is free.
  std::set<DiskKey> mounting;
  std::set<std::string> mounting_drives;
  std::set<DiskKey> legacy_format_disks;

  // ---- the views: under `views_mutex` ----
  // Snapshot views: the number each disk name's view shows.
  std::mutex views_mutex;
  std::map<std::string, std::uint64_t> snapshot_views;
  // Views of stored cloud versions: the version each disk name's view shows.
  std::map<std::string, std::uint64_t> cloud_views;

  // ---- the reclamations: the progress under `progress_mutex` ----
  std::shared_ptr<std::atomic<std::uint32_t>> reclaim_running = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::mutex progress_mutex;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> reclaim_progress;
  // The error of each reclamation that failed in this run, by disk id: listed
  // with its entry until a new attempt succeeds.
  std::map<std::string, std::string> reclaim_errors;

  // The page's calls that run now (the dispatcher enters and leaves it).
  CommandGate commands;

  // Empties the keys and the cloud account under the sign-in lock; what was
  // held comes back for the caller to drop off the lock. False in `was_open`
  // when nothing was signed in.
  struct DroppedKeys {
    bool was_open = false;
    std::shared_ptr<const SecretBytes> user_key;
    std::optional<Core> local;
    std::optional<CloudConnection> cloud;
  };
  DroppedKeys clear_keys();
  // Takes every entry out of the open-disk table (under its lock).
  std::vector<OpenDiskPtr> take_open_disks();
  // Drops `disks` on background threads of this state, one each; the future
  // is ready once every one is unmounted and saved.
  std::shared_future<void> drop_disks(std::vector<OpenDiskPtr> disks);

  // The quit: cancels what waits on a person (storage links, the passkey
  // PIN, pickers not shown yet), lets no command start, waits for the
  // running ones, saves and unmounts every open disk, and joins the
  // background tasks, all by `deadline`. False when something was still
  // running at the deadline. Called once, from every way out.
  bool close(std::chrono::steady_clock::time_point deadline);

  // Last: its destructor joins tasks that still use the members above.
  BackgroundTasks tasks;
};
// The name the command bodies were written against.
using ShellState = AppState;

// Runs `fn` on a thread of its own and waits: for the blocking drops of open
// disks, which must not run on the caller's lock-holding path.
Result<void, std::string> run_blocking(std::function<void()> fn);

// The sum of the writing handles of the disks that hold their drive.
std::size_t copies_in_progress(ShellState& state);

// Takes out of `open_disks` the headless disks whose worker has finished, for
// the caller to drop once `disks_mutex` (which it holds) is released.
std::vector<OpenDiskPtr> take_finished_headless(ShellState& state);

}  // namespace velmora::commands

namespace velmora::shell {
using commands::AppState;
}  // namespace velmora::shell
