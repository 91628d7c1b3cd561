/*
 * Shows, publishes and resumes uploads of cloud disks that are waiting on this machine. A closed
 * disk is opened as a temporary Engine, which is either published in place or handed to a headless
 * worker; an open disk is reached through its entry in open_disks. After a sign-in,
 * resume_pending_sync picks the disks with traces of unfinished work in the account's cache folder
 * and passes each to resume_disk_sync. Session data is guarded by session_mutex and the open and
 * mounting disks by disks_mutex; where both are held, the session lock comes first. Slow work such
 * as publishing runs with neither held.
 */
#include "shells/desktop/commands/disks/uploads.hpp"

#include <chrono>
#include <system_error>
#include <vector>

#include "core/catalog/catalog.hpp"
#include "core/catalog/lifecycle.hpp"
#include "shells/desktop/commands/account/cloud_session.hpp"
#include "shells/desktop/state/settings.hpp"
#include "shells/desktop/shell_log.hpp"
#include "types/ids.hpp"
#include "types/result.hpp"

namespace velmora::commands {

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// A closed cloud disk opened for one command: its own engine, never entered
// in the open disks, dropped without a save.
Result<Engine, std::string> open_cloud_engine(ShellState& state, const std::string& name) {
  // Held through open_disk so that the session's core cannot be swapped or dropped by a sign-out
  // halfway. The engine is handed out and used after the lock is released.
  std::lock_guard lock(state.session_mutex);
  if (!state.session.cloud) return fail(kNotConnected);
  auto opened = open_disk(*state.session.cloud->core, name);
  if (!opened) return fail(opened.error().display());
  return std::move(*opened);
}

// A disk still being mounted counts as open. The answer can be outdated once the lock is released,
// which is why resume_disk_sync looks again before it enters a disk.
bool is_open(ShellState& state, const DiskKey& key) {
  std::lock_guard lock(state.disks_mutex);
  return state.open_disks.contains(key) || state.mounting.contains(key);
}

// Uploads the pending chunks and stores the state as a checkpoint. Only an
// unreachable store keeps the state for later (success, the offline notice
// raised); any other failure of the final write also keeps it locally, so
// nothing is lost, but is answered as the failure it is.
Result<void, std::string> publish_engine(Engine& engine, std::uint64_t now) {
  auto plan = engine.prepare_publish(now, "sync", "sync");
  if (!plan) return fail(plan.error().display());
  const CommitOutcome outcome = execute_commit_plan(*plan);
  // finish_commit runs whatever the outcome, since it is what lets the engine settle its state
  // after a failed or unreachable store. It consumes the plan, so the outcome has to be kept
  // separately.
  auto finished = engine.finish_commit(std::move(*plan), outcome);
  // The store's failure is reported ahead of an error from finish_commit, because it is the cause
  // the user needs to see.
  if (outcome.kind == CommitOutcome::Failed) return fail("storage: " + outcome.text);
  if (!finished) return fail(finished.error().display());
  return {};
}

// A folder that does not exist sets the error code just like an unreadable one, so in both cases
// the caller's `when_unreadable` is the answer.
bool folder_has_entry(const std::filesystem::path& dir, bool when_unreadable) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return when_unreadable;
  return it != std::filesystem::directory_iterator();
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

}  // namespace

// Needs a cloud session but not an online one, so the figures are available offline too. The
// engine is opened for the reading alone and dropped on return.
CmdResult pending_status(ShellState& state, const std::string& name) {
  auto engine = open_cloud_engine(state, name);
  if (!engine) return fail(engine.error());
  const PendingStatus st = engine->pending_status();
  Json out = Json::object();
  out["has_pending"] = st.state_file;
  out["files"] = st.files;
  out["chunks"] = st.chunks;
  return out;
}

CmdResult upload_status(ShellState& state, const std::string& name, const std::string& space) {
  // Declared outside the locked block so that the finished disks are destroyed after disks_mutex
  // is released.
  std::vector<OpenDiskPtr> finished;
  Json out = nullptr;
  {
    std::lock_guard lock(state.disks_mutex);
    // Done before the lookup, so a headless disk whose work has ended is no longer found, and the
    // page gets null for it instead of a stale figure.
    finished = take_finished_headless(state);
    if (auto it = state.open_disks.find({space, name}); it != state.open_disks.end()) {
      out = Json::object();
      out["pending"] = it->second->pending_uploads_reported();
      // An entry without a drive is one that only finishes its uploads, such as those
      // resume_disk_sync enters.
      out["closing"] = !it->second->holds_drive();
      // Divides by 1024 and drops the remainder: 2097152 gives 2048, and anything under 1024 gives
      // 0.
      out["kbps"] = it->second->upload_rate() >> 10;
    }
  }
  // Their workers have ended, so dropping them only closes the disks.
  finished.clear();
  return out;
}

// Works only on a closed disk, because it opens a second engine that must not compete with a
// mounted one. Being online is checked first, as publish_engine answers success when the store is
// unreachable and the user would take the changes for published.
CmdResult publish_disk(ShellState& state, const std::string& name) {
  if (is_open(state, {"cloud", name})) return fail(kUnmountBeforePublishText);
  {
    std::lock_guard lock(state.session_mutex);
    if (!state.session.cloud) return fail(kConnectAccountText);
    if (!state.session.cloud->online) return fail(kOfflinePublishText);
  }
  auto engine = open_cloud_engine(state, name);
  if (!engine) return fail(engine.error());
  if (auto done = publish_engine(*engine, state.now_secs()); !done) return fail(done.error());
  return Json(nullptr);
}

CmdResult sync_now(ShellState& state, const std::string& name) {
  {
    std::lock_guard lock(state.session_mutex);
    if (!state.session.cloud) return fail(kConnectAccountText);
    if (!state.session.cloud->online) return fail(kOfflineSyncText);
  }
  // The share is taken out under the lock and used after it, so a long publish does not hold up
  // upload_status, which runs on the window's thread.
  std::optional<MountShare> share;
  {
    std::lock_guard lock(state.disks_mutex);
    if (auto it = state.open_disks.find({"cloud", name}); it != state.open_disks.end()) share = it->second->share();
  }
  if (!share) return fail(kMountToSyncText);
  std::optional<std::string> failure;
  // The lambda writes to a local by reference, so run_blocking has to be done with it before
  // returning. Two failures are told apart below: the call itself failing, and the publish
  // reporting an error text.
  auto ran = run_blocking([&] { failure = MountHandle::publish_snapshot(*share, "sync", "sync"); });
  if (!ran) return fail(sys_error(ran.error()));
  if (failure) return fail(sys_error(*failure));
  return Json(nullptr);
}

// Doubt counts as yes: the price is one engine opened for nothing, and resume_disk_sync then
// returns false when no chunk is pending and there is no state.
bool has_pinned_chunks(const std::filesystem::path& chunks_dir, const std::string& disk_hex) {
  return folder_has_entry(chunks_dir / disk_hex / "pins", true);
}

// Doubt counts as no here, since a missing folder just means that nothing was staged.
bool has_staged_chunks(const std::filesystem::path& chunks_dir, const std::string& disk_hex) {
  return folder_has_entry(chunks_dir / disk_hex / "staging", false);
}

std::optional<AutoSnapshotPolicy> resume_snapshot_policy(ShellState& state, const DiskEntry& entry) {
  {
    std::lock_guard lock(state.session_mutex);
    if (!state.session.cloud || !state.session.cloud->online) return std::nullopt;
  }
  // The disk's own interval wins, then the one in the settings, then 600 seconds. With 300 on the
  // disk and 900 in the settings the result is 300; the settings are read only when the disk has
  // none.
  std::uint64_t interval = 600;
  if (entry.snapshot_interval_secs) {
    interval = *entry.snapshot_interval_secs;
  } else if (auto global = shell::load_config(state.config_file, state.shell_env).snapshot_interval_secs) {
    interval = *global;
  }
  AutoSnapshotPolicy policy;
  policy.interval_secs = interval;
  // The windows are one day, 30 days and 365 days in seconds, and keep_all_secs equals the 30 days
  // of the daily window.
  policy.hourly_window_secs = 86400;
  policy.daily_window_secs = 2592000;
  policy.weekly_window_secs = 31536000;
  policy.keep_all_secs = 2592000;
  return policy;
}

Result<bool, std::string> resume_disk_sync(ShellState& state, const DiskEntry& entry, bool has_state) {
  const std::string hex = hex_id16(entry.id);
  // Remembers which session the work belongs to. Holding the shared pointer also keeps that Core
  // alive, so a later session cannot get the same address and pass the comparison below.
  std::shared_ptr<Core> started_for;
  {
    std::lock_guard lock(state.session_mutex);
    if (state.session.cloud) started_for = state.session.cloud->core;
  }
  auto engine = open_cloud_engine(state, entry.name);
  if (!engine) return std::unexpected(engine.error());
  const std::uint64_t pending = engine->pending_count();
  if (!has_state && pending == 0) return false;
  // Only a kept state remains and no chunks, so it is published right here instead of starting a
  // worker.
  if (pending == 0) {
    shell::timing_log(fill("sync.riprende disco={} coda_offline (pubblicazione)", {hex}), state.shell_env);
    const auto t = std::chrono::steady_clock::now();
    if (auto done = publish_engine(*engine, state.now_secs()); !done) return std::unexpected(done.error());
    shell::timing_log(fill("sync.riprende ok disco={} ms={}", {hex, std::to_string(ms_since(t))}), state.shell_env);
    return true;
  }
  auto policy = resume_snapshot_policy(state, entry);
  shell::timing_log(
      fill("sync.riprende disco={} chunk_da_caricare={} (drenaggio in background)", {hex, std::to_string(pending)}),
      state.shell_env);
  if (!state.drive_host) return std::unexpected(std::string("host del file system non disponibile"));
  // The engine is moved into the host and must not be used after this line.
  auto started = state.drive_host->start_headless(std::move(*engine), policy);
  if (!started) return std::unexpected(started.error());
  OpenDiskPtr late;
  {
    // Under the sign-in lock, which a sign-out takes before it empties the
    // open disks: either the disk is entered before that and closed by the
    // sign-out, or the session it was started for is gone and it is not
    // entered at all.
    std::lock_guard session(state.session_mutex);
    // Signing out and in again also fails this test, since the new session has another core.
    const bool current = state.session.cloud && state.session.cloud->core == started_for;
    // Taken while the session lock is held; code that needs both must keep this order or it can
    // deadlock.
    std::lock_guard lock(state.disks_mutex);
    const DiskKey key{"cloud", entry.name};
    // The key is checked before the emplace, which would not replace an existing entry; the
    // started disk is kept in `late` so that it is dropped after the locks.
    if (!current || state.open_disks.contains(key) || state.mounting.contains(key)) {
      late = std::move(*started);
    } else {
      state.open_disks.emplace(key, std::move(*started));
    }
  }
  // Signed out, or the user opened the disk meanwhile: ours finishes its
  // uploads and goes (off every lock).
  if (late) {
    late.reset();
    return false;
  }
  return true;
}

void resume_pending_sync(ShellState& state) {
  const auto start = std::chrono::steady_clock::now();
  std::string email;
  std::vector<DiskEntry> entries;
  bool connected = false;
  {
    std::lock_guard lock(state.session_mutex);
    if (state.session.cloud && state.session.cloud->online) {
      connected = true;
      email = state.session.cloud->email;
      // The list is moved out so that the loop below runs without the lock. If it cannot be read,
      // it stays empty and the summary reports zero disks.
      if (auto active = active_disks(*state.session.cloud->core)) entries = std::move(*active);
    }
  }
  if (connected) {
    const std::filesystem::path dir = account_cache_dir(state.product_dir, email);
    const std::filesystem::path pending_dir = dir / "pending";
    const std::filesystem::path chunks_dir = dir / "chunks";
    std::uint32_t examined = 0;
    std::uint32_t resumed = 0;
    for (const DiskEntry& entry : entries) {
      if (is_open(state, {"cloud", entry.name})) continue;
      const std::string hex = hex_id16(entry.id);
      std::error_code ec;
      const bool has_state = std::filesystem::exists(pending_dir / hex / "state", ec);
      // These folder checks are cheap and spare opening an engine for disks that show no sign of
      // pending work.
      if (!has_state && !has_pinned_chunks(chunks_dir, hex) && !has_staged_chunks(chunks_dir, hex)) continue;
      ++examined;
      auto done = resume_disk_sync(state, entry, has_state);
      // A failure is logged and the loop goes on, so one bad disk does not hold back the others.
      // With two disks examined and one failing, the summary reads esaminati=2 ripresi=1 if the
      // other had work.
      if (!done) {
        shell::timing_log(fill("sync.riprende fallita disco={} ({})", {hex, done.error()}), state.shell_env);
      } else if (*done) {
        ++resumed;
      }
    }
    shell::timing_log(
        fill("sync.ripresa esaminati={} ripresi={}", {std::to_string(examined), std::to_string(resumed)}),
        state.shell_env);
  }
  shell::timing_log(fill("sync.ripresa completata ms={}", {std::to_string(ms_since(start))}), state.shell_env);
}

}  // namespace velmora::commands
