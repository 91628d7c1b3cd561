/*
 * Drives retry_with_policy with scripted outcomes and a fake clock that records the requested
 * waits. Each test hands a policy and an outcome list to run, then checks the number of tries, the
 * exact waits and the final result, so a change to the order of waiting and multiplying shows up
 * here.
 */
#include "storage/retry.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/fake_clock.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using Sleeps = std::vector<Clock::Duration>;

// Runs the rule over a fixed sequence of outcomes (the last repeats); returns the
// result, the number of tries and the waits.
struct Run {
  StorageResult<int> result;
  int tries;
  Sleeps sleeps;
};

Run run(const RetryPolicy& policy, std::vector<StorageResult<int>> outcomes) {
  FakeClock clock;
  int tries = 0;
  auto result = retry_with_policy(policy, clock, [&]() -> StorageResult<int> {
    // The index is taken before tries grows, so the first attempt reads outcome 0, and later ones
    // stop at the last entry. outcomes must not be empty: size() - 1 would wrap and index 0 would
    // be out of range.
    auto& r = outcomes[std::min<std::size_t>(tries, outcomes.size() - 1)];
    ++tries;
    return r;
  });
  return {result, tries, clock.sleeps()};
}

// Lets a failure stand beside plain values such as 42 in one outcome list.
std::unexpected<StorageError> err(StorageError e) { return std::unexpected(std::move(e)); }

TEST(RetryPolicy, DefaultIs150msThreeAttemptsDoubling) {
  RetryPolicy p;
  EXPECT_EQ(p.initial_delay, 150ms);
  EXPECT_EQ(p.max_attempts, 3u);
  EXPECT_EQ(p.multiplier, 2u);
  EXPECT_EQ(rate_limit_ceiling, 30s);
}

TEST(RetryWithPolicy, BackendIsSentThreeTimesWaiting150Then300) {
  auto r = run({}, {err(StorageError::backend("1")), err(StorageError::backend("2")),
                    err(StorageError::backend("3"))});
  EXPECT_EQ(r.tries, 3);
  // Three tries have two gaps; no wait follows the last failure.
  EXPECT_EQ(r.sleeps, (Sleeps{150ms, 300ms}));
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), StorageError::backend("3"));
}

TEST(RetryWithPolicy, SuccessAfterAFailureReturnsTheValue) {
  auto r = run({}, {err(StorageError::backend("x")), 42});
  EXPECT_EQ(r.tries, 2);
  EXPECT_EQ(r.sleeps, (Sleeps{150ms}));
  EXPECT_EQ(r.result, 42);
}

TEST(RetryWithPolicy, ErrorsThatAreNotRetryableEndAtOnce) {
  for (auto e : {StorageError::offline(), StorageError::not_found(), StorageError::auth_revoked(),
                 StorageError::invalid_input(), StorageError::unsupported("x")}) {
    // The 1 is bait: a retry would reach it and turn the failure into a success.
    auto r = run({}, {err(e), 1});
    EXPECT_EQ(r.tries, 1) << e.display();
    EXPECT_TRUE(r.sleeps.empty());
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error(), e);
  }
}

TEST(RetryWithPolicy, RateLimitWaitIsClampedAndStillGrowsTheWait) {
  struct Case {
    std::chrono::nanoseconds asked;
    std::chrono::nanoseconds waited;
  };
  // The wait is max(initial_delay, min(asked, 30s)): 60s is cut to 30s, 0ns is raised to 150ms,
  // and 1s passes through.
  for (auto c : {Case{60s, 30s}, Case{0ns, 150ms}, Case{1s, 1s}, Case{30s, 30s}}) {
    auto r = run({}, {err(StorageError::rate_limited(c.asked)), 7});
    EXPECT_EQ(r.sleeps, (Sleeps{c.waited}));
    EXPECT_EQ(r.result, 7);
  }
  // The wait doubles after a rate-limit wait too.
  auto r = run({}, {err(StorageError::rate_limited(5s)), err(StorageError::backend("b")), 1});
  // The 5s replaces one wait only. Behind it the regular wait still went from 150ms to 300ms, and
  // the backend error then uses that.
  EXPECT_EQ(r.sleeps, (Sleeps{5s, 300ms}));
}

TEST(RetryWithPolicy, WaitSaturatesAndAttemptLimitsHold) {
  // Just over half the maximum, so multiplying by 3 cannot fit. The first wait is big itself, the
  // next saturates, and the third stays at the maximum instead of wrapping negative.
  const auto big = std::chrono::nanoseconds::max() / 2 + std::chrono::nanoseconds(1);
  auto r = run({big, 4, 3}, {err(StorageError::backend("x"))});
  EXPECT_EQ(r.tries, 4);
  EXPECT_EQ(r.sleeps,
            (Sleeps{big, std::chrono::nanoseconds::max(), std::chrono::nanoseconds::max()}));

  // The attempt runs before the limit is checked, so 0 behaves like 1: one try, no wait.
  for (std::uint32_t attempts : {0u, 1u}) {
    auto one = run({150ms, attempts, 2}, {err(StorageError::backend("x"))});
    EXPECT_EQ(one.tries, 1);
    EXPECT_TRUE(one.sleeps.empty());
  }
  auto five = run({10ms, 5, 3}, {err(StorageError::backend("x"))});
  // Five tries give four waits, each three times the one before.
  EXPECT_EQ(five.sleeps, (Sleeps{10ms, 30ms, 90ms, 270ms}));
}

}  // namespace
}  // namespace velmora
