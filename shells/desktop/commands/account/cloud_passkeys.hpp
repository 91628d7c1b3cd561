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
#include "shells/desktop/state/app_state.hpp"
#include "shells/desktop/state/pin_prompter.hpp"

namespace velmora::commands {

// The vendor's web origin written into every ceremony's client data.
inline constexpr std::string_view kWebBaseUrl = "https://velmora.app";

void install_passkeys(ShellState& state, std::shared_ptr<passkeys::Authenticator> authenticator,
                      std::string origin = std::string(kWebBaseUrl));


// The program's authenticator: security keys through libfido2 with the PIN
// and the touch asked through `prompter`. The software authenticator only
// when the environment sets VELMORA_TEST_SOFTWARE_AUTHENTICATOR: the
// end-to-end tests have no security key to touch, and its credentials live
// in this process's memory only, so nothing a user relies on can depend on it.
void install_program_passkeys(ShellState& state, const EnvLookup& env, std::shared_ptr<PinPrompter> prompter);

// `passkey_pin`: hands the page's answer to the waiting ceremony.
CmdResult passkey_pin(PinPrompter& prompter, std::optional<std::string> pin);

}  // namespace velmora::commands
