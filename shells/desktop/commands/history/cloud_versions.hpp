#pragma once

// The stored versions of a cloud disk's state (the checkpoints the vendor's
// metadata store keeps): listed, summarised, shown as a read-only drive on a
// letter from Z down to N (at most one per disk name), and made the disk's
// current state again.

#include <cstdint>
#include <string>
#include <string_view>

#include "shells/desktop/state/app_state.hpp"

namespace velmora::commands {

inline constexpr std::string_view kUnmountForRecovery =
    "Smonta il disco prima di ripristinare una versione precedente.";

CmdResult cloud_disk_versions(ShellState& state, const std::string& name);
CmdResult cloud_disk_version_summary(ShellState& state, const std::string& name, std::uint64_t at);
CmdResult cloud_view_disk_version(ShellState& state, const std::string& name, std::uint64_t at);
CmdResult cloud_disk_version_view_open(ShellState& state, const std::string& name);
CmdResult cloud_open_disk_version_view(ShellState& state, const std::string& name);
CmdResult cloud_close_disk_version_view(ShellState& state, const std::string& name);
CmdResult cloud_recover_disk(ShellState& state, const std::string& name, std::uint64_t at);

}  // namespace velmora::commands
