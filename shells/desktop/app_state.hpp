#pragma once

// The shell's one managed state, shared by every command and handler.
//
// Lock order: the sign-in lock (`session`) first, the open-disk table second.
// Code that needs both takes them in that order; the teardown paths release
// the sign-in lock before they take the open-disk table, and drop the taken
// disks outside every lock (dropping a disk may block for seconds). Taking the
// sign-in lock while holding the open-disk table is a programming error that
// the lock helpers below catch.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "crypto/secret.hpp"

namespace velmora {
class ObjectStore;
class BlobStore;
class MountHandle;  // the drive host's handle of an opened disk or view
}  // namespace velmora

namespace velmora::shell {

// Defined by the account commands: an unlocked data space, and the signed-in
// account of the vendor's service holding the cloud data space.
struct SpaceSession;
struct CloudConnection;

inline constexpr const char* kLocalSpace = "local";
inline constexpr const char* kCloudSpace = "cloud";
inline constexpr const char* kSnapViewSpace = "snap-view";
inline constexpr const char* kCloudViewSpace = "cloud-view";

// The local data space's stores: chunks and metadata.
struct LocalBackend {
  std::shared_ptr<ObjectStore> objects;
  std::shared_ptr<BlobStore> blobs;
};

// Everything that depends on who is signed in; guarded by the sign-in lock.
struct SessionState {
  std::filesystem::path space_dir;
  std::shared_ptr<CloudConnection> cloud;  // absent: null
  std::optional<std::string> dropbox_token;
  std::optional<std::string> gdrive_token;
  std::optional<std::string> onedrive_token;
  std::shared_ptr<SpaceSession> local;  // absent: null
  LocalBackend local_backend;
  std::shared_ptr<const SecretBytes> user_key;  // absent: null

  // Locked: no local space, no user key, no cloud account.
  bool locked() const { return !local && !user_key && !cloud; }
  // Empties exactly the three sign-in slots; returns what was held so the
  // caller can drop it outside the lock.
  struct Dropped {
    std::shared_ptr<SpaceSession> local;
    std::shared_ptr<const SecretBytes> user_key;  // absent: null
    std::shared_ptr<CloudConnection> cloud;
  };
  Dropped lock_session();
};

// The key of the open-disk table: (space name, disk name).
struct DiskKey {
  std::string space;
  std::string name;
  bool operator==(const DiskKey&) const = default;
};
struct DiskKeyHash {
  std::size_t operator()(const DiskKey& k) const noexcept;
};

// Handles are shared so that a command can keep one past the table's lock;
// the drive is unmounted when the last holder drops it.
using OpenDiskTable = std::unordered_map<DiskKey, std::shared_ptr<MountHandle>, DiskKeyHash>;

// A cancel signal for a waiting storage link (Dropbox, Google Drive,
// OneDrive): notify() wakes every task waiting at that moment and is not
// remembered otherwise.
class Notify {
 public:
  void notify();
  // Waits up to `timeout`; true when notify() was called meanwhile.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
};

template <class T>
struct Guarded {
  mutable std::mutex mu;
  T value;
};

class AppState {
 public:
  AppState(std::filesystem::path config_path, SessionState session);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::filesystem::path& config_path() const { return config_path_; }

  // The sign-in lock. Aborts when the calling thread holds the open-disk
  // table (the lock order forbids it).
  class SessionGuard {
   public:
    SessionState* operator->() { return &state_; }
    SessionState& operator*() { return state_; }

   private:
    friend class AppState;
    SessionGuard(std::unique_lock<std::mutex> lock, SessionState& state)
        : lock_(std::move(lock)), state_(state) {}
    std::unique_lock<std::mutex> lock_;
    SessionState& state_;
  };
  SessionGuard lock_session();

  // The open-disk table's lock: short sections only, never across a mount,
  // a save or a wait.
  class DisksGuard {
   public:
    DisksGuard(DisksGuard&& other) noexcept;
    DisksGuard& operator=(DisksGuard&&) = delete;
    ~DisksGuard();
    OpenDiskTable* operator->() { return &table_; }
    OpenDiskTable& operator*() { return table_; }

   private:
    friend class AppState;
    DisksGuard(std::unique_lock<std::mutex> lock, OpenDiskTable& table);
    std::unique_lock<std::mutex> lock_;
    OpenDiskTable& table_;
  };
  DisksGuard lock_open_disks();
  // Takes every entry out of the table (under its lock), so the caller can
  // drop them outside every lock.
  std::vector<std::shared_ptr<MountHandle>> take_open_disks();

  std::atomic<bool> lock_pending{false};
  Guarded<std::unordered_map<std::string, std::uint64_t>> cloud_views;
  Guarded<std::unordered_map<std::string, std::uint64_t>> snapshot_views;
  std::shared_ptr<Notify> dropbox_cancel = std::make_shared<Notify>();
  std::shared_ptr<Notify> gdrive_cancel = std::make_shared<Notify>();
  std::shared_ptr<Notify> onedrive_cancel = std::make_shared<Notify>();
  std::shared_ptr<Guarded<std::unordered_set<DiskKey, DiskKeyHash>>> legacy_format_disks =
      std::make_shared<Guarded<std::unordered_set<DiskKey, DiskKeyHash>>>();
  std::shared_ptr<std::atomic<std::uint32_t>> reclaim_running =
      std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<Guarded<std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>>>>
      reclaim_progress = std::make_shared<
          Guarded<std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>>>>();

 private:
  std::filesystem::path config_path_;
  std::mutex session_mu_;
  SessionState session_;
  std::mutex disks_mu_;
  OpenDiskTable open_disks_;
};

// `space_session`: "cloud" (exact) gives the cloud account's space, else the
// local one; the texts are the page's. The caller holds the sign-in lock.
// Defined with the account commands, which know SpaceSession.

}  // namespace velmora::shell
