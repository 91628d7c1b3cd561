#pragma once

// The cloud link commands, the cloud step of `login`, and the commands of
// the service's address and reachability.

#include <string>

#include "shells/desktop/commands/account/cloud_session.hpp"

namespace velmora::commands {

inline constexpr std::string_view kLoopbackOrHttpsText = "Indirizzo non valido (usa http:// o https://).";

// Under the caller's sign-in lock: reconnects the linked cloud account within
// the state's limit, else opens it from the cache. True when the limit ran out.
bool login_cloud_step(ShellState& state, const std::string& password);

CmdResult cloud_connect(ShellState& state, const std::string& email, const std::string& password);
CmdResult cloud_status(ShellState& state);
CmdResult cloud_disconnect(ShellState& state);
CmdResult debug_simulate_offline(ShellState& state);

CmdResult cloud_server_get(ShellState& state);
CmdResult cloud_server_set(ShellState& state, const std::string& url);
CmdResult cloud_server_reachable(ShellState& state);
CmdResult cloud_probe(ShellState& state);

// The e-mail's verification code, through the cloud connection's session.
CmdResult request_email_verification(ShellState& state);
CmdResult confirm_email(ShellState& state, const std::string& code);
CmdResult email_verified(ShellState& state);

}  // namespace velmora::commands
