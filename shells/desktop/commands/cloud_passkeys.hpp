#pragma once

// The passkey ceremonies of the commands: an authenticator and the vendor's
// web origin behind the state's two hooks. Each ceremony runs on a thread of
// its own and is awaited; a failure reaches the commands as its text.

#include <memory>
#include <string>

#include "platform/passkeys/passkeys.hpp"
#include "shells/desktop/commands/state.hpp"

namespace velmora::commands {

// The vendor's web origin written into every ceremony's client data.
inline constexpr std::string_view kWebBaseUrl = "https://velmora.app";

void install_passkeys(ShellState& state, std::shared_ptr<passkeys::Authenticator> authenticator,
                      std::string origin = std::string(kWebBaseUrl));

}  // namespace velmora::commands
