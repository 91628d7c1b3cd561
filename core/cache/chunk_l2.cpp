#include "core/cache/chunk_l2.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace velmora {

namespace fs = std::filesystem;

std::string chunk_key_text(const ChunkId& id) { return to_hex(id.view()); }

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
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

bool write_all(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads an open file to its end.
std::optional<Bytes> read_all(int fd) {
  struct stat st {};
  Bytes out;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

std::optional<Bytes> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto out = read_all(fd);
  ::close(fd);
  return out;
}

std::error_code fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code ec;
  if (::fsync(fd) != 0) ec = last_error();
  ::close(fd);
  return ec;
}

// Writes an empty file (created or truncated).
std::error_code write_marker(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return last_error();
  ::close(fd);
  return {};
}

// Deleting what is already gone counts as done.
bool unlink_done(const fs::path& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Names of a folder's items in directory order; none when it cannot be read.
std::optional<std::vector<std::string>> list_dir(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

// UTF-8 text of arbitrary bytes: each maximal invalid subsequence becomes U+FFFD.
std::string lossy_utf8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<std::uint8_t>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k, ++j) {
      const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (j >= s.size() || static_cast<std::uint8_t>(s[j]) < l ||
          static_cast<std::uint8_t>(s[j]) > h) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      i = j;
    }
  }
  return out;
}

// Every write gets its own temporary sibling, so concurrent writers of one
// chunk never write into or rename each other's half-written file.
fs::path temp_sibling(const fs::path& dir, const std::string& key) {
  static std::atomic<std::uint64_t> serial{0};
  return dir / ("." + key + "." + std::to_string(::getpid()) + "-" +
                std::to_string(serial.fetch_add(1, std::memory_order_relaxed)) + ".tmp");
}

bool is_temp_name(std::string_view name) {
  return name.size() > 5 && name.front() == '.' && name.ends_with(".tmp");
}

}  // namespace

// The in-memory view of one cache folder, shared by every handle on it.
struct ChunkL2::State {
  struct Entry {
    std::uint64_t size = 0;
    std::int64_t mtime = 0;  // last-write time, ns since the epoch
    std::uint64_t seq = 0;   // breaks ties of equal times: listing, then write order
  };
  // Unmarked entries, oldest first: exactly the eviction order.
  using AgeKey = std::tuple<std::int64_t, std::uint64_t, std::string>;

  struct Temp {
    fs::path path;
    struct stat st;
  };

  fs::path root, pins_dir, staging_dir;
  Clock clock;

  std::mutex mu;
  std::unordered_map<std::string, Entry> entries;
  std::unordered_set<std::string> pins, staged;
  std::set<AgeKey> candidates;
  std::uint64_t total = 0;
  std::uint64_t next_seq = 0;

  timespec now() const { return to_timespec(clock ? clock() : std::chrono::system_clock::now()); }

  bool marked(const std::string& key) const { return pins.contains(key) || staged.contains(key); }

  void upsert(const std::string& key, const struct stat& st) {
    auto it = entries.find(key);
    if (it != entries.end()) {
      total -= it->second.size;
      candidates.erase({it->second.mtime, it->second.seq, key});
    } else {
      it = entries.emplace(key, Entry{}).first;
    }
    it->second = Entry{static_cast<std::uint64_t>(st.st_size), mtime_ns(st), next_seq++};
    total += it->second.size;
    if (!marked(key)) candidates.insert({it->second.mtime, it->second.seq, key});
  }

  void drop(const std::string& key) {
    auto it = entries.find(key);
    if (it == entries.end()) return;
    total -= it->second.size;
    candidates.erase({it->second.mtime, it->second.seq, key});
    entries.erase(it);
  }

  void set_marker(std::unordered_set<std::string>& set, const std::string& key, bool on) {
    const bool before = marked(key);
    if (on) {
      set.insert(key);
    } else {
      set.erase(key);
    }
    const bool after = marked(key);
    auto it = entries.find(key);
    if (before == after || it == entries.end()) return;
    const AgeKey age{it->second.mtime, it->second.seq, key};
    if (after) {
      candidates.erase(age);
    } else {
      candidates.insert(age);
    }
  }

  // True when a marker exists on disk that the memory view lacks (written by
  // something outside this process); the view is corrected. Checked before a
  // deletion, since a staged chunk may be the only copy.
  bool marked_on_disk(const std::string& key) {
    bool found = false;
    if (path_exists(pins_dir / key)) {
      set_marker(pins, key, true);
      found = true;
    }
    if (path_exists(staging_dir / key)) {
      set_marker(staged, key, true);
      found = true;
    }
    return found;
  }

  // Deletes unmarked entries, oldest first, until the total fits; a file that
  // cannot be deleted is skipped and stays counted.
  void evict(std::uint64_t capacity) {
    auto it = candidates.begin();
    while (total > capacity && it != candidates.end()) {
      const std::string key = std::get<2>(*it);
      auto next = std::next(it);
      if (!marked_on_disk(key) && unlink_done(root / key)) drop(key);
      it = next;
    }
  }

  // Writes the bytes to a fresh temporary sibling with the current time as its
  // last-write time; `flush` makes the content durable.
  std::expected<Temp, std::error_code> write_temp(const std::string& key, ByteView bytes,
                                                  bool flush) const {
    Temp t{temp_sibling(root, key), {}};
    int fd = ::open(t.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(last_error());
    std::error_code ec;
    if (!write_all(fd, bytes)) ec = last_error();
    if (!ec) {
      const timespec times[2] = {{0, UTIME_OMIT}, now()};
      (void)::futimens(fd, times);  // without it the kernel's own time stands
      if (flush && ::fsync(fd) != 0) ec = last_error();
    }
    if (!ec && ::fstat(fd, &t.st) != 0) ec = last_error();
    if (::close(fd) != 0 && !ec && flush) ec = last_error();
    if (ec) {
      ::unlink(t.path.c_str());
      return std::unexpected(ec);
    }
    return t;
  }

  // Moves a written temporary file into place. Runs under `mu`, so the folder
  // and the memory view change together.
  std::error_code commit(const Temp& t, const std::string& key) {
    if (::rename(t.path.c_str(), (root / key).c_str()) != 0) {
      std::error_code ec = last_error();
      ::unlink(t.path.c_str());
      return ec;
    }
    upsert(key, t.st);
    return {};
  }

  // One pass over the folder: markers first, then entries in listing order.
  // Temporary files left by an interrupted write of an earlier run are deleted.
  void scan() {
    for (const auto& name : list_dir(pins_dir).value_or(std::vector<std::string>{}))
      pins.insert(name);
    for (const auto& name : list_dir(staging_dir).value_or(std::vector<std::string>{}))
      staged.insert(name);
    for (const auto& name : list_dir(root).value_or(std::vector<std::string>{})) {
      struct stat st {};
      if (::stat((root / name).c_str(), &st) != 0) continue;
      if (name.front() == '.') {
        if (is_temp_name(name) && S_ISREG(st.st_mode)) ::unlink((root / name).c_str());
        continue;
      }
      if (S_ISDIR(st.st_mode)) continue;
      upsert(name, st);
    }
  }
};

std::expected<ChunkL2, std::error_code> ChunkL2::open(const fs::path& root, std::uint64_t capacity,
                                                      Clock clock) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(ec);
  for (const char* sub : {"pins", "staging"}) {
    fs::create_directory(root / sub, ec);
    if (ec) return std::unexpected(ec);
  }
  fs::path canon = fs::canonical(root, ec);
  if (ec) return std::unexpected(ec);

  // One in-memory view per folder and process, shared by all its handles.
  static std::mutex registry_mu;
  static std::map<std::string, std::weak_ptr<State>> registry;
  std::lock_guard lock(registry_mu);
  std::erase_if(registry, [](const auto& kv) { return kv.second.expired(); });
  auto& slot = registry[canon.string()];
  std::shared_ptr<State> state = slot.lock();
  if (!state) {
    state = std::make_shared<State>();
    state->root = canon;
    state->pins_dir = canon / "pins";
    state->staging_dir = canon / "staging";
    state->clock = std::move(clock);
    state->scan();
    slot = state;
  }
  return ChunkL2(root, capacity, std::move(state));
}

void ChunkL2::put(const ChunkId& id, ByteView sealed) const {
  const std::string key = chunk_key_text(id);
  auto temp = state_->write_temp(key, sealed, /*flush=*/false);
  std::lock_guard lock(state_->mu);
  if (temp) (void)state_->commit(*temp, key);
  state_->evict(capacity_);
}

StorageResult<void> ChunkL2::put_staged(const ChunkId& id, ByteView sealed) const {
  State& s = *state_;
  const std::string key = chunk_key_text(id);
  {
    // Marked before the file exists, so no eviction pass (ours or a
    // concurrent one) ever sees it as a candidate.
    std::lock_guard lock(s.mu);
    if (auto ec = write_marker(s.staging_dir / key)) return std::unexpected(StorageError::io(ec));
    s.set_marker(s.staged, key, true);
  }
  auto temp = s.write_temp(key, sealed, /*flush=*/true);
  if (!temp) return std::unexpected(StorageError::io(temp.error()));
  {
    std::lock_guard lock(s.mu);
    std::error_code ec = s.commit(*temp, key);
    s.evict(capacity_);
    if (ec) return std::unexpected(StorageError::io(ec));
  }
  // The marker and the new name are directory entries: flush both folders.
  if (auto ec = fsync_dir(s.staging_dir)) return std::unexpected(StorageError::io(ec));
  if (auto ec = fsync_dir(s.root)) return std::unexpected(StorageError::io(ec));
  return {};
}

std::optional<Bytes> ChunkL2::get(const ChunkId& id) const {
  State& s = *state_;
  const std::string key = chunk_key_text(id);
  const fs::path path = s.root / key;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      // Deleted behind our back: forget it (renames and deletions of ours run
      // under the lock, so a miss seen under it is real).
      std::lock_guard lock(s.mu);
      if (s.entries.contains(key) && !path_exists(path)) s.drop(key);
    }
    return std::nullopt;
  }
  auto bytes = read_all(fd);
  if (bytes) {
    std::lock_guard lock(s.mu);
    const timespec times[2] = {{0, UTIME_OMIT}, s.now()};
    struct stat st {};
    // A file unlinked meanwhile (evicted or replaced) has no links left.
    if (::futimens(fd, times) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) s.upsert(key, st);
  }
  ::close(fd);
  return bytes;
}

bool ChunkL2::contains(const ChunkId& id) const {
  return path_exists(state_->root / chunk_key_text(id));
}

void ChunkL2::remove(const ChunkId& id) const {
  State& s = *state_;
  const std::string key = chunk_key_text(id);
  std::lock_guard lock(s.mu);
  if (unlink_done(s.root / key)) s.drop(key);
  if (unlink_done(s.staging_dir / key)) s.set_marker(s.staged, key, false);
}

void ChunkL2::pin(const ChunkId& id) const {
  State& s = *state_;
  const std::string key = chunk_key_text(id);
  std::lock_guard lock(s.mu);
  if (!write_marker(s.pins_dir / key)) s.set_marker(s.pins, key, true);
}

void ChunkL2::unpin(const ChunkId& id) const {
  State& s = *state_;
  const std::string key = chunk_key_text(id);
  std::lock_guard lock(s.mu);
  if (unlink_done(s.pins_dir / key)) s.set_marker(s.pins, key, false);
}

bool ChunkL2::is_pinned(const ChunkId& id) const {
  return path_exists(state_->pins_dir / chunk_key_text(id));
}

void ChunkL2::stage(const ChunkId& id) const {
  State& s = *state_;
  const std::string key = chunk_key_text(id);
  std::lock_guard lock(s.mu);
  if (!write_marker(s.staging_dir / key)) s.set_marker(s.staged, key, true);
}

void ChunkL2::unstage(const ChunkId& id) const {
  State& s = *state_;
  const std::string key = chunk_key_text(id);
  std::lock_guard lock(s.mu);
  if (unlink_done(s.staging_dir / key)) s.set_marker(s.staged, key, false);
}

bool ChunkL2::is_staged(const ChunkId& id) const {
  return path_exists(state_->staging_dir / chunk_key_text(id));
}

std::vector<std::string> ChunkL2::staged_keys() const {
  std::vector<std::string> out;
  for (const auto& name : list_dir(state_->staging_dir).value_or(std::vector<std::string>{}))
    out.push_back(lossy_utf8(name));
  return out;
}

void ChunkL2::clear() const {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  std::vector<std::string> keys;
  keys.reserve(s.candidates.size());
  for (const auto& age : s.candidates) keys.push_back(std::get<2>(age));
  for (const auto& key : keys) {
    if (!s.marked_on_disk(key) && unlink_done(s.root / key)) s.drop(key);
  }
}

L2Stats ChunkL2::stats() const {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  L2Stats out;
  out.capacity = capacity_;
  out.entries = s.entries.size();
  out.bytes = s.total;
  for (const auto& [key, e] : s.entries) {
    if (s.pins.contains(key)) out.pinned_bytes += e.size;
    if (s.staged.contains(key)) out.staging_bytes += e.size;
  }
  return out;
}

std::expected<PendingDir, std::error_code> PendingDir::open(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(ec);
  return PendingDir(path);
}

std::optional<Bytes> PendingDir::read_state() const { return read_file(path_ / "state"); }

bool PendingDir::write_state(ByteView bytes) const {
  // The file may be the only copy of the disk state: flush it before the
  // rename and the folder after it, so a crash leaves either the old or the
  // new state, never a torn one.
  // A fresh name per write: two engines of one disk saving at once must not
  // write into, or rename, each other's half-written file.
  const fs::path tmp = temp_sibling(path_, "state");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(tmp.c_str(), (path_ / "state").c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  return !fsync_dir(path_);
}

void PendingDir::remove_state() const { ::unlink((path_ / "state").c_str()); }

bool PendingDir::state_exists() const { return path_exists(path_ / "state"); }

}  // namespace velmora
