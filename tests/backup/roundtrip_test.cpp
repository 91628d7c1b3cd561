// A whole data space of 1 GiB goes through the backup and back: an account
// and a disk written through a real drive, beside large files that the folder
// also holds; the restored folder becomes the data space, signs in, and the
// disk reads back through a drive again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>
#include <thread>
#include <chrono>

#include "platform/dialogs/dialogs.hpp"
#include "shells/desktop/commands/backup/backup.hpp"
#include "shells/desktop/commands/disks/drive_host.hpp"
#include "shells/desktop/commands/disks/space_dir.hpp"
#include "shells/desktop/commands/test_calls.hpp"
#include "tests/support/mount_fixture.hpp"
#include "tests/support/sanitizer_build.hpp"
#include "tests/support/temp_dir.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

// The sanitizer builds run the same path on less data.
constexpr std::uint64_t kSpaceBytes = kSanitizerBuild ? (96ull << 20) : (1ull << 30);
constexpr std::size_t kPadFile = 64u << 20;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// Compares two files a block at a time.
bool same_content(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> bx(1 << 20), by(1 << 20);
  while (x && y) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    if (x.gcount() != y.gcount() || !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
  }
  return x.eof() && y.eof();
}

bool write_all(const fs::path& p, const std::string& bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 && off == bytes.size();
}

std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

// A random 16 KiB block repeated: a large file that Deflate still shrinks
// quickly, so that the size, not the compressor, is what this test drives.
std::string repeated_block(std::size_t n, std::uint64_t seed) {
  const std::string block = random_bytes(16 * 1024, seed);
  std::string s;
  s.reserve(n);
  while (s.size() + block.size() <= n) s += block;
  s += block.substr(0, n - s.size());
  return s;
}

std::uint64_t folder_bytes(const fs::path& top) {
  std::uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(top))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

class BackupRoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(velmora::testing::fuse_usable());
    ::setenv("XDG_RUNTIME_DIR", (dir_.path() / "run").c_str(), 1);
    auto backend = open_local_backend(dir_.path() / "space");
    ASSERT_TRUE(backend) << backend.error();
    state_ = std::make_unique<ShellState>();
    state_->session.space_dir = dir_.path() / "space";
    state_->session.chunks = backend->first;
    state_->session.meta = backend->second;
    state_->account_options.kdf = KdfParams{16, 1, 1};
    state_->drive_host = make_fuse_drive_host();
    state_->opener = [](const fs::path&) -> Result<void, std::string> { return {}; };
    state_->dialogs = dialogs_;
    state_->config_file = dir_.path() / "config" / "config.json";
    state_->shell_env = [this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "LOCALAPPDATA") return dir_.path().string();
      return std::nullopt;
    };
  }
  void TearDown() override {
    // Whatever the test left mounted is unmounted here, also after a failure.
    if (state_) (void)call("logout");
    state_.reset();
  }

  CmdResult call(const std::string& name, const Json& args = Json::object()) {
    auto r = run_command(*state_, name, args);
    if (!r) return std::unexpected("unknown command " + name);
    return *r;
  }
  fs::path folder(char letter) const { return dir_.path() / "run" / "velmora" / std::string(1, letter); }

  velmora::testing::TempDir dir_{"velmora-backup-rt"};
  std::shared_ptr<platform::dialogs::FakeDialogs> dialogs_ = std::make_shared<platform::dialogs::FakeDialogs>();
  std::unique_ptr<ShellState> state_;
};

TEST_F(BackupRoundTripTest, AWholeDataSpaceComesBackAndSignsIn) {
  const fs::path space = dir_.path() / "space";
  ASSERT_EQ(call("create", {{"password", "password1"}}), Json(nullptr));
  ASSERT_EQ(call("create_disk", {{"name", "Archivio"}}), Json(nullptr));
  ASSERT_EQ(call("mount_disk", {{"name", "Archivio"}, {"drive", "K:"}, {"space", "local"}}), Json(false));
  const std::string big = random_bytes(4u << 20, 1);
  ASSERT_TRUE(write_all(folder('K') / "grande.bin", big));
  ASSERT_EQ(::mkdir((folder('K') / "cartella").c_str(), 0700), 0);
  ASSERT_TRUE(write_all(folder('K') / "cartella" / "nota.txt", "ciao"));
  // The drive lets go of a closed file's handle a moment after close(2)
  // returns: until then the disk counts a copy in progress.
  CmdResult unmounted = std::unexpected(std::string("not tried"));
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until;) {
    unmounted = call("unmount_disk", {{"name", "Archivio"}, {"space", "local"}});
    if (unmounted || unmounted.error().find("copia") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(unmounted) << unmounted.error();

  // Importing is refused while signed in.
  EXPECT_EQ(import_backup(*state_), std::unexpected(std::string("Esci prima di importare un backup.")));
  ASSERT_EQ(call("logout"), Json(nullptr));

  // The rest of the space: files the folder holds beside the account.
  std::uint64_t have = folder_bytes(space);
  fs::create_directories(space / "altro");
  for (std::uint64_t i = 0; have < kSpaceBytes; ++i) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPadFile, kSpaceBytes - have));
    ASSERT_TRUE(write_all(space / "altro" / ("pezzo-" + std::to_string(i) + ".bin"), repeated_block(n, 100 + i)));
    have += n;
  }

  const fs::path zip = dir_.path() / "velmora-backup.zip";
  dialogs_->answers = {zip.string()};
  auto exported = export_backup(*state_);
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(*exported, Json(zip.string()));

  const fs::path restored = dir_.path() / "ripristino";
  fs::create_directories(restored);
  dialogs_->answers = {zip.string(), restored.string()};
  auto imported = import_backup(*state_);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(*imported, Json(restored.string()));
  EXPECT_EQ(folder_bytes(restored), have);
  for (const auto& e : fs::recursive_directory_iterator(space)) {
    if (!e.is_regular_file()) continue;
    const fs::path twin = restored / fs::relative(e.path(), space);
    ASSERT_TRUE(fs::is_regular_file(twin)) << twin;
    ASSERT_EQ(fs::file_size(twin), e.file_size()) << twin;
    ASSERT_TRUE(same_content(twin, e.path())) << twin;
  }
  // The old folder goes away: the restored one alone must carry the account.
  fs::remove_all(space);

  ASSERT_EQ(call("login", {{"password", "password1"}}), Json(false));
  ASSERT_EQ(call("mount_disk", {{"name", "Archivio"}, {"drive", "L:"}, {"space", "local"}}), Json(false));
  EXPECT_TRUE(read_all(folder('L') / "grande.bin") == big);
  EXPECT_EQ(read_all(folder('L') / "cartella" / "nota.txt"), "ciao");
  ASSERT_EQ(call("logout"), Json(nullptr));
}

}  // namespace
}  // namespace velmora::commands
