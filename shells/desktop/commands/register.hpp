#pragma once

// Registers the account, disk, drive and data-space commands in the
// dispatcher, over one command state built from the application state at the
// first call and kept as long as the dispatcher.

#include <expected>
#include <optional>
#include <string>

#include "types/result.hpp"

namespace velmora::shell {
class Dispatcher;
}

namespace velmora::commands {

void register_product_commands(shell::Dispatcher& dispatcher);

// The sign-out of the running program's commands (the window's lock and the
// lock before sleep call it); success when nothing was registered.
Result<void, std::string> close_registered_session();
// Whether the running program's commands hold an open session (a key).
bool registered_session_unlocked();
std::size_t registered_copies_in_progress();

// The mounted disk of the running program's commands that holds a path, as
// space, disk name and the path inside the disk ("--versioni PATH").
struct RegisteredFile {
  std::string space;
  std::string name;
  std::string path;
};
std::optional<RegisteredFile> registered_resolve_mounted_path(const std::string& path);

}  // namespace velmora::commands
