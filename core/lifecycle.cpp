/*
 * Opens, creates, renames, trashes, restores and purges the disks of a data space through its
 * catalog. Each change loads the whole catalog, finds an entry by name, edits the copy in memory
 * and saves it, so an error before the save leaves the stored catalog as it was. Names are not
 * unique, because an entry being reclaimed gives its name free; lookups therefore filter by state.
 * Creation stores the key, then the engine's state, then the entry, while purging removes the
 * metadata before it marks the entry.
 */
#include "core/lifecycle.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "core/catalog.hpp"
#include "core/chunk_l2.hpp"
#include "core/disk_keys.hpp"
#include "crypto/kdf.hpp"

namespace velmora {

namespace {

constexpr std::string_view kEmptyNameText = "il nome del disco non può essere vuoto";

// One code point of UTF-8 at `i`: its value and length; a byte that does not
// start a well-formed sequence decodes as itself with length 1 (and is never
// white space).
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  // Needs i < s.size(). The cast matters because plain char may be signed, which would break the
  // comparisons and shifts below.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  // The lead byte's high bits give the length and its low bits start the value. For C3 A0, cp
  // starts as 3 and becomes (3 << 6) | 0x20 = 0xE0.
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return {0xFFFD, 1};
  }
  // Checked before the loop so that a sequence cut off by the end of the text is not read past it.
  if (s.size() - i < len) return {0xFFFD, 1};
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (cc & 0x3F);
  }
  return {cp, len};
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Unicode scalar values of UTF-8 text: every byte that is not a continuation.
std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  // Adds 1 for a lead or ASCII byte and 0 for a continuation: "città" has 6 bytes and counts as 5.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

bool has_name(const DiskEntry& e, std::string_view name) { return e.name == name; }

// The first entry with the name for which `pick` holds.
template <class Pick>
DiskEntry* find_entry(DiskCatalog& catalog, std::string_view name, Pick pick) {
  // The result points into catalog.disks, so it is valid only until that vector grows or is moved.
  for (DiskEntry& e : catalog.disks) {
    if (has_name(e, name) && pick(e)) return &e;
  }
  return nullptr;
}

// A trashed entry still holds its name, so that it can be restored under it; only reclaiming frees
// the name.
bool name_taken_by_live_entry(const DiskCatalog& catalog, std::string_view name) {
  for (const DiskEntry& e : catalog.disks) {
    if (has_name(e, name) && !e.is_reclaiming()) return true;
  }
  return false;
}

DiskId new_disk_id() { return DiskId(random_bytes16()); }

// Draws the disk's 32-byte secret, stores it under "disks/{}/dk" as it is,
// and makes the engine's disk key from it.
CoreResult<void> install_new_disk_key(const Core& core, Engine& engine, BlobStore& meta) {
  SymKey dk = random_key32();
  StorageResult<void> put = meta.put(dk_object_key(engine.disk_id), dk.view());
  // The engine gets the key only once the store holds it, so no state is committed under a key
  // that was not saved. The local copy is wiped on both paths.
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
CoreResult<Engine> finish_creation(const Core& core, Engine engine, DiskCatalog catalog,
                                   DiskEntry entry) {
  // Returns the error that caused the failure; the result of the cleanup is dropped so that it
  // cannot hide that error. The prefix also covers the key written by install_new_disk_key.
  const auto abandon = [&](CoreError error) -> CoreResult<Engine> {
    (void)engine.meta->remove_prefix(disk_prefix(engine.disk_id));
    core.remove_local_dirs(engine.disk_id);
    return std::unexpected(std::move(error));
  };
  // The commit comes before the catalog is saved, so a listed disk already has its first state
  // stored.
  if (auto committed = engine.commit(); !committed) return abandon(committed.error());
  catalog.disks.push_back(std::move(entry));
  if (auto saved = save_catalog(core, catalog); !saved) return abandon(saved.error());
  return engine;
}

// The folder exists and has at least one entry.
bool non_empty_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A missing or unreadable folder sets ec and counts as empty.
  return !ec && it != std::filesystem::directory_iterator();
}

// Every folder name under the space's roots that belongs to no entry.
std::vector<std::string> folder_names_under_roots(const Core& core) {
  std::vector<std::string> names;
  // Either root may be unset. A name present under both is returned twice.
  for (const auto* root : {&core.l2_root(), &core.pending_root()}) {
    if (!*root) continue;
    std::error_code ec;
    std::filesystem::directory_iterator it(**root, ec);
    if (ec) continue;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      // symlink_status does not follow links, so a link to a folder is skipped.
      if (!std::filesystem::is_directory(it->symlink_status(type_ec)) || type_ec) continue;
      names.push_back(it->path().filename().native());
    }
  }
  return names;
}

}  // namespace

std::string disk_prefix(const DiskId& disk_id) { return "disks/" + hex_id16(disk_id) + "/"; }

// A live entry wins over a reclaiming one wherever it stands: with a reclaiming "a" at 0 and an
// active "a" at 1 the result is 1. With reclaiming entries alone, the first is returned.
std::optional<std::size_t> select_entry_by_name(const DiskCatalog& catalog, std::string_view name) {
  std::optional<std::size_t> reclaiming;
  for (std::size_t i = 0; i < catalog.disks.size(); ++i) {
    const DiskEntry& e = catalog.disks[i];
    if (!has_name(e, name)) continue;
    if (!e.is_reclaiming()) return i;
    if (!reclaiming) reclaiming = i;
  }
  return reclaiming;
}

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    auto [cp, len] = decode_at(s, 0);
    if (!is_white_space(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // The last code point starts at most three continuation bytes back.
    std::size_t start = s.size() - 1;
    // Walks back to the lead byte of the last code point. For 61 C2 A0, start goes from 2 to 1,
    // where C2 decodes to 0xA0 with length 2, and both bytes are removed.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    auto [cp, len] = decode_at(s, start);
    // The decoded sequence must end exactly at the end of the text. In 20 80 the walk reaches the
    // space, but 0 + 1 is not 2, so the stray byte stops the trimming.
    if (start + len != s.size() || !is_white_space(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

CoreResult<Engine> open_disk(const Core& core, std::string_view name) {
  auto catalog = load_catalog(core);
  if (!catalog) return std::unexpected(catalog.error());
  if (DiskEntry* e = find_entry(*catalog, name, [](const DiskEntry& d) { return d.is_active(); }))
    return Engine::open(core, *e);
  // No active entry matched, so a live one here is in the trash: the caller learns that the name
  // is taken, not that it is unknown.
  if (name_taken_by_live_entry(*catalog, name))
    return std::unexpected(CoreError(CoreError::DiskExists));
  return std::unexpected(CoreError(CoreError::DiskNotFound));
}

CoreResult<Engine> open_or_create_disk(const Core& core, std::string_view name) {
  auto catalog = load_catalog(core);
  if (!catalog) return std::unexpected(catalog.error());
  if (DiskEntry* e = find_entry(*catalog, name, [](const DiskEntry& d) { return d.is_active(); }))
    return Engine::open(core, *e);
  if (name_taken_by_live_entry(*catalog, name))
    return std::unexpected(CoreError(CoreError::DiskExists));

  // The backends stay empty, which marks a disk on the space's default store.
  DiskEntry entry;
  entry.id = new_disk_id();
  entry.name = std::string(name);
  entry.ec = core.default_ec();
  entry.mode = DiskMode::Cached;

  // The space's own metadata store, not the per-disk layered one.
  Engine engine = Engine::with_store(core.user_key(), entry.id, core.meta(), core.chunks());
  engine.set_ec(entry.ec.data, entry.ec.parity);
  if (auto keyed = install_new_disk_key(core, engine, *core.meta()); !keyed)
    return std::unexpected(keyed.error());
  return finish_creation(core, std::move(engine), std::move(*catalog), std::move(entry));
}

CoreResult<Engine> create_disk_entry(const Core& core, std::string_view name,
                                     std::vector<BackendConfig> backends, std::uint8_t data,
                                     std::uint8_t parity, DiskMode mode) {
  auto catalog = load_catalog(core);
  if (!catalog) return std::unexpected(catalog.error());
  if (name_taken_by_live_entry(*catalog, name))
    return std::unexpected(CoreError(CoreError::DiskExists));
  // With data 4 and parity 2, at least 6 backends are needed. With parity 0 the number is not
  // checked.
  if (parity > 0 && backends.size() < static_cast<std::size_t>(data) + parity)
    return std::unexpected(CoreError(CoreError::InsufficientBackends));

  DiskEntry entry;
  entry.id = new_disk_id();
  entry.name = std::string(name);
  entry.backends = std::move(backends);
  entry.ec = EcParams{data, parity};
  entry.mode = mode;

  // Built before anything is stored, so a bad backend configuration leaves nothing to remove.
  auto stores = core.build_backends(entry);
  if (!stores) return std::unexpected(stores.error());
  // The key and the engine's state must go to the same store, so this pointer is used for both.
  BlobStorePtr meta = core.disk_meta_store(mode);
  Engine engine(core.user_key(), entry.id, meta, std::move(*stores), data, parity);
  core.attach_caches(engine, mode, entry.id);
  if (auto keyed = install_new_disk_key(core, engine, *meta); !keyed)
    return std::unexpected(keyed.error());
  return finish_creation(core, std::move(engine), std::move(*catalog), std::move(entry));
}

CoreResult<void> rename_disk(const Core& core, std::string_view old_name, std::string_view new_name,
                             std::optional<std::string_view> description) {
  // The texts are checked before the catalog is loaded, so invalid input costs no storage access.
  const std::string_view trimmed = trim_white_space(new_name);
  if (trimmed.empty()) return std::unexpected(CoreError::state_serde(std::string(kEmptyNameText)));
  std::optional<std::string> new_description;
  if (description) {
    const std::string_view d = trim_white_space(*description);
    // The limit counts characters after trimming, so accented letters do not use up more of it
    // than plain ones.
    if (count_chars(d) > CoreError::kMaxDescriptionChars)
      return std::unexpected(CoreError(CoreError::DescriptionTooLong));
    // An absent or blank description leaves new_description empty, and the assignment further down
    // then clears the stored one.
    if (!d.empty()) new_description = std::string(d);
  }

  auto catalog = load_catalog(core);
  if (!catalog) return std::unexpected(catalog.error());
  // Stricter than creation: the name of a reclaiming entry is refused too. Keeping the same name
  // skips the check, which allows changing the description alone.
  if (trimmed != old_name) {
    for (const DiskEntry& e : catalog->disks) {
      if (has_name(e, trimmed)) return std::unexpected(CoreError(CoreError::DiskExists));
    }
  }
  // A reclaiming entry is renamed only when no live one has the old name.
  const auto index = select_entry_by_name(*catalog, old_name);
  if (!index) return std::unexpected(CoreError(CoreError::DiskNotFound));
  DiskEntry& entry = catalog->disks[*index];
  entry.name = std::string(trimmed);
  entry.description = std::move(new_description);
  return save_catalog(core, *catalog);
}

CoreResult<void> delete_disk(const Core& core, std::string_view name, std::uint64_t now) {
  auto catalog = load_catalog(core);
  if (!catalog) return std::unexpected(catalog.error());
  DiskEntry* e = find_entry(*catalog, name, [](const DiskEntry& d) { return d.is_active(); });
  if (!e) return std::unexpected(CoreError(CoreError::DiskNotFound));
  // Only the mark is set; key and metadata stay in place, which is what lets restore_disk bring
  // the disk back.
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
  // The name cannot have been reused meanwhile, since creation and renaming both refuse the name
  // of a trashed entry.
  e->deleted_at.reset();
  return save_catalog(core, *catalog);
}

CoreResult<DiskEntry> purge_disk_metadata(const Core& core, std::string_view name, bool secure,
                                          std::uint64_t now) {
  auto catalog = load_catalog(core);
  if (!catalog) return std::unexpected(catalog.error());
  // Active disks match as well as trashed ones, so a disk need not be in the trash first.
  DiskEntry* e = find_entry(*catalog, name, [](const DiskEntry& d) { return !d.is_reclaiming(); });
  if (!e) return std::unexpected(CoreError(CoreError::DiskNotFound));

  const std::string prefix = disk_prefix(e->id);
  BlobStorePtr meta = core.disk_meta_store(e->mode);
  StorageResult<void> removed =
      secure ? meta->remove_prefix_secure(prefix) : meta->remove_prefix(prefix);
  // Failing here leaves the entry unmarked, so the purge can be called again.
  if (!removed) return std::unexpected(CoreError(removed.error()));

  e->reclaiming = now;
  // Copied after the mark is set, so the caller's entry carries the reclaiming time.
  DiskEntry purged = *e;
  if (auto saved = save_catalog(core, *catalog); !saved) return std::unexpected(saved.error());
  // The purged entry is still listed: its own folders stay until the reclaim
  // drops it.
  prune_local_folders(core, catalog->disks);
  return purged;
}

// Unsaved data is either something in the staging folder or a state file under the pending root;
// an empty staging folder does not count.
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
  // Starts from the listed entries and only adds to them, so a listed disk keeps its folders
  // whatever they hold.
  std::vector<DiskEntry> keep = entries;
  const std::string gone_name = gone ? hex_id16(*gone) : std::string();
  for (const std::string& name : folder_names_under_roots(core)) {
    // The disk named by gone gets no exception for unsaved data; its folders stay only if entries
    // still lists it.
    if (gone && name == gone_name) continue;
    if (!local_folder_holds_unsaved(core, name)) continue;
    // Kept by listing it: only folders named as a disk id can be kept, and
    // our folders always are.
    Bytes raw;
    if (!from_hex(name, raw) || raw.size() != 16) continue;
    DiskEntry stand_in;
    stand_in.id = DiskId::from(raw);
    // Keeping works by id, so a name that decodes to an id but is spelled differently from
    // hex_id16 would not be matched by it.
    if (hex_id16(stand_in.id) != name) continue;
    keep.push_back(std::move(stand_in));
  }
  core.prune_local_dirs(keep);
}

}  // namespace velmora
