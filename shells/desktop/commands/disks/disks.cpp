/*
 * Takes a disk through its life in the shell: creation, listing, mounting, unmounting, trash,
 * restore and final removal, in the local and the cloud data space. session_mutex guards the data
 * spaces, disks_mutex the table of open disks with the keys and letters reserved by work under
 * way, and progress_mutex the reclaim figures. Mounting, detaching and dropping a handle run off
 * the table's lock, while a reserved key keeps other commands away. A purge removes the metadata
 * at once and leaves the chunks to a background task, which then finalizes the catalog entry;
 * resume_reclaim_tasks starts that task again for entries still marked.
 */
#include "shells/desktop/commands/disks/disks.hpp"

#include <algorithm>
#include <chrono>
#include <variant>

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "core/catalog/catalog.hpp"
#include "core/catalog/lifecycle.hpp"
#include "core/catalog/reclaim.hpp"
#include "types/text.hpp"
#include "core/catalog/size_listing.hpp"
#include "core/records/disk_keys.hpp"
#include "shells/desktop/commands/account/cloud_session.hpp"
#include "shells/desktop/commands/disks/disk_cache.hpp"
#include "shells/desktop/commands/disks/drives.hpp"
#include "shells/desktop/shell_log.hpp"
#include "shells/desktop/state/settings.hpp"
#include "types/ids.hpp"
#include "types/result.hpp"

namespace velmora::commands {

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

std::string ms_from(std::chrono::steady_clock::time_point start) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

Json size_point_json(const SizePoint& p) {
  Json j = Json::object();
  j["at"] = p.at;
  j["bytes"] = p.bytes;
  j["seq"] = p.seq;
  j["kind"] = p.kind;
  j["title"] = p.title;
  return j;
}

// Fills a row with neutral values. Live and reclaiming disks both start from it, so the page finds
// these keys in either kind of row; list_disks then overwrites what it knows.
Json disk_info_json(const std::string& id, const std::string& name,
                    const std::optional<std::string>& description, const std::string& space) {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["description"] = description ? Json(*description) : Json(nullptr);
  j["files"] = 0;
  j["dirs"] = 0;
  j["logical_bytes"] = 0;
  j["physical_bytes"] = 0;
  j["mounted_on"] = nullptr;
  j["mount_path"] = nullptr;
  j["closing"] = false;
  j["needs_reauth"] = false;
  j["formato_da_convertire"] = false;
  j["is_byo"] = false;
  j["byo_provider"] = nullptr;
  j["space"] = space;
  j["size_history"] = Json::array();
  j["damaged"] = false;
  j["reclaiming"] = false;
  j["reclaiming_done"] = 0;
  j["reclaiming_total"] = 0;
  return j;
}

// Runs in the background after a purge: removes the disk's objects from the target stores and,
// only if that succeeded, finalizes the catalog entry. When the removal fails the entry stays
// marked, which is what resume_reclaim_tasks looks for.
void reclaim_disk_task(ShellState& state, std::string space, DiskId id,
                       std::vector<ObjectStorePtr> targets, bool secure) {
  // Raised when the task starts to run, not when it is queued, and lowered as its last step;
  // reclaim_active reports this number.
  state.reclaim_running->fetch_add(1, std::memory_order_relaxed);
  const std::string hex = hex_id16(id);
  CoreResult<void> done;
  if (secure) {
    // This path reports no progress, so the listing shows such a disk at 0 of 0 while it runs.
    done = reclaim_disk(targets, id, true);
  } else {
    done = reclaim_disk_objects(targets, id, [&state, &hex](std::uint64_t n, std::uint64_t total) {
      // Progress is reported under its own small lock, so a long removal never holds the sign-in
      // lock or the table's lock.
      std::lock_guard lock(state.progress_mutex);
      state.reclaim_progress[hex] = {n, total};
    });
  }
  std::optional<std::string> error;
  if (done) {
    std::lock_guard lock(state.session_mutex);
    // The Core is looked up afresh under the lock: a sign-out during the removal may have ended
    // the one the purge started with.
    if (auto core = space_session(state, space)) {
      if (auto finalized = reclaim_finalize(**core, id); !finalized) {
        error = finalized.error().display();
        shell::debug_log(fill("reclaim_finalize id={} err={}", {hex, *error}), state.shell_env);
      }
    }
  } else {
    error = done.error().display();
    shell::debug_log(fill("reclaim id={} err={}", {hex, *error}), state.shell_env);
  }
  // The progress entry goes only once the catalog no longer lists the disk,
  // so a listing never shows a finished reclamation at 0 / 0. A failed one
  // stays listed with its error; the next sign-in tries again.
  {
    std::lock_guard lock(state.progress_mutex);
    state.reclaim_progress.erase(hex);
    // A success also clears the error left by an earlier attempt, so the row does not keep an
    // outdated text.
    if (error) state.reclaim_errors[hex] = *error;
    else state.reclaim_errors.erase(hex);
  }
  state.reclaim_running->fetch_sub(1, std::memory_order_relaxed);
}

// The task owns its copies of the space, the id and the stores, so the caller may return at once.
// The shell state is held by reference and must outlive the task.
void spawn_reclaim(ShellState& state, std::string space, DiskId id, std::vector<ObjectStorePtr> targets,
                   bool secure) {
  state.tasks.spawn([&state, space = std::move(space), id, targets = std::move(targets), secure]() mutable {
    reclaim_disk_task(state, std::move(space), id, std::move(targets), secure);
  });
}

// Marks the entry reclaiming and stores the catalog before anything of the
// disk is removed; a failure after that mark puts the entry back, so a failed
// purge leaves the disk as it was.
CoreResult<DiskEntry> purge_entry(const Core& core, const std::string& name, bool secure, std::uint64_t now) {
  auto catalog = load_catalog(core);
  if (!catalog) return std::unexpected(catalog.error());
  DiskEntry* entry = nullptr;
  // Matches active and trashed disks alike but passes over one already being reclaimed, so
  // repeating a purge cannot pick an entry that is on its way out.
  for (DiskEntry& e : catalog->disks)
    if (e.name == name && !e.is_reclaiming()) {
      entry = &e;
      break;
    }
  if (!entry) return std::unexpected(CoreError(CoreError::DiskNotFound));
  entry->reclaiming = now;
  // A copy with the mark set, which serves the steps below and the caller once the catalog is
  // gone.
  const DiskEntry purged = *entry;
  if (auto saved = save_catalog(core, *catalog); !saved) return std::unexpected(saved.error());

  // Only the disk's metadata goes here; its chunks go in the reclamation. The
  // local space keeps both in one folder, where removing the whole prefix
  // would delete every chunk before the page gets its answer.
  BlobStorePtr meta = core.disk_meta_store(purged.mode);
  StorageResult<void> removed;
  // Stops at the first part that fails; the error then decides whether the mark is taken back
  // below.
  for (const std::string& part :
       {journal_prefix(purged.id), state_object_key(purged.id), dk_object_key(purged.id)}) {
    removed = secure ? meta->remove_prefix_secure(part) : meta->remove_prefix(part);
    if (!removed) break;
  }
  if (!removed) {
    // Found by id, which unlike the name cannot also match another entry. The result of saving is
    // dropped because the removal error is the one worth reporting.
    for (DiskEntry& e : catalog->disks)
      if (e.id == purged.id) e.reclaiming.reset();
    (void)save_catalog(core, *catalog);
    return std::unexpected(CoreError(removed.error()));
  }
  // Only now, with the purge stored, do the local cache and pending folders go.
  core.remove_local_dirs(purged.id);
  return purged;
}

// A cloud disk mounted while the connection is online takes automatic
// snapshots: at its own interval, else the settings' one, else 600 s; every
// snapshot of the last 30 days stays.
std::optional<AutoSnapshotPolicy> cloud_snapshot_policy(ShellState& state, const std::string& name) {
  // Stays empty when the disk has no interval of its own, is not listed or the catalog cannot be
  // read; all three fall back to the settings.
  std::optional<std::uint64_t> own;
  {
    std::lock_guard lock(state.session_mutex);
    const auto& cloud = state.session.cloud;
    // No policy means the disk is mounted without automatic snapshots.
    if (!cloud || !cloud->online) return std::nullopt;
    if (auto entries = active_disks(*cloud->core))
      for (const DiskEntry& e : *entries)
        if (e.name == name) {
          own = e.snapshot_interval_secs;
          break;
        }
  }
  AutoSnapshotPolicy policy;
  // An own interval of 300 gives 300; with none, a settings value of 900 gives 900; with neither
  // it is 600. The settings file is read in every case, since value_or evaluates its argument
  // first, and that happens after the sign-in lock is released.
  policy.interval_secs = own.value_or(
      shell::load_config(state.config_file, state.shell_env).snapshot_interval_secs.value_or(600));
  // The windows span 1, 30 and 365 days in seconds. The keep-all span of 30 days covers the first
  // two completely, so thinning can only touch older snapshots.
  policy.hourly_window_secs = 86400;
  policy.daily_window_secs = 2592000;
  policy.weekly_window_secs = 31536000;
  policy.keep_all_secs = 2592000;
  return policy;
}

}  // namespace

// The caller holds session_mutex, and keeps it for as long as it uses the returned Core, which the
// session owns. Any space other than "cloud" means the local one.
Result<Core*, std::string> space_session(ShellState& state, const std::string& space) {
  if (space == "cloud") {
    if (!state.session.cloud) return std::unexpected(std::string(kNotConnected));
    return state.session.cloud->core.get();
  }
  if (!state.session.local) return std::unexpected(std::string(kNotSignedIn));
  return &*state.session.local;
}

// A taken name gets a different text when its holder sits in the trash, where the user would not
// see it in the disk list. If the trash cannot be read the plain text is used. It reads through
// the Core, so callers still hold the sign-in lock.
std::string creation_error_text(const Core& core, const std::string& name, const CoreError& error) {
  if (error.kind() == CoreError::DiskExists) {
    if (auto trashed = list_trashed_disks(core)) {
      for (const TrashedDisk& t : *trashed)
        if (t.name == name)
          return "Un disco chiamato «" + name +
                 "» è nel Cestino dischi (eliminato, ma recuperabile per 30 giorni), e ne tiene ancora "
                 "il nome. Aprilo dal «🗑 Cestino dischi» per ripristinarlo o eliminarlo "
                 "definitivamente, oppure scegli un altro nome.";
    }
    return "Esiste già un disco con questo nome.";
  }
  if (const StorageError* se = error.storage_error(); se && se->kind() == StorageError::Kind::Offline)
    return "Server Velmora non raggiungibile: il disco non è stato creato. Riprova quando torna "
           "disponibile.";
  return error.display();
}

// Local and Velmora backends add no name, so a disk made of those alone yields nothing and counts
// as not brought by the user.
std::optional<std::string> byo_provider_label(const std::vector<BackendConfig>& backends) {
  std::vector<std::string> names;
  for (const BackendConfig& b : backends) {
    std::visit(
        [&names](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, BackendConfig::S3>) names.push_back("S3");
          else if constexpr (std::is_same_v<T, BackendConfig::WebDav>) names.push_back("WebDAV");
          else if constexpr (std::is_same_v<T, BackendConfig::Dropbox>) names.push_back("Dropbox");
          else if constexpr (std::is_same_v<T, BackendConfig::Gdrive>) names.push_back("Google Drive");
          else if constexpr (std::is_same_v<T, BackendConfig::OneDrive>) names.push_back("OneDrive");
        },
        b.value);
  }
  if (names.empty()) return std::nullopt;
  // Sorting comes first because unique only drops neighbours that are equal. Dropbox, S3, Dropbox
  // becomes "Dropbox + S3", whatever the order of the backends.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " + ") + n;
  return out;
}

// Recognizes a format error by phrases in its display text, so rewording those messages in the
// engine must be matched here. Text without the first phrase is not a format error and yields
// nothing.
std::optional<std::string> disk_format_message(std::string_view text) {
  if (text.find("formato dei dati") == std::string_view::npos) return std::nullopt;
  if (text.find("più recente") != std::string_view::npos)
    return "Questo disco è stato creato con una versione più recente di Velmora. Aggiorna l'app per "
           "aprirlo: così com'è, aprirlo rischierebbe di danneggiarne i dati.";
  return "Questo disco è in un formato non più supportato da questa versione di Velmora.";
}

// The more specific texts are tried first; what matches neither goes out through sys_error.
std::string mount_error_text(const CoreError& error) {
  const std::string t = error.display();
  if (t.find("offline: server non raggiungibile") != std::string::npos)
    return "Server Velmora non raggiungibile: controlla la connessione e riprova.";
  if (auto msg = disk_format_message(t)) return *msg;
  return sys_error(t);
}

namespace {

// What the listing reads of one data space under the sign-in lock.
struct SpaceListing {
  std::string space;
  std::vector<DiskSizeInfo> sizes;
  // Keyed by the hex id and filled for active disks; an empty value marks a disk with no brought
  // provider.
  std::map<std::string, std::optional<std::string>> labels;
  std::vector<DiskEntry> reclaiming;
};

// One catalog read per space.
Result<SpaceListing, std::string> read_space(const Core& core, std::string space) {
  SpaceListing out{std::move(space), {}, {}, {}};
  auto listed = read_disk_listing(core);
  if (!listed) return fail(listed.error().display());
  out.sizes = std::move(listed->sizes);
  for (const DiskEntry& e : listed->active) out.labels[hex_id16(e.id)] = byo_provider_label(e.backends);
  out.reclaiming = std::move(listed->reclaiming);
  return out;
}

}  // namespace

// Works in two steps: the catalogs are read under the sign-in lock, then joined with the table of
// open disks under its own lock. The two locks are not held together, so a disk may change state
// between the steps and the row shows the later state of the table.
CmdResult list_disks(ShellState& state) {
  std::vector<SpaceListing> spaces;
  {
    std::lock_guard lock(state.session_mutex);
    if (!state.session.local) return fail(kNotSignedIn);
    auto local = read_space(*state.session.local, "local");
    if (!local) return std::unexpected(local.error());
    spaces.push_back(std::move(*local));
    if (state.session.cloud) {
      // A cloud space that cannot be read never hides the local disks.
      if (auto cloud = read_space(*state.session.cloud->core, "cloud"))
        spaces.push_back(std::move(*cloud));
      else
        shell::debug_log("list_disks: spazio cloud illeggibile (" + cloud.error() + ")", state.shell_env);
    }
  }

  Json out = Json::array();
  // Declared outside the locked block so the handles outlive it and are destroyed after the lock
  // is released.
  std::vector<OpenDiskPtr> finished;
  {
    std::lock_guard lock(state.disks_mutex);
    // Done before the rows are built, so a handle taken out here no longer marks its disk as
    // closing.
    finished = take_finished_headless(state);
    for (const SpaceListing& sp : spaces) {
      for (const DiskSizeInfo& d : sp.sizes) {
        const std::string id = hex_id16(d.id);
        Json j = disk_info_json(id, d.name, d.description, sp.space);
        j["files"] = d.files;
        j["dirs"] = d.dirs;
        j["logical_bytes"] = d.logical_bytes;
        j["physical_bytes"] = d.physical_bytes;
        j["damaged"] = d.damaged;
        for (const SizePoint& p : d.size_history) j["size_history"].push_back(size_point_json(p));
        if (auto l = sp.labels.find(id); l != sp.labels.end() && l->second) {
          j["byo_provider"] = *l->second;
          j["is_byo"] = true;
        }
        // A disk in the table that holds no drive was detached by an unmount with uploads left,
        // and is shown as closing.
        if (auto h = state.open_disks.find({sp.space, d.name}); h != state.open_disks.end()) {
          if (h->second->holds_drive()) {
            j["mounted_on"] = h->second->drive();
            // The letter names a folder here: the card shows where it is.
            if (valid_drive(h->second->drive())) j["mount_path"] = mount_point(state, h->second->drive()).string();
          }
          else j["closing"] = true;
          j["needs_reauth"] = h->second->needs_reauth();
        }
        // Looked up apart from the open table, because the flag belongs to the space and name and
        // not to a handle.
        j["formato_da_convertire"] = state.legacy_format_disks.contains({sp.space, d.name});
        out.push_back(std::move(j));
      }
    }
    // Taken while disks_mutex is held. Code that needs both must keep this order, or two threads
    // could wait for each other.
    std::lock_guard progress(state.progress_mutex);
    for (const SpaceListing& sp : spaces) {
      for (const DiskEntry& e : sp.reclaiming) {
        const std::string id = hex_id16(e.id);
        Json j = disk_info_json(id, e.name, e.description, sp.space);
        if (auto l = byo_provider_label(e.backends)) {
          j["byo_provider"] = *l;
          j["is_byo"] = true;
        }
        j["reclaiming"] = true;
        // Without an entry, as before the first progress report, the row keeps 0 of 0.
        if (auto p = state.reclaim_progress.find(id); p != state.reclaim_progress.end()) {
          j["reclaiming_done"] = p->second.first;
          j["reclaiming_total"] = p->second.second;
        }
        const auto failed = state.reclaim_errors.find(id);
        // Added to reclaiming rows alone, null when no attempt has failed.
        j["reclaiming_error"] = failed != state.reclaim_errors.end() ? Json(failed->second) : Json(nullptr);
        out.push_back(std::move(j));
      }
    }
  }
  // Their workers are done, so dropping them is quick; still off the lock.
  finished.clear();
  return out;
}

std::optional<std::string> disk_name_fault(std::string_view given) {
  // The name is kept without the white space around it.
  const std::string_view name = trim_white_space(given);
  if (name.empty()) return std::string("Il nome del disco non può essere vuoto.");
  // Must come before the loop, which can then count on well-formed sequences while decoding.
  if (!is_utf8(name)) return std::string("Il nome del disco non è un testo valido.");
  // Length is measured in UTF-16 units, not bytes or characters: a character beyond U+FFFF counts
  // as 2, so 64 such characters make 128 and pass, while 65 make 130 and are refused.
  std::size_t units = 0;
  const auto n = static_cast<std::int32_t>(name.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 cp = 0;
    // Moves the index past the whole character, which is why the loop has no step of its own.
    U8_NEXT(name.data(), i, n, cp);
    // Controls (a NUL, a line break) and the marks that turn the text's
    // direction (which make a name read as another) have no place in a name.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) ||
        cp == 0x200E || cp == 0x200F || cp == 0x061C)
      return std::string("Il nome del disco contiene caratteri non ammessi.");
    units += U16_LENGTH(cp);
  }
  if (units > 128) return std::string("Il nome del disco può avere al massimo 128 caratteri.");
  return std::nullopt;
}

CmdResult create_disk(ShellState& state, const std::string& name) {
  if (auto fault = disk_name_fault(name)) return fail(*fault);
  std::lock_guard lock(state.session_mutex);
  if (!state.session.local) return fail(kNotSignedIn);
  const Core& core = *state.session.local;
  // The engine opened here is dropped on return; mount_disk opens the disk again when the user
  // mounts it.
  auto opened = open_or_create_disk(core, name);
  if (!opened) return fail(creation_error_text(core, name, opened.error()));
  return Json(nullptr);
}

// Reserves the key and the letter under the table's lock, opens or re-attaches the disk with that
// lock released, then swaps the reservation for a table entry in one locked step. Answers whether
// the disk is in the legacy format. Once the reservation is made, any new early return has to call
// release first, or the disk and letter stay blocked.
CmdResult mount_disk(ShellState& state, const std::string& name, const std::string& drive,
                     const std::string& space) {
  // Checked before any path is built from it.
  if (!valid_drive(drive)) return fail(kBadDriveText);
  const DiskKey key{space, name};
  const auto start = std::chrono::steady_clock::now();
  const std::string busy = "Disco già montato.";
  const auto in_use_text = [](const std::string& d) {
    return "La lettera " + d + " è già in uso: scegline un'altra.";
  };
  // Another mount really sits on the letter's folder: say which folder.
  const auto attach_error = [&](const std::string& d, const std::filesystem::path& folder,
                                const std::string& text) {
    return text.find("D0000035") != std::string::npos
               ? "La lettera " + d + " è già in uso: la cartella " + folder.string() +
                     " è occupata da un altro montaggio. Scegline un'altra."
               : sys_error(text);
  };
  // Needs disks_mutex. It compares the letter without asking whether the drive is still held, so a
  // detached disk keeps its letter from others for as long as its handle names it.
  const auto taken_by_other = [&state](const std::string& d) {
    for (const auto& [k, disk] : state.open_disks)
      if (disk->drive() == d) return true;
    return state.mounting_drives.contains(d);
  };

  // A detached disk comes back on its own letter, without reopening it. The
  // handle leaves the map while it re-attaches, so the lock is not held
  // across the mount; the key stays reserved meanwhile.
  OpenDiskPtr detached;
  // The letter really used from here on. It differs from the requested one when a detached disk
  // returns to its own: asked for X but detached from V, the disk goes back to V.
  std::string target = drive;
  {
    std::lock_guard lock(state.disks_mutex);
    if (state.mounting.contains(key)) return fail(busy);
    auto it = state.open_disks.find(key);
    if (it != state.open_disks.end()) {
      // Still holding its drive means it is mounted, not detached.
      if (it->second->holds_drive()) return fail(busy);
      if (!it->second->drive().empty() && valid_drive(it->second->drive())) target = it->second->drive();
      detached = std::move(it->second);
      state.open_disks.erase(it);
    } else if (taken_by_other(drive)) {
      return fail(in_use_text(drive));
    }
    // Reserved under the same lock as the checks above, so two mounts of one disk or one letter
    // cannot both get through.
    state.mounting.insert(key);
    state.mounting_drives.insert(target);
  }
  // The caller must hold disks_mutex.
  const auto release = [&] {
    state.mounting.erase(key);
    state.mounting_drives.erase(target);
  };
  const std::filesystem::path mp = mount_point(state, target);
  if (mp.empty()) {
    std::lock_guard lock(state.disks_mutex);
    release();
    return fail(sys_error("nessuna cartella per le unità: imposta XDG_RUNTIME_DIR o HOME"));
  }

  if (detached) {
    auto attached = detached->reattach(target, mp);
    // Read before the handle is moved back into the table below.
    const bool legacy = detached->legacy_format();
    {
      std::lock_guard lock(state.disks_mutex);
      // Release and re-entry share one locked section, so no other command finds the key neither
      // reserved nor open. The handle goes back even if re-attaching failed, which leaves the disk
      // detached as before and open to another try.
      release();
      state.open_disks.emplace(key, std::move(detached));
      if (attached && legacy) state.legacy_format_disks.insert(key);
    }
    if (!attached) return fail(attach_error(target, mp, attached.error()));
    if (state.opener) (void)state.opener(mp);  // the mount stands whether or not a window opens
    shell::timing_log(fill("mount.reattach ms={} name={} (ri-aggancio, no riapertura)", {ms_from(start), name}),
                      state.shell_env);
    return Json(legacy);
  }

  // Kept outside the block so the opened engine survives the sign-in lock, which covers the
  // opening but not the mount.
  std::optional<Engine> engine;
  std::string open_error;
  {
    std::lock_guard lock(state.session_mutex);
    auto core = space_session(state, space);
    if (!core) {
      // Failures are kept as text instead of returned, because the reservation has to be released
      // first, and that takes the table's lock after the sign-in lock is gone.
      open_error = core.error();
    } else if (auto opened = open_disk(**core, name); opened) {
      engine.emplace(std::move(*opened));
    } else if (opened.error().kind() == CoreError::DiskNotFound) {
      // Only the create commands create disks.
      open_error = std::string(kDiskNotFound);
    } else {
      open_error = mount_error_text(opened.error());
    }
  }
  if (!engine || !state.drive_host) {
    std::lock_guard lock(state.disks_mutex);
    release();
    if (!engine) return fail(open_error);
    return fail(sys_error("host del file system non disponibile"));
  }
  const std::string open_ms = ms_from(start);

  const std::optional<AutoSnapshotPolicy> policy = space == "cloud" ? cloud_snapshot_policy(state, name) : std::nullopt;
  // Both times count from the start of the command, so ret_ms includes open_ms.
  const std::string ret_ms = ms_from(start);
  // The drive host creates the folder (owner-only) when it mounts.
  auto mounted = state.drive_host->mount_with_policy(std::move(*engine), target, mp, policy);
  bool legacy = false;
  {
    std::lock_guard lock(state.disks_mutex);
    // The reservation ends whether or not the mount worked; on success the entry below replaces it
    // before the lock is released.
    release();
    if (!mounted) return fail(attach_error(target, mp, mounted.error()));
    legacy = (*mounted)->legacy_format();
    state.open_disks.emplace(key, std::move(*mounted));
    if (legacy) state.legacy_format_disks.insert(key);
  }
  if (legacy) shell::timing_log(fill("mount.formato_precedente name={}", {name}), state.shell_env);
  if (state.opener) (void)state.opener(mp);  // the mount stands whether or not a window opens
  shell::timing_log(
      fill("mount.total ms={} open_ms={} ret_ms={} name={} drive={}", {ms_from(start), open_ms, ret_ms, name, drive}),
      state.shell_env);
  return Json(legacy);
}

// Ends in one of three ways. A disk that is not mounted is a no-op. With uploads left, the drive
// is detached but the handle stays in the table to finish them, and a later mount can pick it up
// again. Otherwise the handle leaves the table and is closed before the answer.
CmdResult unmount_disk(ShellState& state, const std::string& name, const std::string& space) {
  const DiskKey key{space, name};
  const auto start = std::chrono::steady_clock::now();
  const auto total = [&](std::string_view mode) {
    shell::timing_log(
        fill("unmount.total ms={} mode={} name={} space={}", {ms_from(start), std::string(mode), name, space}),
        state.shell_env);
  };
  // Held while the unmount works: no sign-out or quit can free the disk under
  // it, and the key stays reserved so no mount, purge or listing drops it.
  OpenDiskPtr disk;
  bool copying = false;
  {
    std::lock_guard lock(state.disks_mutex);
    // Another mount or unmount of it is under way: nothing to do here.
    if (state.mounting.contains(key)) return Json(nullptr);
    auto it = state.open_disks.find(key);
    if (it != state.open_disks.end() && it->second->holds_drive()) {
      // Read under the table's lock together with the reservation: when a file is open for
      // writing, nothing is reserved and the disk stays mounted.
      copying = it->second->writing_handle_count() > 0;
      if (!copying) {
        disk = it->second;
        state.mounting.insert(key);
      }
    }
  }
  if (copying) {
    shell::timing_log(fill("unmount.blocked ms={} name={} (copia in corso)", {ms_from(start), name}), state.shell_env);
    return fail(
        "Il disco è in uso: una copia è ancora in corso. Attendi che finisca (o annullala) prima di "
        "chiudere il disco.");
  }
  if (!disk) {
    total("noop");
    return Json(nullptr);
  }
  // Takes the table's lock itself, unlike the one in mount_disk, so it must not be called with
  // that lock held.
  const auto release = [&state, &key] {
    std::lock_guard lock(state.disks_mutex);
    state.mounting.erase(key);
  };
  // The live count, which waits for the disk's own lock: never under the
  // table's lock.
  if (disk->pending_uploads() > 0) {
    Result<void, std::string> detached;
    const auto t = std::chrono::steady_clock::now();
    auto ran = run_blocking([&] { detached = disk->detach(); });
    // Comes before the error checks, so the key is free again on each return below.
    release();
    // Tested before the detach result, which starts out as a success and means something only if
    // the work really ran.
    if (!ran) return fail(ran.error());
    if (!detached) return fail(sys_error(detached.error()));
    shell::timing_log(fill("unmount.deferred detach+ckpt_ms={} name={}", {ms_from(t), name}), state.shell_env);
    total("deferred");
    return Json(nullptr);
  }
  {
    std::lock_guard lock(state.disks_mutex);
    state.mounting.erase(key);
    // A sign-out meanwhile took it already, and drops it itself.
    auto it = state.open_disks.find(key);
    // Compares the handle as well as the key, so an entry that no longer belongs to this unmount
    // is left alone.
    if (it != state.open_disks.end() && it->second == disk) state.open_disks.erase(it);
  }
  // A state kept locally before this unmount is published once it is closed.
  const bool pending = disk->has_local_state_file();
  const auto t = std::chrono::steady_clock::now();
  // With the table's reference gone, dropping this one closes the disk unless another command
  // still holds it. That can take a while, so it runs with no lock held.
  auto ran = run_blocking([&disk] { disk.reset(); });
  if (!ran) return fail(ran.error());
  const std::string drop_ms = ms_from(t);
  const auto synced = std::chrono::steady_clock::now();
  // Comes after the drop because the publishing opens the disk anew and must see the state the
  // close left behind.
  if (space == "cloud" && pending) sync_after_unmount(state, name);
  shell::timing_log(fill("unmount.immediate drop_ms={} sync_ms={} pending={} name={}",
                         {drop_ms, ms_from(synced), pending ? "true" : "false", name}),
                    state.shell_env);
  total("immediate");
  return Json(nullptr);
}

// Opens the closed disk once more and publishes the state kept locally. It is best effort:
// offline, or when the disk cannot be opened, it returns quietly, and the result of publishing
// does not change the unmount's answer.
void sync_after_unmount(ShellState& state, const std::string& name) {
  {
    std::lock_guard lock(state.session_mutex);
    // The block ends here because open_cloud_disk takes the sign-in lock itself.
    if (!state.session.cloud || !state.session.cloud->online) return;
  }
  auto engine = open_cloud_disk(state, name);
  // The final save of the unmount may have reached the cloud after all.
  if (!engine || !engine->has_pending_state_file()) return;
  (void)engine->publish(state.now_secs(), "sync", "sync");
}

// Refuses while the disk is mounted, being mounted or still uploading; only a disk absent from the
// table reaches the catalog.
CmdResult delete_disk(ShellState& state, const std::string& name, const std::string& space) {
  {
    std::lock_guard lock(state.disks_mutex);
    if (state.mounting.contains({space, name})) return fail("Chiudi il disco prima di eliminarlo.");
    if (auto it = state.open_disks.find({space, name}); it != state.open_disks.end()) {
      if (it->second->holds_drive()) return fail("Chiudi il disco prima di eliminarlo.");
      // Uses the cached count because the table's lock is held; the live one waits for the disk's
      // own lock.
      return fail("Sincronizzazione in corso (" + std::to_string(it->second->pending_uploads_cached()) +
                  " blocchi da caricare): attendi che finisca, poi elimina.");
    }
  }
  std::lock_guard lock(state.session_mutex);
  auto core = space_session(state, space);
  if (!core) return fail(core.error());
  if (auto done = velmora::delete_disk(**core, name, state.now_secs()); !done)
    return fail(done.error().display());
  return Json(nullptr);
}

CmdResult trashed_disks(ShellState& state, const std::string& space) {
  std::lock_guard lock(state.session_mutex);
  auto core = space_session(state, space);
  if (!core) return fail(core.error());
  auto catalog = load_catalog(**core);
  if (!catalog) return fail(catalog.error().display());
  Json out = Json::array();
  for (const DiskEntry& e : catalog->disks) {
    // A purged disk has left the trash, though its objects are still going.
    if (!e.deleted_at || e.is_reclaiming()) continue;
    Json j = Json::object();
    j["name"] = e.name;
    j["id"] = hex_id16(e.id);
    j["deleted_at"] = *e.deleted_at;
    j["is_byo"] = e.is_byo();
    // Added to deleted_at, this gives the time the retention runs out.
    j["retention_secs"] = kDiskTrashRetention;
    out.push_back(std::move(j));
  }
  return out;
}

CmdResult restore_disk(ShellState& state, const std::string& name, const std::string& space) {
  std::lock_guard lock(state.session_mutex);
  auto core = space_session(state, space);
  if (!core) return fail(core.error());
  if (auto done = velmora::restore_disk(**core, name); !done) return fail(done.error().display());
  return Json(nullptr);
}

// Unlike delete_disk, this does not wait for uploads: a detached disk is abandoned and closed
// first, then the metadata goes under the sign-in lock, and the chunks are left to the background
// task. The page gets its answer before the chunks are gone.
CmdResult purge_disk(ShellState& state, const std::string& name, const std::string& space,
                     std::optional<bool> secure) {
  const DiskKey key{space, name};
  OpenDiskPtr abandoned;
  {
    std::lock_guard lock(state.disks_mutex);
    if (state.mounting.contains(key)) return fail("Chiudi il disco prima di eliminarlo definitivamente.");
    if (auto it = state.open_disks.find(key); it != state.open_disks.end()) {
      if (it->second->holds_drive()) return fail("Chiudi il disco prima di eliminarlo definitivamente.");
      // Taken out of the table under the lock, so the closing below works on a handle no other
      // command can find there.
      abandoned = std::move(it->second);
      state.open_disks.erase(it);
    }
  }
  if (abandoned) {
    // Comes before the drop, so that closing the handle does not go on with uploads for a disk
    // about to be removed.
    abandoned->abandon();
    if (auto ran = run_blocking([&abandoned] { abandoned.reset(); }); !ran) return fail(ran.error());
    shell::timing_log(fill("purge.drenaggio_abbandonato name={}", {name}), state.shell_env);
  }
  std::vector<ObjectStorePtr> targets;
  DiskId id;
  {
    std::lock_guard lock(state.session_mutex);
    auto core = space_session(state, space);
    if (!core) return fail(core.error());
    auto purged = purge_entry(**core, name, secure.value_or(false), state.now_secs());
    if (!purged) return fail(purged.error().display());
    // An active disk's local cache and pending folders went with the purge.
    if (!purged->deleted_at)
      shell::timing_log(fill("purge.code_locali_rimosse disco={}", {hex_id16(purged->id)}), state.shell_env);
    // Built while the Core is at hand; the task then works on these stores without needing the
    // session for the removal. If this fails, the entry is already marked, so resume_reclaim_tasks
    // can take it up.
    auto stores = (*core)->entry_stores(*purged);
    if (!stores) return fail(stores.error().display());
    targets = std::move(*stores);
    id = purged->id;
  }
  spawn_reclaim(state, space, id, std::move(targets), secure.value_or(false));
  return Json(nullptr);
}

// A count of running tasks, not a yes or no.
Json reclaim_active(ShellState& state) { return state.reclaim_running->load(std::memory_order_relaxed); }

// Collects the work under the sign-in lock and starts it afterwards, since the tasks take that
// lock themselves to finalize.
void resume_reclaim_tasks(ShellState& state) {
  struct Job {
    std::string space;
    DiskId id;
    std::vector<ObjectStorePtr> targets;
  };
  std::vector<Job> jobs;
  const auto collect = [&jobs](const Core& core, const std::string& space) {
    auto rec = reclaiming_disks(core);
    // An unreadable catalog skips its space without an error, and a disk whose stores cannot be
    // built is skipped alone, so the remaining ones still resume.
    if (!rec) return;
    for (const DiskEntry& e : *rec)
      if (auto stores = core.entry_stores(e)) jobs.push_back({space, e.id, std::move(*stores)});
  };
  {
    std::lock_guard lock(state.session_mutex);
    if (state.session.local) collect(*state.session.local, "local");
    if (state.session.cloud) collect(*state.session.cloud->core, "cloud");
  }
  for (Job& job : jobs) spawn_reclaim(state, std::move(job.space), job.id, std::move(job.targets), false);
}

}  // namespace velmora::commands
