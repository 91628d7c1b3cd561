#include "storage/env.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "storage/buffer_pool.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

std::error_code sys_error(int e = errno) { return {e, std::system_category()}; }

std::unexpected<std::error_code> fail(int e = errno) { return std::unexpected(sys_error(e)); }

EntryType type_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::Regular;
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  return EntryType::Other;
}

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  info.type = type_of(st.st_mode);
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  info.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  return info;
}

timespec to_timespec(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch());
  std::int64_t sec = ns.count() / 1'000'000'000;
  std::int64_t rem = ns.count() % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    sec -= 1;
  }
  timespec out{};
  out.tv_sec = static_cast<time_t>(sec);
  out.tv_nsec = static_cast<long>(rem);
  return out;
}

// How far a new file's stamp may be from a wanted last-write time and still
// stand for it: the kernel stamps writes with its coarse clock, one tick
// (at most 10 ms) behind the precise one.
constexpr std::chrono::milliseconds kStampTick{10};

bool within_stamp_tick(const struct stat& st, std::chrono::system_clock::time_point wanted) {
  const auto stamp =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  const auto want = std::chrono::duration_cast<std::chrono::nanoseconds>(wanted.time_since_epoch());
  const auto gap = stamp > want ? stamp - want : want - stamp;
  return gap <= kStampTick;
}

// Closes on every path out of a scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // The close's own failure counts for writes that must reach the device.
  int close_checked() {
    int rc = ::close(fd) == 0 ? 0 : errno;
    fd = -1;
    return rc;
  }
};

int write_all(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Opens an existing or new file for writing without following a link and
// without blocking on a FIFO; anything but a regular file is refused. The
// status read for that check is handed back, so callers need not read it again.
int open_regular(const fs::path& path, int flags, int& fd_out, struct stat* st_out = nullptr) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return e;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return EINVAL;
  }
  fd_out = fd;
  if (st_out) *st_out = st;
  return 0;
}

// Files get 0600 and folders 0700 whatever the umask.
int make_owner_only(int fd, const struct stat& st, mode_t want) {
  if ((st.st_mode & 07777) == want) return 0;
  return ::fchmod(fd, want) == 0 ? 0 : errno;
}

std::atomic<std::uint64_t> temp_counter{0};

// The process id for temporary names, asked once per process: glibc does not
// keep it, and a small file's write would otherwise pay a system call for it.
// A forked child asks again.
std::atomic<pid_t> cached_pid{0};
pid_t current_pid() {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] { cached_pid.store(0, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  pid_t pid = cached_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = ::getpid();
    cached_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

class SystemEnv final : public Env {
 public:
  explicit SystemEnv(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  EnvResult<void> create_dirs(const fs::path& dir, std::vector<fs::path>* changed) override {
    if (dir.empty()) return {};
    // "a/b/" is the folder "a/b": the one that gains its entry is "a". Taken
    // as it is spelled, the new folder would be named as its own parent and
    // the folder holding it never flushed.
    if (!dir.has_filename() && dir.has_relative_path())
      return create_dirs(dir.parent_path(), changed);
    if (::mkdir(dir.c_str(), 0700) == 0) return made(dir, changed);
    if (errno == EEXIST) {
      struct stat st {};
      if (::stat(dir.c_str(), &st) != 0) return fail();
      if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
      return {};
    }
    if (errno != ENOENT || !dir.has_parent_path() || dir.parent_path() == dir) return fail();
    if (auto up = create_dirs(dir.parent_path(), changed); !up) return up;
    if (::mkdir(dir.c_str(), 0700) == 0) return made(dir, changed);
    if (errno == EEXIST) return {};
    return fail();
  }

  EnvResult<void> make_private(const fs::path& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail();
    mode_t want;
    if (S_ISDIR(st.st_mode)) {
      want = 0700;
    } else if (S_ISREG(st.st_mode)) {
      want = 0600;
    } else {
      return {};  // a link's own mode means nothing; other kinds are not ours
    }
    if ((st.st_mode & 07777) == want) return {};
    // fchmodat does not refuse links on Linux; the lstat above already told
    // this entry is none, and a swap in between only meets chmod of our own tree.
    if (::fchmodat(AT_FDCWD, path.c_str(), want, 0) != 0) return fail();
    return {};
  }

  EnvResult<std::vector<DirItem>> list_dir(const fs::path& dir) override {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return std::unexpected(ec);
    std::vector<DirItem> out;
    for (; it != end; it.increment(ec)) {
      if (ec) return std::unexpected(ec);
      std::error_code sec;
      const auto st = it->symlink_status(sec);
      EntryType type = EntryType::Other;
      if (!sec) {
        switch (st.type()) {
          case fs::file_type::regular:
            type = EntryType::Regular;
            break;
          case fs::file_type::directory:
            type = EntryType::Directory;
            break;
          case fs::file_type::symlink:
            type = EntryType::Symlink;
            break;
          default:
            break;
        }
      }
      out.push_back({it->path().filename().string(), type});
    }
    if (ec) return std::unexpected(ec);
    return out;
  }

  EnvResult<FileInfo> stat(const fs::path& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail();
    return info_of(st);
  }

  EnvResult<ReadResult> read_file(const fs::path& path, const ReadOptions& options) override {
    int raw = -1;
    // The status the open read to refuse other kinds gives the size too.
    struct stat st {};
    if (int e = open_regular(path, O_RDONLY, raw, &st)) return fail(e);
    Fd fd(raw);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > options.max_size) return fail(EFBIG);
    // One byte more than the size tells a file that grew meanwhile. A kept
    // buffer when one fits: fragments are read by the thousand, and fresh
    // pages for each cost more than the read.
    ReadResult out;
    out.bytes = take_buffer_for_overwrite(static_cast<std::size_t>(size) + 1);
    std::size_t len = 0;
    for (;;) {
      if (len == out.bytes.size()) {
        if (len > options.max_size) return fail(EFBIG);
        out.bytes.resize(std::min<std::uint64_t>(options.max_size + 1, len * 2));
      }
      ssize_t n = ::read(fd.fd, out.bytes.data() + len, out.bytes.size() - len);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail();
      if (n == 0) break;
      len += static_cast<std::size_t>(n);
    }
    if (len > options.max_size) return fail(EFBIG);
    out.bytes.resize(len);
    if (options.touch) {
      const timespec times[2] = {{0, UTIME_OMIT}, to_timespec(*options.touch)};
      if (::futimens(fd.fd, times) != 0) return fail();
    }
    if (::fstat(fd.fd, &st) != 0) return fail();
    out.info = info_of(st);
    return out;
  }

  EnvResult<std::uint64_t> read_file_into(const fs::path& path,
                                          std::span<std::uint8_t> dest) override {
    int raw = -1;
    struct stat st {};
    if (int e = open_regular(path, O_RDONLY, raw, &st)) return fail(e);
    Fd fd(raw);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size != dest.size()) return size;
    std::size_t len = 0;
    while (len < dest.size()) {
      ssize_t n = ::read(fd.fd, dest.data() + len, dest.size() - len);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail();
      // Shorter than its status said: cut meanwhile.
      if (n == 0) return len;
      len += static_cast<std::size_t>(n);
    }
    return len;
  }

  EnvResult<void> write_file(const fs::path& path, ByteView bytes,
                             const WriteOptions& options) override {
    // An empty file that does not exist yet (a marker) is made in one call;
    // anything else, or a refusal of mknod, takes the general path below.
    if (bytes.empty() && !options.durable && !options.mtime && make_empty(path)) return {};
    int raw = -1;
    struct stat st {};
    if (int e = open_regular(path, O_WRONLY | O_CREAT | O_TRUNC, raw, &st)) return fail(e);
    Fd fd(raw);
    if (int e = finish_write(fd, st, bytes, options)) return fail(e);
    return {};
  }

  EnvResult<void> make_marker(const fs::path& path) override {
    if (::mknod(path.c_str(), S_IFREG | 0600, 0) == 0) return {};
    if (errno == EEXIST) {
      // Marked before: nothing to change when it is already an empty,
      // owner-only regular file (not a link, whatever its target).
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
          (st.st_mode & 077) == 0)
        return {};
    }
    // Anything else (open modes, content, a link or folder, a refused mknod)
    // takes the general path, which mends or refuses it.
    return write_file(path, {}, {});
  }

  EnvResult<void> append_file(const fs::path& path, ByteView bytes) override {
    int raw = -1;
    struct stat st {};
    if (int e = open_regular(path, O_WRONLY | O_CREAT | O_APPEND, raw, &st)) return fail(e);
    Fd fd(raw);
    if (int e = finish_write(fd, st, bytes, {})) return fail(e);
    return {};
  }

  EnvResult<StagedFile> stage_file(const fs::path& target, ByteView bytes,
                                   const WriteOptions& options) override {
    // The sibling's name is put together from the target's text: parent_path,
    // filename and operator/ each parse and copy the whole path again, which
    // a small file's cache write felt.
    const std::string& text = target.native();
    const std::size_t cut = text.rfind('/') + 1;  // 0 when there is no folder part
    const std::string_view folder = std::string_view(text).substr(0, cut);
    const std::string_view final_name = std::string_view(text).substr(cut);
    StagedFile staged;
    staged.target = target;
    int raw = -1;
    // O_EXCL: a leftover or another process's file of the same name is never shared.
    for (int tries = 0; raw < 0; ++tries) {
      std::string temp(folder);
      temp += env_temp_name(final_name, env_next_temp_number());
      staged.temp = fs::path(std::move(temp));
      raw = ::open(staged.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (raw < 0 && (errno != EEXIST || tries > 100)) return fail();
    }
    Fd fd(raw);
    int e = fill_new(fd.fd, bytes, options, staged.info);
    if (e == 0 && options.durable) e = fd.close_checked();
    if (e != 0) {
      // The name is never used again: a half-written file left here would only take space.
      ::unlink(staged.temp.c_str());
      return fail(e);
    }
    return staged;
  }

  EnvResult<NewFile> stage_new_file(const fs::path& target, ByteView bytes,
                                    const WriteOptions& options) override {
    const std::string& text = target.native();
    const std::size_t cut = text.rfind('/');
    const std::string folder = cut == std::string::npos ? std::string(".")
                               : cut == 0              ? std::string("/")
                                                       : text.substr(0, cut);
    // Unnamed until commit_new links it: no temporary name to make, rename
    // and sweep, and nothing left when the writer stops halfway.
    const int raw = unnamed_off_.load(std::memory_order_relaxed)
                        ? -1
                        : ::open(folder.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
    // A file system without unnamed files (or a folder that cannot take one,
    // which the sibling's own open reports) takes the sibling.
    if (raw < 0) return Env::stage_new_file(target, bytes, options);
    Fd fd(raw);
    NewFile out;
    if (int e = fill_new(fd.fd, bytes, options, out.staged.info)) return fail(e);
    out.staged.target = target;
    out.fd = std::exchange(fd.fd, -1);
    return out;
  }

  EnvResult<bool> commit_new(NewFile& file) override {
    if (file.fd < 0) return Env::commit_new(file);
    Fd fd(std::exchange(file.fd, -1));
    const char* target = file.staged.target.c_str();
    // Older kernels let only a privileged caller link an open file by its
    // descriptor alone (the call fails as if the file were missing); the
    // descriptor's name under /proc does it there, and is used directly once
    // that was seen.
    if (!link_by_proc_.load(std::memory_order_relaxed)) {
      if (::linkat(fd.fd, "", AT_FDCWD, target, AT_EMPTY_PATH) == 0) {
        file.staged.info.links = 1;
        return true;
      }
      if (errno == EEXIST) return false;
      if (errno != ENOENT && errno != EPERM) return fail();
    }
    char proc[40];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd.fd);
    if (::linkat(AT_FDCWD, proc, AT_FDCWD, target, AT_SYMLINK_FOLLOW) == 0) {
      link_by_proc_.store(true, std::memory_order_relaxed);
      file.staged.info.links = 1;
      return true;
    }
    const int e = errno;
    if (e == EEXIST) return false;
    // Neither way can link here (no /proc either): later files take siblings.
    if (e == ENOENT && ::access("/proc/self/fd", F_OK) != 0)
      unnamed_off_.store(true, std::memory_order_relaxed);
    return fail(e);
  }

  EnvResult<bool> write_new_file(const fs::path& target, ByteView bytes,
                                 const WriteOptions& options) override {
    const int raw = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                           0600);
    if (raw < 0) {
      if (errno == EEXIST) return false;
      return fail();
    }
    Fd fd(raw);
    FileInfo info;
    if (int e = fill_new(fd.fd, bytes, options, info)) {
      ::unlink(target.c_str());
      return fail(e);
    }
    return true;
  }

  EnvResult<void> commit_file(const StagedFile& staged, bool flush_folder) override {
    if (::rename(staged.temp.c_str(), staged.target.c_str()) != 0) {
      int e = errno;
      ::unlink(staged.temp.c_str());
      return fail(e);
    }
    if (flush_folder) return sync_dir(staged.target.parent_path());
    return {};
  }

  EnvResult<bool> commit_new_file(const StagedFile& staged) override {
    if (::renameat2(AT_FDCWD, staged.temp.c_str(), AT_FDCWD, staged.target.c_str(),
                    RENAME_NOREPLACE) == 0)
      return true;
    const int e = errno;
    if (e == EEXIST) return false;
    // A file system without the flag: ask, then rename.
    if (e == EINVAL || e == ENOSYS) return Env::commit_new_file(staged);
    ::unlink(staged.temp.c_str());
    return fail(e);
  }

  void discard_file(const StagedFile& staged) override { ::unlink(staged.temp.c_str()); }

  EnvResult<void> rename(const fs::path& from, const fs::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail();
    return {};
  }

  EnvResult<void> remove_file(const fs::path& path) override {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail();
    return {};
  }

  EnvResult<void> remove_tree(const fs::path& path) override {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec);
    return {};
  }

  EnvResult<std::size_t> overwrite_zeros(const fs::path& path) override {
    int raw = -1;
    if (int e = open_regular(path, O_WRONLY, raw)) return fail(e);
    Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return fail();
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size == 0) return std::size_t{0};
    const std::size_t buf_len = std::min<std::uint64_t>(size, 1 << 20);
    const Bytes zeros(buf_len, 0);
    std::uint64_t left = size;
    std::size_t writes = 0;
    off_t offset = 0;
    while (left > 0) {
      const std::size_t piece = std::min<std::uint64_t>(buf_len, left);
      ssize_t n = ::pwrite(fd.fd, zeros.data(), piece, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail();
      if (n == 0) return fail(EIO);
      ++writes;
      left -= static_cast<std::uint64_t>(n);
      offset += n;
    }
    if (::fdatasync(fd.fd) != 0) return fail();
    return writes;
  }

  EnvResult<void> sync_files(std::span<const fs::path> files,
                             std::vector<fs::path>& unflushed) override {
    std::error_code first;
    auto note = [&](const fs::path& p, int e) {
      unflushed.push_back(p);
      if (!first) first = sys_error(e);
    };
    std::vector<std::pair<int, std::size_t>> open_fds;
    // The files mostly share a few folders (a store's fragments all lie in
    // one): each folder is opened once for this call and its files by name
    // in it, so the kernel walks the long path once a folder, not once a
    // file. A folder that does not open leaves its files to their whole
    // paths, which fail as they always did.
    std::string folder_text;
    Fd folder(-1);
    const auto open_one = [&](const fs::path& file) {
      constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
      const std::string& text = file.native();
      const std::size_t cut = text.rfind('/');
      if (cut == std::string::npos || cut == 0 || cut + 1 == text.size())
        return ::open(text.c_str(), kFlags);
      const std::string_view dir = std::string_view(text).substr(0, cut);
      if (dir != folder_text) {
        if (folder.fd >= 0) ::close(folder.fd);
        folder_text.assign(dir);
        folder.fd = ::open(folder_text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      }
      if (folder.fd < 0) return ::open(text.c_str(), kFlags);
      return ::openat(folder.fd, text.c_str() + cut + 1, kFlags);
    };
    std::size_t next = 0;
    while (next < files.size()) {
      // Start the writeback of a batch first so the device works on all of
      // them at once, then wait for each. The batch also ends early when the
      // process runs out of descriptors, so any open-file limit is enough.
      open_fds.clear();
      while (next < files.size() && open_fds.size() < kSyncBatch) {
        int fd = open_one(files[next]);
        if (fd < 0) {
          const int e = errno;
          if ((e == EMFILE || e == ENFILE) && !open_fds.empty()) break;
          // A file removed since it was written needs no flush.
          if (e != ENOENT) note(files[next], e);
          ++next;
          continue;
        }
        (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        open_fds.emplace_back(fd, next);
        ++next;
      }
      for (auto [fd, index] : open_fds) {
        if (::fsync(fd) != 0) note(files[index], errno);
        ::close(fd);
      }
    }
    if (first) return std::unexpected(first);
    return {};
  }

  EnvResult<void> sync_dir(const fs::path& dir) override {
    int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (raw < 0) return fail();
    Fd fd(raw);
    if (::fsync(fd.fd) != 0) return fail();
    return {};
  }

  EnvResult<void> sync_fs(const fs::path& path) override {
    int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) return fail();
    Fd fd(raw);
    if (::syncfs(fd.fd) != 0) return fail();
    return {};
  }

  Clock& clock() override { return *clock_; }

 private:
  EnvResult<void> made(const fs::path& dir, std::vector<fs::path>* changed) {
    // mkdir's mode passes through the umask; the folder must be owner-only.
    if (::chmod(dir.c_str(), 0700) != 0) return fail();
    if (changed) changed->push_back(dir.parent_path());
    return {};
  }

  // A new empty regular file through mknod (which needs no privilege for
  // one) made 0600 whatever the umask; false when it exists or the call is
  // refused, and the caller opens the file instead.
  static bool make_empty(const fs::path& path) {
    if (::mknod(path.c_str(), S_IFREG | 0600, 0) != 0) return false;
    // chmod follows a link; the name was made just now as a regular file in
    // one of our owner-only folders, as with make_private.
    if (::chmod(path.c_str(), 0600) != 0) {
      ::unlink(path.c_str());
      return false;
    }
    return true;
  }

  // Writes a file just made 0600 (O_EXCL or unnamed) whole: only the umask
  // can have taken bits away, which the one status read after the write
  // tells and fchmod mends; the time asked for; flushed when durable. `info`
  // receives what the file is then.
  static int fill_new(int fd, ByteView bytes, const WriteOptions& options, FileInfo& info) {
    if (int e = write_all(fd, bytes)) return e;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    if ((st.st_mode & 07777) != 0600) {
      if (int e = make_owner_only(fd, st, 0600)) return e;
      st.st_mode = (st.st_mode & ~mode_t{07777}) | 0600;
    }
    // A time asked for is nearly always "now", which the write has just
    // stamped to the file system's clock tick: the system call that would
    // set it again is spared then (a cache write makes seven of them).
    if (options.mtime && !within_stamp_tick(st, *options.mtime)) {
      st.st_mtim = to_timespec(*options.mtime);
      const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
      if (::futimens(fd, times) != 0) return errno;
    }
    info = info_of(st);
    if (options.durable && ::fsync(fd) != 0) return errno;
    return 0;
  }

  // `st` is the open file's status, read when it was opened.
  int finish_write(Fd& fd, const struct stat& st, ByteView bytes, const WriteOptions& options) {
    if (int e = make_owner_only(fd.fd, st, 0600)) return e;
    return write_content(fd, bytes, options);
  }

  int write_content(Fd& fd, ByteView bytes, const WriteOptions& options) {
    if (int e = write_all(fd.fd, bytes)) return e;
    if (options.mtime) {
      const timespec times[2] = {{0, UTIME_OMIT}, to_timespec(*options.mtime)};
      if (::futimens(fd.fd, times) != 0) return errno;
    }
    if (options.durable && ::fsync(fd.fd) != 0) return errno;
    return 0;
  }

  std::shared_ptr<Clock> clock_;
  // This kernel refuses to link a file by its descriptor alone.
  std::atomic<bool> link_by_proc_{false};
  // Unnamed files cannot be linked at all here.
  std::atomic<bool> unnamed_off_{false};
};

}  // namespace

EnvResult<std::uint64_t> Env::read_file_into(const fs::path& path, std::span<std::uint8_t> dest) {
  auto read = read_file(path, {.max_size = dest.size(), .touch = {}});
  if (!read) {
    if (read.error() == std::errc::file_too_large) return dest.size() + 1;
    return std::unexpected(read.error());
  }
  const std::size_t n = read->bytes.size();
  if (n == dest.size() && n != 0) std::memcpy(dest.data(), read->bytes.data(), n);
  give_buffer(std::move(read->bytes));
  return n;
}

EnvResult<FileInfo> Env::replace_file(const fs::path& target, ByteView bytes,
                                      const WriteOptions& options) {
  auto staged = stage_file(target, bytes, options);
  if (!staged) return std::unexpected(staged.error());
  if (auto done = commit_file(*staged, options.durable); !done)
    return std::unexpected(done.error());
  return staged->info;
}

EnvResult<void> Env::sync_staged(std::span<const StagedFile> staged,
                                 std::vector<std::size_t>& unflushed) {
  std::vector<fs::path> temps;
  temps.reserve(staged.size());
  for (const StagedFile& s : staged) temps.push_back(s.temp);
  std::vector<fs::path> left;
  auto done = sync_files(temps, left);
  for (std::size_t i = 0; i < temps.size(); ++i) {
    if (std::find(left.begin(), left.end(), temps[i]) != left.end()) unflushed.push_back(i);
  }
  return done;
}

EnvResult<void> Env::make_marker(const fs::path& path) { return write_file(path, {}, {}); }

NewFile::NewFile(NewFile&& other) noexcept
    : staged(std::move(other.staged)), fd(std::exchange(other.fd, -1)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    staged = std::move(other.staged);
    fd = std::exchange(other.fd, -1);
  }
  return *this;
}

NewFile::~NewFile() {
  if (fd >= 0) ::close(fd);
}

EnvResult<NewFile> Env::stage_new_file(const fs::path& target, ByteView bytes,
                                       const WriteOptions& options) {
  auto staged = stage_file(target, bytes, options);
  if (!staged) return std::unexpected(staged.error());
  NewFile out;
  out.staged = std::move(*staged);
  return out;
}

EnvResult<bool> Env::commit_new(NewFile& file) {
  auto done = commit_new_file(file.staged);
  if (done && !*done) discard_file(file.staged);
  return done;
}

EnvResult<bool> Env::write_new_file(const fs::path& target, ByteView bytes,
                                    const WriteOptions& options) {
  auto fresh = stage_new_file(target, bytes, options);
  if (!fresh) return std::unexpected(fresh.error());
  return commit_new(*fresh);
}

EnvResult<bool> Env::commit_new_file(const StagedFile& staged) {
  if (stat(staged.target)) return false;
  if (auto done = commit_file(staged, false); !done) return std::unexpected(done.error());
  return true;
}

EnvPtr default_env() {
  static const EnvPtr env = std::make_shared<SystemEnv>(steady_clock());
  return env;
}

EnvPtr make_system_env(std::shared_ptr<Clock> clock) {
  return std::make_shared<SystemEnv>(clock ? std::move(clock) : steady_clock());
}

std::string env_temp_name(std::string_view final_name, std::uint64_t n) {
  // The process id keeps two processes over one folder apart; the counter keeps the
  // writes of this process apart. Put together in one buffer: every staged
  // file (six per small file on 4 + 2) makes one.
  char digits[48];
  char* end = std::to_chars(digits, digits + 20, static_cast<long long>(current_pid())).ptr;
  *end++ = '-';
  end = std::to_chars(end, digits + sizeof digits, n).ptr;
  const std::size_t len = static_cast<std::size_t>(end - digits);
  std::string out;
  out.reserve(final_name.size() + 5 + len);
  out += '.';
  out += final_name;
  out += ".tmp";
  out.append(digits, len);
  return out;
}

std::uint64_t env_next_temp_number() { return temp_counter.fetch_add(1); }

bool is_env_temp_name(std::string_view name) {
  return name.size() > 4 && name.front() == '.' && name.find(".tmp") != std::string_view::npos;
}

}  // namespace velmora
