#pragma once

// The passkey ceremonies of the commands: an authenticator and the vendor's
// web origin behind the state's two hooks. Each ceremony runs on a thread of
// its own and is awaited; a failure reaches the commands as its text.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/passkeys/passkeys.hpp"
#include "shells/desktop/commands/state.hpp"

namespace velmora::commands {

// The vendor's web origin written into every ceremony's client data.
inline constexpr std::string_view kWebBaseUrl = "https://velmora.app";

void install_passkeys(ShellState& state, std::shared_ptr<passkeys::Authenticator> authenticator,
                      std::string origin = std::string(kWebBaseUrl));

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

// The program's authenticator: security keys through libfido2 with the PIN
// and the touch asked through `prompter`. The software authenticator only
// when the environment sets VELMORA_TEST_SOFTWARE_AUTHENTICATOR: the
// end-to-end tests have no security key to touch, and its credentials live
// in this process's memory only, so nothing a user relies on can depend on it.
void install_program_passkeys(ShellState& state, const EnvLookup& env, std::shared_ptr<PinPrompter> prompter);

// `passkey_pin`: hands the page's answer to the waiting ceremony.
CmdResult passkey_pin(PinPrompter& prompter, std::optional<std::string> pin);

}  // namespace velmora::commands
