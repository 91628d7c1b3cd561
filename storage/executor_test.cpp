#include "storage/executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

namespace velmora {
namespace {

TEST(Executor, ResultsInCompletionOrderWithPositions) {
  Executor ex(4);
  TaskSet<int> set(ex);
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
    EXPECT_EQ(static_cast<int>(r->first), r->second);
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
      TaskSet<int> set(ex);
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
    TaskSet<int> outer(ex);
    for (int i = 0; i < 8; ++i) {
      outer.spawn([&ex, i] {
        TaskSet<int> inner(ex);
        for (int j = 0; j < 6; ++j) inner.spawn([i, j] { return i * 10 + j; });
        int sum = 0;
        while (auto r = inner.next()) sum += r->second;
        return sum;
      });
    }
    int total = 0;
    while (auto r = outer.next()) total += r->second;
    int expected = 0;
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 6; ++j) expected += i * 10 + j;
    EXPECT_EQ(total, expected) << threads;
  }
}

TEST(Executor, SharedPoolsAreBounded) {
  EXPECT_EQ(Executor::io().thread_count(), 32u);
  EXPECT_GE(Executor::compute().thread_count(), 1u);
  EXPECT_FALSE(Executor::io().on_worker_thread());
}

}  // namespace
}  // namespace velmora
