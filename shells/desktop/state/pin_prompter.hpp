#pragma once

// The page's PIN dialog of a security key: a seam of the application state,
// which the quit's close abandons (nobody is left to answer it).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shells/desktop/state/app_state.hpp"

namespace velmora::commands {

// A security key's PIN and "touch your key", asked in the page: the event
// "passkey-pin-request" ({ritentativo: true} after a wrong PIN) opens the page's dialog and `passkey_pin` brings the
// answer back to the waiting ceremony; "passkey-touch" {attivo} shows and
// hides the touch prompt. An answer nobody waits for is dropped, never kept
// for a later ceremony; a dialog left unanswered for `limit` reads as closed.
class PinPrompter {
 public:
  using Emit = std::function<void(std::string_view event, const Json& payload)>;
  explicit PinPrompter(Emit emit, std::chrono::milliseconds limit = std::chrono::minutes(5));

  // Blocks until the page answers: the PIN, or nothing when the user closed
  // the dialog (or it timed out, or the ceremony was abandoned). `retry`: the
  // key refused the PIN typed before, and the dialog says so.
  std::optional<std::string> ask(bool retry = false);
  void touch(bool on);
  // The page's answer; false when no ceremony was waiting for one.
  bool answer(std::optional<std::string> pin);
  // Wakes a waiting ask as closed.
  void abandon();
  bool waiting() const;

 private:
  Emit emit_;
  std::chrono::milliseconds limit_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool waiting_ = false;
  std::uint64_t asked_ = 0;
  std::uint64_t answered_ = 0;
  std::optional<std::string> pin_;
};

}  // namespace velmora::commands
