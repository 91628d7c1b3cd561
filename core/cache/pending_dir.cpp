#include "core/cache/pending_dir.hpp"
#include "types/result.hpp"

namespace velmora {

namespace fs = std::filesystem;

Result<PendingDir, std::error_code> PendingDir::open(const fs::path& path, EnvPtr env) {
  if (!env) env = default_env();
  std::vector<fs::path> changed;
  if (auto made = env->create_dirs(path, &changed); !made) return std::unexpected(made.error());
  for (const auto& d : changed) {
    if (auto synced = env->sync_dir(d); !synced) return std::unexpected(synced.error());
  }
  // Older folders were made with the umask's modes; the state holds the disk's tree.
  if (auto tight = env->make_private(path); !tight) return std::unexpected(tight.error());
  if (env->stat(path / "state")) (void)env->make_private(path / "state");
  return PendingDir(path, std::move(env));
}

StorageResult<std::optional<Bytes>> PendingDir::read_state() const {
  auto read = env_->read_file(path_ / "state", {.max_size = kMaxPendingStateBytes, .touch = {}});
  if (!read) {
    if (read.error() == std::errc::no_such_file_or_directory) return std::optional<Bytes>();
    return std::unexpected(
        StorageError::backend("stato locale del disco non leggibile: " + read.error().message()));
  }
  return std::optional<Bytes>(std::move(read->bytes));
}

StorageResult<void> PendingDir::write_state(ByteView bytes) const {
  // A fresh name per write: two engines of one disk saving at once must not
  // write into, or rename, each other's half-written file.
  if (auto done = env_->replace_file(path_ / "state", bytes, kDurableWrite); !done) {
    return std::unexpected(StorageError::io(done.error()));
  }
  return {};
}

void PendingDir::remove_state() const { (void)env_->remove_file(path_ / "state"); }

bool PendingDir::state_exists() const { return env_->stat(path_ / "state").has_value(); }

}  // namespace velmora
