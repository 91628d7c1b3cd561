#include "storage/local_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

namespace velmora {

namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int e = errno) { return {e, std::system_category()}; }

StorageError errno_error(int e = errno) { return StorageError::io(errno_code(e)); }

// Decodes the UTF-8 sequence starting at s[i]; returns its code point and length
// (an invalid byte counts as one non-space code point).
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) return {0xFFFD, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [cp, len] = decode_at(s, begin);
    if (!is_white_space(cp)) break;
    begin += len;
  }
  s.remove_prefix(begin);
  // From the end: find the start of the last code point and test it.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) >> 6) == 2 && s.size() - start < 4) {
      --start;
    }
    auto [cp, len] = decode_at(s, start);
    if (start + len != s.size() || !is_white_space(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string_view trim_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// Splits at every "/" and "\".
std::vector<std::string_view> split_parts(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '/' || s[i] == '\\') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::string refusal(std::string_view what, std::string_view key) {
  return std::string(what) + " rifiutato: chiave pericolosa " + quoted(key) +
         " (protezione anti wipe-root, FIX-3)";
}

std::string prefix_refusal(std::string_view prefix) {
  return "remove_prefix rifiutato: prefix pericoloso " + quoted(prefix) +
         " (protezione anti wipe-root, FIX-3)";
}

std::string secure_refusal(std::string_view prefix) {
  return "remove_prefix_secure rifiutato: prefix pericoloso " + quoted(prefix) +
         " (anti wipe-root, FIX-3)";
}

// Fragment objects: "disks/{disk}/obj/{object}".
bool is_fragment_key(std::string_view key) {
  auto parts = split_parts(key);
  return parts.size() == 4 && parts[0] == "disks" && !parts[1].empty() && parts[2] == "obj" &&
         !parts[3].empty();
}

std::atomic<std::uint64_t> sync_counter{0};

int sync_fd(int fd) {
  sync_counter.fetch_add(1, std::memory_order_relaxed);
  return ::fsync(fd) == 0 ? 0 : errno;
}

int fsync_path(const fs::path& p, int flags) {
  int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = sync_fd(fd);
  ::close(fd);
  return rc;
}

// Creates the folder and every missing ancestor; each folder that gained an entry is
// added to `changed` so that the caller can flush it.
int make_dirs(const fs::path& dir, std::vector<fs::path>& changed) {
  if (::mkdir(dir.c_str(), 0777) == 0) {
    changed.push_back(dir.parent_path());
    return 0;
  }
  if (errno == EEXIST) return 0;
  if (errno != ENOENT || !dir.has_parent_path() || dir.parent_path() == dir) return errno;
  if (int rc = make_dirs(dir.parent_path(), changed)) return rc;
  if (::mkdir(dir.c_str(), 0777) == 0) {
    changed.push_back(dir.parent_path());
    return 0;
  }
  return errno == EEXIST ? 0 : errno;
}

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

// Depth-first walk; folders (not links) are entered at once, unreadable parts skipped.
template <class Visit>
void walk(const fs::path& dir, Visit& visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec) continue;
    if (st.type() == fs::file_type::directory) {
      walk(it->path(), visit);
    } else {
      visit(*it);
    }
  }
}

std::atomic<std::uint64_t> local_temp_counter{0};

}  // namespace

bool validate_store_key(std::string_view key) {
  std::string_view t = trim_white_space(key);
  t = trim_char(t, '/');
  t = trim_char(t, '\\');
  if (t.empty() || t == "." || t == "..") return false;
  for (auto part : split_parts(t)) {
    if (part == "..") return false;
  }
  return true;
}

namespace local_store_detail {

std::uint64_t next_temp_number() { return local_temp_counter.fetch_add(1); }

std::uint64_t sync_calls() { return sync_counter.load(); }

std::string temp_name(std::string_view final_name, std::uint64_t n) {
  // The process id keeps two processes over one folder apart; the counter keeps the
  // writes of this process apart.
  return "." + std::string(final_name) + ".tmp" + std::to_string(::getpid()) + "-" +
         std::to_string(n);
}

std::size_t overwrite_with_zeros(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec || size == 0) return 0;
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const std::size_t buf_len = std::min<std::uintmax_t>(size, 1 << 20);
  Bytes zeros(buf_len, 0);
  std::uintmax_t left = size;
  std::size_t writes = 0;
  off_t offset = 0;
  while (left > 0) {
    std::size_t piece = std::min<std::uintmax_t>(buf_len, left);
    ssize_t n = ::pwrite(fd, zeros.data(), piece, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ++writes;
    left -= static_cast<std::uintmax_t>(n);
    offset += n;
  }
  (void)::fdatasync(fd);
  ::close(fd);
  return writes;
}

}  // namespace local_store_detail

struct LocalStore::Private {};

LocalStore::LocalStore(Private, std::string name, fs::path root, LocalStoreOptions options)
    : name_(std::move(name)), root_(std::move(root)), options_(options) {}

StorageResult<std::shared_ptr<LocalStore>> LocalStore::open(std::string_view name,
                                                            const fs::path& root,
                                                            LocalStoreOptions options) {
  return open_owned(std::string(name), root, options);
}

StorageResult<std::shared_ptr<LocalStore>> LocalStore::open_owned(std::string name, fs::path root,
                                                                  LocalStoreOptions options) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(StorageError::io(ec));
  return std::make_shared<LocalStore>(Private{}, std::move(name), std::move(root), options);
}

// The file of a key, or nothing when the key could leave the root: refused by
// validate_store_key, absolute, or with an empty level. "\" separates levels like "/".
std::optional<fs::path> LocalStore::path_of(std::string_view key) const {
  if (!validate_store_key(key)) return std::nullopt;
  if (key.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path p = root_;
  for (auto part : split_parts(key)) {
    if (part.empty() || part == "..") return std::nullopt;
    p /= fs::path(std::string(part));
  }
  return p;
}

StorageResult<void> LocalStore::put(std::string_view key, ByteView bytes) {
  auto target = path_of(key);
  if (!target) return std::unexpected(StorageError::backend(refusal("put", key)));
  if (!target->has_parent_path()) {
    return std::unexpected(StorageError::backend("percorso senza parent"));
  }
  const fs::path parent = target->parent_path();
  std::vector<fs::path> changed_dirs;
  if (int rc = make_dirs(parent, changed_dirs)) return std::unexpected(errno_error(rc));

  const bool defer = options_.defer_fragment_sync && is_fragment_key(key);
  const std::string final_name = target->filename().string();
  fs::path tmp;
  int fd = -1;
  // O_EXCL: a leftover or another process's file of the same name is never shared.
  for (int tries = 0; fd < 0; ++tries) {
    tmp =
        parent / local_store_detail::temp_name(final_name, local_store_detail::next_temp_number());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || tries > 100)) return std::unexpected(errno_error());
  }
  int rc = write_all(fd, bytes);
  if (rc == 0 && !defer) rc = sync_fd(fd);
  ::close(fd);
  if (rc != 0) {
    // The name is never used again: a half-written file left here would only take space.
    ::unlink(tmp.c_str());
    return std::unexpected(errno_error(rc));
  }

  if (::rename(tmp.c_str(), target->c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(errno_error(e));
  }
  // The rename changed the parent folder; created folders changed theirs.
  changed_dirs.push_back(parent);
  if (defer) {
    std::lock_guard lock(pending_mutex_);
    if (pending_overflow_) return {};
    if (pending_files_.size() >= options_.max_tracked) {
      pending_overflow_ = true;
      pending_files_.clear();
      pending_dirs_.clear();
      return {};
    }
    pending_files_.push_back(*target);
    for (auto& d : changed_dirs) pending_dirs_.push_back(std::move(d));
    return {};
  }
  for (const auto& d : changed_dirs) {
    if (int e = fsync_path(d, O_RDONLY | O_DIRECTORY)) return std::unexpected(errno_error(e));
  }
  return {};
}

StorageResult<void> LocalStore::flush_durable() {
  std::vector<fs::path> files, dirs;
  bool overflow = false;
  {
    std::lock_guard lock(pending_mutex_);
    files.swap(pending_files_);
    dirs.swap(pending_dirs_);
    std::swap(overflow, pending_overflow_);
  }
  if (overflow) {
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_error());
    sync_counter.fetch_add(1, std::memory_order_relaxed);
    int rc = ::syncfs(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(errno_error(rc));
    return {};
  }
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  std::optional<StorageError> first;
  auto note = [&](int e) {
    // A file removed since it was written needs no flush.
    if (e != 0 && e != ENOENT && !first) first = errno_error(e);
  };
  // Start the writeback of every file first so the device works on all of them at once,
  // then wait for each.
  std::vector<int> fds;
  fds.reserve(files.size());
  for (const auto& f : files) {
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      note(errno);
      continue;
    }
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    fds.push_back(fd);
  }
  for (int fd : fds) {
    note(sync_fd(fd));
    ::close(fd);
  }
  for (const auto& d : dirs) note(fsync_path(d, O_RDONLY | O_DIRECTORY));
  if (first) return std::unexpected(std::move(*first));
  return {};
}

StorageResult<Bytes> LocalStore::get(std::string_view key) {
  auto target = path_of(key);
  if (!target) return std::unexpected(StorageError::backend(refusal("get", key)));
  int fd = ::open(target->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::unexpected(StorageError::not_found());
    return std::unexpected(errno_error());
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(errno_error(e));
  }
  // Sized from the file, grown when it turns out longer.
  Bytes out(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t len = 0;
  for (;;) {
    if (len == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return std::unexpected(errno_error(e));
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  out.resize(len);
  ::close(fd);
  return out;
}

StorageResult<void> LocalStore::remove(std::string_view key) {
  auto target = path_of(key);
  if (!target) return std::unexpected(StorageError::backend(refusal("delete", key)));
  if (::unlink(target->c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_error());
  return {};
}

StorageResult<StoreUsage> LocalStore::usage() {
  std::uint64_t used = 0;
  auto visit = [&](const fs::directory_entry& e) {
    // The size of the entry itself, links counted as links.
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0) used += static_cast<std::uint64_t>(st.st_size);
  };
  walk(root_, visit);
  return StoreUsage{used, std::nullopt};
}

StorageResult<std::vector<std::string>> LocalStore::list(std::string_view prefix) {
  std::vector<std::string> keys;
  auto visit = [&](const fs::directory_entry& e) {
    const std::string name = e.path().filename().string();
    if (!name.empty() && name.front() == '.') return;
    std::string key = e.path().lexically_relative(root_).generic_string();
    std::replace(key.begin(), key.end(), '\\', '/');
    if (key.compare(0, prefix.size(), prefix) == 0) {
      keys.push_back(std::move(key));
    }
  };
  walk(root_, visit);
  return keys;
}

StorageResult<void> LocalStore::remove_prefix(std::string_view prefix) {
  if (!validate_store_key(prefix)) {
    return std::unexpected(StorageError::backend(prefix_refusal(prefix)));
  }
  std::string_view stripped = prefix;
  while (!stripped.empty() && stripped.back() == '/') stripped.remove_suffix(1);
  auto dir = path_of(stripped);
  if (!dir) return std::unexpected(StorageError::backend(prefix_refusal(prefix)));
  std::error_code ec;
  auto st = fs::symlink_status(*dir, ec);
  if (!ec && st.type() == fs::file_type::regular) return remove(stripped);
  fs::remove_all(*dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(StorageError::io(ec));
  }
  return {};
}

StorageResult<void> LocalStore::remove_prefix_secure(std::string_view prefix) {
  if (!validate_store_key(prefix)) {
    return std::unexpected(StorageError::backend(secure_refusal(prefix)));
  }
  std::string_view stripped = prefix;
  while (!stripped.empty() && stripped.back() == '/') stripped.remove_suffix(1);
  if (!path_of(stripped)) return std::unexpected(StorageError::backend(secure_refusal(prefix)));
  auto keys = list(prefix);
  if (!keys) return std::unexpected(std::move(keys.error()));
  const std::string folder = std::string(stripped) + "/";
  for (const auto& key : *keys) {
    // Overwrite exactly what the removal below removes: the named file or folder, not
    // siblings whose names merely begin with the prefix's last level.
    if (key != stripped && key.compare(0, folder.size(), folder) != 0) continue;
    if (auto p = path_of(key)) local_store_detail::overwrite_with_zeros(*p);
  }
  return remove_prefix(prefix);
}

}  // namespace velmora
