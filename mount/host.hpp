#pragma once

// The host of one drive: a file system of the FUSE layer serving a disk's
// drive callbacks on a drive letter. Destroying it removes the drive (the
// mount is detached at once, also while programs keep descriptors open on
// it), stops the dispatcher and waits for it, bounded: a dispatcher that
// does not end in time is reported and left behind, never waited on forever.

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "mount/callbacks.hpp"
#include "mount/mount_error.hpp"
#include "platform/winfsp/winfsp.hpp"
#include "types/result.hpp"

namespace velmora {

class WinFspHost {
 public:
  WinFspHost(std::string drive, std::unique_ptr<winfsp::FspFileSystem> fs,
             std::shared_ptr<DriveCallbacks> callbacks);
  ~WinFspHost();
  WinFspHost(const WinFspHost&) = delete;
  WinFspHost& operator=(const WinFspHost&) = delete;

  const std::string& drive() const { return drive_; }
  // The folder the drive is mounted on.
  const std::filesystem::path& mount_folder() const { return fs_->mount_folder(); }
  // Drops what the kernel caches about a disk path changed behind its back.
  void notify_changed(std::string_view path) { fs_->notify_changed(path); }

 private:
  std::string drive_;
  std::unique_ptr<winfsp::FspFileSystem> fs_;
  std::shared_ptr<DriveCallbacks> callbacks_;
};

// Starts a drive for the disk: volume parameters, callbacks over `fs`,
// mounted on `drive`, dispatcher running. A drive already in use gives the
// "D0000035" text. Nothing is left mounted on a failure.
Result<std::unique_ptr<WinFspHost>, MountError> start_winfsp_host(
    std::shared_ptr<SharedFileSystem> fs, std::shared_ptr<std::atomic<bool>> dirty,
    std::shared_ptr<std::atomic<std::uint64_t>> changes, std::string drive, bool versions,
    bool read_only, std::shared_ptr<std::mutex> save_lock = nullptr);

// Tells the drive `drive` (when this process serves it) that the item at the
// disk path changed behind the kernel's back, so it shows the new content.
void notify_item_updated(std::string_view drive, std::string_view path);

}  // namespace velmora
