/*
 * Resolves a disk name to its catalog entry, then works on that disk's sealed state at a chosen
 * version stamp. Each entry point loads the catalog afresh through entry_by_name, so a call sees
 * the catalog as stored at that moment. Recovery builds on the view: it opens the version as an
 * engine, has that engine count the chunks it could not read back, and writes only when the count
 * is zero. The sealed bytes then go to the metadata store first and to the local mirror second,
 * and the pending state file goes last.
 */
#include "core/catalog/stored_versions.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "core/cache/chunk_l2.hpp"
#include "core/cache/pending_dir.hpp"
#include "core/catalog/catalog.hpp"
#include "core/catalog/disk_open.hpp"
#include "core/catalog/lifecycle.hpp"
#include "core/records/disk_keys.hpp"

namespace velmora {

namespace {

CoreResult<DiskEntry> entry_by_name(const Core& core, std::string_view name) {
  auto catalog = load_catalog(core);
  if (!catalog) return std::unexpected(catalog.error());
  const auto index = select_entry_by_name(*catalog, name);
  if (!index) return std::unexpected(CoreError(CoreError::DiskNotFound));
  // The catalog is a local copy about to be destroyed, so the entry can be moved out of it.
  // Changing the returned entry does not change the stored catalog.
  return std::move(catalog->disks[*index]);
}

CoreResult<void> storage_result(StorageResult<void> r) {
  if (!r) return std::unexpected(CoreError(std::move(r.error())));
  return {};
}

// Puts the restored state and drops the journal in one metadata store.
CoreResult<void> install_state(BlobStore& store, const DiskId& id, ByteView bytes) {
  // The put comes before the removal. In the other order, a failed put would leave the old state
  // current but stripped of the journal records that belong to it.
  if (auto put = storage_result(store.put(state_object_key(id), bytes)); !put) return put;
  return storage_result(store.remove_prefix(journal_prefix(id)));
}

}  // namespace

// Checks presence only: it compares the stores' key listings with the recorded fragment locations
// and reads no fragment. Each live chunk adds at most one to the result, however many of its
// fragments are gone.
CoreResult<std::uint64_t> Engine::unreadable_live_chunks() const {
  const std::string prefix = "disks/" + hex_id16(disk_id) + "/obj/";
  // (store name, key) of every fragment object the stores hold.
  std::set<std::pair<std::string, std::string>> present;
  for (const ObjectStorePtr& store : router.stores()) {
    auto keys = store->list(prefix);
    // A store that cannot be listed ends the count with an error. Taking it for an empty store
    // would report its chunks as lost.
    if (!keys) return std::unexpected(CoreError(std::move(keys.error())));
    const std::string name = store->name();
    for (std::string& key : *keys) present.emplace(name, std::move(key));
  }
  std::uint64_t unreadable = 0;
  for (const ChunkId& id : fat.live_chunks()) {
    auto it = placement.find(id);
    // Without a placement entry nothing tells where the fragments are, so the chunk counts as
    // unreadable.
    if (it == placement.end()) {
      ++unreadable;
      continue;
    }
    const PlacementEntry& entry = it->second;
    // With data 2 and three fragments, losing one leaves found = 2 and the chunk is readable;
    // losing two leaves 1 < 2 and it is counted. The minimum of 1 matters when data is 0: found <
    // 0 can never hold, so a chunk with no fragments left would pass as readable.
    const std::size_t needed = std::max<std::size_t>(entry.ec.data, 1);
    std::size_t found = 0;
    for (const FragmentLoc& frag : entry.fragments)
      if (present.contains({frag.backend, frag.object_key})) ++found;
    if (found < needed) ++unreadable;
  }
  return unreadable;
}

CoreResult<std::vector<std::uint64_t>> cloud_disk_versions(const Core& core,
                                                           std::string_view name) {
  auto entry = entry_by_name(core, name);
  if (!entry) return std::unexpected(entry.error());
  auto history = core.meta()->history(state_object_key(entry->id));
  if (!history) return std::unexpected(CoreError(std::move(history.error())));
  return std::move(*history);
}

CoreResult<std::optional<VersionSummary>> cloud_version_summary(const Core& core,
                                                                std::string_view name,
                                                                std::uint64_t at) {
  auto entry = entry_by_name(core, name);
  if (!entry) return std::unexpected(entry.error());
  BlobStore& meta = *core.meta();
  // Read before any key is loaded, so a stamp the store refuses ends the call here with a storage
  // error.
  auto bytes = meta.get_at(state_object_key(entry->id), at);
  if (!bytes) return std::unexpected(CoreError(std::move(bytes.error())));
  auto disk_key = load_disk_key(core.user_key_ref(), entry->id, meta);
  if (!disk_key) return std::unexpected(disk_key.error());
  SymKey state_key = derive_state_key(*disk_key, entry->id);
  auto plain = open_state_blob(*bytes, state_key);
  // Wiped before the result is checked, so the derived key is cleared on the failure path too.
  state_key.wipe();
  if (!plain) return std::unexpected(plain.error());
  auto state = decode_disk_state(*plain);
  if (!state) return std::unexpected(CoreError(state.error()));
  return std::move(state->last_change);
}

CoreResult<Engine> cloud_view_version(const Core& core, std::string_view name, std::uint64_t at) {
  auto entry = entry_by_name(core, name);
  if (!entry) return std::unexpected(entry.error());
  const SecretBytes user_key = core.user_key();
  // An entry that lists no backends keeps its chunks in the space's own store and follows the
  // space's default erasure coding. Otherwise the stores are built from the entry, which also
  // supplies its own data and parity counts.
  if (entry->backends.empty()) {
    auto engine =
        open_state_version_on_default_store(user_key, entry->id, core.meta(), core.chunks(), at);
    if (engine) engine->set_ec(core.default_ec().data, core.default_ec().parity);
    return engine;
  }
  auto stores = core.build_backends(*entry);
  if (!stores) return std::unexpected(stores.error());
  return open_state_version(user_key, entry->id, core.meta(), std::move(*stores), entry->ec.data,
                            entry->ec.parity, at);
}

CoreResult<void> cloud_recover_disk(const Core& core, std::string_view name, std::uint64_t at) {
  auto entry = entry_by_name(core, name);
  if (!entry) return std::unexpected(entry.error());
  // A version whose files the stores can no longer give back would be
  // installed as a disk of unreadable files: refuse before writing anything.
  {
    // The engine lives only inside this block and is gone before the first write. A version that
    // cannot be opened also ends the recovery here, with everything still as it was.
    auto version = cloud_view_version(core, name, at);
    if (!version) return std::unexpected(version.error());
    auto unreadable = version->unreadable_live_chunks();
    if (!unreadable) return std::unexpected(unreadable.error());
    if (*unreadable > 0)
      return std::unexpected(CoreError(StorageError::erasure(
          "versione non ripristinabile, ripristino annullato: " + std::to_string(*unreadable) +
          " chunk dei suoi file non sono più nello spazio di archiviazione")));
  }
  // Fetched once and installed as they are in both places, so the store and the mirror end up with
  // identical bytes.
  auto bytes = core.meta()->get_at(state_object_key(entry->id), at);
  if (!bytes) return std::unexpected(CoreError(std::move(bytes.error())));
  // The space's own store comes before the local copies: if this fails, mirror and pending file
  // are untouched. If a later step fails, the store already holds the version, and a second run
  // writes the same bytes again.
  if (auto done = install_state(*core.meta(), entry->id, *bytes); !done) return done;

  // A cached disk reads the mirror first, and adopts a pending state file of
  // a later generation over what the store holds: left as they were, either
  // would bring back the state the user just replaced.
  if (core.meta_cache()) {
    if (auto done = install_state(*core.meta_cache(), entry->id, *bytes); !done) return done;
  }
  if (core.pending_root()) {
    const std::filesystem::path dir = *core.pending_root() / hex_id16(entry->id);
    std::error_code ec;
    // The error code keeps the check from throwing; a folder that cannot be examined is treated
    // like one that does not exist.
    if (std::filesystem::is_directory(dir, ec)) {
      if (auto pending = PendingDir::open(dir, core.env())) pending->remove_state();
    }
  }
  return {};
}

}  // namespace velmora
