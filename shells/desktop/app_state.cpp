/*
 * Guards the sign-in session and the open-disk table with separate mutexes, and provides a wake-up
 * signal for waiting threads. A thread that needs both locks takes the session first; a per-thread
 * count of table guards turns the reverse order into an abort.
 */
#include "shells/desktop/app_state.hpp"

#include <cstdio>
#include <cstdlib>

namespace velmora::shell {

namespace {
// Open-disk table guards held by this thread: the lock order check.
thread_local int disks_held = 0;
}  // namespace

SessionState::Dropped SessionState::lock_session() {
  // Moving need not empty the source (a moved-from std::optional stays engaged), hence the resets
  // below.
  Dropped out{std::move(local), std::move(user_key), std::move(cloud)};
  local.reset();
  user_key.reset();
  cloud.reset();
  return out;
}

std::size_t DiskKeyHash::operator()(const DiskKey& k) const noexcept {
  std::size_t h = std::hash<std::string>{}(k.space);
  return h ^ (std::hash<std::string>{}(k.name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

void Notify::notify() {
  {
    std::lock_guard lock(mu_);
    ++generation_;
  }
  cv_.notify_all();
}

bool Notify::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // A notify before this point does not count; one after it ends the wait with true, and spurious
  // wake-ups are ignored.
  const std::uint64_t seen = generation_;
  return cv_.wait_for(lock, timeout, [&] { return generation_ != seen; });
}

AppState::AppState(std::filesystem::path config_path, SessionState session)
    : config_path_(std::move(config_path)), session_(std::move(session)) {}

AppState::SessionGuard AppState::lock_session() {
  // Checked before locking, so a wrong order stops here instead of risking a deadlock.
  if (disks_held > 0) {
    std::fputs("velmora: sign-in lock taken while holding the open-disk table\n", stderr);
    std::abort();
  }
  return SessionGuard(std::unique_lock(session_mu_), session_);
}

AppState::DisksGuard::DisksGuard(std::unique_lock<std::mutex> lock, OpenDiskTable& table)
    : lock_(std::move(lock)), table_(table) {
  ++disks_held;
}

AppState::DisksGuard::DisksGuard(DisksGuard&& other) noexcept
    : lock_(std::move(other.lock_)), table_(other.table_) {}

AppState::DisksGuard::~DisksGuard() {
  // A moved-from guard owns no lock, so the count drops once per lock taken.
  if (lock_.owns_lock()) --disks_held;
}

AppState::DisksGuard AppState::lock_open_disks() {
  return DisksGuard(std::unique_lock(disks_mu_), open_disks_);
}

std::vector<std::shared_ptr<MountHandle>> AppState::take_open_disks() {
  std::vector<std::shared_ptr<MountHandle>> out;
  auto disks = lock_open_disks();
  out.reserve(disks->size());
  // The handles leave with the caller and the table unlocks on return, so dropping them later
  // happens outside this lock.
  for (auto& [key, handle] : *disks) out.push_back(std::move(handle));
  disks->clear();
  return out;
}

}  // namespace velmora::shell
