#pragma once

// The on-disk chunk cache of cloud disks and offline pinning: the routine
// that opens a closed cloud disk for a command, and the commands that show and
// empty the cache and pin or unpin files, folders and whole disks.

#include <string>

#include "shells/desktop/state/app_state.hpp"
#include "types/result.hpp"

namespace velmora::commands {

inline constexpr std::string_view kNotCachedText =
    "Questo disco non è in modalità Cached: la disponibilità offline non è applicabile.";

// The disk of the cloud data space by name, opened under the sign-in lock for
// the caller alone (never the mounted instance, never saved).
Result<Engine, std::string> open_cloud_disk(ShellState& state, const std::string& name);

CmdResult cache_stats(ShellState& state, const std::string& name);
CmdResult clear_cache(ShellState& state, const std::string& name);
CmdResult pin_offline(ShellState& state, const std::string& name, const std::string& path);
CmdResult unpin_offline(ShellState& state, const std::string& name, const std::string& path);
CmdResult set_offline(ShellState& state, const std::string& name, const std::string& path, bool pinned);
CmdResult pin_disk(ShellState& state, const std::string& name);

// The text of a pin whose files did not all fit in the cache.
std::string cache_full_text(const std::vector<std::string>& files);

}  // namespace velmora::commands
