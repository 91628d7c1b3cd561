#pragma once

// The disk commands of the local data space: listing, creation, mount and
// unmount, the disk trash, purge and the reclamation of a purged disk.

#include <optional>
#include <string>

#include "shells/desktop/state/app_state.hpp"
#include "types/result.hpp"

namespace velmora::commands {

inline constexpr std::uint64_t kDiskTrashRetention = 2592000;

CmdResult list_disks(ShellState& state);
CmdResult create_disk(ShellState& state, const std::string& name);
CmdResult mount_disk(ShellState& state, const std::string& name, const std::string& drive,
                     const std::string& space);
CmdResult unmount_disk(ShellState& state, const std::string& name, const std::string& space);
// Publishes a cloud disk's locally kept state after an immediate unmount,
// when the connection is online; every failure is swallowed.
void sync_after_unmount(ShellState& state, const std::string& name);
CmdResult delete_disk(ShellState& state, const std::string& name, const std::string& space);
CmdResult trashed_disks(ShellState& state, const std::string& space);
CmdResult restore_disk(ShellState& state, const std::string& name, const std::string& space);
CmdResult purge_disk(ShellState& state, const std::string& name, const std::string& space,
                     std::optional<bool> secure);
Json reclaim_active(ShellState& state);
// Starts a reclamation for every purged disk whose objects are still stored.
void resume_reclaim_tasks(ShellState& state);

// The provider label of a disk's brought backends ("Dropbox + S3"), if any.
std::optional<std::string> byo_provider_label(const std::vector<BackendConfig>& backends);
std::string mount_error_text(const CoreError& error);
// The text of a failed creation in a data space; DiskExists reads its disk trash.
std::string creation_error_text(const Core& core, const std::string& name, const CoreError& error);

// The one rule for a disk's name, at creation as at a rename (the page's
// name field's): not blank, at most 128 characters as the page counts them
// (UTF-16 units), valid UTF-8 without control or bidirectional-override
// characters. The text of the first fault, or nothing.
std::optional<std::string> disk_name_fault(std::string_view name);
// The data space a command names ("cloud" or the local one); the caller holds
// the sign-in lock.
Result<Core*, std::string> space_session(ShellState& state, const std::string& space);
std::optional<std::string> disk_format_message(std::string_view text);

}  // namespace velmora::commands
