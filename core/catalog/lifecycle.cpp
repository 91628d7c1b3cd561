/*
 * Carries a disk through its states by loading the catalog, checking it, changing it in memory and
 * saving it whole, and returns the first error met as a value. Both creation paths store a key,
 * commit a first state and only then save an entry, so a listed disk already has its objects.
 * Purging runs the other way: objects go first, and the entry is marked afterwards. Opening,
 * trashing and restoring find their entry by name and state, while renaming goes through
 * select_entry_by_name. Pruning works from a list of entries to keep, widened by folders that
 * still hold unsaved work.
 */
#include "core/catalog/lifecycle.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "core/cache/chunk_l2.hpp"
#include "core/catalog/catalog.hpp"
#include "core/records/disk_keys.hpp"
#include "crypto/kdf.hpp"

namespace velmora {

namespace {

constexpr std::string_view kEmptyNameText = "il nome del disco non può essere vuoto";

bool has_name(const DiskEntry& e, std::string_view name) { return e.name == name; }

// The first entry with the name for which `pick` holds.
template <class Pick>
DiskEntry* find_entry(DiskCatalog& catalog, std::string_view name, Pick pick) {
  // Catalog order decides between namesakes. The pointer returned refers into catalog.disks, so it
  // holds only until that vector is changed in size or moved from.
  for (DiskEntry& e : catalog.disks) {
    if (has_name(e, name) && pick(e)) return &e;
  }
  return nullptr;
}

// An entry in the disk trash counts as live here: only is_reclaiming() frees a name.
bool name_taken_by_live_entry(const DiskCatalog& catalog, std::string_view name) {
  for (const DiskEntry& e : catalog.disks) {
    if (has_name(e, name) && !e.is_reclaiming()) return true;
  }
  return false;
}

DiskId new_disk_id() { return DiskId(random_bytes16()); }

// Draws the disk's 32-byte secret, stores it under "disks/{}/dk" as it is,
// and makes the engine's disk key from it.
CoreResult<void> install_new_disk_key(const Core& core, Engine& engine, BlobStore& meta,
                                      const DiskId& disk_id) {
  // The key is stored before the engine takes it, so no state can be committed under a key that
  // failed to be saved. The local copy is wiped on both ways out.
  SymKey dk = random_key32();
  StorageResult<void> put = meta.put(dk_object_key(disk_id), dk.view());
  if (!put) {
    dk.wipe();
    return std::unexpected(CoreError(put.error()));
  }
  engine.set_disk_key(core.user_key_ref(), dk.view());
  dk.wipe();
  return {};
}

// Writes the new disk's first state and adds its entry to the catalog. When
// either fails, what was stored under the new id is referred to by no entry:
// it is removed again (with its local folders), as far as the store lets us.
CoreResult<Engine> finish_creation(const Core& core, Engine engine, BlobStore& meta,
                                   DiskCatalog catalog, DiskEntry entry) {
  // Copied out because `entry` is moved into the catalog before the save, and abandon still needs
  // the id if that save fails.
  const DiskId disk_id = entry.id;
  // The result of the removal is dropped on purpose, so the caller receives the error that stopped
  // the creation and not one from the cleanup.
  const auto abandon = [&](CoreError error) -> CoreResult<Engine> {
    (void)meta.remove_prefix(disk_prefix(disk_id));
    core.remove_local_dirs(disk_id);
    return std::unexpected(std::move(error));
  };
  // The state must be committed before the catalog names the disk: an interruption between the two
  // leaves unlisted objects, not an entry without a state. `catalog` is this function's own value,
  // so an entry pushed before a failed save disappears with it.
  if (auto committed = engine.commit(); !committed) return abandon(committed.error());
  catalog.disks.push_back(std::move(entry));
  if (auto saved = save_catalog(core, catalog); !saved) return abandon(saved.error());
  return engine;
}

// The folder exists and has at least one entry.
bool non_empty_dir(const std::filesystem::path& dir) {
  // With an error_code the iterator reports a missing folder instead of throwing, and that gives
  // false.
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  return !ec && it != std::filesystem::directory_iterator();
}

// Every folder name under the space's roots that belongs to no entry.
std::vector<std::string> folder_names_under_roots(const Core& core) {
  // Names are gathered without comparing them to any entry, and one present under both roots
  // appears twice. A root that is not set is skipped.
  std::vector<std::string> names;
  for (const auto* root : {&core.l2_root(), &core.pending_root()}) {
    if (!*root) continue;
    std::error_code ec;
    std::filesystem::directory_iterator it(**root, ec);
    if (ec) continue;
    // Errors while stepping do not throw: they end the listing of this root, keep the names found
    // so far and let the next root be read.
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      // symlink_status looks at the link itself, so a symbolic link to a folder is not taken for a
      // folder.
      if (!std::filesystem::is_directory(it->symlink_status(type_ec)) || type_ec) continue;
      names.push_back(it->path().filename().native());
    }
  }
  return names;
}

}  // namespace

std::string disk_prefix(const DiskId& disk_id) { return "disks/" + hex_id16(disk_id) + "/"; }

std::optional<std::size_t> select_entry_by_name(const DiskCatalog& catalog, std::string_view name) {
  // Remembers a fallback while the scan goes on. With a reclaiming "dati" at 0 and a trashed
  // "dati" at 1 the result is 1; without the second entry it is 0.
  std::optional<std::size_t> reclaiming;
  for (std::size_t i = 0; i < catalog.disks.size(); ++i) {
    const DiskEntry& e = catalog.disks[i];
    if (!has_name(e, name)) continue;
    if (!e.is_reclaiming()) return i;
    if (!reclaiming) reclaiming = i;
  }
  return reclaiming;
}

CoreResult<Engine> open_disk(const Core& core, std::string_view name) {
  auto catalog = load_catalog(core);
  if (!catalog) return std::unexpected(catalog.error());
  if (DiskEntry* e = find_entry(*catalog, name, [](const DiskEntry& d) { return d.is_active(); }))
    return Engine::open(core, *e);
  // The search for an active entry has failed by now, so a live holder of the name can only be in
  // the disk trash.
  if (name_taken_by_live_entry(*catalog, name))
    return std::unexpected(CoreError(CoreError::DiskExists));
  return std::unexpected(CoreError(CoreError::DiskNotFound));
}

CoreResult<Engine> snapshot_view(const Core& core, std::string_view name, std::uint64_t seq) {
  auto engine = open_disk(core, name);
  if (!engine) return std::unexpected(engine.error());
  // A snapshot that cannot be viewed returns its error, and the engine opened for it is dropped,
  // so callers get either a read-only view or nothing.
  if (auto viewed = engine->view_snapshot(seq); !viewed) return std::unexpected(viewed.error());
  engine->mark_read_only();
  return engine;
}

CoreResult<Engine> open_or_create_disk(const Core& core, std::string_view name) {
  // This same catalog is later handed to finish_creation, so the name check and the added entry
  // rest on one reading.
  auto catalog = load_catalog(core);
  if (!catalog) return std::unexpected(catalog.error());
  if (DiskEntry* e = find_entry(*catalog, name, [](const DiskEntry& d) { return d.is_active(); }))
    return Engine::open(core, *e);
  if (name_taken_by_live_entry(*catalog, name))
    return std::unexpected(CoreError(CoreError::DiskExists));

  DiskEntry entry;
  entry.id = new_disk_id();
  entry.name = std::string(name);
  entry.ec = core.default_ec();
  entry.mode = DiskMode::Cached;

  // The space's own metadata store, not the per-disk layered one.
  Engine engine = Engine::with_store(core.user_key(), entry.id, core.meta(), core.chunks());
  // Engine and entry must agree on data and parity, since the entry is what later openings start
  // from.
  engine.set_ec(entry.ec.data, entry.ec.parity);
  if (auto keyed = install_new_disk_key(core, engine, *core.meta(), entry.id); !keyed)
    return std::unexpected(keyed.error());
  return finish_creation(core, std::move(engine), *core.meta(), std::move(*catalog),
                         std::move(entry));
}

CoreResult<Engine> create_disk_entry(const Core& core, std::string_view name,
                                     std::vector<BackendConfig> backends, std::uint8_t data,
                                     std::uint8_t parity, DiskMode mode) {
  auto catalog = load_catalog(core);
  if (!catalog) return std::unexpected(catalog.error());
  if (name_taken_by_live_entry(*catalog, name))
    return std::unexpected(CoreError(CoreError::DiskExists));
  // The sum is formed as size_t, so 200 + 100 is 300, beyond the 8-bit range of its parts. Parity
  // 0 skips the comparison, and even an empty list passes this check.
  if (parity > 0 && backends.size() < static_cast<std::size_t>(data) + parity)
    return std::unexpected(CoreError(CoreError::InsufficientBackends));

  DiskEntry entry;
  entry.id = new_disk_id();
  entry.name = std::string(name);
  entry.backends = std::move(backends);
  // Each OAuth store is named once, from the token it is created with.
  for (BackendConfig& backend : entry.backends) backend.keep_oauth_store_name();
  entry.ec = EcParams{data, parity};
  entry.mode = mode;

  // Built from the entry after its store names are settled, so the engine uses the same list the
  // catalog will record. A failure returns before any key or state is stored.
  auto stores = core.build_backends(entry);
  if (!stores) return std::unexpected(stores.error());
  // One store serves the engine, the key and the cleanup, so abandon removes from the place that
  // was written. It is passed to the engine without a move because it is needed again below.
  BlobStorePtr meta = core.disk_meta_store(mode);
  Engine engine(core.user_key(), entry.id, meta, std::move(*stores), data, parity);
  // Attached before finish_creation, so the first commit already runs with the caches in place.
  core.attach_caches(engine, mode, entry.id);
  if (auto keyed = install_new_disk_key(core, engine, *meta, entry.id); !keyed)
    return std::unexpected(keyed.error());
  return finish_creation(core, std::move(engine), *meta, std::move(*catalog), std::move(entry));
}

CoreResult<void> rename_disk(const Core& core, std::string_view old_name, std::string_view new_name,
                             std::optional<std::string_view> description) {
  const std::string_view trimmed = trim_white_space(new_name);
  if (trimmed.empty()) return std::unexpected(CoreError::state_serde(std::string(kEmptyNameText)));
  std::optional<std::string> new_description;
  if (description) {
    const std::string_view d = trim_white_space(*description);
    // The limit applies after trimming and counts code points, not bytes: 200 two-byte characters
    // fill 400 bytes and still pass.
    if (count_code_points(d) > CoreError::kMaxDescriptionChars)
      return std::unexpected(CoreError(CoreError::DescriptionTooLong));
    if (!d.empty()) new_description = std::string(d);
  }

  auto catalog = load_catalog(core);
  if (!catalog) return std::unexpected(catalog.error());
  // Without this test an entry keeping its name would collide with itself. The old name is
  // compared untrimmed, so "dati" to " dati " counts as unchanged.
  if (trimmed != old_name) {
    for (const DiskEntry& e : catalog->disks) {
      if (has_name(e, trimmed)) return std::unexpected(CoreError(CoreError::DiskExists));
    }
  }
  // Looked up after the collision check, so a taken new name is reported even when the old name
  // does not exist.
  const auto index = select_entry_by_name(*catalog, old_name);
  if (!index) return std::unexpected(CoreError(CoreError::DiskNotFound));
  DiskEntry& entry = catalog->disks[*index];
  entry.name = std::string(trimmed);
  // Assigned even when unset, so a caller that changes only the name must pass the current
  // description again to keep it.
  entry.description = std::move(new_description);
  return save_catalog(core, *catalog);
}

CoreResult<void> delete_disk(const Core& core, std::string_view name, std::uint64_t now) {
  auto catalog = load_catalog(core);
  if (!catalog) return std::unexpected(catalog.error());
  // A disk already in the trash does not match, so a second deletion fails and leaves the first
  // deletion time as it was.
  DiskEntry* e = find_entry(*catalog, name, [](const DiskEntry& d) { return d.is_active(); });
  if (!e) return std::unexpected(CoreError(CoreError::DiskNotFound));
  e->deleted_at = now;
  return save_catalog(core, *catalog);
}

CoreResult<void> restore_disk(const Core& core, std::string_view name) {
  auto catalog = load_catalog(core);
  if (!catalog) return std::unexpected(catalog.error());
  // An entry being reclaimed has lost its metadata: taking its deletion mark
  // away would only leave a disk that cannot open.
  DiskEntry* e = find_entry(*catalog, name, [](const DiskEntry& d) {
    return d.deleted_at.has_value() && !d.is_reclaiming();
  });
  if (!e) return std::unexpected(CoreError(CoreError::DiskNotFound));
  e->deleted_at.reset();
  return save_catalog(core, *catalog);
}

CoreResult<DiskEntry> purge_disk_metadata(const Core& core, std::string_view name, bool secure,
                                          std::uint64_t now) {
  auto catalog = load_catalog(core);
  if (!catalog) return std::unexpected(catalog.error());
  DiskEntry* e = find_entry(*catalog, name, [](const DiskEntry& d) { return !d.is_reclaiming(); });
  if (!e) return std::unexpected(CoreError(CoreError::DiskNotFound));

  const std::string prefix = disk_prefix(e->id);
  BlobStorePtr meta = core.disk_meta_store(e->mode);
  StorageResult<void> removed =
      secure ? meta->remove_prefix_secure(prefix) : meta->remove_prefix(prefix);
  // Returning before the mark is set leaves the saved entry as it was, so the same purge can be
  // asked for again.
  if (!removed) return std::unexpected(CoreError(removed.error()));

  e->reclaiming = now;
  // Copied after the mark is set, so the caller sees the same timestamps that are saved, and
  // independent of the local catalog.
  DiskEntry purged = *e;
  if (auto saved = save_catalog(core, *catalog); !saved) return std::unexpected(saved.error());
  // The purged entry is still listed: its own folders stay until the reclaim
  // drops it.
  prune_local_folders(core, catalog->disks);
  return purged;
}

bool local_folder_holds_unsaved(const Core& core, std::string_view name) {
  if (core.l2_root() && non_empty_dir(*core.l2_root() / name / "staging")) return true;
  if (core.pending_root()) {
    std::error_code ec;
    if (std::filesystem::exists(*core.pending_root() / name / "state", ec)) return true;
  }
  return false;
}

void prune_local_folders(const Core& core, const std::vector<DiskEntry>& entries,
                         const std::optional<DiskId>& gone) {
  std::vector<DiskEntry> keep = entries;
  const std::string gone_name = gone ? hex_id16(*gone) : std::string();
  for (const std::string& name : folder_names_under_roots(core)) {
    if (gone && name == gone_name) continue;
    if (!local_folder_holds_unsaved(core, name)) continue;
    // Kept by listing it: only folders named as a disk id can be kept, and
    // our folders always are.
    Bytes raw;
    if (!from_hex(name, raw) || raw.size() != 16) continue;
    DiskEntry stand_in;
    stand_in.id = DiskId::from(raw);
    // The id must turn back into exactly this name. Another spelling of the same 16 bytes would
    // otherwise list a folder name different from the one found.
    if (hex_id16(stand_in.id) != name) continue;
    keep.push_back(std::move(stand_in));
  }
  core.prune_local_dirs(keep);
}

}  // namespace velmora
