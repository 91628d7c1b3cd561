/*
 * Turns an engine into an open disk through the mount library and hands it to the commands behind
 * the DriveHost and OpenDisk interfaces. A host keeps one snapshot policy and one set of worker
 * periods, and each successful mount, view or headless start yields a disk that owns its own mount
 * handle. From then on calls on the disk go to that handle, and mount library errors leave here as
 * display text. A disk can lose its drive through detach and get one again through reattach while
 * the same handle lives on.
 */
#include "shells/desktop/commands/disks/drive_host.hpp"

#include "mount/host.hpp"
#include "mount/mount_handle.hpp"
#include "types/result.hpp"

namespace velmora::commands {

namespace {

class HandleDisk final : public OpenDisk {
 public:
  explicit HandleDisk(MountHandle handle) : handle_(std::move(handle)) {}

  std::string drive() const override { return handle_.drive(); }
  bool holds_drive() const override { return handle_.is_mounted(); }
  std::size_t writing_handle_count() const override { return handle_.writing_handle_count(); }
  std::uint64_t pending_uploads() override { return handle_.pending_uploads(); }
  std::uint64_t pending_uploads_cached() const override { return handle_.pending_uploads_cached(); }
  std::uint64_t pending_uploads_reported() const override { return handle_.pending_uploads_reported(); }
  std::uint64_t upload_rate() const override { return handle_.upload_rate(); }
  bool worker_finished() const override { return handle_.worker_finished(); }
  // Gives up the drive but keeps the handle, so a later reattach works on the same object. No step
  // here reports an error, so the result is always success.
  Result<void, std::string> detach() override {
    handle_.request_finish();
    // Taken before the host is released and held across that release; the optional may be empty,
    // and then the reset below does nothing.
    std::optional<CheckpointGuard> guard = handle_.checkpoint_guard();
    // The drive goes first, then the checkpoint saves the full state; the
    // worker goes on uploading.
    handle_.take_host().reset();
    // Ended explicitly after the drive is gone; moving this above the release would break the
    // order described above.
    guard.reset();
    return {};
  }
  // The drive alone decides where the disk reappears; the path is ignored.
  Result<void, std::string> reattach(const std::string& drive, const std::filesystem::path&) override {
    auto done = handle_.reattach(drive);
    if (!done) return std::unexpected(done.error().display());
    return {};
  }
  void abandon() override { handle_.abandon(); }
  bool needs_reauth() const override { return handle_.is_stalled(); }
  bool has_local_state_file() const override { return handle_.has_local_state_file(); }
  bool legacy_format() const override { return handle_.uses_old_format(); }
  std::optional<std::string> convert_format() override { return handle_.convert_format(); }
  std::optional<MountShare> share() const override { return handle_.share(); }
  std::optional<TrashFilterStats> trash_filter_stats() const override { return handle_.trash_filter_stats(); }

 private:
  MountHandle handle_;
};

class FuseDriveHost final : public DriveHost {
 public:
  FuseDriveHost(std::optional<AutoSnapshotPolicy> policy, WorkerPeriods periods)
      : policy_(policy), periods_(periods) {}
  bool available() const override { return winfsp_is_installed(); }
  Result<OpenDiskPtr, std::string> mount(Engine engine, const std::string& drive,
                                                const std::filesystem::path& mp) override {
    return mount_with_policy(std::move(engine), drive, mp, policy_);
  }
  // An empty policy means the host's own, not "no snapshots": on a host built with policy P,
  // passing nullopt mounts with P. Snapshots stay off only if both are empty.
  Result<OpenDiskPtr, std::string> mount_with_policy(Engine engine, const std::string& drive,
                                                            const std::filesystem::path&,
                                                            std::optional<AutoSnapshotPolicy> policy) override {
    auto handle = mount_filesystem(std::move(engine), drive, policy ? policy : policy_, periods_);
    if (!handle) return std::unexpected(handle.error().display());
    return std::make_unique<HandleDisk>(std::move(*handle));
  }
  // A view takes neither the policy nor the worker periods.
  Result<OpenDiskPtr, std::string> mount_view(Engine engine, const std::string& drive,
                                                     const std::filesystem::path&) override {
    auto handle = mount_read_only_view(std::move(engine), drive);
    if (!handle) return std::unexpected(handle.error().display());
    return std::make_unique<HandleDisk>(std::move(*handle));
  }
  // Unlike mount_with_policy, an empty policy is passed on as it is, without falling back to the
  // host's.
  Result<OpenDiskPtr, std::string> start_headless(Engine engine,
                                                         std::optional<AutoSnapshotPolicy> policy) override {
    return std::make_unique<HandleDisk>(start_mount_worker(std::move(engine), policy, periods_));
  }

 private:
  std::optional<AutoSnapshotPolicy> policy_;
  WorkerPeriods periods_;
};

}  // namespace

// Local disks mount without automatic snapshots.
std::shared_ptr<DriveHost> make_fuse_drive_host() { return make_fuse_drive_host(std::nullopt); }

std::shared_ptr<DriveHost> make_fuse_drive_host(std::optional<AutoSnapshotPolicy> policy,
                                                WorkerPeriods periods) {
  return std::make_shared<FuseDriveHost>(policy, periods);
}

}  // namespace velmora::commands
