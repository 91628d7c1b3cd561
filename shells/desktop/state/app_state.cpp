/*
 * Implements the waits, locks and teardown behind the shared application state. Disks and keys are
 * moved out under their mutex and handed on, so that their destructors, which may block, run after
 * it is released. close() ties the parts together: the gate refuses new commands, the cancel
 * signals wake waiting links, open disks go to background tasks, the keys are dropped and the
 * tasks are joined, all against one deadline. The destructor then finishes what is left without a
 * time limit.
 */
#include "shells/desktop/state/app_state.hpp"
#include "types/result.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "shells/desktop/state/pin_prompter.hpp"

namespace velmora::shell {

void Notify::notify() {
  {
    std::lock_guard lock(mu_);
    ++generation_;
  }
  cv_.notify_all();
}

void Notify::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Wakes the waits already asleep, which watch only this number; closed_ answers the later
    // ones.
    ++generation_;
  }
  cv_.notify_all();
}

bool Notify::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (closed_) return true;
  // Read under the lock, so a later notify() cannot be missed: with 4 seen here, one call makes it
  // 5. A spurious wake-up still finds 4 and sleeps on.
  const std::uint64_t seen = generation_;
  return cv_.wait_for(lock, timeout, [&] { return generation_ != seen; });
}

}  // namespace velmora::shell

namespace velmora::commands {

std::string sys_error(std::string_view text) {
  std::string out = "\x01SYS\x01";
  out += text;
  return out;
}

namespace {
// Open-disk table locks held by this thread: the lock order check.
thread_local int disks_held = 0;
}  // namespace

void SignInMutex::lock() {
  // Checked before locking, so a wrong order aborts even when no other thread contends for the
  // lock.
  if (disks_held > 0) {
    std::fputs("velmora: sign-in lock taken while holding the open-disk table\n", stderr);
    std::abort();
  }
  mu_.lock();
}

void DisksMutex::lock() {
  mu_.lock();
  ++disks_held;
}

bool DisksMutex::try_lock() {
  if (!mu_.try_lock()) return false;
  ++disks_held;
  return true;
}

// Must run on the thread that locked, because the count is per thread.
void DisksMutex::unlock() {
  --disks_held;
  mu_.unlock();
}

bool CommandGate::enter() {
  // Counted before closed_ is read, while the quit closes the gate before it reads the count. In
  // the single order of these operations, either this call sees the gate closed or wait_idle()
  // sees this command.
  running_.fetch_add(1, std::memory_order_seq_cst);
  if (!closed_.load(std::memory_order_seq_cst)) return true;
  leave();
  return false;
}

void CommandGate::leave() {
  if (running_.fetch_sub(1, std::memory_order_seq_cst) == 1 && closed_.load(std::memory_order_seq_cst)) {
    // Taking mu_ keeps the notification from falling between the waiter's check of the count and
    // its sleep.
    std::lock_guard lock(mu_);
    idle_.notify_all();
  }
}

// Call close() first: leave() notifies only once the gate is closed.
bool CommandGate::wait_idle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return idle_.wait_until(lock, deadline, [this] { return running_.load(std::memory_order_seq_cst) == 0; });
}

// The caller holds mutex_. A task sets its flag under that same mutex, so a thread found done no
// longer needs it and the join cannot deadlock.
void BackgroundTasks::reap_locked() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      if (it->thread.joinable()) it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

void BackgroundTasks::spawn(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  reap_locked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([this, done, fn = std::move(fn)] {
    fn();
    // Blocks until spawn() lets go of the mutex, so even an instant task is in threads_ before it
    // counts as done.
    std::lock_guard lock(mutex_);
    done->store(true, std::memory_order_release);
    finished_.notify_all();
  });
  threads_.push_back(Task{std::move(t), std::move(done)});
}

void BackgroundTasks::join_all() {
  // Repeats because a running task may spawn another. The joins run without the mutex, which a
  // task needs to finish.
  for (;;) {
    std::vector<Task> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(threads_);
    }
    if (taken.empty()) return;
    for (Task& t : taken)
      if (t.thread.joinable()) t.thread.join();
  }
}

bool BackgroundTasks::join_until(std::chrono::steady_clock::time_point deadline) {
  std::vector<Task> finished;
  bool all = false;
  {
    std::unique_lock lock(mutex_);
    // A task that joins the others (a lock run as a task) does not wait
    // for itself.
    const std::thread::id self = std::this_thread::get_id();
    all = finished_.wait_until(lock, deadline, [this, self] {
      for (const Task& t : threads_)
        if (t.thread.get_id() != self && !t.done->load(std::memory_order_acquire)) return false;
      return true;
    });
    // Also runs after a timeout: finished threads are joined below, off the mutex, and the rest
    // stay in threads_.
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load(std::memory_order_acquire)) {
        finished.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Task& t : finished)
    if (t.thread.joinable()) t.thread.join();
  return all;
}

AppState::DroppedKeys AppState::clear_keys() {
  DroppedKeys out;
  std::lock_guard lock(session_mutex);
  out.was_open = session.local.has_value() || session.user_key != nullptr || session.cloud.has_value();
  out.user_key = std::move(session.user_key);
  out.local = std::move(session.local);
  out.cloud = std::move(session.cloud);
  // A moved-from optional still has a value, so without the resets `local` and `cloud` would look
  // signed in.
  session.user_key.reset();
  session.local.reset();
  session.cloud.reset();
  return out;
}

std::vector<OpenDiskPtr> AppState::take_open_disks() {
  std::vector<OpenDiskPtr> out;
  std::lock_guard lock(disks_mutex);
  out.reserve(open_disks.size());
  for (auto& [key, disk] : open_disks) out.push_back(std::move(disk));
  // Only emptied pointers remain, so no disk is destroyed under the lock.
  open_disks.clear();
  return out;
}

std::shared_future<void> AppState::drop_disks(std::vector<OpenDiskPtr> disks) {
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> dropped = done->get_future().share();
  if (disks.empty()) {
    done->set_value();
    return dropped;
  }
  // Each disk drains and saves on its own thread: the slowest one, not their
  // sum, is what the caller waits for.
  auto left = std::make_shared<std::atomic<std::size_t>>(disks.size());
  for (OpenDiskPtr& disk : disks) {
    tasks.spawn([disk = std::move(disk), left, done]() mutable {
      disk.reset();
      // fetch_sub returns the count before it: three disks give 3, 2, 1, and only the task that
      // gets 1 sets the promise.
      if (left->fetch_sub(1) == 1) done->set_value();
    });
  }
  return dropped;
}

bool AppState::close(std::chrono::steady_clock::time_point deadline) {
  // What waits on a person goes first: nobody is left to answer it (a lock
  // after the window's close that waits for copies gives up too).
  commands.close();
  lock_pending.store(false, std::memory_order_relaxed);
  dropbox_cancel.close();
  gdrive_cancel.close();
  onedrive_cancel.close();
  if (pins) pins->abandon();
  bool in_time = commands.wait_idle(deadline);
  // No command runs now (or the deadline passed): what is open stays as it is.
  std::shared_future<void> dropped = drop_disks(take_open_disks());
  // The wait stands before in_time so that it is made even when the commands were late; the join
  // below follows the same rule.
  in_time = dropped.wait_until(deadline) == std::future_status::ready && in_time;
  {
    auto keys = clear_keys();
  }  // the keys go here, outside the sign-in lock
  return tasks.join_until(deadline) && in_time;
}

AppState::~AppState() {
  take_open_disks().clear();
  tasks.join_all();
}

Result<void, std::string> run_blocking(std::function<void()> fn) {
  try {
    // get() rethrows here what `fn` threw on its thread.
    std::async(std::launch::async, std::move(fn)).get();
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Takes disks_mutex itself, so the caller must not hold it.
std::size_t copies_in_progress(ShellState& state) {
  std::lock_guard lock(state.disks_mutex);
  std::size_t n = 0;
  for (const auto& [key, disk] : state.open_disks)
    if (disk->holds_drive()) n += disk->writing_handle_count();
  return n;
}

std::vector<OpenDiskPtr> take_finished_headless(ShellState& state) {
  std::vector<OpenDiskPtr> finished;
  for (auto it = state.open_disks.begin(); it != state.open_disks.end();) {
    if (!it->second->holds_drive() && it->second->worker_finished()) {
      // Moved out before the erase, so that erasing does not destroy the disk under the caller's
      // lock.
      finished.push_back(std::move(it->second));
      it = state.open_disks.erase(it);
    } else {
      ++it;
    }
  }
  return finished;
}

}  // namespace velmora::commands
