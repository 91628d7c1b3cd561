// The drive callbacks over a real disk (engine, file-system layer, chunks in a
// LocalStore), used only through system calls and ordinary tools on a real
// mount.

#include "mount/callbacks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/engine_test_access.hpp"
#include "core/engine/engine_test_support.hpp"
#include "mount/host.hpp"
#include "mount/volume.hpp"
#include "storage/executor.hpp"
#include "tests/support/fake_object_store.hpp"
#include "tests/support/mount_fixture.hpp"

namespace velmora {
namespace {

using testing::FakeOp;
using testing::MountedVolume;
using testing::run_tool;
using testing::ToolResult;

// Polls until the condition holds; generous, for slow and sanitized runs.
bool eventually_true(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

class DriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::fuse_usable());
    Engine e = make_engine();
    shared_ = std::make_shared<SharedFileSystem>(
        read_only_ ? FileSystem::new_read_only(std::move(e)) : FileSystem(std::move(e)));
    prepare(shared_->fs);
    callbacks_ = std::make_shared<DriveCallbacks>(MountContext{"E:", shared_, dirty_, false, nullptr, nullptr});
    mount_ = std::make_unique<MountedVolume>(volume_params(read_only_, 1704164645), callbacks_);
    ASSERT_TRUE(mount_->ok()) << std::hex << mount_->status();
  }
  void TearDown() override {
    if (mount_) mount_->stop();
    // As the drive's host does: no read-ahead outlives the mount.
    if (shared_) shared_->read_aheads.settle(*shared_);
  }
  // Content put in before the mount.
  virtual void prepare(FileSystem&) {}
  virtual Engine make_engine() {
    return Engine(SecretBytes::generate(), space_.entry(9).id, space_.meta, {space_.chunks}, 1, 0);
  }

  static void store(FileSystem& fs, std::string_view path, std::string_view content) {
    auto h = fs.create(path);
    ASSERT_TRUE(h) << h.error().display();
    ASSERT_TRUE(fs.write(*h, 0, as_bytes(content)));
    ASSERT_TRUE(fs.close(*h));
  }
  std::string at(std::string_view relative) const { return mount_->path(relative); }
  std::string engine_content(std::string_view path) {
    std::lock_guard lock(shared_->mutex);
    auto bytes = shared_->fs.read_whole_file(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<" + bytes.error().display() + ">";
  }
  static std::string slurp(const std::string& path) {
    ToolResult r = run_tool({"cat", path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  static void write_text(const std::string& path, const std::string& text, int flags) {
    int fd = ::open(path.c_str(), flags, 0600);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
  }

  bool read_only_ = false;
  engine_testing::Space space_{false};
  std::shared_ptr<SharedFileSystem> shared_;
  std::shared_ptr<std::atomic<bool>> dirty_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<DriveCallbacks> callbacks_;
  std::unique_ptr<MountedVolume> mount_;
};

TEST_F(DriveTest, ContentWrittenThroughTheMountReadsBackThereAndThroughTheEngine) {
  std::string big;
  for (int i = 0; i < 3 * 1024 * 1024 + 77; ++i) big.push_back(static_cast<char>((i * 131) >> 3));
  testing::TempDir outside("velmora-src");
  std::string src = (outside.path() / "big.bin").string();
  {
    std::FILE* f = std::fopen(src.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(big.data(), 1, big.size(), f);
    std::fclose(f);
  }
  ToolResult cp = run_tool({"cp", src, at("big.bin")});
  ASSERT_EQ(cp.exit_code, 0) << cp.err;
  EXPECT_TRUE(dirty_->load());
  EXPECT_EQ(slurp(at("big.bin")), big);

  // dd into the middle without truncating; truncate grows and cuts.
  write_text(at("patch"), "ABCD", O_WRONLY | O_CREAT | O_EXCL);
  ToolResult dd = run_tool({"dd", "if=" + at("patch"), "of=" + at("big.bin"), "bs=1",
                            "seek=1000000", "conv=notrunc", "status=none"});
  ASSERT_EQ(dd.exit_code, 0) << dd.err;
  big.replace(1000000, 4, "ABCD");
  EXPECT_EQ(slurp(at("big.bin")), big);
  write_text(at("log"), "one\n", O_WRONLY | O_CREAT);
  write_text(at("log"), "two\n", O_WRONLY | O_APPEND);
  ASSERT_EQ(run_tool({"truncate", "-s", "10", at("log")}).exit_code, 0);
  EXPECT_EQ(slurp(at("log")), std::string("one\ntwo\n\0\0", 10));
  ASSERT_EQ(run_tool({"truncate", "-s", "3", at("log")}).exit_code, 0);

  // fstat of an open file shows its buffered size before any flush.
  int fd = ::open(at("log").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, "12345", 5), 5);
  struct stat st;
  EXPECT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 8);
  ASSERT_EQ(::close(fd), 0);

  ASSERT_EQ(run_tool({"touch", "-d", "2020-05-06 07:08:09 UTC", at("log")}).exit_code, 0);
  ASSERT_EQ(::stat(at("log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1588748889);
  EXPECT_EQ(st.st_mode, S_IFREG | 0600u);

  // A folder and a file in it, each looked up by path through its parent
  // folder: each its kind, its mode and a number of its own.
  ASSERT_EQ(::mkdir(at("d").c_str(), 0700), 0);
  write_text(at("d/f"), "f", O_WRONLY | O_CREAT);
  struct stat dir_st, file_st;
  ASSERT_EQ(::stat(at("d").c_str(), &dir_st), 0);
  ASSERT_EQ(::stat(at("d/f").c_str(), &file_st), 0);
  EXPECT_EQ(dir_st.st_mode, S_IFDIR | 0700u);
  EXPECT_EQ(file_st.st_mode, S_IFREG | 0600u);
  EXPECT_EQ(file_st.st_size, 1);
  EXPECT_NE(dir_st.st_ino, 0u);
  EXPECT_NE(dir_st.st_ino, file_st.st_ino);
  EXPECT_NE(dir_st.st_ino, st.st_ino);

  mount_->stop();
  EXPECT_EQ(engine_content("/big.bin"), big);
  EXPECT_EQ(engine_content("/log"), "one12345");
}

TEST_F(DriveTest, OrdinaryFailuresGetTheirOwnErrno) {
  ASSERT_EQ(run_tool({"mkdir", "-p", at("a/b/c")}).exit_code, 0);
  write_text(at("a/b/c/f"), "f", O_WRONLY | O_CREAT);
  write_text(at("a/g"), "g", O_WRONLY | O_CREAT);
  write_text(at("a/h"), "h", O_WRONLY | O_CREAT);
  ASSERT_EQ(run_tool({"mv", at("a/g"), at("a/b/c/f")}).exit_code, 0);
  EXPECT_EQ(slurp(at("a/b/c/f")), "g");

  struct Case {
    const char* what;
    std::function<int()> call;
    int expected;
  } cases[] = {
      {"rmdir of a full folder", [&] { return ::rmdir(at("a/b/c").c_str()); }, ENOTEMPTY},
      {"rename without replace",
       [&] {
         return ::renameat2(AT_FDCWD, at("a/h").c_str(), AT_FDCWD, at("a/b/c/f").c_str(),
                            RENAME_NOREPLACE);
       },
       EEXIST},
      {"exclusive create",
       [&] { return ::open(at("a/h").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600); }, EEXIST},
      {"missing", [&] { return ::open(at("a/none").c_str(), O_RDONLY); }, ENOENT},
      {"below a file", [&] { return ::mkdir(at("a/h/x").c_str(), 0700); }, ENOTDIR},
      {"trash folder of a file manager", [&] { return ::mkdir(at(".Trash-1000").c_str(), 0700); },
       EACCES},
      {"system name", [&] { return ::open(at("a/Thumbs.db").c_str(), O_CREAT | O_WRONLY, 0600); },
       EACCES},
      {"inside the versions folder",
       [&] { return ::open(at(".velmora-versioni/00ab/x").c_str(), O_CREAT | O_WRONLY, 0600); },
       EROFS},
      {"symlink", [&] { return ::symlink("a", at("l").c_str()); }, EPERM},
      {"getxattr",
       [&] { return static_cast<int>(::getxattr(at("a/h").c_str(), "user.x", nullptr, 0)); },
       ENOTSUP},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(errno, c.expected) << c.what << ": " << std::strerror(errno);
  }
  EXPECT_EQ(slurp(at("a/b/c/f")), "g");

  ToolResult rm = run_tool({"rm", "-r", at("a")});
  ASSERT_EQ(rm.exit_code, 0) << rm.err;
  ToolResult ls = run_tool({"ls", "-A", mount_->root().string()});
  EXPECT_EQ(ls.out, "") << "the versions folder is never listed";
}

TEST_F(DriveTest, AnOpenFollowsARenameOfItsFolder) {
  ASSERT_EQ(::mkdir(at("old").c_str(), 0700), 0);
  write_text(at("old/f"), "start", O_WRONLY | O_CREAT);
  int fd = ::open(at("old/f").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::rename(at("old").c_str(), at("new").c_str()), 0);
  EXPECT_EQ(::write(fd, "+more", 5), 5);
  ASSERT_EQ(::close(fd), 0);
  EXPECT_EQ(slurp(at("new/f")), "start+more");
  mount_->stop();
  EXPECT_EQ(engine_content("/new/f"), "start+more");
  EXPECT_NE(engine_content("/old/f").front(), 's');
}

TEST_F(DriveTest, AnUnlinkedOpenFileKeepsWorkingAndIsNotBroughtBack) {
  write_text(at("gone"), "abc", O_WRONLY | O_CREAT);
  int fd = ::open(at("gone").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::unlink(at("gone").c_str()), 0);
  char buf[8] = {};
  // Checked without leaving the test early: an open descriptor would keep the
  // detached volume alive.
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 3) << std::strerror(errno);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(::pwrite(fd, "XY", 2, 3), 2) << std::strerror(errno);
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 5) << std::strerror(errno);
  EXPECT_EQ(std::string(buf, 5), "abcXY");
  ::close(fd);
  struct stat st;
  EXPECT_EQ(::stat(at("gone").c_str(), &st), -1);
  mount_->stop();
  EXPECT_EQ(engine_content("/gone").front(), '<');
}

// One system-call script run in a folder: what each call answered (its
// result, or the errno of a failure) and the bytes it read, as one text that
// a run on the mount and a run on an ordinary folder must both give.
class Transcript {
 public:
  explicit Transcript(std::string root) : root_(std::move(root)) {}
  std::string at(std::string_view name) const { return root_ + "/" + std::string(name); }
  void call(std::string_view what, long rc) {
    text_ += std::string(what) + "=" + (rc < 0 ? std::string("errno:") + std::strerror(errno) : std::to_string(rc)) + "\n";
  }
  void read_at(std::string_view what, int fd, off_t off) {
    char buf[256];
    const ssize_t n = ::pread(fd, buf, sizeof buf, off);
    call(what, n);
    if (n > 0) text_ += std::string(what) + ":" + std::string(buf, static_cast<std::size_t>(n)) + "\n";
  }
  void size_of(std::string_view what, int fd) {
    struct stat st {};
    call(what, ::fstat(fd, &st) == 0 ? static_cast<long>(st.st_size) : -1);
  }
  void file(std::string_view name) {
    int fd = ::open(at(name).c_str(), O_RDONLY);
    if (fd < 0) {
      call(std::string("open ") + std::string(name), -1);
      return;
    }
    read_at(std::string("file ") + std::string(name), fd, 0);
    ::close(fd);
  }
  int open(std::string_view name, int flags) {
    const int fd = ::open(at(name).c_str(), flags, 0600);
    call(std::string("open ") + std::string(name), fd < 0 ? -1 : 0);
    return fd;
  }
  void put(std::string_view name, std::string_view content) {
    const int fd = ::open(at(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    call(std::string("put ") + std::string(name),
         fd < 0 ? -1 : static_cast<long>(::write(fd, content.data(), content.size())));
    if (fd >= 0) call(std::string("close ") + std::string(name), ::close(fd));
  }
  const std::string& text() const { return text_; }

 private:
  std::string root_;
  std::string text_;
};

// The same script on the mount and in an ordinary folder: the same answers.
struct Script {
  const char* name;
  std::function<void(Transcript&)> run;
};

const std::vector<Script>& shared_open_file_scripts() {
  static const std::vector<Script> scripts = {
      {"two descriptors see each other's writes",
       [](Transcript& t) {
         t.put("f", "........");
         const int a = t.open("f", O_RDWR);
         const int b = t.open("f", O_RDWR);
         t.call("pwrite a", ::pwrite(a, "AA", 2, 0));
         t.call("pwrite b", ::pwrite(b, "BB", 2, 4));
         t.read_at("pread b", b, 0);
         t.call("close a", ::close(a));
         t.read_at("pread b after a closed", b, 0);
         t.call("close b", ::close(b));
         t.file("f");
       }},
      {"two appenders share the end",
       [](Transcript& t) {
         t.put("log", "0\n");
         const int a = t.open("log", O_WRONLY | O_APPEND);
         const int b = t.open("log", O_WRONLY | O_APPEND);
         for (const char* rec : {"a1\n", "b1\n", "a2\n", "b2\n"}) {
           t.call("append", ::write(rec[0] == 'a' ? a : b, rec, 3));
         }
         t.size_of("fstat a", a);
         t.call("close b", ::close(b));
         t.call("close a", ::close(a));
         t.file("log");
       }},
      {"a reader opened mid-write reads what was written",
       [](Transcript& t) {
         const int w = t.open("mid", O_WRONLY | O_CREAT | O_EXCL);
         t.call("write", ::write(w, "hello", 5));
         const int r = t.open("mid", O_RDONLY);
         t.size_of("fstat reader", r);
         t.read_at("pread reader", r, 0);
         t.call("close reader", ::close(r));
         t.call("close writer", ::close(w));
       }},
      {"an editor's save is not undone by an old descriptor",
       [](Transcript& t) {
         t.put("doc", "vecchio");
         const int old_fd = t.open("doc", O_RDWR);
         t.put("doc.tmp", "salvato");
         t.call("rename over", ::rename(t.at("doc.tmp").c_str(), t.at("doc").c_str()));
         t.call("pwrite old", ::pwrite(old_fd, "V", 1, 0));
         t.read_at("pread old", old_fd, 0);
         t.call("fsync old", ::fsync(old_fd));
         t.call("close old", ::close(old_fd));
         t.file("doc");
       }},
      {"an unlinked file's descriptor reads and writes it",
       [](Transcript& t) {
         t.put("gone", "abc");
         const int fd = t.open("gone", O_RDWR);
         t.call("unlink", ::unlink(t.at("gone").c_str()));
         t.call("pwrite", ::pwrite(fd, "def", 3, 3));
         t.read_at("pread", fd, 0);
         t.put("gone", "nuovo");
         t.call("fsync", ::fsync(fd));
         t.call("close", ::close(fd));
         t.file("gone");
       }},
      {"fsync, fdatasync and syncfs answer success",
       [](Transcript& t) {
         const int fd = t.open("s", O_WRONLY | O_CREAT | O_EXCL);
         t.call("write", ::write(fd, "x", 1));
         t.call("fsync", ::fsync(fd));
         t.call("write", ::write(fd, "y", 1));
         t.call("fdatasync", ::fdatasync(fd));
         t.call("syncfs", ::syncfs(fd));
         t.call("close", ::close(fd));
         const int dir = ::open(t.at("").c_str(), O_RDONLY | O_DIRECTORY);
         t.call("fsync folder", dir < 0 ? -1 : ::fsync(dir));
         if (dir >= 0) ::close(dir);
         t.file("s");
       }},
  };
  return scripts;
}

TEST_F(DriveTest, SharedOpenFileScriptsAnswerAsAnOrdinaryFolder) {
  testing::TempDir plain("velmora-plain");
  for (const Script& script : shared_open_file_scripts()) {
    const std::string sub = std::to_string(&script - shared_open_file_scripts().data());
    ASSERT_EQ(::mkdir(at(sub).c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((plain.path() / sub).c_str(), 0700), 0);
    Transcript on_mount(at(sub));
    Transcript on_folder((plain.path() / sub).string());
    script.run(on_mount);
    script.run(on_folder);
    EXPECT_EQ(on_mount.text(), on_folder.text()) << script.name;
  }
}

TEST_F(DriveTest, TwoProcessesAppendingToOneLogKeepEveryRecord) {
  constexpr int kRecords = 1000;
  write_text(at("log"), "", O_WRONLY | O_CREAT);
  const std::string log = at("log");
  std::vector<pid_t> children;
  for (char who : {'a', 'b'}) {
    // Each record is prepared before the fork: the child only makes calls.
    std::vector<std::string> records;
    for (int i = 0; i < kRecords; ++i) {
      char rec[17];
      std::snprintf(rec, sizeof rec, "%c%014d\n", who, i);
      records.emplace_back(rec, 16);
    }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
      if (fd < 0) ::_exit(2);
      for (const std::string& r : records) {
        if (::write(fd, r.data(), r.size()) != static_cast<ssize_t>(r.size())) ::_exit(3);
      }
      ::_exit(::close(fd) == 0 ? 0 : 4);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const std::string content = slurp(log);
  ASSERT_EQ(content.size(), 2u * kRecords * 16);
  int next[2] = {0, 0};
  for (std::size_t at_byte = 0; at_byte < content.size(); at_byte += 16) {
    const std::string rec = content.substr(at_byte, 16);
    ASSERT_TRUE(rec[0] == 'a' || rec[0] == 'b') << "record " << at_byte / 16 << ": " << rec;
    char want[17];
    const int k = rec[0] - 'a';
    std::snprintf(want, sizeof want, "%c%014d\n", rec[0], next[k]++);
    ASSERT_EQ(rec, std::string(want, 16)) << "record " << at_byte / 16;
  }
  EXPECT_EQ(next[0], kRecords);
  EXPECT_EQ(next[1], kRecords);
}

// A disk whose chunk store answers as a full device does while `full_` is set.
class FullStoreDriveTest : public DriveTest {
 protected:
  Engine make_engine() override {
    store_->script().set_hook([this](FakeOp op, std::string_view) -> std::optional<StorageError> {
      if (full_.load() && (op == FakeOp::Put || op == FakeOp::PutLocated))
        return StorageError::io(std::error_code(ENOSPC, std::system_category()));
      return std::nullopt;
    });
    return Engine(SecretBytes::generate(), space_.entry(9).id, space_.meta, {store_}, 1, 0);
  }
  void TearDown() override {
    DriveTest::TearDown();
    store_->script().set_hook({});
  }
  std::shared_ptr<testing::FakeObjectStore> store_ = testing::FakeObjectStore::create("pieno");
  std::atomic<bool> full_{false};
};

TEST_F(FullStoreDriveTest, AFullStoreAnswersEnospcAndKeepsTheContentForLater) {
  write_text(at("prima"), "salvato prima", O_WRONLY | O_CREAT);
  full_ = true;
  const std::string content(100000, 'z');
  int fd = ::open(at("nuovo").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  errno = 0;
  EXPECT_EQ(::fsync(fd), -1);
  EXPECT_EQ(errno, ENOSPC) << std::strerror(errno);
  errno = 0;
  EXPECT_EQ(::close(fd), -1);
  EXPECT_EQ(errno, ENOSPC) << std::strerror(errno);
  // Nothing written is lost: the file reads back whole, the earlier one too.
  EXPECT_EQ(slurp(at("nuovo")), content);
  EXPECT_EQ(slurp(at("prima")), "salvato prima");
  // The failed close left no handle behind that would hold the disk.
  EXPECT_TRUE(eventually_true([&] {
    std::lock_guard lock(shared_->mutex);
    return shared_->fs.writing_handle_count() == 0;
  }));

  full_ = false;
  fd = ::open(at("nuovo").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
  ::close(fd);
  EXPECT_EQ(engine_content("/nuovo"), content);
  std::lock_guard lock(shared_->mutex);
  EXPECT_TRUE(shared_->fs.unsaved_files().empty());
}

// Every entry held by the folders of the table, superseded copies included:
// what the table keeps in memory (and writes at the next full save) for the
// folders until a collection.
std::size_t folder_entries_held(SharedFileSystem& shared) {
  std::lock_guard lock(shared.mutex);
  std::size_t held = 0;
  for (const auto& [id, node] : EngineTestAccess::fat(shared.fs.engine()).nodes()) {
    if (const auto* dir = std::get_if<DirNode>(&node)) held += dir->entries.size();
  }
  return held;
}

TEST_F(DriveTest, SmallFilesWrittenThroughTheMountKeepOneCopyOfTheirFolder) {
  // The kernel looks up the folder around every create: no lookup may leave a
  // superseded copy of the whole folder behind, or memory grows with the
  // square of the files written into it.
  ASSERT_EQ(::mkdir(at("many").c_str(), 0700), 0);
  const int files = 300;
  const std::string block(4096, 'x');
  for (int i = 0; i < files; ++i) {
    write_text(at("many/f" + std::to_string(i)), block, O_WRONLY | O_CREAT | O_TRUNC);
  }
  struct stat st;
  ASSERT_EQ(::stat(at("many/f0").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4096);
  // The live folder holds every file; a few short-lived copies are allowed.
  EXPECT_LE(folder_entries_held(*shared_), 3u * files);
  mount_->stop();
  EXPECT_EQ(engine_content("/many/f299"), block);
}

// Programs read a file through the mount while another replaces it (a new
// copy renamed over it) and the disk collects the old content: no read
// fails, and every page read is a page of one of the versions.
TEST_F(DriveTest, ReadersGoOnWhileTheFileIsReplacedAndCollected) {
  constexpr std::size_t kSize = 3 << 20;
  constexpr std::size_t kPage = 4096;
  constexpr int kVersions = 6;
  std::vector<std::string> versions;
  for (int v = 0; v < kVersions; ++v) {
    std::string text(kSize, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(v + 1);
    for (char& ch : text) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      ch = static_cast<char>(x);
    }
    versions.push_back(std::move(text));
  }
  write_text(at("f"), versions[0], O_WRONLY | O_CREAT | O_EXCL);

  std::atomic<bool> writer_done{false};
  constexpr int kReaders = 3;
  std::vector<std::string> faults(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::string block(256 * 1024, '\0');
      // At least two whole passes each, and on until the writer is done.
      for (int pass = 0; faults[r].empty() && (pass < 2 || !writer_done.load()); ++pass) {
        const int fd = ::open(at("f").c_str(), O_RDONLY);
        if (fd < 0) {
          faults[r] = std::string("open: ") + std::strerror(errno);
          break;
        }
        std::size_t off = 0;
        while (faults[r].empty()) {
          const ssize_t n = ::pread(fd, block.data(), block.size(), static_cast<off_t>(off));
          if (n < 0) {
            faults[r] = std::string("read: ") + std::strerror(errno);
            break;
          }
          if (n == 0) break;
          for (std::size_t p = 0; p + kPage <= static_cast<std::size_t>(n); p += kPage) {
            const std::string_view page(block.data() + p, kPage);
            bool known = false;
            for (const std::string& v : versions)
              known = known || (off + p + kPage <= v.size() && v.compare(off + p, kPage, page) == 0);
            if (!known) {
              faults[r] = "page of no version at " + std::to_string(off + p);
              break;
            }
          }
          off += static_cast<std::size_t>(n);
        }
        ::close(fd);
      }
    });
  }
  for (int v = 1; v < kVersions; ++v) {
    write_text(at("f.tmp"), versions[v], O_WRONLY | O_CREAT | O_TRUNC);
    EXPECT_EQ(::rename(at("f.tmp").c_str(), at("f").c_str()), 0) << std::strerror(errno);
    std::lock_guard lock(shared_->mutex);
    auto collected = shared_->fs.collect_garbage();
    EXPECT_TRUE(collected) << collected.error().display();
  }
  writer_done = true;
  for (std::thread& t : readers) t.join();
  for (int r = 0; r < kReaders; ++r) EXPECT_EQ(faults[r], "") << "reader " << r;
  EXPECT_TRUE(slurp(at("f")) == versions.back());
}

// Holds every store get while closed.
class Gate {
 public:
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      closed_ = false;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !closed_; });
  }
  bool wait_for_waiting(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
  int waiting_ = 0;
};

// A disk whose chunks sit in a fake store whose gets a gate can hold, served
// by the drive's own host, its read-aheads on a pool of one thread.
class ReadAheadDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::fuse_usable());
    std::uint64_t x = 0x2545F4914F6CDD1Dull;
    for (char& ch : content_) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      ch = static_cast<char>(x);
    }
    Engine e(SecretBytes::generate(), space_.entry(9).id, space_.meta, {fake_}, 1, 0);
    ASSERT_TRUE(e.write_file("/big", as_bytes(content_)));  // too large to stay in the RAM cache
    chunks_ = (*EngineTestAccess::fat(e).lookup("/big"))->chunks;
    ASSERT_GE(chunks_.size(), 3u);
    ASSERT_GE(chunks_[0].plain_len, 256u * 1024);  // the kernel's first request stays in it
    shared_ = std::make_shared<SharedFileSystem>(FileSystem(std::move(e)));
    shared_->read_aheads.use_pool(pool_);
    fake_->script().set_hook([this](FakeOp op, std::string_view) -> std::optional<StorageError> {
      if (op == FakeOp::Get || op == FakeOp::GetLocated) gate_.pass();
      return std::nullopt;
    });
    fake_->script().clear_log();
    std::filesystem::create_directory(folder_);
    auto host = start_winfsp_host(shared_, std::make_shared<std::atomic<bool>>(false), nullptr,
                                  folder_.string(), false, false);
    ASSERT_TRUE(host) << host.error().display();
    host_ = std::move(*host);
  }
  void TearDown() override {
    gate_.open();
    pool_hold_->open();
    host_.reset();
    fake_->script().set_hook({});
  }

  std::string file() const { return (folder_ / "big").string(); }
  std::string read_at(std::size_t offset, std::size_t length) const {
    const int fd = ::open(file().c_str(), O_RDONLY);
    if (fd < 0) return std::string("<open: ") + std::strerror(errno) + ">";
    std::string out(length, '\0');
    const ssize_t n = ::pread(fd, out.data(), length, static_cast<off_t>(offset));
    ::close(fd);
    if (n < 0) return std::string("<read: ") + std::strerror(errno) + ">";
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  // Once the drive's work on the pool is done (and finished under its lock).
  bool cached(std::size_t chunk) {
    shared_->read_aheads.settle(*shared_);
    return cached_now(chunk);
  }
  bool cached_now(std::size_t chunk) {
    std::lock_guard lock(shared_->mutex);
    return EngineTestAccess::chunk_cache(shared_->fs.engine())->contains(chunks_[chunk].id);
  }
  // Keeps the pool's one thread busy until pool_hold_ opens.
  bool hold_pool() {
    pool_hold_->close();
    pool_.post([hold = pool_hold_] { hold->pass(); });
    return pool_hold_->wait_for_waiting(1);
  }

  Executor pool_{1};  // outlives the drive and so its read-aheads
  engine_testing::Space space_{false};
  std::shared_ptr<testing::FakeObjectStore> fake_ = testing::FakeObjectStore::create("finto");
  std::string content_ = std::string(6'000'000, '\0');
  std::vector<ChunkRef> chunks_;
  Gate gate_;
  std::shared_ptr<Gate> pool_hold_ = std::make_shared<Gate>();
  testing::TempDir temp_{"velmora-mnt"};
  std::filesystem::path folder_ = temp_.path() / "mnt";
  std::shared_ptr<SharedFileSystem> shared_;
  std::unique_ptr<WinFspHost> host_;
};

// The drive's lock held (as a close waiting for its uploads holds it) while a
// read-ahead's fetch ends: the pool thread comes free for other tasks, and
// the fetched chunks still reach the RAM cache, each fetched once.
TEST_F(ReadAheadDriveTest, AReadAheadNeverWaitsForTheDriveLockOnAPoolThread) {
  gate_.close();
  std::string first;
  std::thread reader([&] { first = read_at(0, 4096); });
  // One get is the request's own chunk, the next ones the read-ahead's.
  const bool fetching = gate_.wait_for_waiting(2);
  EXPECT_TRUE(fetching);
  bool probe_ran = false;
  {
    std::lock_guard drive(shared_->mutex);
    gate_.open();
    struct Probe {
      std::mutex mutex;
      std::condition_variable cv;
      bool ran = false;
    };
    auto probe = std::make_shared<Probe>();
    pool_.post([probe] {
      {
        std::lock_guard lock(probe->mutex);
        probe->ran = true;
      }
      probe->cv.notify_all();
    });
    std::unique_lock lock(probe->mutex);
    probe_ran = probe->cv.wait_for(lock, std::chrono::seconds(120), [&] { return probe->ran; });
  }
  EXPECT_TRUE(probe_ran) << "the pool's thread waits for the drive's lock";
  reader.join();
  EXPECT_TRUE(first == content_.substr(0, 4096));

  // The next read finishes what the read-ahead fetched: nothing is fetched again.
  EXPECT_TRUE(read_at(chunks_[0].plain_len, 4096) == content_.substr(chunks_[0].plain_len, 4096));
  for (std::size_t i = 0; i < chunks_.size(); ++i) EXPECT_TRUE(cached(i)) << "chunk " << i;
  ToolResult cat = run_tool({"cat", file()});
  EXPECT_TRUE(cat.out == content_);
  EXPECT_EQ(fake_->script().count(FakeOp::Get), chunks_.size());
}

// A request is answered once its chunk is fetched and opened: the copy into
// the RAM cache comes after, on the pool. Until then another read of that
// chunk waits for the same bytes rather than fetching them again.
TEST_F(ReadAheadDriveTest, ARequestIsAnsweredBeforeItsChunkIsCachedAndItsChunkFetchedOnce) {
  ASSERT_TRUE(hold_pool());
  EXPECT_TRUE(read_at(0, 4096) == content_.substr(0, 4096));
  EXPECT_FALSE(cached_now(0));
  EXPECT_TRUE(read_at(100'000, 4096) == content_.substr(100'000, 4096));
  EXPECT_EQ(fake_->script().count(FakeOp::Get), 1u);
  pool_hold_->open();
  EXPECT_TRUE(cached(0));
  fake_->script().clear_log();
  EXPECT_TRUE(read_at(200'000, 4096) == content_.substr(200'000, 4096));
  EXPECT_EQ(fake_->script().count(FakeOp::Get), 0u) << "a cached chunk was fetched again";
}

// Removing the drive waits for its read-aheads: none still runs, and what
// they fetched is in the RAM cache, once the host is gone.
TEST_F(ReadAheadDriveTest, TheDrivesTeardownWaitsForItsReadAheads) {
  {
    // The first chunk is there already: the request fetches nothing itself.
    std::lock_guard lock(shared_->mutex);
    auto plan = shared_->fs.engine().plan_current_read("/big", 0, 1000, 0);
    ASSERT_TRUE(plan);
    fetch_read(*plan);
    ASSERT_TRUE(shared_->fs.engine().finish_read(std::move(*plan)));
  }
  gate_.close();
  EXPECT_TRUE(read_at(0, 4096) == content_.substr(0, 4096));
  const bool fetching = gate_.wait_for_waiting(2);  // its own one, then the read-ahead's
  EXPECT_TRUE(fetching);
  EXPECT_EQ(shared_->read_aheads.running(), 1u);

  std::atomic<bool> gone{false};
  std::thread teardown([&] {
    host_.reset();
    gone = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!gone && !shared_->read_aheads.settling() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const bool gone_first = gone.load();
  gate_.open();
  teardown.join();
  EXPECT_FALSE(gone_first) << "the host went while its read-ahead was still fetching";
  EXPECT_EQ(shared_->read_aheads.running(), 0u);
  for (std::size_t i = 1; i < chunks_.size(); ++i) EXPECT_TRUE(cached(i)) << "chunk " << i;
  EXPECT_EQ(fake_->script().count(FakeOp::Get), chunks_.size());
}

class BigFolderDriveTest : public DriveTest {
 protected:
  void prepare(FileSystem& fs) override {
    ASSERT_TRUE(fs.mkdir("/big"));
    for (int i = 0; i < 10000; ++i) {
      auto h = fs.create("/big/f" + std::to_string(i));
      ASSERT_TRUE(h);
      ASSERT_TRUE(fs.close(*h));
    }
  }
};

TEST_F(BigFolderDriveTest, ListsAFolderOfTenThousandEntries) {
  ToolResult ls = run_tool({"ls", "-l", at("big")});
  ASSERT_EQ(ls.exit_code, 0) << ls.err;
  std::size_t lines = 0;
  for (char c : ls.out) lines += c == '\n';
  EXPECT_EQ(lines, 10001u);  // the total line and every entry
  EXPECT_NE(ls.out.find(" f9999\n"), std::string::npos);
}

// Ordinary Linux tools that set modes, owners and times as they go work on
// the drive: each script runs in bash with the drive's root as $1 and a
// scratch folder off the drive as $2 (the tree a round trip starts from).
class ToolsDriveTest : public DriveTest {
 protected:
  void script(const std::string& body) {
    const std::string prologue =
        "set -eu; m=$1; w=$2; export HOME=$w GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=V "
        "GIT_AUTHOR_EMAIL=v@example.org GIT_COMMITTER_NAME=V GIT_COMMITTER_EMAIL=v@example.org;"
        // A tree with nesting, an empty file and folder, an executable and a
        // file of several chunks, with its sums.
        "mkdir -p $w/tree/a/b $w/tree/empty; head -c 3000000 /dev/urandom > $w/tree/a/big;"
        "echo piccolo > $w/tree/a/b/small; : > $w/tree/zero; printf '#!/bin/sh\\n' > $w/tree/run.sh;"
        "chmod 755 $w/tree/run.sh; touch -d '2021-03-04 05:06:07' $w/tree/a/big;"
        "(cd $w/tree && find . -type f -print0 | xargs -0 sha256sum) > $w/sums;";
    ToolResult r = run_tool({"bash", "-c", prologue + body, "bash", mount_->root().string(),
                             scratch_.path().string()});
    EXPECT_EQ(r.exit_code, 0) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
  }
  testing::TempDir scratch_{"velmora-tools"};
};

TEST_F(ToolsDriveTest, GitInitCommitCloneFsckStatusAndGc) {
  script(
      // A repository made on the drive, with commits.
      "git init -q -b main $m/fresh; cd $m/fresh; cp -a $w/tree/. .; git add -A; git commit -qm one;"
      "echo due >> a/b/small; git commit -qam two; git fsck --full;"
      "test -z \"$(git status --porcelain)\";"
      // Modes are not kept, and git's own probe sees it.
      "test \"$(git config core.filemode)\" = false;"
      // A bare repository off the drive, cloned onto it and back.
      "git clone -q --bare $m/fresh $w/bare.git; git clone -q file://$w/bare.git $m/clone;"
      "cd $m/clone; git fsck --full; test -z \"$(git status --porcelain)\";"
      "for i in 1 2 3 4 5; do echo $i >> a/b/small; git commit -qam c$i; done;"
      "git gc -q; git fsck --full; test -z \"$(git status --porcelain)\";"
      "git push -q origin main; git -C $w/bare.git fsck --full;"
      "test \"$(git -C $w/bare.git rev-parse main)\" = \"$(git rev-parse HEAD)\"");
}

TEST_F(ToolsDriveTest, RsyncAndCpRoundTripsKeepEveryByte) {
  script(
      "rsync -a --checksum $w/tree/ $m/r/; (cd $m/r && sha256sum -c --quiet $w/sums);"
      "test -d $m/r/empty; test \"$(stat -c %Y $m/r/a/big)\" = \"$(stat -c %Y $w/tree/a/big)\";"
      // A second run sends no content (modes it sets again: they are not kept).
      "rsync -a --checksum --itemize-changes $w/tree/ $m/r/ > $w/changes;"
      "if grep '^>f' $w/changes; then exit 1; fi;"
      "rsync -a --checksum $m/r/ $w/rback/; (cd $w/rback && sha256sum -c --quiet $w/sums);"
      "cp -a $w/tree $m/c; (cd $m/c && sha256sum -c --quiet $w/sums);"
      "cp -a $m/c $w/cback; (cd $w/cback && sha256sum -c --quiet $w/sums); test -d $w/cback/empty;"
      "cp -p $w/tree/a/big $m/p; cmp $m/p $w/tree/a/big");
}

TEST_F(ToolsDriveTest, TarExtractsOntoTheDrive) {
  script(
      "tar -C $w -cf $w/t.tar tree; mkdir $m/t; tar -C $m/t -xf $w/t.tar;"
      "(cd $m/t/tree && sha256sum -c --quiet $w/sums); test -d $m/t/tree/empty;"
      "tar -C $m/t -cf $w/back.tar tree; mkdir $w/x; tar -C $w/x -xf $w/back.tar;"
      "(cd $w/x/tree && sha256sum -c --quiet $w/sums)");
}

class ViewDriveTest : public DriveTest {
 protected:
  void SetUp() override {
    read_only_ = true;
    DriveTest::SetUp();
  }
};

TEST_F(ViewDriveTest, AViewRefusesEveryChange) {
  for (auto call : std::initializer_list<std::function<int()>>{
           [&] { return ::open(at("f").c_str(), O_CREAT | O_WRONLY, 0600); },
           [&] { return ::mkdir(at("d").c_str(), 0700); },
       }) {
    errno = 0;
    EXPECT_EQ(call(), -1);
    EXPECT_EQ(errno, EROFS);
  }
  struct stat st;
  ASSERT_EQ(::stat(mount_->root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFDIR | 0500u);
}

}  // namespace
}  // namespace velmora
