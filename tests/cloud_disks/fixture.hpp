#pragma once

// One signed-in machine for the cloud disk tests: a local data space in a
// temporary folder, a product folder, the FUSE drive host on mount folders of
// its own, and a cloud account on the fake vendor service.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "shells/desktop/commands/account/account.hpp"
#include "shells/desktop/commands/account/cloud_commands.hpp"
#include "shells/desktop/commands/disks/drive_host.hpp"
#include "shells/desktop/commands/disks/space_dir.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/vendor/vendor_server.hpp"

namespace velmora::commands::cloud_disks_testing {

namespace fs = std::filesystem;

inline constexpr const char* kEmail = "ada@example.com";
inline constexpr const char* kPassword = "password1";

inline std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool write_all(const fs::path& p, const std::string& bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  // close(2) is where the drive hands the content to the disk.
  return ::close(fd) == 0 && off == bytes.size();
}

template <class F>
bool eventually(F&& f) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

struct Machine {
  explicit Machine(std::string cp_url) : url(std::move(cp_url)) {
    auto backend = open_local_backend(dir.path() / "space");
    EXPECT_TRUE(backend) << backend.error();
    state.session.space_dir = dir.path() / "space";
    state.session.chunks = backend->first;
    state.session.meta = backend->second;
    state.account_options.kdf = KdfParams{16, 1, 1};
    state.product_dir = dir.path() / "product";
    state.config_file = state.product_dir / "config.json";
    state.shell_env = [this](const char* name) -> std::optional<std::string> {
      const std::string_view n(name);
      if (n == "VELMORA_CP_URL") return url;
      if (n == "VELMORA_DIAG_FILE") return (dir.path() / "diag.log").string();
      if (n == "HOME") return dir.path().string();
      return std::nullopt;
    };
    // The drives' mount folders live in this machine's folder.
    state.env = [this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "XDG_RUNTIME_DIR") return (dir.path() / "run").string();
      return std::nullopt;
    };
    state.is_mounted = [](const fs::path&) { return false; };
    state.resume_pending_sync = [](ShellState&) {};
    state.drive_host = make_fuse_drive_host();
  }
  ~Machine() {
    // Whatever a test left mounted is unmounted, also after a failure.
    (void)logout(state);
  }

  // A local account, linked to the cloud account on the service.
  void sign_up() {
    ASSERT_TRUE(create_account_cmd(state, kPassword));
    auto linked = cloud_connect(state, kEmail, kPassword);
    ASSERT_TRUE(linked) << linked.error();
  }
  fs::path drive_folder(char letter) const { return dir.path() / "run" / "velmora" / std::string(1, letter); }
  void set_online(bool on) {
    std::lock_guard lock(state.session_mutex);
    state.session.cloud->online = on;
  }

  velmora::testing::TempDir dir{"velmora-cloud-disks"};
  std::string url;
  ShellState state;
};

}  // namespace velmora::commands::cloud_disks_testing
