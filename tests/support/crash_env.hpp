#pragma once

// An Env over real files under one folder that remembers what has reached
// the device and can "crash": the folder then holds only what a power cut
// would have left. A folder keeps the entries it had at its last flush (a
// rename or a new file that no folder flush covered is gone); a file keeps
// the contents of its last flush (never flushed: empty). Everything under the
// folder when the double is made counts as flushed. Paths outside the folder
// pass straight through. Safe from several threads at once.

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "storage/env.hpp"

namespace velmora::testing {

class CrashEnv final : public Env {
 public:
  explicit CrashEnv(std::filesystem::path root, std::shared_ptr<Clock> clock = nullptr);

  // Drops whatever was not flushed. Callers close every handle first (a cache
  // that holds its folder's view in memory must be opened again).
  void crash();
  // The next `count` flushes (of files, folders or the file system) fail with `error`.
  void fail_flushes(int count, int error = EIO);
  // Every path flushed so far, in order (the file system's flush as its root).
  std::vector<std::filesystem::path> flushed() const;

  EnvResult<void> create_dirs(const std::filesystem::path& dir,
                              std::vector<std::filesystem::path>* changed) override;
  EnvResult<void> make_private(const std::filesystem::path& path) override;
  EnvResult<std::vector<DirItem>> list_dir(const std::filesystem::path& dir) override;
  EnvResult<FileInfo> stat(const std::filesystem::path& path) override;
  EnvResult<ReadResult> read_file(const std::filesystem::path& path,
                                  const ReadOptions& options) override;
  EnvResult<void> write_file(const std::filesystem::path& path, ByteView bytes,
                             const WriteOptions& options) override;
  EnvResult<void> append_file(const std::filesystem::path& path, ByteView bytes) override;
  EnvResult<StagedFile> stage_file(const std::filesystem::path& target, ByteView bytes,
                                   const WriteOptions& options) override;
  EnvResult<void> commit_file(const StagedFile& staged, bool flush_folder) override;
  void discard_file(const StagedFile& staged) override;
  EnvResult<void> rename(const std::filesystem::path& from,
                         const std::filesystem::path& to) override;
  EnvResult<void> remove_file(const std::filesystem::path& path) override;
  EnvResult<void> remove_tree(const std::filesystem::path& path) override;
  EnvResult<std::size_t> overwrite_zeros(const std::filesystem::path& path) override;
  EnvResult<void> sync_files(std::span<const std::filesystem::path> files,
                             std::vector<std::filesystem::path>& unflushed) override;
  EnvResult<void> sync_dir(const std::filesystem::path& dir) override;
  EnvResult<void> sync_fs(const std::filesystem::path& path) override;
  Clock& clock() override { return real_->clock(); }

 private:
  struct Entry {
    bool dir = false;
    std::uint64_t inode = 0;
  };
  using Listing = std::map<std::string, Entry>;

  bool inside(const std::filesystem::path& p) const;
  std::filesystem::path norm(const std::filesystem::path& p) const;
  // True when an injected failure is due; `e` receives it.
  bool take_failure(int& e);
  // The folder's present entries.
  Listing listing(const std::filesystem::path& dir) const;
  // Everything present counts as flushed.
  void mark_all_durable(const std::filesystem::path& dir);
  void flush_file(const std::filesystem::path& path);
  // A new file reuses the number of a removed one: what was flushed under the
  // old number moves to a number of its own.
  void retire(std::uint64_t inode);

  std::filesystem::path root_;
  EnvPtr real_;
  mutable std::mutex mu_;
  std::map<std::filesystem::path, Listing> durable_dirs_;
  std::map<std::uint64_t, Bytes> durable_data_;
  std::uint64_t next_synthetic_ = std::uint64_t{1} << 62;
  int failures_left_ = 0;
  int failure_error_ = EIO;
  std::vector<std::filesystem::path> flushed_;
};

}  // namespace velmora::testing
