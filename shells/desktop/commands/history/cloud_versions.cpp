/*
 * Lists, summarises, shows and recovers stored versions of a cloud disk through the connected
 * account's Core. Calls on that Core run under session_mutex, while a view's drive is placed after
 * that lock is released. The shared view helpers find a view by its kCloudViewSpace key, and
 * cloud_views remembers which version time it shows, guarded by views_mutex. Viewing a version
 * replaces the name's earlier view, and recovery needs the disk itself to be closed.
 */
#include "shells/desktop/commands/history/cloud_versions.hpp"

#include <optional>
#include <utility>

#include "core/catalog/stored_versions.hpp"
#include "core/records/records_json.hpp"
#include "shells/desktop/commands/history/history_common.hpp"
#include "shells/desktop/commands/history/views.hpp"
#include "types/result.hpp"

namespace velmora::commands {

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The separate key space keeps a view apart from the disk of the same name, which is looked up
// under "cloud".
DiskKey view_key(const std::string& name) { return {std::string(kCloudViewSpace), name}; }

// The connected account's space; the caller holds the sign-in lock.
Result<Core*, std::string> cloud_core(ShellState& state) {
  if (!state.session.cloud) return fail(kNotConnected);
  return state.session.cloud->core.get();
}

}  // namespace

CmdResult cloud_disk_versions(ShellState& state, const std::string& name) {
  std::lock_guard lock(state.session_mutex);
  auto core = cloud_core(state);
  if (!core) return fail(core.error());
  // The qualification picks the core function; the bare name would find this command instead.
  auto stamps = velmora::cloud_disk_versions(**core, name);
  if (!stamps) return fail(stamps.error().display());
  Json out = Json::array();
  for (const std::uint64_t at : *stamps) {
    Json v = Json::object();
    v["at"] = at;
    out.push_back(std::move(v));
  }
  return out;
}

CmdResult cloud_disk_version_summary(ShellState& state, const std::string& name, std::uint64_t at) {
  std::lock_guard lock(state.session_mutex);
  auto core = cloud_core(state);
  if (!core) return fail(core.error());
  auto summary = velmora::cloud_version_summary(**core, name, at);
  if (!summary) return fail(summary.error().display());
  // A version that recorded no change reads as one with nothing changed.
  return version_summary_json(summary->value_or(VersionSummary{}));
}

CmdResult cloud_view_disk_version(ShellState& state, const std::string& name, std::uint64_t at) {
  // The name's previous view goes first and stays closed whatever follows.
  if (auto dropped = drop_view(take_view(state, view_key(name))); !dropped) return fail(dropped.error());

  // The optional lets the opened version outlive the locked block, so place_view runs without the
  // sign-in lock.
  std::optional<Engine> version;
  {
    std::lock_guard lock(state.session_mutex);
    auto core = cloud_core(state);
    if (!core) return fail(core.error());
    auto opened = velmora::cloud_view_version(**core, name, at);
    if (!opened) return fail(opened.error().display());
    version.emplace(std::move(*opened));
  }
  auto drive = place_view(state, view_key(name), std::move(*version));
  if (!drive) return fail(drive.error());
  {
    std::lock_guard lock(state.views_mutex);
    // Recorded only once the view has a drive; an earlier time for the same name is overwritten.
    state.cloud_views[name] = at;
  }
  open_view_drive(state, *drive);
  return Json(*drive);
}

CmdResult cloud_disk_version_view_open(ShellState& state, const std::string& name) {
  auto drive = view_drive(state, view_key(name));
  // The drive decides whether a view is open, so a time left in cloud_views without a drive is not
  // reported.
  if (!drive) return Json(nullptr);
  // Stays 0 when no time is recorded for the open view.
  std::uint64_t at = 0;
  {
    std::lock_guard lock(state.views_mutex);
    if (auto it = state.cloud_views.find(name); it != state.cloud_views.end()) at = it->second;
  }
  Json j = Json::object();
  j["drive"] = *drive;
  j["at"] = at;
  return j;
}

CmdResult cloud_open_disk_version_view(ShellState& state, const std::string& name) {
  auto drive = view_drive(state, view_key(name));
  if (!drive) return fail(kNoViewOpen);
  open_view_drive(state, *drive);
  return Json(nullptr);
}

CmdResult cloud_close_disk_version_view(ShellState& state, const std::string& name) {
  OpenDiskPtr view = take_view(state, view_key(name));
  {
    std::lock_guard lock(state.views_mutex);
    // The time is forgotten before drop_view runs, so it is gone even when closing the view
    // reports an error.
    state.cloud_views.erase(name);
  }
  if (auto dropped = drop_view(std::move(view)); !dropped) return fail(dropped.error());
  return Json(nullptr);
}

CmdResult cloud_recover_disk(ShellState& state, const std::string& name, std::uint64_t at) {
  // Also a disk still uploading without its drive, or one being mounted: its
  // next save would write over the recovered state.
  if (disk_is_open(state, "cloud", name)) return fail(kUnmountForRecovery);
  // Taken after the open-disk check, whose own lock is already released, so the two locks are not
  // nested here.
  std::lock_guard lock(state.session_mutex);
  auto core = cloud_core(state);
  if (!core) return fail(core.error());
  if (auto recovered = velmora::cloud_recover_disk(**core, name, at); !recovered)
    return fail(recovered.error().display());
  return Json(nullptr);
}

}  // namespace velmora::commands
