#pragma once

// The commands of this folder by name, with their JSON argument bindings: the
// table the shell's dispatcher registers.

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "shells/desktop/commands/state.hpp"

namespace velmora::commands {

using Handler = std::function<CmdResult(ShellState&, const Json& args)>;
const std::map<std::string, Handler>& command_table();

// Runs a command by its exact name; nothing for an unknown name.
std::optional<CmdResult> run_command(ShellState& state, const std::string& name, const Json& args);

}  // namespace velmora::commands
