#include "storage/executor.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace velmora {

namespace {
// The pool whose worker the current thread is, if any.
thread_local const Executor* current_pool = nullptr;
}  // namespace

Executor::Executor(std::size_t threads, int nice) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i)
    workers_.emplace_back([this, nice] { worker_loop(nice); });
}

Executor::~Executor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : workers_) t.join();
}

Executor& Executor::io() {
  // Never destroyed: abandoned work may still be running at exit.
  static Executor* pool = new Executor(32);
  return *pool;
}

Executor& Executor::compute() {
  static Executor* pool = new Executor(std::thread::hardware_concurrency());
  return *pool;
}

Executor& Executor::background() {
  // Never destroyed, like the I/O pool. Four threads: one for each of a few
  // readers at once; on a busy machine the low priority still gets them a share.
  static Executor* pool = new Executor(4, 10);
  return *pool;
}

void Executor::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  work_cv_.notify_one();
}

StorageError task_exception_error(const char* what) noexcept {
  try {
    return StorageError::backend(what ? std::string("task threw: ") + what
                                      : std::string("task threw an unknown exception"));
  } catch (...) {
    // No memory for the text: the short one fits the string without any.
    return StorageError::backend("task threw");
  }
}

bool Executor::on_worker_thread() const { return current_pool == this; }

void Executor::worker_loop(int nice) {
  current_pool = this;
  // Below the priority the thread was started with. Linux takes a thread's
  // id here and sets that thread alone; a refusal only leaves it as it was.
  if (nice > 0) {
    const auto self = static_cast<id_t>(::gettid());
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, self);
    if (errno == 0) (void)::setpriority(PRIO_PROCESS, self, std::min(19, now + nice));
  }
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      work_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Queued work still runs at shutdown: abandoned tasks only drop results.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace velmora
