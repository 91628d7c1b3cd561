#pragma once

// One machine for the disk edit and data-space folder tests: a local data
// space in a temporary folder, its settings file, and the FUSE drive host on
// mount folders of its own.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/catalog/catalog.hpp"
#include "shells/desktop/commands/account/account.hpp"
#include "shells/desktop/commands/disks/drive_host.hpp"
#include "shells/desktop/commands/disks/space_dir.hpp"
#include "tests/support/temp_dir.hpp"

namespace velmora::commands::disk_edit_testing {

namespace fs = std::filesystem;

inline constexpr const char* kPassword = "password1";

inline std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool write_file(const fs::path& p, const std::string& bytes) {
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
  Machine() {
    // The drive host takes its mount folders from the process environment;
    // set before this machine starts any thread.
    ::setenv("XDG_RUNTIME_DIR", (dir.path() / "run").c_str(), 1);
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
      if (n == "VELMORA_DIAG_FILE") return (dir.path() / "diag.log").string();
      if (n == "HOME") return dir.path().string();
      return std::nullopt;
    };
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

  // The drive hands a closed file over after close(2) has returned: until
  // then the disk counts it as a copy in progress and refuses to close.
  bool writes_settled(const std::string& name, const std::string& space = "local") {
    return eventually([&] {
      std::lock_guard lock(state.disks_mutex);
      auto it = state.open_disks.find({space, name});
      return it == state.open_disks.end() || it->second->writing_handle_count() == 0;
    });
  }
  fs::path drive_folder(char letter) const { return dir.path() / "run" / "velmora" / std::string(1, letter); }

  // Adds a catalog entry on the given backends (nothing is stored for it).
  void add_entry(const std::string& name, std::vector<BackendConfig> backends) {
    std::lock_guard lock(state.session_mutex);
    ASSERT_TRUE(state.session.local);
    auto catalog = load_catalog(*state.session.local);
    ASSERT_TRUE(catalog);
    DiskEntry e;
    Bytes id(16, static_cast<std::uint8_t>(catalog->disks.size() + 1));
    e.id = DiskId::from(id);
    e.name = name;
    e.backends = std::move(backends);
    catalog->disks.push_back(std::move(e));
    ASSERT_TRUE(save_catalog(*state.session.local, *catalog));
  }
  std::optional<DiskEntry> entry(const std::string& name) {
    std::lock_guard lock(state.session_mutex);
    if (!state.session.local) return std::nullopt;
    auto catalog = load_catalog(*state.session.local);
    if (!catalog) return std::nullopt;
    for (const DiskEntry& e : catalog->disks)
      if (e.name == name) return e;
    return std::nullopt;
  }

  velmora::testing::TempDir dir{"velmora-disk-edit"};
  ShellState state;
};

}  // namespace velmora::commands::disk_edit_testing
