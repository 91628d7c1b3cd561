#pragma once

// The retry settings of the network stores and the rule they apply around one request.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <type_traits>

#include "storage/clock.hpp"
#include "storage/error.hpp"

namespace velmora {

// Upper bound of a wait the server asks for.
inline constexpr std::chrono::nanoseconds rate_limit_ceiling = std::chrono::seconds(30);

// RetryPolicy{} is the default: 150 ms, 3 attempts, multiplier 2.
struct RetryPolicy {
  std::chrono::nanoseconds initial_delay = std::chrono::milliseconds(150);
  // Attempts in all, the first included.
  std::uint32_t max_attempts = 3;
  // Factor applied to the wait after every wait.
  std::uint32_t multiplier = 2;

  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

namespace retry_detail {
inline std::chrono::nanoseconds saturating_mul(std::chrono::nanoseconds d, std::uint32_t m) {
  using Rep = std::chrono::nanoseconds::rep;
  if (m != 0 && d.count() > std::chrono::nanoseconds::max().count() / static_cast<Rep>(m)) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(d.count() * static_cast<Rep>(m));
}
}  // namespace retry_detail

// Runs attempt() until it succeeds, fails with an error that is not retryable, or
// max_attempts tries were made; sleeps on the clock between tries without holding a lock.
// attempt returns StorageResult<T>; the last error is returned unchanged.
template <class F>
std::invoke_result_t<F&> retry_with_policy(const RetryPolicy& policy, Clock& clock, F&& attempt) {
  std::uint32_t tries = 1;
  std::chrono::nanoseconds wait = policy.initial_delay;
  for (;;) {
    auto result = attempt();
    if (result) return result;
    const StorageError& err = result.error();
    if (tries >= policy.max_attempts || !err.is_retryable()) return result;
    std::chrono::nanoseconds this_wait = wait;
    if (err.kind() == StorageErrorKind::RateLimited) {
      this_wait = std::max(policy.initial_delay, std::min(err.wait(), rate_limit_ceiling));
    }
    clock.sleep_for(this_wait);
    wait = retry_detail::saturating_mul(wait, policy.multiplier);
    ++tries;
  }
}

}  // namespace velmora
