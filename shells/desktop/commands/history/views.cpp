/*
 * Mounts a snapshot as a drive and tracks it by disk name: the mounted view sits in open_disks
 * under a key in a space of its own, the snapshot number in snapshot_views. Opening drops the
 * previous view of that name, obtains an engine under the session lock, then has place_view
 * reserve a letter, mount and store the result. The disks, session and views locks are taken one
 * after another, not nested, and mounting and unmounting run after they are released.
 */
#include "shells/desktop/commands/history/views.hpp"

#include "core/catalog/lifecycle.hpp"
#include "platform/winfsp/winfsp.hpp"
#include "shells/desktop/commands/disks/drives.hpp"
#include "shells/desktop/commands/history/history_common.hpp"
#include "types/result.hpp"

namespace velmora::commands {

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

DiskKey view_key(const std::string& name) { return {std::string(kSnapViewSpace), name}; }

}  // namespace

OpenDiskPtr take_view(ShellState& state, const DiskKey& key) {
  std::lock_guard lock(state.disks_mutex);
  auto it = state.open_disks.find(key);
  if (it == state.open_disks.end()) return nullptr;
  // Moved out before the erase, so the disk outlives its map entry; erasing it in place could run
  // the unmount with disks_mutex held.
  OpenDiskPtr view = std::move(it->second);
  state.open_disks.erase(it);
  return view;
}

Result<void, std::string> drop_view(OpenDiskPtr view) {
  // A null view counts as dropped, so callers pass on what take_view returned without checking it.
  if (!view) return {};
  return run_blocking([&view] { view.reset(); });
}

std::optional<std::string> view_drive(ShellState& state, const DiskKey& key) {
  std::lock_guard lock(state.disks_mutex);
  auto it = state.open_disks.find(key);
  if (it == state.open_disks.end()) return std::nullopt;
  return it->second->drive();
}

void open_view_drive(ShellState& state, const std::string& drive) {
  if (!valid_drive(drive) || !state.opener) return;
  if (const std::filesystem::path mp = mount_point(state, drive); !mp.empty()) (void)state.opener(mp);
}

Result<std::string, std::string> place_view(ShellState& state, const DiskKey& key, Engine engine) {
  // The letter is reserved under the open-disks lock and the volume started
  // with the lock free, so no other command waits behind the mount.
  std::string drive;
  {
    std::lock_guard lock(state.disks_mutex);
    auto free = free_view_drive(state);
    if (!free) return fail(kNoFreeViewDrive);
    drive = *free;
    state.mounting_drives.insert(drive);
  }
  // Both failure exits below must call this, or the letter would stay in mounting_drives and
  // free_view_drive would keep skipping it.
  const auto release = [&] {
    std::lock_guard lock(state.disks_mutex);
    state.mounting_drives.erase(drive);
  };
  if (!state.drive_host) {
    release();
    return fail("host del file system non disponibile");
  }
  auto mounted = state.drive_host->mount_view(std::move(engine), drive, mount_point(state, drive));
  if (!mounted) {
    release();
    return fail(mounted.error());
  }
  // Declared outside the locked block so that a displaced view is still alive when the lock goes,
  // and is unmounted only afterwards.
  OpenDiskPtr replaced;
  {
    std::lock_guard lock(state.disks_mutex);
    state.mounting_drives.erase(drive);
    OpenDiskPtr& slot = state.open_disks[key];
    // A view a concurrent call placed here meanwhile gives way.
    replaced = std::move(slot);
    slot = std::move(*mounted);
  }
  if (auto dropped = drop_view(std::move(replaced)); !dropped) return fail(dropped.error());
  return drive;
}

std::optional<std::string> free_view_drive(ShellState& state) {
  // With Z: on an open disk and Y: in mounting_drives, the loop passes both and answers "X:" if
  // its mount point is known and not in use.
  for (char c = 'Z'; c >= 'N'; --c) {
    const std::string drive{c, ':'};
    bool taken = state.mounting_drives.contains(drive);
    for (const auto& [key, disk] : state.open_disks)
      if (disk->drive() == drive) taken = true;
    if (taken) continue;
    const std::filesystem::path mp = mount_point(state, drive);
    if (mp.empty()) continue;
    // When set, the state's own is_mounted check takes the place of the WinFsp query.
    if (state.is_mounted ? state.is_mounted(mp) : winfsp::is_active_mount_point(mp)) continue;
    return drive;
  }
  return std::nullopt;
}

CmdResult snapshot_view(ShellState& state, const std::string& name, const std::string& space, std::uint64_t seq) {
  // The old view goes first, which takes its letter out of open_disks before place_view looks for
  // a free one.
  if (auto dropped = drop_view(take_view(state, view_key(name))); !dropped) return fail(dropped.error());

  // An optional lets the engine be made inside the locked block and used after it, so the mount
  // does not hold up the session lock.
  std::optional<Engine> copy;
  {
    std::lock_guard lock(state.session_mutex);
    auto core = history_space(state, space);
    if (!core) return fail(core.error());
    auto opened = velmora::snapshot_view(**core, name, seq);
    if (!opened) return fail(opened.error().display());
    copy.emplace(std::move(*opened));
  }
  auto drive = place_view(state, view_key(name), std::move(*copy));
  if (!drive) return fail(drive.error());
  {
    std::lock_guard lock(state.views_mutex);
    state.snapshot_views[name] = seq;
  }
  open_view_drive(state, *drive);
  return Json(*drive);
}

CmdResult snapshot_view_status(ShellState& state, const std::string& name) {
  auto drive = view_drive(state, view_key(name));
  if (!drive) return Json(nullptr);
  // Stays 0 if the drive is already placed but its number is not recorded yet, since snapshot_view
  // does the two under different locks.
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(state.views_mutex);
    if (auto it = state.snapshot_views.find(name); it != state.snapshot_views.end()) seq = it->second;
  }
  Json j = Json::object();
  j["drive"] = *drive;
  j["seq"] = seq;
  return j;
}

CmdResult snapshot_view_open(ShellState& state, const std::string& name) {
  auto drive = view_drive(state, view_key(name));
  if (!drive) return fail(kNoViewOpen);
  open_view_drive(state, *drive);
  return Json(nullptr);
}

CmdResult snapshot_close_view(ShellState& state, const std::string& name) {
  // With no view open this is null and the erase below finds nothing, so closing twice still
  // succeeds.
  OpenDiskPtr view = take_view(state, view_key(name));
  {
    std::lock_guard lock(state.views_mutex);
    state.snapshot_views.erase(name);
  }
  if (auto dropped = drop_view(std::move(view)); !dropped) return fail(dropped.error());
  return Json(nullptr);
}

}  // namespace velmora::commands
