/*
 * Passes file operations to a real Env and keeps beside it a model of what a power cut would
 * leave. One map holds each folder's entries as last flushed, the other the flushed bytes by
 * inode; names lead to bytes through the inode. Ordinary writes, renames and removals change only
 * the live files, and flushes copy the live state into the maps. crash() rebuilds the folder from
 * the maps and starts them afresh. One mutex guards the maps, the injected failures and the list
 * of flushed paths, and the private helpers that touch them expect it to be held.
 */
#include "tests/support/crash_env.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace velmora::testing {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::error_code> fail(int e) {
  return std::unexpected(std::error_code(e, std::system_category()));
}

// Durability is decided by the maps, so the real Env is told not to flush. Callers keep the
// original options to know whether a flush was asked for.
WriteOptions without_flush(WriteOptions options) {
  options.durable = false;
  return options;
}

}  // namespace

CrashEnv::CrashEnv(fs::path root, std::shared_ptr<Clock> clock)
    : root_(fs::absolute(root).lexically_normal()), real_(make_system_env(std::move(clock))) {
  (void)real_->create_dirs(root_, nullptr);
  std::lock_guard lock(mu_);
  mark_all_durable(root_);
}

// Works on the text of the path only: "." and ".." are folded and links are not followed. The map
// keys use this form, so one folder has one key.
fs::path CrashEnv::norm(const fs::path& p) const { return fs::absolute(p).lexically_normal(); }

// Compares whole path components, so /tmp/ab is not inside /tmp/a as it would be with a string
// prefix. The root itself counts as inside.
bool CrashEnv::inside(const fs::path& p) const {
  const fs::path n = norm(p);
  auto [r, q] = std::mismatch(root_.begin(), root_.end(), n.begin(), n.end());
  return r == root_.end();
}

// Uses up one injected failure per call and leaves e alone when none is due; sync_files() depends
// on that.
bool CrashEnv::take_failure(int& e) {
  if (failures_left_ <= 0) return false;
  --failures_left_;
  e = failure_error_;
  return true;
}

// A folder that can't be read gives an empty listing. Entries other than files and folders are
// left out, as are those gone before their stat.
CrashEnv::Listing CrashEnv::listing(const fs::path& dir) const {
  Listing out;
  auto entries = real_->list_dir(dir);
  if (!entries) return out;
  for (const DirItem& e : *entries) {
    if (e.type != EntryType::Regular && e.type != EntryType::Directory) continue;
    auto info = real_->stat(dir / e.name);
    if (!info) continue;
    out[e.name] = Entry{e.type == EntryType::Directory, info->inode};
  }
  return out;
}

void CrashEnv::mark_all_durable(const fs::path& dir) {
  Listing here = listing(dir);
  for (const auto& [name, e] : here) {
    if (e.dir) {
      mark_all_durable(dir / name);
    } else {
      flush_file(dir / name);
    }
  }
  // Stored last, since the loop above still reads the listing.
  durable_dirs_[dir] = std::move(here);
}

// Bytes are kept by inode and not by path, so a renamed file keeps its flushed contents. If the
// read fails, the earlier record stays.
void CrashEnv::flush_file(const fs::path& path) {
  auto read = real_->read_file(path, {});
  if (!read) return;
  durable_data_[read->info.inode] = std::move(read->bytes);
}

void CrashEnv::retire(std::uint64_t inode) {
  bool referenced = durable_data_.contains(inode);
  for (auto& [dir, list] : durable_dirs_) {
    for (auto& [name, e] : list) {
      if (!e.dir && e.inode == inode) referenced = true;
    }
  }
  if (!referenced) return;
  const std::uint64_t moved = next_synthetic_++;
  for (auto& [dir, list] : durable_dirs_) {
    for (auto& [name, e] : list) {
      if (!e.dir && e.inode == inode) e.inode = moved;
    }
  }
  if (auto it = durable_data_.find(inode); it != durable_data_.end()) {
    // Adding to a std::map leaves its iterators valid, so the bytes can be moved from the old node
    // before it is erased.
    durable_data_[moved] = std::move(it->second);
    durable_data_.erase(inode);
  }
}

void CrashEnv::crash() {
  std::lock_guard lock(mu_);
  struct Item {
    fs::path path;
    bool dir;
    Bytes data;
  };
  // The whole image is copied out before anything is deleted. A folder comes before its contents,
  // so it exists when they are written.
  std::vector<Item> image;
  auto collect = [&](auto& self, const fs::path& dir) -> void {
    auto it = durable_dirs_.find(dir);
    // A folder whose own entries were never flushed comes back empty.
    if (it == durable_dirs_.end()) return;
    for (const auto& [name, e] : it->second) {
      if (e.dir) {
        image.push_back({dir / name, true, {}});
        self(self, dir / name);
      } else {
        auto data = durable_data_.find(e.inode);
        // The name was flushed but the contents were not: the file returns with no bytes.
        image.push_back({dir / name, false, data == durable_data_.end() ? Bytes{} : data->second});
      }
    }
  };
  collect(collect, root_);

  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root_, ec)) fs::remove_all(entry.path(), ec);
  for (const Item& item : image) {
    if (item.dir) {
      (void)real_->create_dirs(item.path, nullptr);
    } else {
      (void)real_->write_file(item.path, item.data, {});
    }
  }
  // The rebuilt files may have other inodes, so the old records no longer fit and the maps are
  // filled again from disk. Pending failures and the list of flushed paths are kept.
  durable_dirs_.clear();
  durable_data_.clear();
  mark_all_durable(root_);
}

void CrashEnv::fail_flushes(int count, int error) {
  std::lock_guard lock(mu_);
  failures_left_ = count;
  failure_error_ = error;
}

std::vector<fs::path> CrashEnv::flushed() const {
  std::lock_guard lock(mu_);
  return flushed_;
}

// Changes the live tree only; until the parent folder is flushed, a crash drops the new folder.
EnvResult<void> CrashEnv::create_dirs(const fs::path& dir, std::vector<fs::path>* changed) {
  return real_->create_dirs(dir, changed);
}

EnvResult<void> CrashEnv::make_private(const fs::path& path) { return real_->make_private(path); }

EnvResult<std::vector<DirItem>> CrashEnv::list_dir(const fs::path& dir) {
  return real_->list_dir(dir);
}

EnvResult<FileInfo> CrashEnv::stat(const fs::path& path) { return real_->stat(path); }

EnvResult<ReadResult> CrashEnv::read_file(const fs::path& path, const ReadOptions& options) {
  return real_->read_file(path, options);
}

EnvResult<void> CrashEnv::write_file(const fs::path& path, ByteView bytes,
                                     const WriteOptions& options) {
  if (!inside(path)) return real_->write_file(path, bytes, options);
  auto before = real_->stat(path);
  if (auto done = real_->write_file(path, bytes, without_flush(options)); !done) return done;
  auto after = real_->stat(path);
  std::lock_guard lock(mu_);
  // A changed inode means the write made a new file. With the same inode it was overwritten in
  // place, and its last flushed bytes must stay for a crash.
  if (after && (!before || before->inode != after->inode)) retire(after->inode);
  if (options.durable) {
    int e = 0;
    // The new bytes are already in the live file here; only their flush is reported as failed, so
    // a crash returns the earlier ones.
    if (take_failure(e)) return fail(e);
    flush_file(norm(path));
    flushed_.push_back(norm(path));
  }
  return {};
}

// Appending never flushes: with "ab" flushed and "cd" appended, a crash leaves "ab" until
// sync_files() covers the file.
EnvResult<void> CrashEnv::append_file(const fs::path& path, ByteView bytes) {
  if (!inside(path)) return real_->append_file(path, bytes);
  auto before = real_->stat(path);
  if (auto done = real_->append_file(path, bytes); !done) return done;
  auto after = real_->stat(path);
  std::lock_guard lock(mu_);
  if (after && (!before || before->inode != after->inode)) retire(after->inode);
  return {};
}

EnvResult<StagedFile> CrashEnv::stage_file(const fs::path& target, ByteView bytes,
                                           const WriteOptions& options) {
  if (!inside(target)) return real_->stage_file(target, bytes, options);
  auto staged = real_->stage_file(target, bytes, without_flush(options));
  if (!staged) return staged;
  std::lock_guard lock(mu_);
  // A staged file is always new, so no comparison with an earlier inode is needed.
  retire(staged->info.inode);
  if (options.durable) {
    int e = 0;
    if (take_failure(e)) {
      // The caller gets no StagedFile on failure and couldn't remove the temporary file itself.
      real_->discard_file(*staged);
      return fail(e);
    }
    flush_file(norm(staged->temp));
    flushed_.push_back(norm(staged->temp));
  }
  return staged;
}

EnvResult<void> CrashEnv::commit_file(const StagedFile& staged, bool flush_folder) {
  if (!inside(staged.target)) return real_->commit_file(staged, flush_folder);
  // The folder flush is withheld from the real Env and done by sync_dir(), where it is recorded
  // and can be made to fail. If it fails, the file is already in place in the live tree.
  // sync_dir() takes the mutex itself, so it must not be held here.
  if (auto done = real_->commit_file(staged, false); !done) return done;
  if (flush_folder) return sync_dir(staged.target.parent_path());
  return {};
}

void CrashEnv::discard_file(const StagedFile& staged) { real_->discard_file(staged); }

// The maps keep the old name: after renaming a to b, a crash brings a back unless the folder was
// flushed since.
EnvResult<void> CrashEnv::rename(const fs::path& from, const fs::path& to) {
  return real_->rename(from, to);
}

EnvResult<void> CrashEnv::remove_file(const fs::path& path) { return real_->remove_file(path); }

EnvResult<void> CrashEnv::remove_tree(const fs::path& path) { return real_->remove_tree(path); }

EnvResult<std::size_t> CrashEnv::overwrite_zeros(const fs::path& path) {
  auto done = real_->overwrite_zeros(path);
  // The overwritten contents count as flushed at once, so a crash can't restore the old bytes.
  // This uses no injected failure and isn't listed in flushed_.
  if (done && inside(path)) {
    std::lock_guard lock(mu_);
    flush_file(norm(path));
  }
  return done;
}

// Goes on after a failure and returns the first error, adding each failed path to unflushed. With
// one failure due and files a and b, a is reported and b is still flushed.
EnvResult<void> CrashEnv::sync_files(std::span<const fs::path> files,
                                     std::vector<fs::path>& unflushed) {
  std::error_code first;
  std::lock_guard lock(mu_);
  for (const fs::path& f : files) {
    if (!inside(f)) {
      std::vector<fs::path> one{f};
      std::vector<fs::path> left;
      if (auto done = real_->sync_files(one, left); !done && !first) first = done.error();
      unflushed.insert(unflushed.end(), left.begin(), left.end());
      continue;
    }
    auto info = real_->stat(f);
    // A file that is gone is neither an error nor unflushed, and uses up no injected failure.
    if (!info && info.error() == std::errc::no_such_file_or_directory) continue;
    int e = 0;
    // e is still 0 when no failure was due, and then takes the error of the failed stat.
    if (take_failure(e) || (!info && (e = info.error().value()))) {
      unflushed.push_back(f);
      if (!first) first = std::error_code(e, std::system_category());
      continue;
    }
    flush_file(norm(f));
    flushed_.push_back(norm(f));
  }
  if (first) return std::unexpected(first);
  return {};
}

EnvResult<void> CrashEnv::sync_dir(const fs::path& dir) {
  if (!inside(dir)) return real_->sync_dir(dir);
  std::lock_guard lock(mu_);
  int e = 0;
  if (take_failure(e)) return fail(e);
  if (auto info = real_->stat(dir); !info) return std::unexpected(info.error());
  // Records the names in this one folder only; file contents and subfolders need flushes of their
  // own.
  durable_dirs_[norm(dir)] = listing(norm(dir));
  flushed_.push_back(norm(dir));
  return {};
}

EnvResult<void> CrashEnv::sync_fs(const fs::path& path) {
  if (!inside(path)) return real_->sync_fs(path);
  std::lock_guard lock(mu_);
  int e = 0;
  if (take_failure(e)) return fail(e);
  // mark_all_durable() only adds or replaces records, so those of removed folders and files have
  // to be cleared first.
  durable_dirs_.clear();
  durable_data_.clear();
  mark_all_durable(root_);
  flushed_.push_back(root_);
  return {};
}

}  // namespace velmora::testing
