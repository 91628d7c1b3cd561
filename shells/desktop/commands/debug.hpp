#pragma once

// The storage audit of every disk for the page's diagnostics panel.

#include <functional>
#include <optional>

#include "core/space/core.hpp"
#include "shells/desktop/commands/state.hpp"

namespace velmora::commands {

// The cloud data space, copied under the sign-in lock; nothing without a
// cloud connection.
using CloudCoreCopy = std::function<std::optional<Core>()>;

// The audit of every local and cloud disk, the "cloud" entries first. The
// spaces are copied under the sign-in lock and audited without it, so a lock
// of the session never waits behind the store listings.
CmdResult debug_disk_info(ShellState& state, const CloudCoreCopy& cloud_core);

}  // namespace velmora::commands
