#pragma once

// Time source for timers, retries and file times; tests inject a virtual clock.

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
  // Wall time (file times, dates shown to the user); the system's unless a test sets its own.
  virtual std::chrono::system_clock::time_point wall_now() {
    return std::chrono::system_clock::now();
  }
};

// The process's monotonic clock with real sleeps.
std::shared_ptr<Clock> steady_clock();

}  // namespace velmora
