// The disk commands over real FUSE drives: a disk created and mounted through
// the commands, used with ordinary system calls on its mount point folder,
// closed, and read back after a new sign-in.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "platform/winfsp/winfsp.hpp"
#include "shells/desktop/commands/test_calls.hpp"
#include "shells/desktop/commands/disks/drive_host.hpp"
#include "shells/desktop/commands/disks/space_dir.hpp"
#include "tests/support/mount_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so comparing with known, non-empty
// content also proves that the file is there.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses plain system calls so that the result of close(2) can be checked, which a stream would
// hide. The file is closed even after a failed write, and the result is true only if the close
// succeeded and every byte was taken.
bool write_all(const fs::path& p, const std::string& bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::size_t off = 0;
  while (off < bytes.size()) {
    // A write may take fewer bytes than asked, so the next one carries on from the offset reached.
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  // close(2) is where the drive hands the content to the disk.
  return ::close(fd) == 0 && off == bytes.size();
}

class DriveCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a working FUSE the test fails here and is not skipped.
    ASSERT_TRUE(velmora::testing::fuse_usable());
    // Each test runs in its own process: the drive host reads the mount
    // folders from this environment.
    ::setenv("XDG_RUNTIME_DIR", (dir_.path() / "run").c_str(), 1);
    auto backend = open_local_backend(dir_.path() / "space");
    ASSERT_TRUE(backend) << backend.error();
    state_ = std::make_unique<ShellState>();
    state_->session.space_dir = dir_.path() / "space";
    state_->session.chunks = backend->first;
    state_->session.meta = backend->second;
    state_->account_options.kdf = KdfParams{16, 1, 1};
    state_->drive_host = make_fuse_drive_host();
    // Records the folder instead of opening a file manager, so a test can check what would have
    // been shown to the user.
    state_->opener = [this](const fs::path& p) -> Result<void, std::string> {
      opened_.push_back(p);
      return {};
    };
  }
  void TearDown() override {
    // Whatever the test left open is unmounted here, also after a failure.
    if (state_) (void)close_session_for_teardown();
    // The state goes before the temporary folder that its stores and mounts use.
    state_.reset();
  }
  bool close_session_for_teardown() { return call("logout").has_value(); }

  // Runs a command by name. An unknown name becomes an ordinary failed result, so a misspelt
  // command shows up in the comparison like any other error.
  CmdResult call(const std::string& name, const Json& args = Json::object()) {
    auto r = run_command(*state_, name, args);
    if (!r) return std::unexpected("unknown command " + name);
    return *r;
  }
  // Asks for a new listing at each call, so the entry reflects the mounts at that moment. The
  // answer is null when no disk has the name.
  Json disk(const std::string& name) {
    auto list = call("list_disks");
    EXPECT_TRUE(list) << list.error();
    if (list)
      for (const Json& d : *list)
        if (d["name"] == name) return d;
    return nullptr;
  }
  // Must match the XDG_RUNTIME_DIR set in SetUp: 'K' gives run/velmora/K under the temporary
  // folder.
  fs::path folder(char letter) const { return dir_.path() / "run" / "velmora" / std::string(1, letter); }

  velmora::testing::TempDir dir_{"velmora-drvcmd"};
  std::unique_ptr<ShellState> state_;
  std::vector<fs::path> opened_;
};

TEST_F(DriveCommandsTest, FilesWrittenThroughTheDriveReadBackAfterANewSignIn) {
  ASSERT_EQ(call("create", {{"password", "password1"}}), Json(nullptr));
  ASSERT_EQ(call("create_disk", {{"name", "Lavoro"}}), Json(nullptr));
  const Json key{{"name", "Lavoro"}, {"space", "local"}};
  auto mounted = call("mount_disk", {{"name", "Lavoro"}, {"drive", "K:"}, {"space", "local"}});
  // The error text is read only when the call failed, as a successful result has none.
  ASSERT_EQ(mounted, Json(false)) << (mounted ? "" : mounted.error());
  const fs::path k = folder('K');
  EXPECT_TRUE(winfsp::is_active_mount_point(k));
  // Mounting also opens the drive's folder, exactly once.
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], k);
  EXPECT_EQ(disk("Lavoro")["mounted_on"], "K:");
  Json free = *call("free_drives");
  EXPECT_EQ(std::find(free.begin(), free.end(), Json("K:")), free.end());

  // The fixed seed gives the same bytes in every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string big(700 * 1024, '\0');
  for (char& c : big) c = static_cast<char>(rng());
  ASSERT_TRUE(write_all(k / "a.bin", big));
  ASSERT_EQ(::mkdir((k / "cartella").c_str(), 0700), 0);
  // Moves the file into another folder of the drive. Its content has to follow the new name, both
  // now and after the next mount.
  ASSERT_EQ(::rename((k / "a.bin").c_str(), (k / "cartella" / "b.bin").c_str()), 0);
  ASSERT_TRUE(write_all(k / "nota.txt", "ciao"));
  ASSERT_TRUE(write_all(k / "via.txt", "temporaneo"));
  ASSERT_EQ(::unlink((k / "via.txt").c_str()), 0);
  // Read while still mounted. The same comparison after the new sign-in shows that the content was
  // really stored.
  EXPECT_EQ(read_all(k / "cartella" / "b.bin"), big);

  ASSERT_EQ(call("unmount_disk", key), Json(nullptr));
  EXPECT_FALSE(winfsp::is_active_mount_point(k));
  EXPECT_EQ(disk("Lavoro")["mounted_on"], nullptr);
  EXPECT_EQ(call("open_in_explorer", key), std::unexpected(std::string("Disco non montato.")));

  ASSERT_EQ(call("logout"), Json(nullptr));
  ASSERT_EQ(call("login", {{"password", "password1"}}), Json(false));
  const Json after = disk("Lavoro");
  // The files left are cartella/b.bin and nota.txt: a.bin was renamed and via.txt deleted. The one
  // folder is "cartella".
  EXPECT_EQ(after["files"], 2);
  EXPECT_EQ(after["dirs"], 1);
  // The big file has 700 * 1024 = 716800 bytes and "ciao" adds 4, so 716804 are expected.
  EXPECT_EQ(after["logical_bytes"], big.size() + 4);

  // Mounts on another letter than before, showing that the content belongs to the disk and not to
  // the drive it was written through.
  ASSERT_EQ(call("mount_disk", {{"name", "Lavoro"}, {"drive", "L:"}, {"space", "local"}}), Json(false));
  const fs::path l = folder('L');
  EXPECT_EQ(read_all(l / "cartella" / "b.bin"), big);
  EXPECT_EQ(read_all(l / "nota.txt"), "ciao");
  EXPECT_FALSE(fs::exists(l / "a.bin"));
  EXPECT_FALSE(fs::exists(l / "via.txt"));
  // Signing out closes the drive too.
  ASSERT_EQ(call("logout"), Json(nullptr));
  EXPECT_FALSE(winfsp::is_active_mount_point(l));
}

TEST_F(DriveCommandsTest, ALetterTakenByAnotherMountIsRefused) {
  ASSERT_EQ(call("create", {{"password", "password1"}}), Json(nullptr));
  for (const char* n : {"Uno", "Due"}) ASSERT_EQ(call("create_disk", {{"name", n}}), Json(nullptr));
  ASSERT_EQ(call("mount_disk", {{"name", "Uno"}, {"drive", "M:"}, {"space", "local"}}), Json(false));
  // The disks differ and only the letter clashes, so the refusal must name the letter.
  EXPECT_EQ(call("mount_disk", {{"name", "Due"}, {"drive", "M:"}, {"space", "local"}}),
            std::unexpected(std::string("La lettera M: è già in uso: scegline un'altra.")));
  // A second program's state (another instance) sees the letter taken by the
  // active mount alone.
  ShellState other;
  // This state has no session and never mounted anything, so its own records cannot tell it that
  // M: is taken.
  Json free = *run_command(other, "free_drives", Json::object()).value();
  EXPECT_EQ(std::find(free.begin(), free.end(), Json("M:")), free.end());
}

// A program killed with a drive mounted (kill -9) leaves a dead mount on its
// letter folder; one that appears while this program runs frees its letter
// at the next listing, as one found at start-up does.
TEST_F(DriveCommandsTest, ADeadMountThatAppearsWhileRunningFreesItsLetter) {
  ASSERT_EQ(call("create", {{"password", "password1"}}), Json(nullptr));
  const fs::path n = folder('N');
  const fs::path source = dir_.path() / "src";
  fs::create_directories(n);
  fs::create_directories(source);
  // posix_spawnp wants writable char pointers, so the arguments are kept in strings that outlive
  // the call. With "-f" bindfs stays in the foreground, which makes pid the process that serves
  // the mount.
  std::string prog = "bindfs", f = "-f", src = source.string(), dst = n.string();
  char* argv[] = {prog.data(), f.data(), src.data(), dst.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The mount appears some time after the process starts. If it never does, the letter is still
  // listed as free and the first expectation below fails.
  while (!winfsp::is_active_mount_point(n) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Makes a new listing at each call, which matters because the listing is what frees a dead
  // letter.
  const auto listed = [&] {
    Json free = *call("free_drives");
    return std::find(free.begin(), free.end(), Json("N:")) != free.end();
  };
  EXPECT_FALSE(listed()) << "a live mount of another program holds its letter";
  ::kill(pid, SIGKILL);
  // Waiting for the process to end makes sure that the mount is dead, not just about to die, when
  // the next listing runs.
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(listed());
  // Checked after the listing, which must have cleared the dead mount and not merely reported the
  // letter as free.
  EXPECT_FALSE(winfsp::is_active_mount_point(n));
}

}  // namespace
}  // namespace velmora::commands
