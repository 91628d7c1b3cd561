/*
 * Declares the snapshot commands, which share the ShellState and answer with JSON or an error
 * text. Those acting on one disk identify it by `name` and `space` together. Listing, the
 * duplicate check and creation accept an open or a closed disk, whereas restore and delete need it
 * unmounted.
 */
#pragma once

// Snapshot commands (list, duplicate check, create, restore, delete) and the
// automatic snapshot interval commands.

#include <optional>
#include <string>

#include "shells/desktop/state/app_state.hpp"

namespace velmora::commands {

// Label of the snapshot taken just before a restore. Nothing reserves it, so a snapshot made by
// hand can carry the same text.
inline constexpr std::string_view kSafetySnapshotLabel = "Prima di un ripristino";

CmdResult snapshot_list(ShellState& state, const std::string& name, const std::string& space);
CmdResult snapshot_would_duplicate(ShellState& state, const std::string& name, const std::string& space);
CmdResult snapshot_create(ShellState& state, const std::string& name, const std::string& space,
                          const std::string& label);
CmdResult snapshot_restore(ShellState& state, const std::string& name, const std::string& space,
                           std::uint64_t seq);
CmdResult snapshot_delete(ShellState& state, const std::string& name, const std::string& space,
                          std::uint64_t seq);

CmdResult snapshot_settings(ShellState& state);
CmdResult set_global_snapshot_interval(ShellState& state, std::optional<std::uint64_t> secs);
CmdResult disk_snapshot_interval(ShellState& state, const std::string& name, const std::string& space);
CmdResult set_disk_snapshot_interval(ShellState& state, const std::string& name, const std::string& space,
                                     std::optional<std::uint64_t> secs);

}  // namespace velmora::commands
