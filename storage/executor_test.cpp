#include "storage/executor.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>

namespace velmora {
namespace {

TEST(Executor, ResultsInCompletionOrderWithPositions) {
  Executor ex(4);
  TaskSet<StorageResult<int>> set(ex);
  std::promise<void> release_first;
  auto gate = release_first.get_future().share();
  set.spawn([gate] {
    gate.wait();
    return 0;
  });
  set.spawn([] { return 1; });
  set.spawn([] { return 2; });
  std::set<std::size_t> early;
  for (int i = 0; i < 2; ++i) {
    auto r = set.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(static_cast<int>(r->first), *r->second);
    early.insert(r->first);
  }
  EXPECT_EQ(early, (std::set<std::size_t>{1, 2}));
  release_first.set_value();
  auto last = set.next();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->first, 0u);
  EXPECT_FALSE(set.next());
}

TEST(Executor, AbandonedWorkFinishesHarmlessly) {
  auto ran = std::make_shared<std::atomic<int>>(0);
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto started = std::make_shared<std::promise<void>>();
  {
    Executor ex(1);
    {
      TaskSet<StorageResult<int>> set(ex);
      // Blocks the only worker; the second task is still queued when the set goes.
      set.spawn([gate, ran, started] {
        started->set_value();
        gate.wait();
        ++*ran;
        return 1;
      });
      set.spawn([ran] {
        ++*ran;
        return 2;
      });
      started->get_future().wait();
    }
    release.set_value();
  }  // the executor drains and joins here
  // The running task finished; the queued one was skipped.
  EXPECT_EQ(ran->load(), 1);
}

TEST(Executor, NestedWaitsDoNotStarveThePool) {
  // Every worker runs an outer task that waits for inner tasks on the same
  // pool; with one thread only the waiter itself can run them.
  for (std::size_t threads : {1, 2}) {
    Executor ex(threads);
    TaskSet<StorageResult<int>> outer(ex);
    for (int i = 0; i < 8; ++i) {
      outer.spawn([&ex, i] {
        TaskSet<StorageResult<int>> inner(ex);
        for (int j = 0; j < 6; ++j) inner.spawn([i, j] { return i * 10 + j; });
        int sum = 0;
        while (auto r = inner.next()) sum += *r->second;
        return StorageResult<int>(sum);
      });
    }
    int total = 0;
    while (auto r = outer.next()) total += *r->second;
    int expected = 0;
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 6; ++j) expected += i * 10 + j;
    EXPECT_EQ(total, expected) << threads;
  }
}

// A waiter that helps runs the queued tasks itself while every worker is
// busy.
TEST(Executor, AHelpingWaiterRunsQueuedTasksWhileThePoolIsBusy) {
  Executor ex(1);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::promise<void> started;
  TaskSet<StorageResult<int>> busy(ex);
  busy.spawn([gate, &started] {
    started.set_value();
    gate.wait();
    return 0;
  });
  started.get_future().wait();
  TaskSet<StorageResult<int>> set(ex);
  const auto caller = std::this_thread::get_id();
  std::atomic<int> on_caller{0};
  for (int i = 0; i < 3; ++i)
    set.spawn([&on_caller, caller, i] {
      if (std::this_thread::get_id() == caller) ++on_caller;
      return i;
    });
  int sum = 0;
  while (auto r = set.next(/*help=*/true)) sum += *r->second;
  EXPECT_EQ(sum, 0 + 1 + 2);
  EXPECT_EQ(on_caller.load(), 3);
  release.set_value();
  EXPECT_TRUE(busy.next());
}

// A task that throws becomes its own error result: the other tasks of its set
// still deliver, and the pool keeps working.
TEST(Executor, ThrownExceptionsBecomeBackendErrors) {
  struct Case {
    std::function<void()> fail;
    std::string text;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("store exploded"); }, "task threw: store exploded"},
      {[] { throw std::bad_alloc(); }, "task threw: std::bad_alloc"},
      {[] { throw 42; }, "task threw an unknown exception"},
  };
  Executor ex(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TaskSet<StorageResult<int>> set(ex);
    set.spawn([] { return StorageResult<int>(1); });
    set.spawn([fail = c.fail]() -> StorageResult<int> {
      fail();
      return 2;
    });
    set.spawn([] { return StorageResult<int>(3); });
    std::map<std::size_t, StorageResult<int>> results;
    while (auto r = set.next()) results.emplace(r->first, std::move(r->second));
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results.at(0), 1);
    EXPECT_EQ(results.at(2), 3);
    ASSERT_FALSE(results.at(1));
    EXPECT_EQ(results.at(1).error().kind(), StorageError::Kind::Backend);
    EXPECT_EQ(results.at(1).error().text(), c.text);
  }
}

TEST(Executor, SharedPoolsAreBounded) {
  EXPECT_EQ(Executor::io().thread_count(), 32u);
  EXPECT_GE(Executor::compute().thread_count(), 1u);
  EXPECT_EQ(Executor::background().thread_count(), 4u);
  EXPECT_FALSE(Executor::io().on_worker_thread());
}

// The background pool's threads run below the usual priority; the others at it.
TEST(Executor, BackgroundWorkRunsAtALowerPriority) {
  const auto nice_on = [](Executor& pool) {
    std::promise<int> seen;
    auto got = seen.get_future();
    pool.post([&seen] {
      seen.set_value(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())));
    });
    return got.get();
  };
  const int here = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  EXPECT_EQ(nice_on(Executor::io()), here);
  EXPECT_EQ(nice_on(Executor::background()), std::min(here + 10, 19));
}

}  // namespace
}  // namespace velmora
