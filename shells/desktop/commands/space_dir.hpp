#pragma once

// The folder that holds the local data space.

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "shells/desktop/commands/state.hpp"
#include "types/result.hpp"

namespace velmora::commands {

// The product folder joined with "space".
std::filesystem::path default_space_dir(const std::filesystem::path& product_dir);
// The folder's local store (created with its parents) as chunk store, and the
// same store as metadata store; "backend: {}" when it cannot be opened.
Result<std::pair<ObjectStorePtr, BlobStorePtr>, std::string> open_local_backend(
    const std::filesystem::path& folder);
bool is_data_space(const std::filesystem::path& folder);

CmdResult space_dir(ShellState& state);
// The folder picker, starting in the current folder: the chosen folder, or
// null when the user cancels. No lock is held while the picker is open.
Json pick_space_dir(ShellState& state);
// "velmora", "empty" (also when it cannot be listed) or "foreign".
Json space_dir_status(const std::string& path);

}  // namespace velmora::commands
