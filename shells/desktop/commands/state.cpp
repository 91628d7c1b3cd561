/*
 * Shared helpers for the command bodies: tagged error texts, background threads, opening a local
 * space, and queries over the open disks.
 */
#include "shells/desktop/commands/state.hpp"
#include "types/result.hpp"

#include <exception>

#include "shells/desktop/commands/cloud_disks.hpp"

namespace velmora::commands {

std::string sys_error(std::string_view text) {
  std::string out = "\x01SYS\x01";
  out += text;
  return out;
}

void BackgroundTasks::spawn(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  threads_.emplace_back(std::move(fn));
}

void BackgroundTasks::join_all() {
  // Threads are swapped out under the lock and joined without it, so a running task can still call
  // spawn; the next round collects what it added.
  for (;;) {
    std::vector<std::thread> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(threads_);
    }
    if (taken.empty()) return;
    for (std::thread& t : taken)
      if (t.joinable()) t.join();
  }
}

Core open_local_space(std::shared_ptr<const SecretBytes> key, BlobStorePtr meta, ObjectStorePtr chunks) {
  // Copied here, since the factory below takes the last use by move.
  Core core(std::move(key), std::move(meta), chunks);
  core.set_default_ec(1, 0);
  core.set_backend_factory(new_backend_factory(std::move(chunks), std::nullopt, nullptr));
  return core;
}

Result<void, std::string> run_blocking(std::function<void()> fn) {
  try {
    // get() rethrows what fn threw, and only a std::exception becomes an error text.
    std::async(std::launch::async, std::move(fn)).get();
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::size_t copies_in_progress(ShellState& state) {
  std::lock_guard lock(state.disks_mutex);
  std::size_t n = 0;
  for (const auto& [key, disk] : state.open_disks)
    if (disk->holds_drive()) n += disk->writing_handle_count();
  return n;
}

// Takes no lock itself, so the caller must hold disks_mutex. The disks are handed back alive, and
// their release is left to the caller.
std::vector<OpenDiskPtr> take_finished_headless(ShellState& state) {
  std::vector<OpenDiskPtr> finished;
  for (auto it = state.open_disks.begin(); it != state.open_disks.end();) {
    if (!it->second->holds_drive() && it->second->worker_finished()) {
      finished.push_back(std::move(it->second));
      it = state.open_disks.erase(it);
    } else {
      ++it;
    }
  }
  return finished;
}

}  // namespace velmora::commands
