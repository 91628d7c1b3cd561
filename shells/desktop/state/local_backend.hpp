#pragma once

// The local data space's stores on a folder: one local store named "local"
// for chunks, and a metadata store over a second handle of it.

#include <expected>
#include <filesystem>
#include <string>

#include "shells/desktop/state/app_state.hpp"
#include "types/result.hpp"

namespace velmora::shell {

// Creates the folder with its missing parents; the error is the storage
// error's display text.
Result<LocalBackend, std::string> open_local_backend(const std::filesystem::path& folder);

}  // namespace velmora::shell
