#pragma once

// The shared bounded thread pool that runs the concurrency inside one
// operation (fragment uploads and fetches, parallel sealing, bulk deletes).
//
// An operation starts its tasks in a TaskSet and takes their results in
// completion order with TaskSet::next(). When the operation returns early, the
// TaskSet is dropped: tasks not yet started are skipped, tasks already
// running finish in the background and their results are dropped. Tasks must
// therefore own (or hold through std::shared_ptr) everything they touch.
//
// A pool worker that waits in TaskSet::next() runs its own set's tasks that
// no worker has started yet, so operations that nest (a pool task that itself
// waits for pool tasks) cannot starve the pool. Other callers only wait: a
// task run inline could hold up an operation that is ready to return.
//
// A task's result is a StorageResult: an exception escaping a task becomes
// its error result (Backend, naming what was thrown), so one store or one
// chunk that throws fails its own operation, not the whole process.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "storage/error.hpp"

namespace velmora {

class Executor {
 public:
  // Starts `threads` worker threads (at least one); with `nice` above zero
  // they run that much below the priority of the thread that starts them.
  explicit Executor(std::size_t threads, int nice = 0);
  // Runs every task still queued, then joins the workers.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Process-wide pool for store I/O: 32 threads, never destroyed.
  static Executor& io();
  // Process-wide pool for CPU work (sealing chunks): one thread per core.
  static Executor& compute();
  // Process-wide pool for work that follows an answer (filling the RAM cache
  // after a read was answered): a few threads at a low priority, so that
  // waking one never takes the processor from the thread that answers.
  static Executor& background();

  // Queues a task. Tasks must not throw.
  void post(std::function<void()> task);

  std::size_t thread_count() const { return workers_.size(); }
  // True when called from one of this pool's workers.
  bool on_worker_thread() const;

 private:
  void worker_loop(int nice);

  mutable std::mutex mutex_;
  std::condition_variable work_cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// The error result of a task that threw: Backend, naming the exception
// (`what` is null for one that is not a std::exception). Never throws.
StorageError task_exception_error(const char* what) noexcept;

// What a task returns: a result that can carry a StorageError.
template <class T>
concept TaskResult = std::is_constructible_v<T, std::unexpect_t, StorageError>;

// A set of tasks of one operation, results taken in completion order.
// Each result comes with the position at which its task was spawned.
template <TaskResult T>
class TaskSet {
 public:
  explicit TaskSet(Executor& executor) : executor_(executor), state_(std::make_shared<State>()) {}
  ~TaskSet() { abandon(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Queues fn; returns the task's position (0, 1, 2, ...).
  template <class Fn>
  std::size_t spawn(Fn fn) {
    std::size_t position;
    {
      std::lock_guard lock(state_->mutex);
      position = state_->spawned++;
      ++state_->outstanding;
      state_->queued.emplace_back([state = state_, position, fn = std::move(fn)]() mutable {
        T value = run_guarded(fn);
        {
          std::lock_guard lock(state->mutex);
          --state->outstanding;
          if (state->abandoned) return;
          state->done.emplace_back(position, std::move(value));
        }
        state->cv.notify_all();
      });
    }
    // One runner per task: it runs whichever task of the set is still queued
    // when it gets a thread, or nothing when the waiter already ran them.
    executor_.post([state = state_] { run_queued(*state); });
    return position;
  }

  // Tasks spawned whose results have not been taken yet.
  std::size_t pending() const {
    std::lock_guard lock(state_->mutex);
    return state_->outstanding + state_->done.size();
  }

  // Blocks until the next task finishes; nullopt when no task remains. A
  // waiter on one of the pool's threads, or one that asks to `help`, runs
  // tasks still queued instead of only waiting for them.
  std::optional<std::pair<std::size_t, T>> next(bool help = false) {
    const bool worker = help || executor_.on_worker_thread();
    std::unique_lock lock(state_->mutex);
    for (;;) {
      if (!state_->done.empty()) {
        std::optional<std::pair<std::size_t, T>> out(std::move(state_->done.front()));
        state_->done.pop_front();
        return out;
      }
      if (state_->outstanding == 0) return std::nullopt;
      if (worker && !state_->queued.empty()) {
        lock.unlock();
        run_queued(*state_);
        lock.lock();
      } else {
        state_->cv.wait(lock);
      }
    }
  }

  // Drops every result to come; tasks not yet started will not run.
  void abandon() {
    std::lock_guard lock(state_->mutex);
    state_->abandoned = true;
    state_->outstanding -= state_->queued.size();
    state_->queued.clear();
    state_->done.clear();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> queued;  // spawned, not started
    std::deque<std::pair<std::size_t, T>> done;
    std::size_t spawned = 0;
    std::size_t outstanding = 0;
    bool abandoned = false;
  };

  template <class Fn>
  static T run_guarded(Fn& fn) noexcept {
    try {
      return fn();
    } catch (const std::exception& e) {
      return T(std::unexpect, task_exception_error(e.what()));
    } catch (...) {
      return T(std::unexpect, task_exception_error(nullptr));
    }
  }

  static void run_queued(State& state) {
    std::function<void()> task;
    {
      std::lock_guard lock(state.mutex);
      if (state.queued.empty()) return;
      task = std::move(state.queued.front());
      state.queued.pop_front();
    }
    task();
  }

  Executor& executor_;
  std::shared_ptr<State> state_;
};

}  // namespace velmora
