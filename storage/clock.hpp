#pragma once

// Time source for timers and retries; tests inject a virtual clock.

#include <chrono>
#include <memory>

namespace velmora {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  virtual void sleep_for(Duration d) = 0;
};

// The process's monotonic clock with real sleeps.
std::shared_ptr<Clock> steady_clock();

}  // namespace velmora
