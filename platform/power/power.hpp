#pragma once
// Sleep notifications from logind over the system bus. A delay inhibitor is
// held while awake, so the callback runs before the system sleeps; the
// inhibitor is let go once the callback's work is done or its time is up.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

namespace velmora::platform::power {

// Called on the power layer's own thread before sleep; it returns work still
// running (the drops it started), waited for up to the bound.
using BeforeSleep = std::function<std::shared_future<void>()>;

class SleepWatch {
 public:
  virtual ~SleepWatch() = default;
};

struct LogindOptions {
  // Waited at most for the returned work before sleep goes on (below
  // logind's default InhibitDelayMaxSec of 5 s).
  std::chrono::milliseconds drop_bound{4000};
  std::string bus_address;  // empty: the system bus
};

// Subscribes to PrepareForSleep and takes a delay inhibitor; on failure the
// error text, and no watch.
std::unique_ptr<SleepWatch> watch_logind(BeforeSleep before_sleep, LogindOptions options,
                                         std::string* error);

}  // namespace velmora::platform::power
