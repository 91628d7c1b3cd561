/*
 * Moves a stored time point forward on sleeps and advances, without waiting; only sleeps are
 * recorded for later totals.
 */
#include "tests/support/fake_clock.hpp"

namespace velmora::testing {

namespace {
// Time stops at the largest representable point instead of wrapping.
Clock::TimePoint later(Clock::TimePoint t, Clock::Duration d) {
  if (d.count() <= 0) return t;
  // Compared with the room left because t + d could overflow: 5 ticks before the maximum, a step
  // of 10 gives the maximum.
  const auto room = Clock::TimePoint::max() - t;
  return d >= room ? Clock::TimePoint::max() : t + d;
}
}  // namespace

Clock::TimePoint FakeClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void FakeClock::sleep_for(Duration d) {
  std::lock_guard lock(mutex_);
  sleeps_.push_back(d);
  now_ = later(now_, d);
}

void FakeClock::advance(Duration d) {
  std::lock_guard lock(mutex_);
  now_ = later(now_, d);
}

std::vector<Clock::Duration> FakeClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

Clock::Duration FakeClock::total_slept() const {
  std::lock_guard lock(mutex_);
  Duration sum{0};
  // Saturates the same way, testing before adding.
  for (auto d : sleeps_) sum = d >= Duration::max() - sum ? Duration::max() : sum + d;
  return sum;
}

}  // namespace velmora::testing
