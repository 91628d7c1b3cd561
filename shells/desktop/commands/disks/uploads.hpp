#pragma once

// Pending uploads of cloud disks: the figures of a closed disk, the upload
// indicator of an opened one, publishing a closed disk, synchronising a
// mounted one, and the background resumption after a sign-in.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "shells/desktop/state/app_state.hpp"
#include "types/result.hpp"

namespace velmora::commands {

inline constexpr std::string_view kUnmountBeforePublishText = "Smonta il disco prima di pubblicare.";
inline constexpr std::string_view kConnectAccountText = "Connettiti a un account Velmora.";
inline constexpr std::string_view kOfflinePublishText = "Offline: riconnettiti per pubblicare le modifiche.";
inline constexpr std::string_view kOfflineSyncText = "Offline: riconnettiti per sincronizzare le modifiche.";
inline constexpr std::string_view kMountToSyncText = "Monta il disco cloud per sincronizzare.";

CmdResult pending_status(ShellState& state, const std::string& name);
// Runs on the window's thread: takes only the open-disks lock and reads what
// the disk's worker keeps up to date.
CmdResult upload_status(ShellState& state, const std::string& name, const std::string& space);
CmdResult publish_disk(ShellState& state, const std::string& name);
CmdResult sync_now(ShellState& state, const std::string& name);

// The background task after a sign-in or a cloud link: publishes the kept
// states of closed cloud disks and hands disks with chunks to upload to
// headless workers. Reports only through the diagnostics log.
void resume_pending_sync(ShellState& state);
// One disk: true when work was started or done, false when there was nothing
// to do or the disk was opened meanwhile, else the failure's text.
Result<bool, std::string> resume_disk_sync(ShellState& state, const DiskEntry& entry, bool has_state);
std::optional<AutoSnapshotPolicy> resume_snapshot_policy(ShellState& state, const DiskEntry& entry);
// The disk's `pins` marker folder holds an entry, or cannot be read.
bool has_pinned_chunks(const std::filesystem::path& chunks_dir, const std::string& disk_hex);
// The disk's `staging` marker folder holds an entry: chunks written and not
// uploaded yet (for instance an unmount that could not finish its uploads).
bool has_staged_chunks(const std::filesystem::path& chunks_dir, const std::string& disk_hex);

}  // namespace velmora::commands
