// The file-system host through real mounts: an in-memory tree behind the
// callbacks, used only through system calls and ordinary tools.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/fuse_host/memory_volume.hpp"
#include "tests/support/mount_fixture.hpp"

namespace velmora::testing {
namespace {

winfsp::VolumeParams volume_params(bool read_only = false) {
  winfsp::VolumeParams params;
  params.sector_size = 512;
  params.sectors_per_allocation_unit = 1;
  params.max_component_length = 255;
  params.volume_serial_number = 0x56454C4D;
  params.file_info_timeout = 1000;
  params.case_preserved_names = true;
  params.unicode_on_disk = true;
  params.read_only_volume = read_only;
  params.file_system_name = "velmora";
  return params;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fuse_usable());
    volume_ = std::make_shared<MemoryVolume>();
    mount_ = std::make_unique<MountedVolume>(volume_params(read_only_), volume_);
    ASSERT_TRUE(mount_->ok()) << std::hex << mount_->status();
  }
  void TearDown() override {
    if (mount_) mount_->stop();
    // Every open the host made was closed again.
    if (volume_) {
      EXPECT_EQ(volume_->live_contexts(), 0);
    }
  }

  std::string at(std::string_view relative) const { return mount_->path(relative); }

  static std::string slurp(const std::string& path) {
    ToolResult r = run_tool({"cat", path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  static void write_text(const std::string& path, const std::string& text, int flags) {
    int fd = ::open(path.c_str(), flags, 0644);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
  }

  bool read_only_ = false;
  std::shared_ptr<MemoryVolume> volume_;
  std::unique_ptr<MountedVolume> mount_;
};

TEST_F(HostTest, ContentWrittenWithToolsReadsBackAndReachesTheCallbacks) {
  // dd writes 3 blocks; a second dd patches the middle without truncating.
  ToolResult w =
      run_tool({"dd", "if=/dev/zero", "of=" + at("zeros"), "bs=4096", "count=3", "status=none"});
  ASSERT_EQ(w.exit_code, 0) << w.err;
  write_text(at("patch"), "ABCD", O_WRONLY | O_CREAT | O_EXCL);
  ToolResult p = run_tool({"dd", "if=" + at("patch"), "of=" + at("zeros"), "bs=1", "seek=5000",
                           "conv=notrunc", "status=none"});
  ASSERT_EQ(p.exit_code, 0) << p.err;

  std::string expected(3 * 4096, '\0');
  expected.replace(5000, 4, "ABCD");
  EXPECT_EQ(slurp(at("zeros")), expected);
  EXPECT_EQ(volume_->content("/zeros"), expected);

  // cp and cat of a file with bytes of every value.
  std::string all;
  for (int i = 0; i < 256 * 40; ++i) all.push_back(static_cast<char>(i % 251));
  volume_->put_file("/src.bin", all);
  ToolResult cp = run_tool({"cp", at("src.bin"), at("copy.bin")});
  ASSERT_EQ(cp.exit_code, 0) << cp.err;
  EXPECT_EQ(volume_->content("/copy.bin"), all);
  EXPECT_EQ(slurp(at("copy.bin")), all);

  // O_APPEND writes land at the end whatever the descriptor's offset.
  write_text(at("log"), "one\n", O_WRONLY | O_CREAT);
  write_text(at("log"), "two\n", O_WRONLY | O_APPEND);
  EXPECT_EQ(slurp(at("log")), "one\ntwo\n");

  // truncate grows with zeros and cuts; an open with O_TRUNC empties.
  ASSERT_EQ(run_tool({"truncate", "-s", "10", at("log")}).exit_code, 0);
  EXPECT_EQ(volume_->content("/log"), std::string("one\ntwo\n\0\0", 10));
  ASSERT_EQ(run_tool({"truncate", "-s", "3", at("log")}).exit_code, 0);
  EXPECT_EQ(volume_->content("/log"), "one");
  write_text(at("log"), "x", O_WRONLY | O_TRUNC);
  EXPECT_EQ(volume_->content("/log"), "x");
}

TEST_F(HostTest, StatShowsTheOwnersModesTimesAndSizes) {
  volume_->put_folder("/docs");
  volume_->put_file("/docs/a.txt", "hello");
  struct stat st;
  ASSERT_EQ(::stat(at("docs/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0600u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_gid, ::getgid());
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(st.st_blocks, 8);  // 4096 bytes allocated
  EXPECT_EQ(st.st_mtim.tv_sec, 1704164645);
  ASSERT_EQ(::stat(at("docs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFDIR | 0700u);
  ASSERT_EQ(::stat(mount_->root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFDIR | 0700u);
  EXPECT_EQ(st.st_ino, 1u);  // the callbacks' index numbers are the inode numbers

  // touch -d sets the modification time through the callbacks.
  ASSERT_EQ(run_tool({"touch", "-d", "2020-05-06 07:08:09 UTC", at("docs/a.txt")}).exit_code, 0);
  ASSERT_EQ(::stat(at("docs/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1588748889);

  // fstat of an open file shows what it holds right now.
  int fd = ::open(at("docs/a.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, " world", 6), 6);
  EXPECT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 11);
  ASSERT_EQ(::close(fd), 0);

  ToolResult ls = run_tool({"ls", "-ln", at("docs")});
  ASSERT_EQ(ls.exit_code, 0) << ls.err;
  EXPECT_NE(ls.out.find("-rw-------"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find(" a.txt\n"), std::string::npos) << ls.out;

  ToolResult missing = run_tool({"stat", at("docs/none")});
  EXPECT_NE(missing.exit_code, 0);
  EXPECT_NE(missing.err.find("No such file"), std::string::npos) << missing.err;
}

TEST_F(HostTest, NamespaceChangesThroughToolsAndCalls) {
  ASSERT_EQ(run_tool({"mkdir", "-p", at("a/b/c")}).exit_code, 0);
  EXPECT_TRUE(volume_->exists("/a/b/c"));
  write_text(at("a/b/c/f"), "f", O_WRONLY | O_CREAT);
  write_text(at("a/g"), "g", O_WRONLY | O_CREAT);

  // rmdir of a folder with entries is ENOTEMPTY and changes nothing.
  ASSERT_EQ(::rmdir(at("a/b/c").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_TRUE(volume_->exists("/a/b/c/f"));

  // mv replaces; renameat2 with RENAME_NOREPLACE refuses; an exchange is refused.
  ASSERT_EQ(run_tool({"mv", at("a/g"), at("a/b/c/f")}).exit_code, 0);
  EXPECT_EQ(volume_->content("/a/b/c/f"), "g");
  EXPECT_FALSE(volume_->exists("/a/g"));
  write_text(at("a/h"), "h", O_WRONLY | O_CREAT);
  EXPECT_EQ(
      ::renameat2(AT_FDCWD, at("a/h").c_str(), AT_FDCWD, at("a/b/c/f").c_str(), RENAME_NOREPLACE),
      -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(volume_->content("/a/b/c/f"), "g");
  EXPECT_EQ(
      ::renameat2(AT_FDCWD, at("a/h").c_str(), AT_FDCWD, at("a/b/c/f").c_str(), RENAME_EXCHANGE),
      -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(
      ::renameat2(AT_FDCWD, at("a/h").c_str(), AT_FDCWD, at("a/b/i").c_str(), RENAME_NOREPLACE), 0);
  EXPECT_EQ(volume_->content("/a/b/i"), "h");

  // A folder moves with what it holds.
  ASSERT_EQ(run_tool({"mv", at("a/b"), at("moved")}).exit_code, 0);
  EXPECT_EQ(slurp(at("moved/c/f")), "g");

  // Creating a name that exists with O_EXCL is EEXIST.
  ASSERT_EQ(::open(at("moved/i").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600), -1);
  EXPECT_EQ(errno, EEXIST);

  ASSERT_EQ(run_tool({"rm", at("moved/i")}).exit_code, 0);
  EXPECT_FALSE(volume_->exists("/moved/i"));
  ToolResult rm = run_tool({"rm", "-r", at("moved"), at("a")});
  ASSERT_EQ(rm.exit_code, 0) << rm.err;
  EXPECT_FALSE(volume_->exists("/moved"));
  EXPECT_FALSE(volume_->exists("/a"));
  ASSERT_EQ(::rmdir(at("zzz").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(HostTest, WhatTheDiskCannotHoldIsRefused) {
  volume_->put_file("/f", "x");
  const std::string long_name(256, 'n');
  const std::string longest_name(255, 'n');
  struct Case {
    const char* what;
    std::function<int()> call;
    int expected_errno;
  } cases[] = {
      {"symlink", [&] { return ::symlink("f", at("link").c_str()); }, EPERM},
      {"hard link", [&] { return ::link(at("f").c_str(), at("hard").c_str()); }, EPERM},
      {"mknod fifo", [&] { return ::mkfifo(at("fifo").c_str(), 0600); }, EPERM},
      {"getxattr",
       [&] { return static_cast<int>(::getxattr(at("f").c_str(), "user.a", nullptr, 0)); },
       ENOTSUP},
      {"setxattr", [&] { return ::setxattr(at("f").c_str(), "user.a", "1", 1, 0); }, ENOTSUP},
      {"listxattr", [&] { return static_cast<int>(::listxattr(at("f").c_str(), nullptr, 0)); },
       ENOTSUP},
      {"removexattr", [&] { return ::removexattr(at("f").c_str(), "user.a"); }, ENOTSUP},
      {"create 256-byte name",
       [&] { return ::open(at(long_name).c_str(), O_WRONLY | O_CREAT, 0600); }, ENAMETOOLONG},
      {"mkdir 256-byte name", [&] { return ::mkdir(at(long_name).c_str(), 0700); }, ENAMETOOLONG},
  };
  // Twice: the kernel answers some calls itself once the host has told it
  // they are not supported, and that answer must be the same.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      errno = 0;
      EXPECT_EQ(c.call(), -1) << c.what << " round " << round;
      EXPECT_EQ(errno, c.expected_errno) << c.what << " round " << round << ": "
                                         << std::strerror(errno);
    }
  }
  EXPECT_EQ(volume_->content("/f"), "x");
  // Modes and owners are taken and not kept, as on vfat mounted `quiet`.
  EXPECT_EQ(::chmod(at("f").c_str(), 0755), 0) << std::strerror(errno);
  EXPECT_EQ(::chown(at("f").c_str(), ::getuid(), ::getgid()), 0) << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(::stat(at("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // 255 bytes is the longest name.
  write_text(at(longest_name), "ok", O_WRONLY | O_CREAT);
  EXPECT_EQ(volume_->content("/" + longest_name), "ok");
}

TEST_F(HostTest, StatusValuesReachCallersAsTheirErrno) {
  struct Case {
    winfsp::NtStatus status;
    int expected_errno;
  } cases[] = {
      {winfsp::STATUS_OBJECT_NAME_COLLISION, EEXIST},
      {winfsp::STATUS_ACCESS_DENIED, EACCES},
      {winfsp::STATUS_MEDIA_WRITE_PROTECTED, EROFS},
      {winfsp::STATUS_NOT_A_DIRECTORY, ENOTDIR},
      {winfsp::STATUS_FILE_IS_A_DIRECTORY, EISDIR},
      {winfsp::STATUS_FILE_TOO_LARGE, EFBIG},
      {winfsp::STATUS_DISK_FULL, ENOSPC},
      {winfsp::STATUS_OBJECT_PATH_NOT_FOUND, ENOENT},
      {winfsp::STATUS_INVALID_DEVICE_REQUEST, EIO},
      {winfsp::STATUS_IO_DEVICE_ERROR, EIO},
      {0xC0DEC0DE, EIO},
  };
  for (const auto& c : cases) {
    std::string name = "fault-" + std::to_string(c.status);
    volume_->fail_create(name, c.status);
    errno = 0;
    EXPECT_EQ(::open(at(name).c_str(), O_WRONLY | O_CREAT, 0600), -1) << std::hex << c.status;
    EXPECT_EQ(errno, c.expected_errno) << std::hex << c.status << ": " << std::strerror(errno);
  }
}

TEST_F(HostTest, AFailedFlushIsReportedByClose) {
  volume_->fail_flush("precious");
  int fd = ::open(at("precious").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, "data", 4), 4);
  EXPECT_EQ(::fsync(fd), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(::close(fd), -1);
  EXPECT_EQ(errno, EIO);
}

TEST_F(HostTest, AnUnlinkedOpenFileKeepsWorkingThroughItsDescriptor) {
  volume_->put_file("/gone", "abc");
  int fd = ::open(at("gone").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::unlink(at("gone").c_str()), 0);
  EXPECT_FALSE(volume_->exists("/gone"));
  struct stat st;
  EXPECT_EQ(::stat(at("gone").c_str(), &st), -1);
  EXPECT_EQ(::pwrite(fd, "XY", 2, 3), 2);
  char buf[8] = {};
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "abcXY");
  ASSERT_EQ(::close(fd), 0);
  // No hidden rename ever reached the callbacks, and the close brings nothing back.
  EXPECT_FALSE(volume_->exists("/gone"));
  DIR* d = ::opendir(mount_->root().c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) {
    EXPECT_EQ(std::string(e->d_name).find(".fuse_hidden"), std::string::npos) << e->d_name;
  }
  ::closedir(d);
}

TEST_F(HostTest, LargeFoldersListWholeAndInOrder) {
  volume_->put_folder("/big");
  std::set<std::string> names;
  for (int i = 0; i < 3000; ++i) {
    std::string name = "file-" + std::to_string(i * 7919 % 3000) + ".txt";
    names.insert(name);
    volume_->put_file("/big/" + name, "x");
  }
  ToolResult ls = run_tool({"ls", "-1", "-U", at("big")});
  ASSERT_EQ(ls.exit_code, 0) << ls.err;
  std::vector<std::string> listed;
  std::size_t start = 0;
  while (start < ls.out.size()) {
    std::size_t end = ls.out.find('\n', start);
    listed.push_back(ls.out.substr(start, end - start));
    start = end + 1;
  }
  // Every name once, no dot entries, in name order.
  EXPECT_EQ(listed.size(), names.size());
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), names);
  ToolResult ll = run_tool({"ls", "-l", at("big")});
  ASSERT_EQ(ll.exit_code, 0) << ll.err;
}

TEST_F(HostTest, StatfsReportsTheVolumeFigures) {
  struct statvfs st;
  ASSERT_EQ(::statvfs(mount_->root().c_str(), &st), 0);
  EXPECT_EQ(st.f_bsize, 512u);
  EXPECT_EQ(st.f_frsize, 512u);
  EXPECT_EQ(st.f_blocks, (1ULL << 40) / 512);
  EXPECT_EQ(st.f_bfree, (1ULL << 39) / 512);
  EXPECT_EQ(st.f_bavail, (1ULL << 39) / 512);
  EXPECT_EQ(st.f_namemax, 255u);
  ToolResult df = run_tool({"df", "-B1", mount_->root().string()});
  ASSERT_EQ(df.exit_code, 0) << df.err;
  EXPECT_NE(df.out.find("1099511627776"), std::string::npos) << df.out;
}

TEST_F(HostTest, TheMountIsTheUsersAloneAndNamedAfterTheFileSystem) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  std::string ours;
  while (std::getline(in, line)) {
    if (line.find(" " + mount_->root().string() + " ") != std::string::npos) ours = line;
  }
  ASSERT_FALSE(ours.empty());
  EXPECT_NE(ours.find(" - fuse.velmora velmora "), std::string::npos) << ours;
  EXPECT_NE(ours.find("default_permissions"), std::string::npos) << ours;
  EXPECT_EQ(ours.find("allow_other"), std::string::npos) << ours;
}

class ReadOnlyHostTest : public HostTest {
 protected:
  void SetUp() override {
    read_only_ = true;
    HostTest::SetUp();
  }
};

TEST_F(ReadOnlyHostTest, EveryChangeIsRefusedWithEROFS) {
  volume_->put_file("/f", "keep");
  volume_->put_folder("/d");
  struct stat st;
  ASSERT_EQ(::stat(at("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0400u);
  ASSERT_EQ(::stat(at("d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFDIR | 0500u);
  EXPECT_EQ(slurp(at("f")), "keep");
  struct Case {
    const char* what;
    std::function<int()> call;
  } cases[] = {
      {"open for writing", [&] { return ::open(at("f").c_str(), O_WRONLY); }},
      {"create", [&] { return ::open(at("g").c_str(), O_WRONLY | O_CREAT, 0600); }},
      {"mkdir", [&] { return ::mkdir(at("e").c_str(), 0700); }},
      {"unlink", [&] { return ::unlink(at("f").c_str()); }},
      {"rmdir", [&] { return ::rmdir(at("d").c_str()); }},
      {"rename", [&] { return ::rename(at("f").c_str(), at("h").c_str()); }},
      {"truncate", [&] { return ::truncate(at("f").c_str(), 0); }},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(errno, EROFS) << c.what << ": " << std::strerror(errno);
  }
  EXPECT_EQ(volume_->content("/f"), "keep");
}

// ---- mounting and unmounting ----

TEST(HostMountTest, ABusyMountPointIsRefusedWithTheCollisionCode) {
  ASSERT_TRUE(fuse_usable());
  auto volume = std::make_shared<MemoryVolume>();
  MountedVolume first(volume_params(), volume);
  ASSERT_TRUE(first.ok());

  // Held by a file system of this process.
  winfsp::NtStatus status = 0;
  auto second = winfsp::FspFileSystem::create(volume_params(), volume, &status);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->set_mount_point(first.root().string()), winfsp::STATUS_OBJECT_NAME_COLLISION);
  EXPECT_NE(winfsp::status_error_text(winfsp::STATUS_OBJECT_NAME_COLLISION).find("D0000035"),
            std::string::npos);
  second.reset();
  EXPECT_TRUE(winfsp::is_active_mount_point(first.root()));

  // Mounted by another program (the kernel's table says so).
  TempDir other("velmora-busy");
  auto source = other.path() / "src";
  auto target = other.path() / "mnt";
  std::filesystem::create_directory(source);
  std::filesystem::create_directory(target);
  ToolResult bind = run_tool({"bindfs", source.string(), target.string()});
  ASSERT_EQ(bind.exit_code, 0) << bind.err;
  auto third = winfsp::FspFileSystem::create(volume_params(), volume, &status);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->set_mount_point(target.string()), winfsp::STATUS_OBJECT_NAME_COLLISION);
  third.reset();
  EXPECT_EQ(run_tool({"fusermount3", "-u", target.string()}).exit_code, 0);
  EXPECT_FALSE(winfsp::is_active_mount_point(target));
  first.stop();
  EXPECT_EQ(volume->live_contexts(), 0);
}

// A mount whose program was killed (kill -9) stays as a dead mount point
// (ENOTCONN). On one of the program's letter folders it is detached before a
// mount there and by the sweep at start-up; a live mount is left alone.
TEST(HostMountTest, ADeadMountOnALetterFolderIsDetached) {
  ASSERT_TRUE(fuse_usable());
  TempDir temp("velmora-dead");
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string old_runtime = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", temp.path().c_str(), 1);
  auto source = temp.path() / "src";
  std::filesystem::create_directory(source);
  // A failed check must not leave a dead mount behind in the temporary folder.
  struct LeftOver {
    std::vector<std::filesystem::path> folders;
    ~LeftOver() {
      for (const auto& f : folders)
        if (winfsp::is_active_mount_point(f)) (void)run_tool({"fusermount3", "-u", "-z", f.string()});
    }
  } left_over;
  // bindfs in the foreground, killed with its mount in place.
  auto dead_mount = [&](const std::string& drive) -> std::filesystem::path {
    auto folder = *winfsp::drive_mount_folder(drive);
    std::filesystem::create_directories(folder);
    left_over.folders.push_back(folder);
    std::string prog = "bindfs", f = "-f", src = source.string(), dst = folder.string();
    char* argv[] = {prog.data(), f.data(), src.data(), dst.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!winfsp::is_active_mount_point(folder) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(winfsp::is_active_mount_point(folder));
    EXPECT_FALSE(winfsp::detach_dead_mount(folder)) << "a live mount was detached";
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    struct statvfs sv;
    EXPECT_EQ(::statvfs(folder.c_str(), &sv), -1);
    EXPECT_EQ(errno, ENOTCONN);
    return folder;
  };

  // Before a mount on the letter.
  auto f = dead_mount("F:");
  auto volume = std::make_shared<MemoryVolume>();
  winfsp::NtStatus status = 0;
  auto host = winfsp::FspFileSystem::create(volume_params(), volume, &status);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->set_mount_point("F:"), winfsp::STATUS_SUCCESS);
  EXPECT_EQ(host->start_dispatcher(2), winfsp::STATUS_SUCCESS);
  struct stat st;
  EXPECT_EQ(::stat(f.c_str(), &st), 0) << std::strerror(errno);
  // The program's own live mount is no dead one.
  EXPECT_FALSE(winfsp::detach_dead_mount(f));
  EXPECT_EQ(::stat(f.c_str(), &st), 0) << std::strerror(errno);
  host->remove_mount_point();
  host->stop_dispatcher();
  host.reset();
  EXPECT_FALSE(winfsp::is_active_mount_point(f));

  // The sweep at start-up.
  auto g = dead_mount("G:");
  winfsp::detach_dead_drive_mounts();
  EXPECT_FALSE(winfsp::is_active_mount_point(g));
  EXPECT_EQ(::stat(g.c_str(), &st), 0) << std::strerror(errno);

  if (saved) ::setenv("XDG_RUNTIME_DIR", old_runtime.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(HostMountTest, NoMountIsLeftBehindByAFailureOrADropPartWay) {
  ASSERT_TRUE(fuse_usable());
  auto volume = std::make_shared<MemoryVolume>();
  TempDir temp("velmora-fail");
  winfsp::NtStatus status = 0;

  // A folder that does not exist, and a relative path.
  auto host = winfsp::FspFileSystem::create(volume_params(), volume, &status);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->set_mount_point((temp.path() / "absent").string()),
            winfsp::STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_EQ(host->set_mount_point("relative/mnt"), winfsp::STATUS_OBJECT_NAME_INVALID);
  // Mounted but never served: dropping it unmounts.
  auto mnt = temp.path() / "mnt";
  std::filesystem::create_directory(mnt);
  ASSERT_EQ(host->set_mount_point(mnt.string()), winfsp::STATUS_SUCCESS);
  EXPECT_TRUE(winfsp::is_active_mount_point(mnt));
  host.reset();
  EXPECT_FALSE(winfsp::is_active_mount_point(mnt));

  // Served and then dropped without an explicit stop; the folder can be mounted again.
  host = winfsp::FspFileSystem::create(volume_params(), volume, &status);
  ASSERT_EQ(host->set_mount_point(mnt.string()), winfsp::STATUS_SUCCESS);
  ASSERT_EQ(host->start_dispatcher(2), winfsp::STATUS_SUCCESS);
  struct stat st;
  EXPECT_EQ(::stat(mnt.c_str(), &st), 0);
  host.reset();
  EXPECT_FALSE(winfsp::is_active_mount_point(mnt));

  // A file-system name that would add mount options is refused before anything mounts.
  auto params = volume_params();
  params.file_system_name = "velmora,allow_other";
  EXPECT_EQ(winfsp::FspFileSystem::create(params, volume, &status), nullptr);
  EXPECT_EQ(status, winfsp::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(volume->live_contexts(), 0);
}

// Stopping never hangs: not on descriptors a program keeps open on the
// volume, and not after the kernel connection was cut from outside.
TEST(HostMountTest, StoppingEndsTheDispatcherDespiteOpenDescriptorsOrALostConnection) {
  ASSERT_TRUE(fuse_usable());
  ASSERT_EQ(::geteuid(), 0u) << "cutting a FUSE connection needs root";
  {
    auto volume = std::make_shared<MemoryVolume>();
    volume->put_file("/held", "content");
    auto mount = std::make_unique<MountedVolume>(volume_params(), volume);
    ASSERT_TRUE(mount->ok());
    int fd = ::open(mount->path("held").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    char c = 0;
    EXPECT_EQ(::read(fd, &c, 1), 1);
    EXPECT_EQ(mount->host()->stop_dispatcher(), winfsp::STATUS_SUCCESS);
    // The open the descriptor held was closed by the host, not lost.
    EXPECT_EQ(volume->live_contexts(), 0);
    ::close(fd);
    mount->stop();
  }
  {
    auto volume = std::make_shared<MemoryVolume>();
    auto mount = std::make_unique<MountedVolume>(volume_params(), volume);
    ASSERT_TRUE(mount->ok());
    struct stat st;
    ASSERT_EQ(::stat(mount->root().c_str(), &st), 0) << std::strerror(errno);
    // Cut the connection behind the host's back, as a crash of the kernel
    // side or an administrator would.
    if (!winfsp::is_active_mount_point("/sys/fs/fuse/connections")) {
      ASSERT_EQ(::mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, nullptr), 0);
    }
    std::string abort_file =
        "/sys/fs/fuse/connections/" + std::to_string(minor(st.st_dev)) + "/abort";
    std::ofstream(abort_file) << "1";
    EXPECT_NE(::stat(mount->path("x").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOTCONN);
    mount->stop();  // returns, and no mount is left behind (checked inside)
  }
}

// A drive detached first and stopped after cuts only its own connection,
// even once the kernel has handed its number to a drive mounted in between.
TEST(HostMountTest, StoppingAfterTheDetachLeavesALaterMountAlone) {
  ASSERT_TRUE(fuse_usable());
  ASSERT_EQ(::geteuid(), 0u) << "the connection folders need root";
  if (!winfsp::is_active_mount_point("/sys/fs/fuse/connections")) {
    ASSERT_EQ(::mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, nullptr), 0);
  }
  auto volume = std::make_shared<MemoryVolume>();
  volume->put_file("/kept", "still here");
  MountedVolume first(volume_params(), volume);
  ASSERT_TRUE(first.ok());
  struct stat st;
  ASSERT_EQ(::stat(first.root().c_str(), &st), 0) << std::strerror(errno);
  const unsigned number = minor(st.st_dev);
  const std::filesystem::path connection =
      "/sys/fs/fuse/connections/" + std::to_string(number);
  ASSERT_TRUE(std::filesystem::exists(connection));

  first.host()->remove_mount_point();
  // Nothing holds the detached volume, so its connection goes and its number
  // is free again.
  for (int i = 0; i < 500 && std::filesystem::exists(connection); ++i) {
    ::usleep(10'000);
  }
  ASSERT_FALSE(std::filesystem::exists(connection));
  // The kernel hands out the lowest free number, so the second drive takes
  // it, once the old volume's number is released a moment after its folder.
  std::unique_ptr<MountedVolume> second;
  for (int i = 0; i < 100; ++i) {
    second = std::make_unique<MountedVolume>(volume_params(), volume);
    ASSERT_TRUE(second->ok());
    ASSERT_EQ(::stat(second->root().c_str(), &st), 0) << std::strerror(errno);
    if (minor(st.st_dev) == number) break;
    second.reset();
    ::usleep(10'000);
  }
  ASSERT_NE(second, nullptr) << "no new mount was given the number " << number;

  first.stop();
  ToolResult r = run_tool({"cat", second->path("kept")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "still here");
  second->stop();
  EXPECT_EQ(volume->live_contexts(), 0);
}

TEST(HostMountTest, ADriveLetterMountsOnItsOwnerOnlyFolder) {
  ASSERT_TRUE(fuse_usable());
  TempDir runtime("velmora-run");
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  auto volume = std::make_shared<MemoryVolume>();
  winfsp::NtStatus status = 0;
  auto host = winfsp::FspFileSystem::create(volume_params(), volume, &status);
  ASSERT_NE(host, nullptr);
  ASSERT_EQ(host->set_mount_point("E:"), winfsp::STATUS_SUCCESS);
  ASSERT_EQ(host->start_dispatcher(0), winfsp::STATUS_SUCCESS);
  auto folder = runtime.path() / "velmora" / "E";
  EXPECT_EQ(host->mount_folder(), folder);
  EXPECT_TRUE(winfsp::is_active_mount_point(folder));
  struct stat st;
  ASSERT_EQ(::stat((runtime.path() / "velmora").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  volume->put_file("/hello", "hi");
  EXPECT_EQ(run_tool({"cat", (folder / "hello").string()}).out, "hi");
  host->remove_mount_point();
  host->stop_dispatcher();
  EXPECT_FALSE(winfsp::is_active_mount_point(folder));
  host.reset();
  ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace velmora::testing
