#pragma once

// The product folder: where the settings file, the diagnostics log and the
// per-account caches live.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velmora {

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> process_env(const char* name);

// "Velmora" under $LOCALAPPDATA when set, else under $XDG_DATA_HOME, else under
// $HOME/.local/share. Never the temporary folder: it is wiped at boot and the
// log and settings must survive. Empty values count as unset, and a relative
// XDG_DATA_HOME is ignored as the XDG rules say. nullopt when no folder is
// known (no HOME either).
std::optional<std::filesystem::path> product_dir(const EnvLookup& env = process_env);

}  // namespace velmora
