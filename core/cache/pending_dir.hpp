#pragma once

// A cached disk's pending-state folder. It holds at most the file "state": the
// sealed disk state kept locally while it cannot be published, which may be
// the only record of the user's latest changes.

#include <filesystem>
#include <optional>

#include "storage/env.hpp"
#include "storage/error.hpp"
#include "types/bytes.hpp"
#include "types/result.hpp"

namespace velmora {

// The largest "state" file read back: far above any state the engine seals.
inline constexpr std::uint64_t kMaxPendingStateBytes = std::uint64_t{1} << 32;

class PendingDir {
 public:
  // Creates the folder with all missing parents (0700, each new one flushed
  // into its parent so a crash cannot drop the folder with its state), and
  // makes an existing folder and state file owner-only.
  static Result<PendingDir, std::error_code> open(const std::filesystem::path& path,
                                                         EnvPtr env = nullptr);

  // The whole "state" file; none only when no such file exists. Any other
  // failure (unreadable, refused, not a regular file) is Backend with the
  // system's cause: the file may hold work that nothing else records.
  StorageResult<std::optional<Bytes>> read_state() const;
  // Writes a fresh temporary sibling, flushes it, renames it over "state" and
  // flushes the folder, so a crash leaves the old or the new state, never a
  // torn one; a failed write leaves the previous "state" as it was and removes
  // the temporary file. The failure comes back as Backend with the system's message.
  StorageResult<void> write_state(ByteView bytes) const;
  // Deletes "state"; a missing file is no failure.
  void remove_state() const;
  bool state_exists() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  PendingDir(std::filesystem::path path, EnvPtr env)
      : path_(std::move(path)), env_(std::move(env)) {}
  std::filesystem::path path_;
  EnvPtr env_;
};

}  // namespace velmora
