#include "tests/support/fake_clock.hpp"

namespace velmora::testing {

Clock::TimePoint FakeClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void FakeClock::sleep_for(Duration d) {
  std::lock_guard lock(mutex_);
  sleeps_.push_back(d);
  if (d.count() > 0) now_ += d;
}

void FakeClock::advance(Duration d) {
  std::lock_guard lock(mutex_);
  now_ += d;
}

std::vector<Clock::Duration> FakeClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

Clock::Duration FakeClock::total_slept() const {
  std::lock_guard lock(mutex_);
  Duration sum{0};
  for (auto d : sleeps_) sum += d;
  return sum;
}

}  // namespace velmora::testing
