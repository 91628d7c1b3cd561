/*
 * Lists, creates, restores and deletes the snapshots of one disk, and reads or sets how often
 * automatic ones are due. Listing, the duplicate check and creation take one of two routes: an
 * open disk is reached through its mounted share, a closed one is opened from its data space by
 * with_stored_disk. Restore and delete have only the stored route, so they first require the disk
 * to be unmounted. The intervals live in two places, a global value in the settings file and a
 * value per disk in the catalog.
 */
#include "shells/desktop/commands/history/snapshots.hpp"

#include <algorithm>

#include "core/catalog/catalog.hpp"
#include "core/catalog/lifecycle.hpp"
#include "core/catalog/upkeep.hpp"
#include "core/engine/thinning.hpp"
#include "core/records/records_json.hpp"
#include "shells/desktop/commands/history/history_common.hpp"
#include "shells/desktop/state/settings.hpp"
#include "types/result.hpp"

namespace velmora::commands {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

Json snapshot_json(std::uint64_t seq, const std::string& label, std::uint64_t created_at, bool is_auto,
                   const VersionSummary& summary) {
  Json j = Json::object();
  j["seq"] = seq;
  j["label"] = label;
  j["created_at"] = created_at;
  j["auto"] = is_auto;
  j["summary"] = version_summary_json(summary);
  return j;
}

// An entry without a summary gets a default VersionSummary, so the `summary` key is present in
// every row.
Json snapshots_json(const std::vector<SnapshotInfo>& list) {
  Json out = Json::array();
  for (const SnapshotInfo& s : list)
    out.push_back(snapshot_json(s.seq, s.label, s.created_at, s.is_auto, s.summary.value_or(VersionSummary{})));
  return out;
}

// The stored course: the disk opened from its data space under the sign-in
// lock, `step` run on that copy, the copy dropped.
CmdResult with_stored_disk(ShellState& state, const std::string& name, const std::string& space,
                           const std::function<CmdResult(Engine&)>& step) {
  // The mutex stays held while `step` runs, so a step must not wait for anything that needs it.
  // The engine is declared after the lock and is therefore destroyed before the mutex is released.
  std::lock_guard lock(state.session_mutex);
  auto core = history_space(state, space);
  if (!core) return fail(core.error());
  auto engine = open_disk(**core, name);
  if (!engine) return fail(engine.error().display());
  return step(*engine);
}

}  // namespace

CmdResult snapshot_list(ShellState& state, const std::string& name, const std::string& space) {
  if (disk_is_open(state, space, name)) {
    // Once the disk counts as open, a missing share is an error and not a reason to fall back to
    // the stored copy.
    auto share = mounted_disk_share(state, space, name);
    if (!share) return fail(share.error());
    return snapshots_json(MountHandle::list_snapshots(*share));
  }
  return with_stored_disk(state, name, space,
                          [](Engine& e) -> CmdResult { return snapshots_json(e.snapshot_list()); });
}

CmdResult snapshot_would_duplicate(ShellState& state, const std::string& name, const std::string& space) {
  // The test is on the optional and not on the number, so null means that no snapshot matches, and
  // a match gives its seq.
  const auto answer = [](std::optional<std::uint64_t> seq) { return seq ? Json(*seq) : Json(nullptr); };
  if (disk_is_open(state, space, name)) {
    auto share = mounted_disk_share(state, space, name);
    if (!share) return fail(share.error());
    return answer(MountHandle::snapshot_would_duplicate(*share));
  }
  return with_stored_disk(state, name, space,
                          [&](Engine& e) -> CmdResult { return answer(e.matching_snapshot()); });
}

// The limit counts characters: bytes of the form 10xxxxxx continue a UTF-8 character and are
// skipped. A label of 200 "è" is 400 bytes long and passes, while 201 of them are refused.
CmdResult snapshot_create(ShellState& state, const std::string& name, const std::string& space,
                          const std::string& label) {
  // A label is a line in a list: bounded, like a disk's description.
  if (std::count_if(label.begin(), label.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }) >
      200)
    return fail("L'etichetta può avere al massimo 200 caratteri.");
  const std::uint64_t now = state.now_secs();
  // The answer carries an empty summary. On the stored route `now` is also the time given to the
  // engine; on the mounted routes it is only this command's reading of the clock.
  const auto answer = [&](std::uint64_t seq) { return snapshot_json(seq, label, now, false, VersionSummary{}); };
  if (disk_is_open(state, space, name)) {
    auto share = mounted_disk_share(state, space, name);
    if (!share) return fail(share.error());
    bool online_cloud = false;
    if (space == "cloud") {
      // The mutex is needed only to read the session, and it is released before the blocking work
      // below. With no cloud session, or one that is offline, a cloud disk takes the ordinary
      // create_snapshot route.
      std::lock_guard lock(state.session_mutex);
      online_cloud = state.session.cloud && state.session.cloud->online;
    }
    // Both block on the disk's save lock and mutex (and the publication on
    // its uploads), so they run off the command's thread.
    if (online_cloud) {
      // A publication: the pending chunks uploaded, the snapshot recorded and
      // the state stored as a checkpoint of the cloud version history. Its
      // number shows in the next listing.
      std::optional<std::string> failed;
      // There are two levels of failure: `ran` tells whether the call could be run at all, and
      // `failed` holds the error text of the publication itself, empty on success.
      if (auto ran = run_blocking([&] { failed = MountHandle::publish_snapshot(*share, label, "manual"); }); !ran)
        return fail(ran.error());
      if (failed) return fail(*failed);
      // publish_snapshot hands back only an optional error, so 0 merely fills the seq field and
      // must not be used as a snapshot number.
      return answer(0);
    }
    Result<std::uint64_t, std::string> made;
    if (auto ran = run_blocking([&] { made = MountHandle::create_snapshot(*share, label); }); !ran)
      return fail(ran.error());
    // `made` is meaningful only after `ran` has been checked, since a run that failed may have
    // left it at its default.
    if (!made) return fail(made.error());
    return answer(*made);
  }
  return with_stored_disk(state, name, space, [&](Engine& e) -> CmdResult {
    auto seq = e.snapshot_create(label, now);
    if (!seq) return fail(seq.error().display());
    return answer(*seq);
  });
}

// The order matters: the disk is unmounted, the number is looked up, the present state is saved as
// a safety snapshot, and only then is it replaced. If the last step fails, the safety snapshot is
// not removed here.
CmdResult snapshot_restore(ShellState& state, const std::string& name, const std::string& space,
                           std::uint64_t seq) {
  if (auto closed = ensure_unmounted_for_trash(state, space, name); !closed) return fail(closed.error());
  return with_stored_disk(state, name, space, [&](Engine& e) -> CmdResult {
    // An unknown number fails before anything is stored: no safety snapshot
    // is left behind for a restore that cannot happen.
    if (auto found = e.find_snapshot(seq); !found) return fail(found.error().display());
    if (auto safety = e.snapshot_create(std::string(kSafetySnapshotLabel), state.now_secs()); !safety)
      return fail(safety.error().display());
    if (auto restored = e.snapshot_restore(seq); !restored) return fail(restored.error().display());
    return Json(nullptr);
  });
}

CmdResult snapshot_delete(ShellState& state, const std::string& name, const std::string& space,
                          std::uint64_t seq) {
  if (auto closed = ensure_unmounted_for_trash(state, space, name); !closed) return fail(closed.error());
  return with_stored_disk(state, name, space, [&](Engine& e) -> CmdResult {
    // The deletion is made on the engine opened for this command, and commit follows it. The
    // statistics are returned only when both succeed; a failed commit returns its own error
    // instead.
    auto stats = e.snapshot_delete(seq);
    if (!stats) return fail(stats.error().display());
    if (auto saved = e.commit(); !saved) return fail(saved.error().display());
    return gc_stats_json(*stats);
  });
}

CmdResult snapshot_settings(ShellState& state) {
  const shell::Config config = shell::load_config(state.config_file);
  Json j = Json::object();
  // Null means that no global interval is set. It is kept apart from `builtin`, the default of
  // AutoSnapshotPolicy, so a caller can show both.
  j["global"] = config.snapshot_interval_secs ? Json(*config.snapshot_interval_secs) : Json(nullptr);
  j["builtin"] = AutoSnapshotPolicy{}.interval_secs;
  return j;
}

// Passing no value clears the global interval, after which snapshot_settings reports null for it.
CmdResult set_global_snapshot_interval(ShellState& state, std::optional<std::uint64_t> secs) {
  // Read, change and write under the settings lock, so a concurrent change of
  // another key is not lost.
  auto saved = shell::update_config(state.config_file, [secs](shell::Config& c) { c.snapshot_interval_secs = secs; });
  if (!saved) return fail(saved.error());
  return Json(nullptr);
}

CmdResult disk_snapshot_interval(ShellState& state, const std::string& name, const std::string& space) {
  std::lock_guard lock(state.session_mutex);
  auto core = history_space(state, space);
  if (!core) return fail(core.error());
  auto active = active_disks(**core);
  if (!active) return fail(active.error().display());
  // The stored number is returned as it is, so 3600 gives 3600. Null covers two cases, a disk
  // without an interval of its own and a name not found among the active disks.
  for (const DiskEntry& e : *active)
    if (e.name == name) return e.snapshot_interval_secs ? Json(*e.snapshot_interval_secs) : Json(nullptr);
  return Json(nullptr);
}

CmdResult set_disk_snapshot_interval(ShellState& state, const std::string& name, const std::string& space,
                                     std::optional<std::uint64_t> secs) {
  std::lock_guard lock(state.session_mutex);
  auto core = history_space(state, space);
  if (!core) return fail(core.error());
  // An empty `secs` is passed on as it is, and a refusal by the catalog comes back as its display
  // text.
  if (auto set = set_snapshot_interval(**core, name, secs); !set) return fail(set.error().display());
  return Json(nullptr);
}

}  // namespace velmora::commands
