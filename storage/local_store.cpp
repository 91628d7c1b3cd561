#include "storage/local_store.hpp"

#include <algorithm>
#include <system_error>

#include "types/text.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

std::string_view trim_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// Calls visit with every part between "/" and "\" separators, in order,
// until it returns false; false then. Nothing is allocated: every put of a
// fragment looks at its key's parts three times.
template <class Visit>
bool each_part(std::string_view s, Visit visit) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '/' || s[i] == '\\') {
      if (!visit(s.substr(start, i - start))) return false;
      start = i + 1;
    }
  }
  return true;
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
  std::size_t n = 0;
  const bool shaped = each_part(key, [&](std::string_view part) {
    const bool fits = n == 0 ? part == "disks" : n == 2 ? part == "obj" : !part.empty();
    ++n;
    return fits && n <= 4;
  });
  return shaped && n == 4;
}

// Depth-first walk; folders (not links) are entered at once, unreadable parts skipped.
template <class Visit>
void walk(Env& env, const fs::path& dir, Visit& visit) {
  auto entries = env.list_dir(dir);
  if (!entries) return;
  for (const DirItem& e : *entries) {
    if (e.type == EntryType::Directory) {
      visit(dir / e.name, e.type);
      walk(env, dir / e.name, visit);
    } else {
      visit(dir / e.name, e.type);
    }
  }
}

StorageError io_error(std::error_code ec) { return StorageError::io(ec); }

}  // namespace

bool validate_store_key(std::string_view key) {
  std::string_view t = trim_white_space(key);
  t = trim_char(t, '/');
  t = trim_char(t, '\\');
  if (t.empty() || t == "." || t == "..") return false;
  return each_part(t, [](std::string_view part) { return part != ".."; });
}

namespace local_store_detail {

std::uint64_t next_temp_number() { return env_next_temp_number(); }

std::string temp_name(std::string_view final_name, std::uint64_t n) {
  return env_temp_name(final_name, n);
}

std::size_t overwrite_with_zeros(const fs::path& file) {
  return default_env()->overwrite_zeros(file).value_or(0);
}

}  // namespace local_store_detail

struct LocalStore::Private {};

LocalStore::LocalStore(Private, std::string name, fs::path root, LocalStoreOptions options)
    : name_(std::move(name)),
      root_(std::move(root)),
      options_(std::move(options)),
      env_(options_.env ? options_.env : default_env()) {}

StorageResult<std::shared_ptr<LocalStore>> LocalStore::open(std::string_view name,
                                                            const fs::path& root,
                                                            LocalStoreOptions options) {
  return open_owned(std::string(name), root, std::move(options));
}

StorageResult<std::shared_ptr<LocalStore>> LocalStore::open_owned(std::string name, fs::path root,
                                                                  LocalStoreOptions options) {
  auto store =
      std::make_shared<LocalStore>(Private{}, std::move(name), std::move(root), std::move(options));
  Env& env = *store->env_;
  std::vector<fs::path> changed;
  if (auto made = env.create_dirs(store->root_, &changed); !made) {
    return std::unexpected(io_error(made.error()));
  }
  // A new root must outlive a crash like the records put into it.
  for (const auto& d : changed) {
    if (auto synced = env.sync_dir(d); !synced) return std::unexpected(io_error(synced.error()));
  }
  // Folders and files of an older version may be readable by others: the
  // account record and disk keys live here. One walk tightens them and counts
  // the bytes that usage reports from then on.
  if (auto tight = env.make_private(store->root_); !tight) {
    return std::unexpected(io_error(tight.error()));
  }
  std::uint64_t used = 0;
  auto visit = [&](const fs::path& p, EntryType type) {
    auto info = env.stat(p);
    if (!info) return;
    if (type != EntryType::Directory) used += info->size;
    const bool open_to_others = (info->mode & 077) != 0;
    if (open_to_others && (type == EntryType::Directory || type == EntryType::Regular)) {
      (void)env.make_private(p);
    }
  };
  walk(env, store->root_, visit);
  store->used_ = used;
  return store;
}

void LocalStore::add_used(std::uint64_t plus, std::uint64_t minus) {
  std::lock_guard lock(used_mutex_);
  used_ += plus;
  used_ -= std::min(used_, minus);
}

std::uint64_t LocalStore::bytes_under(const fs::path& dir) const {
  std::uint64_t sum = 0;
  auto visit = [&](const fs::path& p, EntryType type) {
    if (type == EntryType::Directory) return;
    if (auto info = env_->stat(p)) sum += info->size;
  };
  walk(*env_, dir, visit);
  return sum;
}

// The file of a key, or nothing when the key could leave the root: refused by
// validate_store_key, absolute, or with an empty level. "\" separates levels like "/".
std::optional<fs::path> LocalStore::path_of(std::string_view key) const {
  if (!validate_store_key(key)) return std::nullopt;
  if (key.find('\0') != std::string_view::npos) return std::nullopt;
  // Put together as text and parsed once, as appending level by level would
  // give it: each append parsed and copied the whole path again, which every
  // fragment put paid several times over.
  std::string p = root_.native();
  p.reserve(p.size() + key.size() + 1);
  const bool joined = each_part(key, [&](std::string_view part) {
    if (part.empty() || part == "..") return false;
    if (!p.empty() && p.back() != '/') p += '/';
    p += part;
    return true;
  });
  if (!joined) return std::nullopt;
  return fs::path(std::move(p));
}

StorageResult<void> LocalStore::put(std::string_view key, ByteView bytes) {
  auto target = path_of(key);
  if (!target) return std::unexpected(StorageError::backend(refusal("put", key)));
  if (!target->has_parent_path()) {
    return std::unexpected(StorageError::backend("percorso senza parent"));
  }
  std::vector<fs::path> changed_dirs;

  const bool fragment = is_fragment_key(key);
  const bool defer = options_.defer_fragment_sync && fragment;
  const WriteOptions write{.durable = !defer, .mtime = std::nullopt};
  // The folder nearly always exists: it is made only when the write finds it
  // missing, which spares two system calls on every put.
  const auto in_folder = [&](auto write_it) -> decltype(write_it()) {
    auto written = write_it();
    if (written || written.error() != std::errc::no_such_file_or_directory) return written;
    if (auto made = env_->create_dirs(target->parent_path(), &changed_dirs); !made)
      return std::unexpected(made.error());
    return write_it();
  };
  // Every fragment key is a fresh random one that no one else knows before
  // the put returns: its file is written under its name at once, which
  // spares making, renaming and removing a temporary name (a write stopped
  // by a crash leaves at most a partial file that no state names, like any
  // fragment stored before its placement was saved). Other keys are often
  // records put again, where that first write would be thrown away (and a
  // durable one flushed twice): they, and a fragment whose name is found
  // taken or that could not be written so, take the replacing write, which
  // tells its own failure.
  bool named = false;
  if (fragment) {
    auto written = in_folder([&] { return env_->write_new_file(*target, bytes, write); });
    named = written && *written;
    if (named) add_used(bytes.size(), 0);
  }
  if (!named) {
    auto staged = in_folder([&] { return env_->stage_file(*target, bytes, write); });
    if (!staged) return std::unexpected(io_error(staged.error()));
    // The replaced file's bytes leave the count as the new ones enter it. A
    // new record is renamed into place without asking first.
    std::lock_guard lock(used_mutex_);
    bool fresh = false;
    if (!fragment) {
      auto done = env_->commit_new_file(*staged);
      if (!done) return std::unexpected(io_error(done.error()));
      fresh = *done;
    }
    std::uint64_t old_size = 0;
    if (!fresh) {
      if (auto old = env_->stat(*target); old && old->type != EntryType::Directory) {
        old_size = old->size;
      }
      if (auto done = env_->commit_file(*staged, false); !done) {
        return std::unexpected(io_error(done.error()));
      }
    }
    used_ += staged->info.size;
    used_ -= std::min(used_, old_size);
  }
  if (defer) {
    std::lock_guard lock(pending_mutex_);
    track_put_locked(std::move(*target), std::move(changed_dirs));
    return {};
  }
  // The new name changed the parent folder; created folders changed theirs.
  changed_dirs.push_back(target->parent_path());
  std::sort(changed_dirs.begin(), changed_dirs.end());
  changed_dirs.erase(std::unique(changed_dirs.begin(), changed_dirs.end()), changed_dirs.end());
  for (const auto& d : changed_dirs) {
    if (auto synced = env_->sync_dir(d); !synced) return std::unexpected(io_error(synced.error()));
  }
  return {};
}

void LocalStore::track_locked(std::vector<fs::path> files, std::vector<fs::path> dirs) {
  if (pending_overflow_) return;
  if (pending_files_.size() + files.size() > options_.max_tracked) {
    // Too many to remember: the next flush covers the whole file system.
    pending_overflow_ = true;
    pending_files_.clear();
    pending_dirs_.clear();
    return;
  }
  for (auto& f : files) pending_files_.push_back(std::move(f));
  for (auto& d : dirs) pending_dirs_.push_back(std::move(d));
}

void LocalStore::track_put_locked(fs::path file, std::vector<fs::path> created) {
  if (pending_overflow_) return;
  if (pending_files_.size() + 1 > options_.max_tracked) {
    pending_overflow_ = true;
    pending_files_.clear();
    pending_dirs_.clear();
    return;
  }
  // Every fragment of a disk lands in the same folder of a store: a folder
  // already owed a flush is not remembered again, so the list stays as short
  // as the folders are few instead of growing by one copy a put. Folders are
  // compared as text, spelled as the key joined them: parsing paths and
  // comparing them level by level cost more than the rest of a put's
  // bookkeeping.
  const auto owe_dir = [&](std::string_view dir) {
    if (std::none_of(pending_dirs_.begin(), pending_dirs_.end(),
                     [&](const fs::path& d) { return d.native() == dir; }))
      pending_dirs_.emplace_back(dir);
  };
  for (const auto& d : created) owe_dir(d.native());
  // The folder the new name changed: the file's own, up to its last "/".
  const std::string& text = file.native();
  const std::size_t cut = text.rfind('/');
  if (cut != std::string::npos && cut > 0)
    owe_dir(std::string_view(text).substr(0, cut));
  else
    owe_dir(file.parent_path().native());
  pending_files_.push_back(std::move(file));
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
    auto synced = env_->sync_fs(root_);
    if (!synced) {
      // Still owed: the next call tries again.
      std::lock_guard lock(pending_mutex_);
      pending_overflow_ = true;
      pending_files_.clear();
      pending_dirs_.clear();
      return std::unexpected(io_error(synced.error()));
    }
    return {};
  }
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());

  std::vector<fs::path> unflushed_files, unflushed_dirs;
  std::optional<std::error_code> first;
  if (auto synced = env_->sync_files(files, unflushed_files); !synced) first = synced.error();
  for (const auto& d : dirs) {
    auto synced = env_->sync_dir(d);
    // A folder removed since needs no flush.
    if (!synced && synced.error() != std::errc::no_such_file_or_directory) {
      unflushed_dirs.push_back(d);
      if (!first) first = synced.error();
    }
  }
  if (!first) return {};
  {
    std::lock_guard lock(pending_mutex_);
    track_locked(std::move(unflushed_files), std::move(unflushed_dirs));
  }
  return std::unexpected(io_error(*first));
}

StorageResult<Bytes> LocalStore::get(std::string_view key) {
  auto target = path_of(key);
  if (!target) return std::unexpected(StorageError::backend(refusal("get", key)));
  auto read = env_->read_file(*target);
  if (!read) {
    if (read.error() == std::errc::no_such_file_or_directory) {
      return std::unexpected(StorageError::not_found());
    }
    return std::unexpected(io_error(read.error()));
  }
  return std::move(read->bytes);
}

StorageResult<std::uint64_t> LocalStore::get_located_into(std::string_view key,
                                                          const std::optional<std::string>&,
                                                          std::span<std::uint8_t> dest) {
  auto target = path_of(key);
  if (!target) return std::unexpected(StorageError::backend(refusal("get", key)));
  auto read = env_->read_file_into(*target, dest);
  if (!read) {
    if (read.error() == std::errc::no_such_file_or_directory) {
      return std::unexpected(StorageError::not_found());
    }
    return std::unexpected(io_error(read.error()));
  }
  return *read;
}

StorageResult<void> LocalStore::remove(std::string_view key) {
  auto target = path_of(key);
  if (!target) return std::unexpected(StorageError::backend(refusal("delete", key)));
  std::lock_guard lock(used_mutex_);
  auto old = env_->stat(*target);
  if (auto removed = env_->remove_file(*target); !removed) {
    return std::unexpected(io_error(removed.error()));
  }
  if (old && old->type != EntryType::Directory) used_ -= std::min(used_, old->size);
  return {};
}

StorageResult<StoreUsage> LocalStore::usage() {
  std::lock_guard lock(used_mutex_);
  // A root removed behind the store's back holds nothing.
  if (!env_->stat(root_)) used_ = 0;
  return StoreUsage{used_, std::nullopt};
}

StorageResult<std::vector<std::string>> LocalStore::list(std::string_view prefix) {
  std::vector<std::string> keys;
  auto visit = [&](const fs::path& p, EntryType type) {
    if (type != EntryType::Regular) return;
    const std::string name = p.filename().string();
    if (!name.empty() && name.front() == '.') return;
    std::string key = p.lexically_relative(root_).generic_string();
    std::replace(key.begin(), key.end(), '\\', '/');
    if (key.compare(0, prefix.size(), prefix) == 0) {
      keys.push_back(std::move(key));
    }
  };
  walk(*env_, root_, visit);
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
  auto st = env_->stat(*dir);
  if (st && st->type != EntryType::Directory) return remove(stripped);
  if (!st) return {};
  std::lock_guard lock(used_mutex_);
  const std::uint64_t gone = bytes_under(*dir);
  auto removed = env_->remove_tree(*dir);
  if (!removed) {
    // Part of it may be gone: count again rather than guess.
    used_ = bytes_under(root_);
    return std::unexpected(io_error(removed.error()));
  }
  used_ -= std::min(used_, gone);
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
    // A failed overwrite (or an entry that turned into a link meanwhile) is skipped.
    if (auto p = path_of(key)) (void)env_->overwrite_zeros(*p);
  }
  return remove_prefix(prefix);
}

}  // namespace velmora
