/*
 * Hands every caller the same clock, built on the first call, whose time never runs backwards and
 * whose sleeps block the calling thread.
 */
#include "storage/clock.hpp"

#include <thread>

namespace velmora {

namespace {
class SteadyClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(Duration d) override { std::this_thread::sleep_for(d); }
};
}  // namespace

std::shared_ptr<Clock> steady_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace velmora
