#define FUSE_USE_VERSION 314
#include "platform/winfsp/winfsp.hpp"

#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <new>
#include <sstream>
#include <thread>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

extern char** environ;

namespace velmora::winfsp {

// ---- times ------------------------------------------------------------------

namespace {
constexpr std::uint64_t kFiletimeEpochSecs = 11644473600ULL;  // 1601 -> 1970
constexpr std::uint64_t kFiletimeUnitsPerSec = 10000000ULL;
}  // namespace

std::uint64_t filetime_from_unix(std::int64_t secs, std::uint32_t nanos) {
  if (secs < 0) return 0;
  return (static_cast<std::uint64_t>(secs) + kFiletimeEpochSecs) * kFiletimeUnitsPerSec +
         nanos / 100;
}

UnixTime unix_from_filetime(std::uint64_t filetime) {
  std::uint64_t secs = filetime / kFiletimeUnitsPerSec;
  if (secs < kFiletimeEpochSecs) return {};
  return {static_cast<std::int64_t>(secs - kFiletimeEpochSecs),
          static_cast<std::uint32_t>(filetime % kFiletimeUnitsPerSec * 100)};
}

// ---- directory buffers ------------------------------------------------------

std::size_t DirReadBuffer::entry_cost(const DirInfo& entry) {
  constexpr std::size_t kFixedPart = 104;
  return (kFixedPart + entry.file_name.size() + 7) / 8 * 8;
}

bool DirReadBuffer::add(DirInfo entry) {
  std::size_t cost = entry_cost(entry);
  if (used_ + cost > length_) return false;
  used_ += cost;
  entries_.push_back(std::move(entry));
  return true;
}

bool DirectoryBuffer::acquire(bool reset) {
  mu_.lock();
  if (reset || !filled_) {
    entries_.clear();
    sorted_ = true;
    filled_ = false;
    return true;
  }
  return false;
}

bool DirectoryBuffer::fill(DirInfo entry) {
  if (!entries_.empty() && !(entries_.back().file_name < entry.file_name)) sorted_ = false;
  entries_.push_back(std::move(entry));
  return true;
}

void DirectoryBuffer::release() {
  if (!sorted_) {
    std::sort(entries_.begin(), entries_.end(),
              [](const DirInfo& a, const DirInfo& b) { return a.file_name < b.file_name; });
    sorted_ = true;
  }
  filled_ = true;
  mu_.unlock();
}

void DirectoryBuffer::read(const std::optional<std::string>& marker, DirReadBuffer& out) {
  std::lock_guard lock(mu_);
  auto it = entries_.begin();
  if (marker) {
    it = std::upper_bound(entries_.begin(), entries_.end(), *marker,
                          [](const std::string& m, const DirInfo& e) { return m < e.file_name; });
  }
  for (; it != entries_.end(); ++it) {
    if (!out.add(*it)) break;
  }
}

// ---- default callbacks --------------------------------------------------------

NtStatus FileSystemInterface::get_volume_info(VolumeInfo&) { return STATUS_INVALID_DEVICE_REQUEST; }
NtStatus FileSystemInterface::open(std::string_view, std::uint32_t, std::uint32_t, FileContext*,
                                   OpenFileInfo&) {
  return STATUS_INVALID_DEVICE_REQUEST;
}
NtStatus FileSystemInterface::create(std::string_view, std::uint32_t, std::uint32_t, std::uint32_t,
                                     std::uint64_t, FileContext*, OpenFileInfo&) {
  return STATUS_INVALID_DEVICE_REQUEST;
}
NtStatus FileSystemInterface::overwrite(FileContext, std::uint32_t, bool, std::uint64_t,
                                        FileInfo&) {
  return STATUS_INVALID_DEVICE_REQUEST;
}
NtStatus FileSystemInterface::cleanup(FileContext, std::string_view, std::uint32_t) {
  return STATUS_SUCCESS;
}
void FileSystemInterface::close(FileContext) {}
NtStatus FileSystemInterface::read(FileContext, std::span<std::byte>, std::uint64_t,
                                   std::uint32_t*) {
  return STATUS_INVALID_DEVICE_REQUEST;
}
NtStatus FileSystemInterface::write(FileContext, std::span<const std::byte>, std::uint64_t, bool,
                                    bool, std::uint32_t*, FileInfo&) {
  return STATUS_INVALID_DEVICE_REQUEST;
}
NtStatus FileSystemInterface::flush(FileContext, FileInfo&) {
  return STATUS_INVALID_DEVICE_REQUEST;
}
NtStatus FileSystemInterface::flush_durable(FileContext context, FileInfo& info) {
  return flush(context, info);
}
NtStatus FileSystemInterface::get_file_info(FileContext, FileInfo&) {
  return STATUS_INVALID_DEVICE_REQUEST;
}
NtStatus FileSystemInterface::set_basic_info(FileContext, std::uint32_t, std::uint64_t,
                                             std::uint64_t, std::uint64_t, std::uint64_t,
                                             FileInfo&) {
  return STATUS_INVALID_DEVICE_REQUEST;
}
NtStatus FileSystemInterface::set_file_size(FileContext, std::uint64_t, bool, FileInfo&) {
  return STATUS_INVALID_DEVICE_REQUEST;
}
NtStatus FileSystemInterface::set_delete(FileContext, std::string_view, bool) {
  return STATUS_INVALID_DEVICE_REQUEST;
}
NtStatus FileSystemInterface::rename(FileContext, std::string_view, std::string_view, bool) {
  return STATUS_INVALID_DEVICE_REQUEST;
}
NtStatus FileSystemInterface::read_directory(FileContext, const std::optional<std::string>&,
                                             DirReadBuffer&) {
  return STATUS_INVALID_DEVICE_REQUEST;
}
NtStatus FileSystemInterface::get_dir_info_by_name(FileContext, std::string_view, DirInfo&) {
  return STATUS_INVALID_DEVICE_REQUEST;
}

// ---- environment and mount points ------------------------------------------------

std::optional<std::string> host_unavailable_reason() {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
  }
  ::close(fd);
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && ::access((dir + "/fusermount3").c_str(), X_OK) == 0) return std::nullopt;
    start = end + 1;
  }
  return std::string("fusermount3 is not on the search path");
}

std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace {

std::optional<std::filesystem::path> absolute_env(const EnvReader& env, const char* name) {
  auto value = env(name);
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

}  // namespace

std::optional<std::filesystem::path> drive_mount_folder(std::string_view drive,
                                                        const EnvReader& env) {
  if (drive.size() != 2 || drive[1] != ':') return std::nullopt;
  char letter = drive[0];
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return std::nullopt;
  std::string name(1, letter);
  if (auto runtime = absolute_env(env, "XDG_RUNTIME_DIR")) return *runtime / "velmora" / name;
  std::filesystem::path data;
  if (auto xdg = absolute_env(env, "XDG_DATA_HOME")) {
    data = *xdg;
  } else if (auto home = absolute_env(env, "HOME")) {
    data = *home / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return data / "Velmora" / "mnt" / name;
}

std::vector<std::string> mount_points_in(std::string_view mountinfo) {
  std::vector<std::string> points;
  std::size_t pos = 0;
  while (pos < mountinfo.size()) {
    std::size_t end = mountinfo.find('\n', pos);
    if (end == std::string_view::npos) end = mountinfo.size();
    std::string_view line = mountinfo.substr(pos, end - pos);
    pos = end + 1;
    // Fields: id, parent id, major:minor, root, mount point, ...
    std::size_t field_start = 0;
    std::string_view field;
    bool found = false;
    for (int i = 0; i <= 4 && field_start <= line.size(); ++i) {
      std::size_t sp = line.find(' ', field_start);
      if (sp == std::string_view::npos) sp = line.size();
      field = line.substr(field_start, sp - field_start);
      field_start = sp + 1;
      found = i == 4 && !field.empty();
    }
    if (!found) continue;
    // The kernel escapes blanks, tabs, line ends and backslashes as \ooo.
    std::string point;
    for (std::size_t i = 0; i < field.size(); ++i) {
      if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
          field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' &&
          field[i + 3] <= '7') {
        point += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                   (field[i + 3] - '0'));
        i += 3;
      } else {
        point += field[i];
      }
    }
    points.push_back(std::move(point));
  }
  return points;
}

namespace {

std::string read_mountinfo() {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The device number (its minor part) of the mount on `folder`, 0 when none.
// The device ("major:minor") of the mount on `folder`, as mountinfo gives it;
// empty when none.
std::string mount_device(const std::string& folder) {
  std::string info = read_mountinfo();
  std::istringstream lines(info);
  std::string line;
  std::string device;
  while (std::getline(lines, line)) {
    auto points = mount_points_in(line);
    if (points.size() != 1 || points[0] != folder) continue;
    std::istringstream fields(line);
    std::string id, parent, dev;
    fields >> id >> parent >> dev;
    if (dev.find(':') != std::string::npos) device = dev;
  }
  return device;  // the last mount on the folder is the visible one
}

unsigned mount_device_minor(const std::string& device) {
  auto colon = device.find(':');
  if (colon == std::string::npos) return 0;
  return static_cast<unsigned>(std::strtoul(device.c_str() + colon + 1, nullptr, 10));
}

}  // namespace

bool is_active_mount_point(const std::filesystem::path& folder) {
  std::string wanted = folder.lexically_normal().string();
  while (wanted.size() > 1 && wanted.back() == '/') wanted.pop_back();
  for (const auto& point : mount_points_in(read_mountinfo())) {
    if (point == wanted) return true;
  }
  return false;
}

// ---- the file system ---------------------------------------------------------------

namespace {

std::mutex g_held_mu;
std::set<std::string>& held_mount_points() {
  static std::set<std::string> held;
  return held;
}

constexpr std::size_t kLargeRequest = 1 << 20;
constexpr std::size_t kListingBatch = 64 * 1024;

}  // namespace

struct FspFileSystem::Impl {
  VolumeParams params;
  std::shared_ptr<FileSystemInterface> callbacks;
  uid_t uid = 0;
  gid_t gid = 0;
  struct fuse* fuse = nullptr;
  std::filesystem::path folder;
  bool mounted = false;
  bool detached = false;  // by us, after a mount
  bool held = false;
  unsigned connection = 0;
  // The control file that cuts our connection, opened before the detach
  // while the connection number is still ours (see open_abort_file).
  int abort_fd = -1;
  // The mount's device ("major:minor"), which names its kernel read-ahead.
  std::string device;
  std::once_flag read_ahead_widened;
  std::thread loop;
  // Raised by the loop thread as its last step, so stopping can wait for it
  // with a bound.
  struct LoopEnd {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };
  std::shared_ptr<LoopEnd> loop_end = std::make_shared<LoopEnd>();
  // The dispatcher did not end in time: its thread was left running and
  // still uses this object, which is therefore never freed.
  bool left_behind = false;
  // The opens handed to the kernel and not yet released: the end of the
  // dispatcher closes those the kernel never released.
  std::mutex opens_mu;
  std::set<FileContext> opens;

  void opened(fuse_file_info* fi, FileContext context);
  FileContext released(const fuse_file_info* fi);

  bool valid_names(const char* path) const;
  void fill_stat(const FileInfo& info, struct stat* st) const;
  NtStatus stat_path(const char* path, FileInfo& info);
};

namespace {

FspFileSystem::Impl* self() {
  return static_cast<FspFileSystem::Impl*>(fuse_get_context()->private_data);
}

int fail(NtStatus status) { return -status_to_errno(status); }

FileContext context_of(const fuse_file_info* fi) {
  return reinterpret_cast<FileContext>(static_cast<std::uintptr_t>(fi->fh));
}

void set_context(fuse_file_info* fi, FileContext context) {
  fi->fh = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(context));
}

std::uint32_t access_of(int flags) {
  switch (flags & O_ACCMODE) {
    case O_WRONLY:
      return FILE_WRITE_DATA | ((flags & O_APPEND) ? FILE_APPEND_DATA : 0);
    case O_RDWR:
      return FILE_READ_DATA | FILE_WRITE_DATA | ((flags & O_APPEND) ? FILE_APPEND_DATA : 0);
    default:
      return FILE_READ_DATA;
  }
}

// A no-exception boundary: a callback that throws answers EIO.
template <class F>
int guarded(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  } catch (...) {
    return -EIO;
  }
}

// An open made for one request on a path (a stat, a truncate, a rename), as a
// Windows host opens a file for it: cleanup and close follow on every way out.
class PathOpen {
 public:
  PathOpen(FspFileSystem::Impl& impl, const char* path, std::uint32_t options, std::uint32_t access)
      : impl_(impl), path_(path) {
    status_ = impl.callbacks->open(path_, options, access, &context_, info_);
  }
  ~PathOpen() {
    if (!nt_success(status_)) return;
    impl_.callbacks->cleanup(context_, path_, cleanup_flags_);
    impl_.callbacks->close(context_);
  }
  PathOpen(const PathOpen&) = delete;
  PathOpen& operator=(const PathOpen&) = delete;

  NtStatus status() const { return status_; }
  FileContext context() const { return context_; }
  const OpenFileInfo& info() const { return info_; }
  void set_path(std::string path) { path_ = std::move(path); }
  // The delete that cleanup carries out; its status is the caller's answer.
  NtStatus cleanup_delete() {
    NtStatus status = impl_.callbacks->cleanup(context_, path_, FspCleanupDelete);
    impl_.callbacks->close(context_);
    status_ = STATUS_UNSUCCESSFUL;  // closed
    return status;
  }

 private:
  FspFileSystem::Impl& impl_;
  std::string path_;
  NtStatus status_;
  FileContext context_ = nullptr;
  OpenFileInfo info_;
  std::uint32_t cleanup_flags_ = 0;
};

}  // namespace

void FspFileSystem::Impl::opened(fuse_file_info* fi, FileContext context) {
  set_context(fi, context);
  std::lock_guard lock(opens_mu);
  opens.insert(context);
}

FileContext FspFileSystem::Impl::released(const fuse_file_info* fi) {
  FileContext context = context_of(fi);
  std::lock_guard lock(opens_mu);
  opens.erase(context);
  return context;
}

namespace {

// Names are UTF-8: the disk's table reads them back as such, so a name of
// other bytes is refused where it would be made (EILSEQ, as Linux's UTF-8-only
// file systems answer). Overlong forms and surrogates are not UTF-8 either.
bool utf8_path(const char* path) {
  const auto* p = reinterpret_cast<const unsigned char*>(path);
  while (*p != 0) {
    const unsigned char c = *p++;
    if (c < 0x80) continue;
    int more;
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    for (int k = 0; k < more; ++k, ++p) {
      const unsigned char b = *p;  // the terminator fails both ranges
      if (k == 0 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return false;
    }
  }
  return true;
}

}  // namespace

bool FspFileSystem::Impl::valid_names(const char* path) const {
  std::size_t limit = params.max_component_length;
  std::size_t run = 0;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') {
      run = 0;
    } else if (++run > limit) {
      return false;
    }
  }
  return true;
}

void FspFileSystem::Impl::fill_stat(const FileInfo& info, struct stat* st) const {
  std::memset(st, 0, sizeof *st);
  bool dir = (info.file_attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  bool ro = params.read_only_volume;
  st->st_mode = dir ? (S_IFDIR | (ro ? 0500 : 0700)) : (S_IFREG | (ro ? 0400 : 0600));
  st->st_nlink = 1;
  st->st_uid = uid;
  st->st_gid = gid;
  st->st_size = static_cast<off_t>(info.file_size);
  st->st_blocks = static_cast<blkcnt_t>((info.allocation_size + 511) / 512);
  st->st_blksize = 4096;
  st->st_ino = static_cast<ino_t>(info.index_number);
  auto put = [](struct timespec& ts, std::uint64_t filetime) {
    UnixTime t = unix_from_filetime(filetime);
    ts.tv_sec = static_cast<time_t>(t.secs);
    ts.tv_nsec = static_cast<long>(t.nanos);
  };
  put(st->st_atim, info.last_access_time);
  put(st->st_mtim, info.last_write_time);
  put(st->st_ctim, info.change_time);
}

NtStatus FspFileSystem::Impl::stat_path(const char* path, FileInfo& info) {
  std::string_view p(path);
  if (p == "/") {
    PathOpen root(*this, path, FILE_DIRECTORY_FILE, FILE_READ_DATA);
    if (nt_success(root.status())) info = root.info().file_info;
    return root.status();
  }
  // A lookup by name inside the parent folder, as a folder query by name does.
  std::size_t slash = p.rfind('/');
  std::string parent = slash == 0 ? std::string("/") : std::string(p.substr(0, slash));
  std::string name(p.substr(slash + 1));
  PathOpen dir(*this, parent.c_str(), FILE_DIRECTORY_FILE, FILE_READ_DATA);
  if (!nt_success(dir.status())) return dir.status();
  DirInfo entry;
  NtStatus status = callbacks->get_dir_info_by_name(dir.context(), name, entry);
  if (nt_success(status)) info = entry.file_info;
  return status;
}

namespace {

void* op_init(fuse_conn_info* conn, fuse_config* cfg) {
  auto* impl = self();
  cfg->use_ino = 1;
  cfg->nullpath_ok = 1;
  cfg->hard_remove = 1;
  double timeout = impl->params.file_info_timeout / 1000.0;
  cfg->attr_timeout = timeout;
  cfg->entry_timeout = timeout;
  cfg->negative_timeout = 0;
  conn->max_write = kLargeRequest;
  conn->max_readahead = kLargeRequest;
  // O_TRUNC arrives with the open, as an overwrite of the opened file.
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
  return impl;
}

// The kernel reads ahead of a sequential reader at most as far as the
// mount's device allows, 128 KiB unless widened, whatever the connection
// offered (the offer is capped by that same figure): a 1 MiB read of the
// reader then becomes eight requests, each waiting for the one before. Where
// the system lets us (as root), the read-ahead is widened to the largest
// request. Done at the first request after the connection's start, when the
// kernel has taken the connection's own figure (which would narrow it again)
// and before any file is opened (an open file keeps the figure it began with).
void widen_kernel_read_ahead(FspFileSystem::Impl& impl) {
  std::call_once(impl.read_ahead_widened, [&] {
    if (impl.device.empty()) return;
    std::ofstream out("/sys/class/bdi/" + impl.device + "/read_ahead_kb");
    if (out) out << kLargeRequest / 1024;
  });
}

int op_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  return guarded([&] {
    auto* impl = self();
    widen_kernel_read_ahead(*impl);
    FileInfo info;
    NtStatus status;
    if (fi != nullptr) {
      status = impl->callbacks->get_file_info(context_of(fi), info);
    } else {
      if (path == nullptr) return -EINVAL;
      if (!impl->valid_names(path)) return -ENAMETOOLONG;
      status = impl->stat_path(path, info);
    }
    if (!nt_success(status)) return fail(status);
    impl->fill_stat(info, st);
    return 0;
  });
}

int op_opendir(const char* path, fuse_file_info* fi) {
  return guarded([&] {
    auto* impl = self();
    if (!impl->valid_names(path)) return -ENAMETOOLONG;
    FileContext context = nullptr;
    OpenFileInfo info;
    NtStatus status =
        impl->callbacks->open(path, FILE_DIRECTORY_FILE, FILE_READ_DATA, &context, info);
    if (!nt_success(status)) return fail(status);
    if ((info.file_info.file_attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      impl->callbacks->cleanup(context, path, 0);
      impl->callbacks->close(context);
      return -ENOTDIR;
    }
    impl->opened(fi, context);
    return 0;
  });
}

int op_readdir(const char*, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info* fi,
               fuse_readdir_flags flags) {
  return guarded([&] {
    auto* impl = self();
    std::optional<std::string> marker;
    auto fill_flags = (flags & FUSE_READDIR_PLUS) ? FUSE_FILL_DIR_PLUS : fuse_fill_dir_flags{};
    for (;;) {
      DirReadBuffer batch(kListingBatch);
      NtStatus status = impl->callbacks->read_directory(context_of(fi), marker, batch);
      if (!nt_success(status)) return fail(status);
      if (batch.entries().empty()) break;
      for (const auto& entry : batch.entries()) {
        struct stat st;
        impl->fill_stat(entry.file_info, &st);
        if (filler(buf, entry.file_name.c_str(), &st, 0, fill_flags) != 0) return -ENOMEM;
      }
      const std::string& last = batch.entries().back().file_name;
      // A listing whose marker does not move would never end.
      if (marker && !(*marker < last)) break;
      marker = last;
    }
    return 0;
  });
}

int op_release(const char* path, fuse_file_info* fi) {
  return guarded([&] {
    auto* impl = self();
    FileContext context = impl->released(fi);
    impl->callbacks->cleanup(context, path != nullptr ? path : "", 0);
    impl->callbacks->close(context);
    return 0;
  });
}

int op_open(const char* path, fuse_file_info* fi) {
  return guarded([&] {
    auto* impl = self();
    widen_kernel_read_ahead(*impl);
    if (!impl->valid_names(path)) return -ENAMETOOLONG;
    FileContext context = nullptr;
    OpenFileInfo info;
    NtStatus status =
        impl->callbacks->open(path, FILE_NON_DIRECTORY_FILE, access_of(fi->flags), &context, info);
    if (!nt_success(status)) return fail(status);
    if (fi->flags & O_TRUNC) {
      FileInfo after;
      status = impl->callbacks->overwrite(context, FILE_ATTRIBUTE_NORMAL, false, 0, after);
      if (!nt_success(status)) {
        impl->callbacks->cleanup(context, path, 0);
        impl->callbacks->close(context);
        return fail(status);
      }
    }
    impl->opened(fi, context);
    return 0;
  });
}

int op_create(const char* path, mode_t, fuse_file_info* fi) {
  return guarded([&] {
    auto* impl = self();
    if (!impl->valid_names(path)) return -ENAMETOOLONG;
    if (!utf8_path(path)) return -EILSEQ;
    FileContext context = nullptr;
    OpenFileInfo info;
    NtStatus status = impl->callbacks->create(path, FILE_NON_DIRECTORY_FILE, access_of(fi->flags),
                                              FILE_ATTRIBUTE_NORMAL, 0, &context, info);
    if (!nt_success(status)) return fail(status);
    impl->opened(fi, context);
    return 0;
  });
}

int op_mkdir(const char* path, mode_t) {
  return guarded([&] {
    auto* impl = self();
    if (!impl->valid_names(path)) return -ENAMETOOLONG;
    if (!utf8_path(path)) return -EILSEQ;
    FileContext context = nullptr;
    OpenFileInfo info;
    NtStatus status = impl->callbacks->create(path, FILE_DIRECTORY_FILE, FILE_READ_DATA,
                                              FILE_ATTRIBUTE_DIRECTORY, 0, &context, info);
    if (!nt_success(status)) return fail(status);
    impl->callbacks->cleanup(context, path, 0);
    impl->callbacks->close(context);
    return 0;
  });
}

int delete_entry(const char* path, bool dir) {
  return guarded([&] {
    auto* impl = self();
    if (!impl->valid_names(path)) return -ENAMETOOLONG;
    PathOpen open(*impl, path, dir ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE, DELETE);
    if (!nt_success(open.status())) return fail(open.status());
    NtStatus status = impl->callbacks->set_delete(open.context(), path, true);
    if (!nt_success(status)) return fail(status);
    return fail(open.cleanup_delete());
  });
}

int op_unlink(const char* path) { return delete_entry(path, false); }
int op_rmdir(const char* path) { return delete_entry(path, true); }

int op_rename(const char* from, const char* to, unsigned int flags) {
  return guarded([&] {
    auto* impl = self();
    // Only the no-replace flag has a counterpart; an exchange does not.
    if ((flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) != 0) return -EINVAL;
    if (!impl->valid_names(from) || !impl->valid_names(to)) return -ENAMETOOLONG;
    if (!utf8_path(to)) return -EILSEQ;
    PathOpen open(*impl, from, 0, DELETE);
    if (!nt_success(open.status())) return fail(open.status());
    NtStatus status =
        impl->callbacks->rename(open.context(), from, to, (flags & RENAME_NOREPLACE) == 0);
    if (nt_success(status)) open.set_path(to);
    return fail(status);
  });
}

// A change through a path alone (truncate, utimens without a descriptor): the
// change, then the flush that a close of that open would make, whose failure
// is the caller's answer.
template <class Change>
int change_by_path(const char* path, Change&& change) {
  auto* impl = self();
  if (!impl->valid_names(path)) return -ENAMETOOLONG;
  PathOpen open(*impl, path, 0, FILE_WRITE_DATA);
  if (!nt_success(open.status())) return fail(open.status());
  NtStatus status = change(open.context());
  if (!nt_success(status)) return fail(status);
  if ((open.info().file_info.file_attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return 0;
  FileInfo info;
  return fail(impl->callbacks->flush(open.context(), info));
}

int op_truncate(const char* path, off_t size, fuse_file_info* fi) {
  return guarded([&] {
    if (size < 0) return -EINVAL;
    auto* impl = self();
    auto change = [&](FileContext context) {
      FileInfo info;
      return impl->callbacks->set_file_size(context, static_cast<std::uint64_t>(size), false, info);
    };
    if (fi != nullptr) return fail(change(context_of(fi)));
    return change_by_path(path, change);
  });
}

std::uint64_t filetime_of(const struct timespec& ts) {
  if (ts.tv_nsec == UTIME_OMIT) return 0;
  if (ts.tv_nsec == UTIME_NOW) {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return filetime_from_unix(now.tv_sec, static_cast<std::uint32_t>(now.tv_nsec));
  }
  return filetime_from_unix(ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec));
}

int op_utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  return guarded([&] {
    auto* impl = self();
    std::uint64_t atime = 0;
    std::uint64_t mtime = 0;
    if (tv == nullptr) {
      struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
      atime = filetime_of(now[0]);
      mtime = filetime_of(now[1]);
    } else {
      atime = filetime_of(tv[0]);
      mtime = filetime_of(tv[1]);
    }
    auto change = [&](FileContext context) {
      FileInfo info;
      return impl->callbacks->set_basic_info(context, INVALID_FILE_ATTRIBUTES, 0, atime, mtime, 0,
                                             info);
    };
    if (fi != nullptr) return fail(change(context_of(fi)));
    return change_by_path(path, change);
  });
}

int op_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  return guarded([&] {
    if (offset < 0) return -EINVAL;
    std::uint32_t n = 0;
    size = std::min(size, kLargeRequest * 16);
    NtStatus status = self()->callbacks->read(
        context_of(fi), std::span<std::byte>(reinterpret_cast<std::byte*>(buf), size),
        static_cast<std::uint64_t>(offset), &n);
    if (!nt_success(status)) return fail(status);
    return static_cast<int>(std::min<std::size_t>(n, size));
  });
}

int op_write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  return guarded([&] {
    if (offset < 0) return -EINVAL;
    std::uint32_t n = 0;
    FileInfo info;
    size = std::min(size, kLargeRequest * 16);
    NtStatus status = self()->callbacks->write(
        context_of(fi), std::span<const std::byte>(reinterpret_cast<const std::byte*>(buf), size),
        static_cast<std::uint64_t>(offset), (fi->flags & O_APPEND) != 0, false, &n, info);
    if (!nt_success(status)) return fail(status);
    return static_cast<int>(std::min<std::size_t>(n, size));
  });
}

int op_flush(const char*, fuse_file_info* fi) {
  return guarded([&] {
    FileInfo info;
    return fail(self()->callbacks->flush(context_of(fi), info));
  });
}

int op_fsync(const char*, int, fuse_file_info* fi) {
  return guarded([&] {
    FileInfo info;
    return fail(self()->callbacks->flush_durable(fi ? context_of(fi) : nullptr, info));
  });
}


int op_statfs(const char*, struct statvfs* st) {
  return guarded([&] {
    auto* impl = self();
    VolumeInfo volume;
    NtStatus status = impl->callbacks->get_volume_info(volume);
    if (!nt_success(status)) return fail(status);
    std::memset(st, 0, sizeof *st);
    std::uint64_t unit = static_cast<std::uint64_t>(impl->params.sector_size) *
                         std::max<std::uint16_t>(impl->params.sectors_per_allocation_unit, 1);
    if (unit == 0) unit = 512;
    st->f_bsize = unit;
    st->f_frsize = unit;
    st->f_blocks = volume.total_size / unit;
    st->f_bfree = volume.free_size / unit;
    st->f_bavail = volume.free_size / unit;
    st->f_namemax = impl->params.max_component_length;
    return 0;
  });
}

// Links and special files do not exist on the disk: refused as vfat does.
int op_refuse_link(const char*, const char*) { return -EPERM; }
int op_mknod(const char*, mode_t, dev_t) { return -EPERM; }
int op_readlink(const char*, char*, size_t) { return -EINVAL; }
// Modes and owners do not exist either. Like vfat and exfat mounted `quiet`,
// setting them succeeds and changes nothing, so git, rsync -a, cp -a and tar,
// which set modes as they go, keep working; the mode shown stays the fixed one,
// so a program that checks (git's core.filemode probe) sees it is not kept.
int op_chmod(const char*, mode_t, fuse_file_info*) { return 0; }
int op_chown(const char*, uid_t, gid_t, fuse_file_info*) { return 0; }
// Extended attributes do not exist either. ENOSYS tells the kernel so once:
// it answers every later call ENOTSUP itself, where ENOTSUP from here made it
// ask again, and a write asks (for security.capability) on every write call.
int op_setxattr(const char*, const char*, const char*, size_t, int) { return -ENOSYS; }
int op_getxattr(const char*, const char*, char*, size_t) { return -ENOSYS; }
int op_listxattr(const char*, char*, size_t) { return -ENOSYS; }
int op_removexattr(const char*, const char*) { return -ENOSYS; }

fuse_operations make_operations() {
  fuse_operations ops{};
  ops.init = op_init;
  ops.getattr = op_getattr;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.releasedir = op_release;
  // A folder's fsync makes its entries durable as a file's does: a rename saved
  // by an editor (write, fsync, rename, fsync of the folder) survives a crash.
  ops.fsyncdir = op_fsync;
  ops.open = op_open;
  ops.create = op_create;
  ops.release = op_release;
  ops.read = op_read;
  ops.write = op_write;
  ops.flush = op_flush;
  ops.fsync = op_fsync;
  ops.mkdir = op_mkdir;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.rename = op_rename;
  ops.truncate = op_truncate;
  ops.utimens = op_utimens;
  ops.statfs = op_statfs;
  ops.symlink = op_refuse_link;
  ops.link = op_refuse_link;
  ops.mknod = op_mknod;
  ops.readlink = op_readlink;
  ops.chmod = op_chmod;
  ops.chown = op_chown;
  ops.setxattr = op_setxattr;
  ops.getxattr = op_getxattr;
  ops.listxattr = op_listxattr;
  ops.removexattr = op_removexattr;
  return ops;
}

bool plain_name(const std::string& name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// Creates the missing folders of `folder` owner-only.
bool make_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path built;
  for (const auto& part : folder) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

FspFileSystem::FspFileSystem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<FspFileSystem> FspFileSystem::create(const VolumeParams& params,
                                                     std::shared_ptr<FileSystemInterface> callbacks,
                                                     NtStatus* status) {
  // The name goes into the mount options: nothing that could add an option.
  if (callbacks == nullptr || !plain_name(params.file_system_name)) {
    *status = STATUS_INVALID_PARAMETER;
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->params = params;
  impl->callbacks = std::move(callbacks);
  impl->uid = ::getuid();
  impl->gid = ::getgid();

  // Never allow_other: the volume is the mounting user's alone.
  std::string options = "fsname=" + params.file_system_name +
                        ",subtype=" + params.file_system_name + ",default_permissions";
  if (params.read_only_volume) options += ",ro";
  std::string program = "velmora";
  std::string dash_o = "-o";
  char* argv[] = {program.data(), dash_o.data(), options.data(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, argv);
  static const fuse_operations ops = make_operations();
  impl->fuse = fuse_new(&args, &ops, sizeof ops, impl.get());
  fuse_opt_free_args(&args);  // libfuse may have copied the arguments
  if (impl->fuse == nullptr) {
    *status = STATUS_INSUFFICIENT_RESOURCES;
    return nullptr;
  }
  *status = STATUS_SUCCESS;
  return std::unique_ptr<FspFileSystem>(new FspFileSystem(std::move(impl)));
}

NtStatus FspFileSystem::set_mount_point(std::string_view mount_point) {
  Impl& impl = *impl_;
  if (impl.mounted || impl.held) return STATUS_INVALID_DEVICE_REQUEST;
  std::filesystem::path folder;
  if (auto letter_folder = drive_mount_folder(mount_point)) {
    // A killed run's mount would make the letter's folder unreachable.
    detach_dead_mount(*letter_folder);
    if (!make_private_folders(*letter_folder)) return STATUS_OBJECT_PATH_NOT_FOUND;
    folder = *letter_folder;
  } else {
    if (mount_point.empty() || mount_point[0] != '/') return STATUS_OBJECT_NAME_INVALID;
    folder = std::filesystem::path(mount_point);
  }
  char* real = ::realpath(folder.c_str(), nullptr);
  if (real == nullptr) return STATUS_OBJECT_PATH_NOT_FOUND;
  std::string canonical(real);
  std::free(real);
  struct stat st;
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return STATUS_OBJECT_PATH_NOT_FOUND;
  }
  {
    std::lock_guard lock(g_held_mu);
    if (held_mount_points().contains(canonical) || is_active_mount_point(canonical)) {
      return STATUS_OBJECT_NAME_COLLISION;
    }
    held_mount_points().insert(canonical);
  }
  impl.held = true;
  impl.folder = canonical;
  if (fuse_mount(impl.fuse, canonical.c_str()) != 0) {
    std::lock_guard lock(g_held_mu);
    held_mount_points().erase(canonical);
    impl.held = false;
    impl.folder.clear();
    return STATUS_UNSUCCESSFUL;
  }
  impl.mounted = true;
  impl.device = mount_device(canonical);
  impl.connection = mount_device_minor(impl.device);
  return STATUS_SUCCESS;
}

NtStatus FspFileSystem::start_dispatcher(unsigned thread_count) {
  Impl& impl = *impl_;
  if (!impl.mounted || impl.loop.joinable()) return STATUS_INVALID_DEVICE_REQUEST;
  fuse_loop_config* config = fuse_loop_cfg_create();
  if (config == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  fuse_loop_cfg_set_clone_fd(config, 0);
  if (thread_count != 0) fuse_loop_cfg_set_max_threads(config, thread_count);
  try {
    impl.loop = std::thread([fuse = impl.fuse, config, end = impl.loop_end] {
      fuse_loop_mt(fuse, config);
      fuse_loop_cfg_destroy(config);
      std::lock_guard lock(end->mu);
      end->ended = true;
      end->cv.notify_all();
    });
  } catch (...) {
    fuse_loop_cfg_destroy(config);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

namespace {

// Detaches the mount on `folder` at once, also while descriptors are open on it
// (those keep the detached volume until they close): as root umount2 with
// MNT_DETACH, else fusermount3 -u -z. libfuse's own unmount would close the
// device under the dispatcher's threads while they still read from it.
void detach_mount(const std::string& folder) {
  if (::geteuid() == 0) {
    ::umount2(folder.c_str(), MNT_DETACH);
    return;
  }
  std::string program = "fusermount3";
  std::string u = "-u";
  std::string z = "-z";
  std::string q = "-q";
  std::string target = folder;
  char* argv[] = {program.data(), u.data(), z.data(), q.data(), target.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool detach_dead_mount(const std::filesystem::path& folder) {
  std::string path = folder.lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (!is_active_mount_point(path)) return false;
  // statfs always asks the serving program (a stat may be answered from the
  // kernel's attribute cache): a dead connection answers ENOTCONN.
  struct statvfs sv;
  if (::statvfs(path.c_str(), &sv) == 0 || errno != ENOTCONN) return false;
  {
    // A folder this process serves is never dead to it.
    std::lock_guard lock(g_held_mu);
    if (held_mount_points().contains(path)) return false;
  }
  detach_mount(path);
  return !is_active_mount_point(path);
}

void detach_dead_drive_mounts(const EnvReader& env) {
  for (char c = 'E'; c <= 'Z'; ++c) {
    if (auto folder = drive_mount_folder(std::string{c, ':'}, env)) detach_dead_mount(*folder);
  }
}

namespace {

// True once the kernel has cut the connection of the device descriptor.
bool connection_gone(int fd) {
  if (fd < 0) return true;
  pollfd pfd{fd, 0, 0};
  return ::poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLERR) != 0;
}

constexpr const char* kFuseControl = "/sys/fs/fuse/connections";

// The control file system lets us cut a connection; as root it is mounted
// when the system has not done so.
void ensure_fuse_control() {
  if (::geteuid() != 0) return;
  if (is_active_mount_point(kFuseControl)) return;
  struct stat st;
  if (::stat(kFuseControl, &st) != 0 || !S_ISDIR(st.st_mode)) return;
  ::mount("fusectl", kFuseControl, "fusectl", 0, nullptr);
}

// Opens the control file that cuts our own connection. It is opened while our
// mount still stands: once the detached volume is gone the kernel may give
// the same connection number to a mount made meanwhile by another process, but
// an open control file stays bound to the connection it was opened for.
int open_abort_file(unsigned connection) {
  if (connection == 0) return -1;
  std::string abort_file = std::string(kFuseControl) + "/" + std::to_string(connection) + "/abort";
  return ::open(abort_file.c_str(), O_WRONLY | O_CLOEXEC);
}

// Cuts the connection: the kernel fails every request still queued and the
// dispatcher's threads wake from their reads.
void abort_connection(int abort_fd) {
  if (abort_fd < 0) return;
  // The control file is not seekable (pwrite fails with ESPIPE); a plain
  // write aborts whatever its position.
  [[maybe_unused]] auto n = ::write(abort_fd, "1", 1);
}

}  // namespace

void FspFileSystem::remove_mount_point() {
  Impl& impl = *impl_;
  if (impl.mounted) {
    // A running dispatcher is stopped by cutting the connection, which must
    // be named now: once the detached volume is gone its number may belong to
    // another mount.
    if (impl.loop.joinable() && impl.abort_fd < 0) {
      ensure_fuse_control();
      impl.abort_fd = open_abort_file(impl.connection);
    }
    detach_mount(impl.folder.string());
    impl.mounted = false;
    impl.detached = true;
  }
  if (impl.held) {
    std::lock_guard lock(g_held_mu);
    held_mount_points().erase(impl.folder.string());
    impl.held = false;
  }
}

NtStatus FspFileSystem::stop_dispatcher() {
  Impl& impl = *impl_;
  if (!impl.loop.joinable()) return STATUS_SUCCESS;
  fuse_exit(impl.fuse);
  // Descriptors still open on the detached volume keep the connection (and so
  // the dispatcher) alive, and a lost connection may leave threads blocked:
  // cut it, and keep cutting while we wait, so stopping never hangs.
  remove_mount_point();
  const int abort_fd = std::exchange(impl.abort_fd, -1);
  // Also when the loop has already ended (a request woke its threads after
  // the exit flag): a connection left alive would leave every descriptor
  // still open on the volume waiting for answers nobody gives.
  abort_connection(abort_fd);
  const auto deadline = std::chrono::steady_clock::now() + kDispatcherStopLimit;
  bool ended = false;
  {
    std::unique_lock lock(impl.loop_end->mu);
    while (!impl.loop_end->ended) {
      lock.unlock();
      abort_connection(abort_fd);
      lock.lock();
      if (std::chrono::steady_clock::now() >= deadline) break;
      impl.loop_end->cv.wait_for(lock, std::chrono::milliseconds(250),
                                 [&] { return impl.loop_end->ended; });
    }
    ended = impl.loop_end->ended;
  }
  if (abort_fd >= 0) ::close(abort_fd);
  if (!ended) {
    // Waiting on would hang the caller for good: leave the thread (and this
    // object, which it uses) behind and say so.
    std::fprintf(stderr,
                 "velmora: the file-system dispatcher of %s did not stop within %lld s; "
                 "it is left running\n",
                 impl.folder.c_str(),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                            kDispatcherStopLimit)
                                            .count()));
    impl.loop.detach();
    impl.left_behind = true;
    return STATUS_IO_TIMEOUT;
  }
  impl.loop.join();
  // Opens whose release the kernel dropped with the connection are closed here,
  // so no context (and no buffered content) is lost.
  std::set<FileContext> left;
  {
    std::lock_guard lock(impl.opens_mu);
    left.swap(impl.opens);
  }
  for (FileContext context : left) {
    impl.callbacks->cleanup(context, "", 0);
    impl.callbacks->close(context);
  }
  return STATUS_SUCCESS;
}

FspFileSystem::~FspFileSystem() {
  stop_dispatcher();
  remove_mount_point();
  if (impl_->left_behind) {
    // The dispatcher's thread still uses it.
    [[maybe_unused]] Impl* kept = impl_.release();
    return;
  }
  if (impl_->fuse == nullptr) return;
  // libfuse keeps its own record of the mount; release it once the kernel has
  // let the connection go (then it unmounts nothing), never while it could
  // still reach whatever is mounted on the folder now.
  if (impl_->detached && connection_gone(fuse_session_fd(fuse_get_session(impl_->fuse)))) {
    fuse_unmount(impl_->fuse);
  }
  fuse_destroy(impl_->fuse);
}

const std::filesystem::path& FspFileSystem::mount_folder() const { return impl_->folder; }

void FspFileSystem::notify_changed(std::string_view path) {
  if (!impl_->mounted) return;
  std::string p(path);
  fuse_invalidate_path(impl_->fuse, p.c_str());
}

}  // namespace velmora::winfsp
