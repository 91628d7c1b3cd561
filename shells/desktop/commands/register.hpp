#pragma once

// The one registry of the program's command bodies, and the program's own
// seams on the application state (drive host, opener, pickers, passkeys),
// installed by start-up before the first command.

#include "shells/desktop/state/app_state.hpp"

namespace velmora::shell {
class App;
class Dispatcher;
}  // namespace velmora::shell

namespace velmora::commands {

// Registers the body of every command of the table.
void register_commands(shell::Dispatcher& dispatcher);

// The real drive host, the system opener, the native pickers beside our own
// window (or the test answers' file on the loopback host), the passkeys with
// the page's PIN dialog, and the sign-in limit the end-to-end tests set.
void install_program_seams(AppState& state, shell::App& app);

}  // namespace velmora::commands
