#include "core/cache/chunk_l2.hpp"
#include "types/result.hpp"

#include <condition_variable>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace velmora {

namespace fs = std::filesystem;

std::string chunk_key_text(const ChunkId& id) { return to_hex(id.view()); }

namespace {

std::int64_t mtime_ns(const FileInfo& info) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(info.mtime.time_since_epoch())
      .count();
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

  fs::path root, pins_dir, staging_dir;
  // root's and staging_dir's text with a separator: a name's path is one
  // concatenation, without operator/ parsing and copying the folder again.
  std::string root_slash, staging_slash;
  EnvPtr env;

  std::mutex mu;
  std::unordered_map<std::string, Entry> entries;
  std::unordered_set<std::string> pins, staged;
  std::set<AgeKey> candidates;
  std::uint64_t total = 0;
  std::uint64_t next_seq = 0;
  // Staged entries written since the last flush_staged, and whether the two
  // folders gained names since then; past kMaxUnflushedStaged names the
  // next flush covers the whole file system instead.
  std::vector<std::string> unflushed;
  bool folders_owed = false;
  bool unflushed_overflow = false;
  // The serial of each key's latest staging in this process (absent: none
  // since the folder was opened); a release claimed before it is void.
  std::unordered_map<std::string, std::uint64_t> stage_serials;
  std::uint64_t next_stage_serial = 0;
  // Keys whose files a release deletes outside `mu`; what would write or mark
  // one of them waits for `released`.
  std::unordered_set<std::string> releasing;
  std::condition_variable released;

  void note_staging(const std::string& key) { stage_serials[key] = ++next_stage_serial; }
  std::uint64_t stage_serial(const std::string& key) const {
    auto it = stage_serials.find(key);
    return it == stage_serials.end() ? 0 : it->second;
  }
  void wait_released(std::unique_lock<std::mutex>& lock, const std::string& key) {
    if (releasing.empty()) return;
    released.wait(lock, [&] { return !releasing.contains(key); });
  }

  void owe(std::string key) {
    folders_owed = true;
    if (unflushed_overflow) return;
    if (unflushed.size() >= kMaxUnflushedStaged) {
      unflushed_overflow = true;
      unflushed.clear();
      return;
    }
    unflushed.push_back(std::move(key));
  }

  std::chrono::system_clock::time_point now() const { return env->clock().wall_now(); }

  bool path_exists(const fs::path& path) const { return env->stat(path).has_value(); }
  // Deleting what is already gone counts as done.
  bool unlink_done(const fs::path& path) const { return env->remove_file(path).has_value(); }
  // Names of a folder's items in directory order; none when it cannot be read.
  std::vector<std::string> names_in(const fs::path& dir) const {
    std::vector<std::string> out;
    if (auto items = env->list_dir(dir)) {
      for (auto& item : *items) out.push_back(std::move(item.name));
    }
    return out;
  }
  // An empty marker file.
  EnvResult<void> write_marker(const fs::path& path) const { return env->make_marker(path); }

  fs::path entry_path(const std::string& key) const { return fs::path(root_slash + key); }
  fs::path staging_path(const std::string& key) const { return fs::path(staging_slash + key); }

  bool marked(const std::string& key) const { return pins.contains(key) || staged.contains(key); }

  void upsert(const std::string& key, const FileInfo& st) {
    auto it = entries.find(key);
    if (it != entries.end()) {
      total -= it->second.size;
      candidates.erase({it->second.mtime, it->second.seq, key});
    } else {
      it = entries.emplace(key, Entry{}).first;
    }
    it->second = Entry{st.size, mtime_ns(st), next_seq++};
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
    // The entry changes sides only when this marker changed and the other
    // one is absent.
    const bool changed = on ? set.insert(key).second : set.erase(key) > 0;
    if (!changed) return;
    if ((&set == &pins ? staged : pins).contains(key)) return;
    auto it = entries.find(key);
    if (it == entries.end()) return;
    const AgeKey age{it->second.mtime, it->second.seq, key};
    if (on) {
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
  // last-write time; `flush` makes the content durable before any rename.
  EnvResult<StagedFile> write_temp(const std::string& key, ByteView bytes, bool flush) const {
    return env->stage_file(root / key, bytes, WriteOptions{.durable = flush, .mtime = now()});
  }

  // Moves a written temporary file into place. Runs under `mu`, so the folder
  // and the memory view change together.
  EnvResult<void> commit(const StagedFile& t, const std::string& key) {
    if (auto done = env->commit_file(t, false); !done) return std::unexpected(done.error());
    upsert(key, t.info);
    return {};
  }

  // One pass over the folder: markers first, then entries in listing order.
  // Temporary files left by an interrupted write of an earlier run are deleted;
  // entries written with open modes by an older version are made owner-only.
  void scan() {
    for (auto& name : names_in(pins_dir)) pins.insert(std::move(name));
    for (auto& name : names_in(staging_dir)) staged.insert(std::move(name));
    for (const auto& name : names_in(root)) {
      const fs::path path = root / name;
      auto st = env->stat(path);
      if (!st) continue;
      if (name.front() == '.') {
        if (is_env_temp_name(name) && st->type == EntryType::Regular) (void)env->remove_file(path);
        continue;
      }
      // Links and other kinds are never entries: a read would refuse them.
      if (st->type != EntryType::Regular) continue;
      if ((st->mode & 077) != 0) (void)env->make_private(path);
      upsert(name, *st);
    }
  }
};

Result<ChunkL2, std::error_code> ChunkL2::open(const fs::path& root, std::uint64_t capacity,
                                                      EnvPtr env) {
  if (!env) env = default_env();
  // Staged chunks may be the only copy: the folders that hold them must
  // outlive a crash, so every folder made here is flushed into its parent.
  std::vector<fs::path> changed;
  for (const fs::path& dir : {root, root / "pins", root / "staging"}) {
    if (auto made = env->create_dirs(dir, &changed); !made) return std::unexpected(made.error());
    if (auto tight = env->make_private(dir); !tight) return std::unexpected(tight.error());
  }
  for (const auto& d : changed) {
    if (auto synced = env->sync_dir(d); !synced) return std::unexpected(synced.error());
  }
  std::error_code ec;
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
    state->root_slash = canon.string();
    if (state->root_slash.back() != '/') state->root_slash += '/';
    state->staging_slash = state->staging_dir.string() + '/';
    state->env = std::move(env);
    state->scan();
    slot = state;
  }
  return ChunkL2(root, capacity, std::move(state));
}

void ChunkL2::put(const ChunkId& id, ByteView sealed) const {
  const std::string key = chunk_key_text(id);
  auto temp = state_->write_temp(key, sealed, /*flush=*/false);
  std::unique_lock lock(state_->mu);
  state_->wait_released(lock, key);
  if (temp) (void)state_->commit(*temp, key);
  state_->evict(capacity_);
}

void ChunkL2::put_pinned(const ChunkId& id, ByteView sealed) const {
  const std::string key = chunk_key_text(id);
  // Flushed before the rename: a crash may lose the new entry, never leave an
  // empty or torn file under the chunk's name that a pin would keep forever.
  auto temp = state_->write_temp(key, sealed, /*flush=*/true);
  std::unique_lock lock(state_->mu);
  state_->wait_released(lock, key);
  if (temp) (void)state_->commit(*temp, key);
  state_->evict(capacity_);
}

ChunkL2::Prepared::Prepared(Prepared&& other) noexcept
    : key_(std::move(other.key_)),
      file_(std::exchange(other.file_, std::nullopt)),
      env_(std::move(other.env_)),
      flushed_(other.flushed_) {}

ChunkL2::Prepared& ChunkL2::Prepared::operator=(Prepared&& other) noexcept {
  if (this != &other) {
    discard();
    key_ = std::move(other.key_);
    file_ = std::exchange(other.file_, std::nullopt);
    env_ = std::move(other.env_);
    flushed_ = other.flushed_;
  }
  return *this;
}

ChunkL2::Prepared::~Prepared() { discard(); }

void ChunkL2::Prepared::discard() {
  if (file_ && env_) (void)env_->remove_file(file_->temp);
  file_.reset();
}

ChunkL2::Prepared ChunkL2::prepare_pinned(const ChunkId& id, ByteView sealed) const {
  Prepared out;
  out.key_ = chunk_key_text(id);
  // Flushed before its rename, by flush_prepared or put_prepared.
  auto temp = state_->write_temp(out.key_, sealed, /*flush=*/false);
  if (!temp) return out;
  out.file_ = std::move(*temp);
  out.env_ = state_->env;
  return out;
}

void ChunkL2::flush_prepared(std::span<Prepared> group) const {
  std::vector<StagedFile> files;
  std::vector<Prepared*> owners;
  for (Prepared& p : group) {
    if (!p.file_ || p.flushed_) continue;
    files.push_back(*p.file_);
    owners.push_back(&p);
  }
  if (files.empty()) return;
  std::vector<std::size_t> unflushed;
  (void)state_->env->sync_staged(files, unflushed);
  for (Prepared* p : owners) p->flushed_ = true;
  // Never renamed unflushed: a crash could leave an empty or torn entry.
  for (std::size_t i : unflushed) owners[i]->discard();
}

void ChunkL2::put_prepared(Prepared prepared) const {
  if (prepared.file_ && !prepared.flushed_) flush_prepared(std::span<Prepared>(&prepared, 1));
  std::unique_lock lock(state_->mu);
  state_->wait_released(lock, prepared.key_);
  if (prepared.file_) {
    // commit_file removes the temporary file itself when the rename fails.
    (void)state_->commit(*prepared.file_, prepared.key_);
    prepared.file_.reset();
  }
  state_->evict(capacity_);
}

void ChunkL2::flush_names() const { (void)state_->env->sync_dir(state_->root); }

StorageResult<void> ChunkL2::put_staged(const ChunkId& id, ByteView sealed) const {
  State& s = *state_;
  const std::string key = chunk_key_text(id);
  bool replacing = false;
  {
    // Marked before the file exists, so no eviction pass (ours or a
    // concurrent one) ever sees it as a candidate.
    std::unique_lock lock(s.mu);
    s.wait_released(lock, key);
    if (auto marked = s.write_marker(s.staging_path(key)); !marked) {
      return std::unexpected(StorageError::io(marked.error()));
    }
    s.set_marker(s.staged, key, true);
    s.note_staging(key);
    replacing = s.entries.contains(key);
  }
  // A new entry becomes durable at the next flush_staged, before any state
  // that names it. It is written without a name and linked in whole, so no
  // reader sees a part of it; a name taken meanwhile (by something outside
  // this view), or a link refused, leaves it to the replacing write below,
  // which tells its own failure.
  if (!replacing) {
    auto fresh = s.env->stage_new_file(s.entry_path(key), sealed, WriteOptions{.mtime = s.now()});
    if (!fresh) return std::unexpected(StorageError::io(fresh.error()));
    std::unique_lock lock(s.mu);
    s.wait_released(lock, key);
    if (auto named = s.env->commit_new(*fresh); named && *named) {
      s.upsert(key, fresh->staged.info);
      s.evict(capacity_);
      s.owe(key);
      return {};
    }
  }
  // One that replaces an entry may replace a durable copy that a saved state
  // already names: it is flushed before its rename, so a crash leaves the old
  // bytes or the new ones, never an empty file.
  auto temp = s.write_temp(key, sealed, /*flush=*/true);
  if (!temp) return std::unexpected(StorageError::io(temp.error()));
  std::unique_lock lock(s.mu);
  s.wait_released(lock, key);
  auto committed = s.commit(*temp, key);
  s.evict(capacity_);
  if (!committed) return std::unexpected(StorageError::io(committed.error()));
  // Flushed, but its name (and the marker's) is owed to the folders' flush.
  s.folders_owed = true;
  return {};
}

StorageResult<void> ChunkL2::flush_staged() const {
  State& s = *state_;
  std::vector<std::string> keys;
  bool folders = false;
  bool overflow = false;
  {
    std::lock_guard lock(s.mu);
    keys.swap(s.unflushed);
    std::swap(folders, s.folders_owed);
    std::swap(overflow, s.unflushed_overflow);
  }
  if (!folders && keys.empty() && !overflow) return {};
  std::optional<std::error_code> first;
  std::vector<fs::path> left;
  if (overflow) {
    if (auto synced = s.env->sync_fs(s.root); !synced) first = synced.error();
  } else {
    std::vector<fs::path> paths;
    paths.reserve(keys.size());
    for (const std::string& k : keys) paths.push_back(s.root / k);
    // An entry uploaded and removed meanwhile counts as flushed.
    if (auto synced = s.env->sync_files(paths, left); !synced) first = synced.error();
    // The markers and the new names are directory entries: both folders.
    for (const fs::path& d : {s.staging_dir, s.root}) {
      if (auto synced = s.env->sync_dir(d); !synced && !first) first = synced.error();
    }
  }
  if (!first) return {};
  {
    // Still owed: the next call tries again.
    std::lock_guard lock(s.mu);
    if (overflow) {
      s.unflushed_overflow = true;
      s.unflushed.clear();
    }
    for (const fs::path& p : left) s.owe(p.filename().string());
    s.folders_owed = true;
  }
  return std::unexpected(StorageError::io(*first));
}

std::optional<Bytes> ChunkL2::get(const ChunkId& id) const {
  State& s = *state_;
  const std::string key = chunk_key_text(id);
  const fs::path path = s.root / key;
  auto read = s.env->read_file(path, {.max_size = kMaxCachedChunkBytes, .touch = s.now()});
  if (!read) {
    if (read.error() == std::errc::no_such_file_or_directory) {
      // Deleted behind our back: forget it (renames and deletions of ours run
      // under the lock, so a miss seen under it is real).
      std::lock_guard lock(s.mu);
      if (s.entries.contains(key) && !s.path_exists(path)) s.drop(key);
    }
    return std::nullopt;
  }
  {
    std::lock_guard lock(s.mu);
    // A file unlinked meanwhile (evicted or replaced) has no links left.
    if (read->info.links > 0) s.upsert(key, read->info);
  }
  return std::move(read->bytes);
}

bool ChunkL2::contains(const ChunkId& id) const {
  return state_->path_exists(state_->root / chunk_key_text(id));
}

void ChunkL2::remove(const ChunkId& id) const {
  State& s = *state_;
  const std::string key = chunk_key_text(id);
  std::lock_guard lock(s.mu);
  if (s.unlink_done(s.root / key)) s.drop(key);
  if (s.unlink_done(s.staging_dir / key)) s.set_marker(s.staged, key, false);
}

ChunkL2::StagedClaim ChunkL2::claim_staged(const ChunkId& id) const {
  State& s = *state_;
  const std::string key = chunk_key_text(id);
  std::lock_guard lock(s.mu);
  return StagedClaim{id, s.stage_serial(key)};
}

void ChunkL2::release_staged(std::span<const StagedClaim> claims) const {
  State& s = *state_;
  for (const StagedClaim& claim : claims) {
    const std::string key = chunk_key_text(claim.id);
    {
      std::lock_guard lock(s.mu);
      if (s.stage_serial(key) != claim.serial || s.releasing.contains(key)) continue;
      s.releasing.insert(key);
    }
    // Deletions take milliseconds on a busy disk: the cache's other chunks
    // are read and written meanwhile. The marker goes first, as the entry
    // without it is only a cache entry.
    const bool unstaged = s.unlink_done(s.staging_dir / key);
    const bool removed = unstaged && !s.path_exists(s.pins_dir / key) && s.unlink_done(s.root / key);
    {
      std::lock_guard lock(s.mu);
      if (unstaged) {
        s.set_marker(s.staged, key, false);
        s.stage_serials.erase(key);
      }
      if (removed) s.drop(key);
      s.releasing.erase(key);
    }
    s.released.notify_all();
  }
}

void ChunkL2::pin(const ChunkId& id) const {
  State& s = *state_;
  const std::string key = chunk_key_text(id);
  std::unique_lock lock(s.mu);
  s.wait_released(lock, key);
  if (s.write_marker(s.pins_dir / key)) s.set_marker(s.pins, key, true);
}

void ChunkL2::unpin(const ChunkId& id) const {
  State& s = *state_;
  const std::string key = chunk_key_text(id);
  std::lock_guard lock(s.mu);
  if (s.unlink_done(s.pins_dir / key)) s.set_marker(s.pins, key, false);
}

bool ChunkL2::is_pinned(const ChunkId& id) const {
  return state_->path_exists(state_->pins_dir / chunk_key_text(id));
}

void ChunkL2::stage(const ChunkId& id) const {
  State& s = *state_;
  const std::string key = chunk_key_text(id);
  std::unique_lock lock(s.mu);
  s.wait_released(lock, key);
  if (s.write_marker(s.staging_dir / key)) {
    s.set_marker(s.staged, key, true);
    s.note_staging(key);
  }
}

void ChunkL2::unstage(const ChunkId& id) const {
  State& s = *state_;
  const std::string key = chunk_key_text(id);
  std::lock_guard lock(s.mu);
  if (s.unlink_done(s.staging_dir / key)) s.set_marker(s.staged, key, false);
}

bool ChunkL2::is_staged(const ChunkId& id) const {
  return state_->path_exists(state_->staging_dir / chunk_key_text(id));
}

std::vector<std::string> ChunkL2::staged_keys() const {
  std::vector<std::string> out;
  for (const auto& name : state_->names_in(state_->staging_dir)) out.push_back(lossy_utf8(name));
  return out;
}

void ChunkL2::clear() const {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  std::vector<std::string> keys;
  keys.reserve(s.candidates.size());
  for (const auto& age : s.candidates) keys.push_back(std::get<2>(age));
  for (const auto& key : keys) {
    if (!s.marked_on_disk(key) && s.unlink_done(s.root / key)) s.drop(key);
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

}  // namespace velmora
