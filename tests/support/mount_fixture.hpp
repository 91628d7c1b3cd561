#pragma once

// Real mounts for tests: a volume mounted through the kernel on a fresh
// temporary folder, always unmounted again (also when the test fails), and
// ordinary tools run against it without a shell.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/winfsp/winfsp.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace velmora::testing {

// Passes when this machine can mount; otherwise fails saying why. A mount test
// never passes silently on a machine without FUSE.
inline ::testing::AssertionResult fuse_usable() {
  if (auto reason = winfsp::host_unavailable_reason()) {
    return ::testing::AssertionFailure() << "FUSE is not usable here: " << *reason;
  }
  return ::testing::AssertionSuccess();
}

struct ToolResult {
  int exit_code = -1;  // -1: killed by a signal or not started
  std::string out;
  std::string err;
};

// Runs a program found on the search path with exactly these arguments (no
// shell) and collects its output.
inline ToolResult run_tool(const std::vector<std::string>& args) {
  ToolResult result;
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc == 0) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_fds = 2;
    while (open_fds > 0) {
      if (::poll(fds, 2, -1) < 0) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<std::size_t>(n));
        } else {
          fds[i].fd = -1;
          --open_fds;
        }
      }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  return result;
}

// A volume mounted on `<temp>/mnt` with the given callbacks, served until the
// object goes. Check `status()` (and `ok()`) before using `root()`.
class MountedVolume {
 public:
  MountedVolume(const winfsp::VolumeParams& params,
                std::shared_ptr<winfsp::FileSystemInterface> callbacks)
      : temp_("velmora-mnt") {
    folder_ = temp_.path() / "mnt";
    std::filesystem::create_directory(folder_);
    host_ = winfsp::FspFileSystem::create(params, std::move(callbacks), &status_);
    if (host_ == nullptr) return;
    status_ = host_->set_mount_point(folder_.string());
    if (!winfsp::nt_success(status_)) return;
    status_ = host_->start_dispatcher(0);
  }
  ~MountedVolume() { stop(); }
  MountedVolume(const MountedVolume&) = delete;
  MountedVolume& operator=(const MountedVolume&) = delete;

  bool ok() const { return host_ != nullptr && winfsp::nt_success(status_); }
  winfsp::NtStatus status() const { return status_; }
  const std::filesystem::path& root() const { return folder_; }
  std::string path(std::string_view relative) const { return (folder_ / relative).string(); }
  winfsp::FspFileSystem* host() { return host_.get(); }

  // Unmounts and waits for the dispatcher; afterwards the folder is no mount.
  void stop() {
    if (host_ == nullptr) return;
    host_->remove_mount_point();
    host_->stop_dispatcher();
    host_.reset();
    EXPECT_FALSE(winfsp::is_active_mount_point(folder_)) << "mount left behind on " << folder_;
  }

 private:
  TempDir temp_;  // outlives the mount: removed only after the unmount
  std::filesystem::path folder_;
  winfsp::NtStatus status_ = winfsp::STATUS_UNSUCCESSFUL;
  std::unique_ptr<winfsp::FspFileSystem> host_;
};

}  // namespace velmora::testing
