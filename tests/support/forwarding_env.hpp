/*
 * Lets a test stand between code that takes an Env and the real file system. The overrides hand
 * their arguments unchanged to the Env held in real_ and return its answer as it came, adding no
 * state, locking or checks. A subclass replaces single calls and reaches the real behaviour
 * through the ForwardingEnv version of the same method. Calls that the real Env makes on itself
 * stay inside it, so an override sees just the calls made through this object.
 */
#pragma once

// The machine's files, every call passed to the system's Env: a test
// overrides only the calls it hooks or refuses.

#include <cstddef>
#include <filesystem>
#include <span>
#include <vector>

#include "storage/env.hpp"

namespace velmora::testing {

class ForwardingEnv : public Env {
 public:
  using path = std::filesystem::path;

  // The pointer goes through as given, so the real Env works on the caller's own vector. An
  // override that refuses the call without forwarding leaves that vector as it was.
  EnvResult<void> create_dirs(const path& dir, std::vector<path>* changed) override {
    return real_->create_dirs(dir, changed);
  }
  EnvResult<void> make_private(const path& p) override { return real_->make_private(p); }
  EnvResult<std::vector<DirItem>> list_dir(const path& dir) override { return real_->list_dir(dir); }
  EnvResult<FileInfo> stat(const path& p) override { return real_->stat(p); }
  EnvResult<ReadResult> read_file(const path& p, const ReadOptions& options) override {
    return real_->read_file(p, options);
  }
  EnvResult<void> write_file(const path& p, ByteView bytes, const WriteOptions& options) override {
    return real_->write_file(p, bytes, options);
  }
  EnvResult<void> append_file(const path& p, ByteView bytes) override {
    return real_->append_file(p, bytes);
  }
  EnvResult<void> make_marker(const path& p) override { return real_->make_marker(p); }
  EnvResult<StagedFile> stage_file(const path& target, ByteView bytes,
                                   const WriteOptions& options) override {
    return real_->stage_file(target, bytes, options);
  }
  EnvResult<void> commit_file(const StagedFile& staged, bool flush_folder) override {
    return real_->commit_file(staged, flush_folder);
  }
  EnvResult<bool> commit_new_file(const StagedFile& staged) override {
    return real_->commit_new_file(staged);
  }
  void discard_file(const StagedFile& staged) override { real_->discard_file(staged); }
  EnvResult<NewFile> stage_new_file(const path& target, ByteView bytes,
                                    const WriteOptions& options) override {
    return real_->stage_new_file(target, bytes, options);
  }
  // The file is taken by non-const reference and handed on without a copy, so changes the real Env
  // makes to it reach the caller.
  EnvResult<bool> commit_new(NewFile& file) override { return real_->commit_new(file); }
  EnvResult<void> rename(const path& from, const path& to) override {
    return real_->rename(from, to);
  }
  EnvResult<void> remove_file(const path& p) override { return real_->remove_file(p); }
  EnvResult<void> remove_tree(const path& p) override { return real_->remove_tree(p); }
  EnvResult<std::size_t> overwrite_zeros(const path& p) override {
    return real_->overwrite_zeros(p);
  }
  EnvResult<void> sync_files(std::span<const path> files, std::vector<path>& unflushed) override {
    return real_->sync_files(files, unflushed);
  }
  EnvResult<void> sync_dir(const path& dir) override { return real_->sync_dir(dir); }
  EnvResult<void> sync_fs(const path& p) override { return real_->sync_fs(p); }
  // Overriding this changes the clock that callers get from this object, not the one real_ uses
  // for itself.
  Clock& clock() override { return real_->clock(); }

 private:
  EnvPtr real_ = default_env();
};

}  // namespace velmora::testing
