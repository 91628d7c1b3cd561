#pragma once

namespace velmora::shell {

class Dispatcher;

// Registers the body of every command family that exists; each family adds
// its line in register_commands.cpp.
void register_all_commands(Dispatcher& dispatcher);

}  // namespace velmora::shell
