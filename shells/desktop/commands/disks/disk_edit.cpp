/*
 * Renames closed disks, converts the state of open ones and puts a newly linked OAuth token into
 * an existing disk. The open-disk table is read under disks_mutex and the data space under
 * session_mutex; the two are taken one after the other, never nested, and the conversion and the
 * unmount run with neither held. A reconnect finds the provider in the catalog, stores the token
 * there, and then closes and mounts the disk again if it was open.
 */
#include "shells/desktop/commands/disks/disk_edit.hpp"

#include "core/catalog/catalog.hpp"
#include "core/catalog/lifecycle.hpp"
#include "shells/desktop/commands/disks/disks.hpp"
#include "shells/desktop/shell_log.hpp"
#include "types/result.hpp"
#include "types/text.hpp"

namespace velmora::commands {

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

std::string_view provider_label(OAuthProvider p) {
  switch (p) {
    case OAuthProvider::Dropbox: return "Dropbox";
    case OAuthProvider::Gdrive: return "Google Drive";
    case OAuthProvider::OneDrive: return "OneDrive";
  }
  // Reached only by a value outside the enumeration.
  return "";
}

// Returns a reference into the session, so the caller holds the sign-in lock and copies the token
// before letting go.
const std::string& token_slot(const Session& s, OAuthProvider p) {
  switch (p) {
    case OAuthProvider::Dropbox: return s.dropbox_token;
    case OAuthProvider::Gdrive: return s.gdrive_token;
    case OAuthProvider::OneDrive: break;
  }
  return s.onedrive_token;
}

}  // namespace

std::optional<OAuthProvider> oauth_provider_of(const std::vector<BackendConfig>& backends) {
  for (const BackendConfig& b : backends)
    if (auto p = oauth_provider(b)) return p;
  return std::nullopt;
}

CmdResult rename_disk(ShellState& state, const std::string& name, const std::string& space,
                      const std::string& new_name, const std::optional<std::string>& description) {
  // A blank name keeps the engine's own text.
  if (!trim_white_space(new_name).empty())
    if (auto fault = disk_name_fault(new_name)) return fail(*fault);
  const DiskKey key{space, name};
  {
    std::lock_guard lock(state.disks_mutex);
    // A mount under way counts as open: it would register the old name.
    if (state.open_disks.contains(key) || state.mounting.contains(key))
      return fail("Chiudi il disco prima di rinominarlo o modificarne la descrizione.");
  }
  std::lock_guard lock(state.session_mutex);
  auto core = space_session(state, space);
  if (!core) return fail(core.error());
  // An absent description stays absent, which the callee can tell from an empty text. The view
  // points into the parameter and lives as long as this call.
  std::optional<std::string_view> desc;
  if (description) desc = *description;
  // The qualified name picks the catalog routine; unqualified, the name would also find this
  // command.
  if (auto done = velmora::rename_disk(**core, name, new_name, desc); !done) return fail(done.error().display());
  return Json(nullptr);
}

CmdResult convert_disk_format(ShellState& state, const std::string& name, const std::string& space) {
  const DiskKey key{space, name};
  OpenDiskPtr disk;
  {
    std::lock_guard lock(state.disks_mutex);
    auto it = state.open_disks.find(key);
    if (it == state.open_disks.end())
      return fail("Apri il disco per convertirlo (la conversione riscrive il suo stato).");
    disk = it->second;
  }
  // The rewrite saves over the network: the table's lock is not held, and
  // the shared handle keeps the disk open (an unmount meanwhile ends it after).
  if (auto error = disk->convert_format()) return fail(*error);
  {
    std::lock_guard lock(state.disks_mutex);
    // Cleared only after a successful conversion, so after a failure the listing still flags the
    // disk as needing one.
    state.legacy_format_disks.erase(key);
  }
  shell::timing_log("formato.convertito name=" + name + " space=" + space, state.shell_env);
  return Json(nullptr);
}

CmdResult reconnect_byo_disk(ShellState& state, const std::string& name, const std::string& space) {
  OAuthProvider provider{};
  {
    std::lock_guard lock(state.session_mutex);
    auto core = space_session(state, space);
    if (!core) return fail(core.error());
    auto catalog = load_catalog(**core);
    if (!catalog) return fail(catalog.error().display());
    const DiskEntry* entry = nullptr;
    for (const DiskEntry& e : catalog->disks)
      if (e.name == name) {
        entry = &e;
        break;
      }
    if (!entry) return fail("Disco non trovato.");
    auto p = oauth_provider_of(entry->backends);
    if (!p) return fail("Questo disco non usa un provider OAuth (Dropbox/Google Drive/OneDrive).");
    // Copied out because the catalog and the entry pointer end with this block.
    provider = *p;
  }
  std::string token;
  {
    std::lock_guard lock(state.session_mutex);
    // Copied under the lock, so the checks and the error text below work on a token that no longer
    // depends on the session.
    token = token_slot(state.session, provider);
  }
  if (token.empty())
    return fail("Collega prima l'account " + std::string(provider_label(provider)) + ", poi riconnetti.");
  {
    std::lock_guard lock(state.session_mutex);
    auto core = space_session(state, space);
    if (!core) return fail(core.error());
    if (auto done = reconnect_backend(**core, name, provider, token); !done) return fail(done.error().display());
  }

  const DiskKey key{space, name};
  std::string drive;
  {
    std::lock_guard lock(state.disks_mutex);
    auto it = state.open_disks.find(key);
    // A closed disk is finished here: its next mount reads the entry with the new token.
    if (it == state.open_disks.end()) return Json(nullptr);
    // Remembered now, since the handle is gone by the time the disk is mounted again.
    drive = it->second->drive();
  }
  OpenDiskPtr removed;
  {
    std::lock_guard lock(state.disks_mutex);
    // Looked up again because the lock was released since the first search and the disk may have
    // been closed meanwhile.
    auto it = state.open_disks.find(key);
    if (it != state.open_disks.end()) {
      removed = std::move(it->second);
      state.open_disks.erase(it);
    }
  }
  if (removed) {
    // Unmounts, drains for a moment and saves: off every lock.
    auto ran = run_blocking([&removed] { removed.reset(); });
    if (!ran) return fail(sys_error(ran.error()));
  }
  // The store is built again from the catalog entry, now with the new token.
  return mount_disk(state, name, drive, space);
}

}  // namespace velmora::commands
