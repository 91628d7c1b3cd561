/*
 * Puts a disk on a drive letter and takes it off again. Starting builds the callbacks, the file
 * system, the mount point and the dispatcher in that order, and only a complete chain becomes a
 * host. Each host enters itself in a process-wide table, through which notify_item_updated finds
 * it by its letter.
 */
#include "mount/host.hpp"

#include <map>
#include <mutex>

#include "mount/diag.hpp"
#include "mount/volume.hpp"
#include "types/result.hpp"

namespace velmora {

namespace {

// The drives this process serves, for notify_item_updated.
std::mutex g_hosts_mu;
// Holds plain pointers, not owners; g_hosts_mu must be held for each use.
std::map<std::string, WinFspHost*, std::less<>>& hosts() {
  static std::map<std::string, WinFspHost*, std::less<>> table;
  return table;
}

// Folds a to z only, so "v:" and "V:" are the same drive.
std::string drive_key(std::string_view drive) {
  std::string key(drive);
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return key;
}

}  // namespace

WinFspHost::WinFspHost(std::string drive, std::unique_ptr<winfsp::FspFileSystem> fs,
                       std::shared_ptr<DriveCallbacks> callbacks)
    : drive_(std::move(drive)), fs_(std::move(fs)), callbacks_(std::move(callbacks)) {
  std::lock_guard lock(g_hosts_mu);
  hosts()[drive_key(drive_)] = this;
}

WinFspHost::~WinFspHost() {
  {
    // Leaving the table comes first: it waits for a notification still using this host, and later
    // ones no longer find it.
    std::lock_guard lock(g_hosts_mu);
    auto it = hosts().find(drive_key(drive_));
    // A newer host on the same letter may have replaced the entry, which must then stay.
    if (it != hosts().end() && it->second == this) hosts().erase(it);
  }
  fs_->remove_mount_point();
  fs_->remove_mount_point();
  if (fs_->stop_dispatcher() != winfsp::STATUS_SUCCESS) {
    mount_diag_error("host.stop", "il dispatcher non si è fermato: lasciato attivo");
  }
  // No read-ahead of the drive outlives its host.
  const std::shared_ptr<SharedFileSystem>& shared = callbacks_->mount().fs;
  shared->read_aheads.settle(*shared);
}

Result<std::unique_ptr<WinFspHost>, MountError> start_winfsp_host(
    std::shared_ptr<SharedFileSystem> fs, std::shared_ptr<std::atomic<bool>> dirty,
    std::shared_ptr<std::atomic<std::uint64_t>> changes, std::string drive, bool versions,
    bool read_only, std::shared_ptr<std::mutex> save_lock) {
  if (!winfsp::host_is_installed()) return std::unexpected(MountError::winfsp_init());
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  const winfsp::VolumeParams params =
      volume_params(read_only, now > 0 ? static_cast<std::uint64_t>(now) : 0);
  // The drive name is copied here, as the mount point and the host still need it.
  auto callbacks = std::make_shared<DriveCallbacks>(
      MountContext{drive, std::move(fs), std::move(dirty), versions, std::move(changes),
                   std::move(save_lock)});
  winfsp::NtStatus status = winfsp::STATUS_UNSUCCESSFUL;
  auto file_system = winfsp::FspFileSystem::create(params, callbacks, &status);
  if (file_system == nullptr) return std::unexpected(MountError::mount_failed(status));
  status = file_system->set_mount_point(drive);
  if (!winfsp::nt_success(status)) return std::unexpected(MountError::mount_failed(status));
  status = file_system->start_dispatcher(0);
  if (!winfsp::nt_success(status)) return std::unexpected(MountError::mount_failed(status));
  return std::make_unique<WinFspHost>(std::move(drive), std::move(file_system),
                                      std::move(callbacks));
}

void notify_item_updated(std::string_view drive, std::string_view path) {
  // Held through the notification, so the host cannot be destroyed while it is in use.
  std::lock_guard lock(g_hosts_mu);
  auto it = hosts().find(drive_key(drive));
  if (it != hosts().end()) it->second->notify_changed(path);
}

}  // namespace velmora
