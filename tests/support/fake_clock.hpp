#pragma once

// A clock whose time moves only when someone sleeps on it or advances it.

#include <mutex>
#include <vector>

#include "storage/clock.hpp"

namespace velmora::testing {

class FakeClock final : public Clock {
 public:
  TimePoint now() override;
  // Returns at once; records the wait and moves the time forward by it.
  void sleep_for(Duration d) override;

  void advance(Duration d);
  std::vector<Duration> sleeps() const;
  Duration total_slept() const;

 private:
  mutable std::mutex mutex_;
  TimePoint now_{};
  std::vector<Duration> sleeps_;
};

}  // namespace velmora::testing
