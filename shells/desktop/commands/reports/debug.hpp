#pragma once

// The storage audit of every disk for the page's diagnostics panel.

#include <functional>
#include <optional>

#include "core/space/core.hpp"
#include "shells/desktop/state/app_state.hpp"

namespace velmora::commands {

// The cloud data space, copied under the sign-in lock; nothing without a
// cloud connection.
using CloudCoreCopy = std::function<std::optional<Core>()>;

// The audit of every local and cloud disk, the "cloud" entries first. The
// spaces are copied under the sign-in lock and audited without it, so a lock
// of the session never waits behind the store listings.
CmdResult debug_disk_info(ShellState& state, const CloudCoreCopy& cloud_core);

// The trash filter's counters of every open disk, in the table's order. A
// disk whose file system is busy at that moment is left out, not waited for.
CmdResult debug_trash_filter(ShellState& state);

}  // namespace velmora::commands
