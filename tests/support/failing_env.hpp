#pragma once

// The machine's files, where a test makes the reads, writes or removals of
// chosen files fail with an error of its choice (a full disk, an I/O error, a
// refused permission), and lifts the failure again. Safe from several threads.

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "tests/support/forwarding_env.hpp"

namespace velmora::testing {

class FailingEnv final : public ForwardingEnv {
 public:
  // Write: every call that writes or names a file (write, append, stage, commit).
  enum class Op { Read, Write, Remove };

  // Calls of `op` on `file` fail with `error` until cleared.
  void fail(Op op, path file, int error = EIO) {
    std::lock_guard lock(mu_);
    rules_.push_back({op, std::move(file), error});
  }
  void clear() {
    std::lock_guard lock(mu_);
    rules_.clear();
  }
  // The calls refused so far.
  int refused() const {
    std::lock_guard lock(mu_);
    return refused_;
  }

  EnvResult<ReadResult> read_file(const path& p, const ReadOptions& options) override {
    if (auto e = due(Op::Read, p)) return std::unexpected(*e);
    return ForwardingEnv::read_file(p, options);
  }
  EnvResult<void> write_file(const path& p, ByteView bytes, const WriteOptions& options) override {
    if (auto e = due(Op::Write, p)) return std::unexpected(*e);
    return ForwardingEnv::write_file(p, bytes, options);
  }
  EnvResult<void> append_file(const path& p, ByteView bytes) override {
    if (auto e = due(Op::Write, p)) return std::unexpected(*e);
    return ForwardingEnv::append_file(p, bytes);
  }
  EnvResult<StagedFile> stage_file(const path& target, ByteView bytes,
                                   const WriteOptions& options) override {
    if (auto e = due(Op::Write, target)) return std::unexpected(*e);
    return ForwardingEnv::stage_file(target, bytes, options);
  }
  EnvResult<NewFile> stage_new_file(const path& target, ByteView bytes,
                                    const WriteOptions& options) override {
    if (auto e = due(Op::Write, target)) return std::unexpected(*e);
    return ForwardingEnv::stage_new_file(target, bytes, options);
  }
  EnvResult<void> commit_file(const StagedFile& staged, bool flush_folder) override {
    if (auto e = due(Op::Write, staged.target)) {
      ForwardingEnv::discard_file(staged);
      return std::unexpected(*e);
    }
    return ForwardingEnv::commit_file(staged, flush_folder);
  }
  EnvResult<bool> commit_new_file(const StagedFile& staged) override {
    if (auto e = due(Op::Write, staged.target)) {
      ForwardingEnv::discard_file(staged);
      return std::unexpected(*e);
    }
    return ForwardingEnv::commit_new_file(staged);
  }
  EnvResult<void> remove_file(const path& p) override {
    if (auto e = due(Op::Remove, p)) return std::unexpected(*e);
    return ForwardingEnv::remove_file(p);
  }

 private:
  struct Rule {
    Op op;
    path file;
    int error;
  };

  std::optional<std::error_code> due(Op op, const path& p) {
    std::lock_guard lock(mu_);
    const path normal = p.lexically_normal();
    for (const Rule& r : rules_) {
      if (r.op != op || r.file.lexically_normal() != normal) continue;
      ++refused_;
      return std::error_code(r.error, std::generic_category());
    }
    return std::nullopt;
  }

  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  int refused_ = 0;
};

}  // namespace velmora::testing
