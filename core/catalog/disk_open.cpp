#include "core/catalog/disk_open.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_set>

#include "core/catalog/catalog.hpp"
#include "core/records/account_records.hpp"
#include "core/records/disk_keys.hpp"
#include "core/space/core.hpp"
#include "core/space/diag.hpp"
#include "storage/blob_stores.hpp"

namespace velmora {

namespace {

// A decoded state with the number of names its decoding repaired, and
// whether it was stored in the previous data format.
struct LoadedState {
  DiskState state;
  std::uint64_t repaired = 0;
  bool previous_format = false;
};

// The state in `bytes`, opened with the disk's state key and decoded.
CoreResult<LoadedState> decode_state_bytes(const SecretBytes& disk_key, const DiskId& disk_id,
                                           ByteView bytes) {
  SymKey state_key = derive_state_key(disk_key, disk_id);
  LoadedState out;
  auto plain = open_state_blob(bytes, state_key, &out.previous_format);
  state_key.wipe();
  if (!plain) return std::unexpected(plain.error());
  auto state = decode_disk_state(*plain, &out.repaired);
  if (!state) return std::unexpected(CoreError(state.error()));
  out.state = std::move(*state);
  return out;
}

// The state of a disk read cache-first over a mirror. A mirror copy that
// failed can leave the mirror's state older than the remote's (a mirror that
// could not drop its entry either, or one another writer left behind):
// opened from it, the disk would step back, and its next save would store
// the older state over the newer. When both halves answer and differ, the
// copy of the higher generation is taken; on a tie the mirror's, as a
// cache-first read would. A newer remote copy goes into the mirror, whose
// journal (of its older state) goes, so the replay reads the remote's.
CoreResult<LoadedState> read_mirrored_state(LayeredBlobStore& layered,
                                            const SecretBytes& disk_key, const DiskId& disk_id) {
  const std::string key = state_object_key(disk_id);
  auto mirrored = layered.cache()->get(key);
  if (!mirrored) {
    // Nothing usable in the mirror: the layered read decides (the remote, or
    // the mirror's own failure).
    auto bytes = layered.get(key);
    if (!bytes) return std::unexpected(CoreError(bytes.error()));
    return decode_state_bytes(disk_key, disk_id, *bytes);
  }
  CoreResult<LoadedState> mirror_state = decode_state_bytes(disk_key, disk_id, *mirrored);
  // Offline, or unreachable: the mirror answers, as it always did.
  auto remote = layered.remote()->get(key);
  if (!remote || *remote == *mirrored) return mirror_state;
  CoreResult<LoadedState> remote_state = decode_state_bytes(disk_key, disk_id, *remote);
  if (!remote_state) return mirror_state;
  if (mirror_state && mirror_state->state.generation >= remote_state->state.generation)
    return mirror_state;
  layered.refresh_mirror(key, *remote);
  (void)layered.cache()->remove_prefix(journal_prefix(disk_id));
  return remote_state;
}

// Steps shared by the openers: the disk key, then the state from `load`
// (given the metadata store and the disk key), built into an engine.
template <class Load>
CoreResult<Engine> open_stored_state(const SecretBytes& user_key, const DiskId& disk_id,
                                     BlobStorePtr meta, std::vector<ObjectStorePtr> stores,
                                     std::uint8_t data, std::uint8_t parity, Load load,
                                     bool writable) {
  auto disk_key = load_disk_key(user_key, disk_id, *meta);
  if (!disk_key) return std::unexpected(disk_key.error());
  CoreResult<LoadedState> loaded = load(*meta, *disk_key);
  if (!loaded) return std::unexpected(loaded.error());
  Engine engine = Engine::from_state(std::move(*disk_key), disk_id, std::move(meta),
                                     std::move(stores), data, parity, std::move(loaded->state));
  engine.note_repaired_names(loaded->repaired);
  // Offered for conversion by the shell and saved in that form until then;
  // a read-only view has nothing to convert.
  if (loaded->previous_format && writable) engine.mark_old_format();
  return engine;
}

}  // namespace

CoreResult<Engine> open_state_with_journal(const SecretBytes& user_key, const DiskId& disk_id,
                                           BlobStorePtr meta, std::vector<ObjectStorePtr> stores,
                                           std::uint8_t data, std::uint8_t parity) {
  const std::string state_key_text = state_object_key(disk_id);
  auto load = [&](BlobStore& store, const SecretBytes& disk_key) -> CoreResult<LoadedState> {
    auto* layered = dynamic_cast<LayeredBlobStore*>(&store);
    if (layered && layered->is_cache_first()) return read_mirrored_state(*layered, disk_key, disk_id);
    auto bytes = store.get(state_key_text);
    if (!bytes) return std::unexpected(CoreError(bytes.error()));
    return decode_state_bytes(disk_key, disk_id, *bytes);
  };
  auto opened = open_stored_state(user_key, disk_id, meta, std::move(stores), data, parity, load, true);
  if (!opened) return opened;
  if (auto replayed = opened->replay_journal(); !replayed) return std::unexpected(replayed.error());
  return opened;
}

CoreResult<Engine> open_state_on_default_store(const SecretBytes& user_key, const DiskId& disk_id,
                                               BlobStorePtr meta, ObjectStorePtr store) {
  const EcParams ec = EcParams::defaults();
  return open_state_with_journal(user_key, disk_id, std::move(meta), {std::move(store)}, ec.data,
                                 ec.parity);
}

CoreResult<Engine> open_state_version(const SecretBytes& user_key, const DiskId& disk_id,
                                      BlobStorePtr meta, std::vector<ObjectStorePtr> stores,
                                      std::uint8_t data, std::uint8_t parity, std::uint64_t at) {
  const std::string key = state_object_key(disk_id);
  auto load = [&](BlobStore& store, const SecretBytes& disk_key) -> CoreResult<LoadedState> {
    auto bytes = store.get_at(key, at);
    if (!bytes) return std::unexpected(CoreError(bytes.error()));
    return decode_state_bytes(disk_key, disk_id, *bytes);
  };
  auto opened = open_stored_state(user_key, disk_id, std::move(meta), std::move(stores), data,
                                  parity, load, false);
  if (opened) opened->mark_read_only();
  return opened;
}

CoreResult<Engine> open_state_version_on_default_store(const SecretBytes& user_key,
                                                       const DiskId& disk_id, BlobStorePtr meta,
                                                       ObjectStorePtr store, std::uint64_t at) {
  const EcParams ec = EcParams::defaults();
  return open_state_version(user_key, disk_id, std::move(meta), {std::move(store)}, ec.data,
                            ec.parity, at);
}

CoreResult<Engine> Engine::open(const Core& core, const DiskEntry& entry) {
  BlobStorePtr meta = core.disk_meta_store(entry.mode);
  const SecretBytes user_key = core.user_key();
  CoreResult<Engine> opened = [&]() -> CoreResult<Engine> {
    if (!entry.backends.empty()) {
      auto stores = core.build_backends(entry);
      if (!stores) return std::unexpected(stores.error());
      return open_state_with_journal(user_key, entry.id, meta, std::move(*stores), entry.ec.data,
                                     entry.ec.parity);
    }
    auto engine = open_state_on_default_store(user_key, entry.id, meta, core.chunks());
    if (engine) engine->set_ec(core.default_ec().data, core.default_ec().parity);
    return engine;
  }();
  if (!opened) return opened;
  core.attach_caches(*opened, entry.mode, entry.id);
  if (auto adopted = opened->load_pending_state(); !adopted)
    return std::unexpected(adopted.error());
  // Names stored as bytes that are not UTF-8 (refused since, written by
  // older versions) were repaired on reading: the disk opens, and says so.
  if (const std::uint64_t repaired = opened->repaired_names(); repaired > 0) {
    if (auto file = default_diag_file()) {
      diag_ring_push(*file, format_diag_line(diag_now_secs(), "state.repair",
                                             std::to_string(repaired) +
                                                 " nomi non UTF-8 riparati (byte non validi "
                                                 "sostituiti con U+FFFD)"));
    }
  }
  // Stale staging markers are left to the drive host that takes the disk
  // over: this engine may be a command's own copy of a disk mounted now.
  return opened;
}

CoreResult<DiskDebugDto> Engine::debug_info() const {
  DiskDebugDto out;
  out.id = disk_id;
  out.ec_data = router.ec().data;
  out.ec_parity = router.ec().parity;
  out.logical_chunks = placement.size();

  std::set<std::string> expected;
  for (const auto& [id, entry] : placement) {
    for (const auto& frag : entry.fragments) {
      expected.insert(frag.object_key);
      ++out.expected_fragments;
    }
  }
  const std::string disk_prefix = "disks/" + hex_id16(disk_id) + "/";
  const std::string fragment_prefix = disk_prefix + "obj/";
  auto listed = router.list(disk_prefix);
  if (!listed) return std::unexpected(CoreError(listed.error()));
  std::set<std::string> found;
  std::set<std::string> metadata;
  for (auto& key : *listed) {
    if (key.starts_with(fragment_prefix)) {
      found.insert(std::move(key));
    } else {
      metadata.insert(std::move(key));
    }
  }
  out.backend_objects = found.size();
  std::set_difference(expected.begin(), expected.end(), found.begin(), found.end(),
                      std::back_inserter(out.missing_objects));
  std::set_difference(found.begin(), found.end(), expected.begin(), expected.end(),
                      std::back_inserter(out.orphan_objects));
  out.metadata_objects.assign(metadata.begin(), metadata.end());

  const ChunkSet live = fat.live_chunks();
  for (const ChunkId& id : live) {
    if (placement.contains(id)) ++out.live_chunks;
  }
  out.orphan_chunks_placement =
      out.logical_chunks > out.live_chunks ? out.logical_chunks - out.live_chunks : 0;
  out.physical_bytes = stored_bytes();
  return out;
}

CoreResult<std::vector<DiskDebugDto>> debug_disks(const Core& core) {
  auto catalog = load_catalog(core);
  if (!catalog) return std::unexpected(catalog.error());
  std::vector<DiskDebugDto> out;
  out.reserve(catalog->disks.size());
  for (const DiskEntry& entry : catalog->disks) {
    auto engine = Engine::open(core, entry);
    if (!engine) return std::unexpected(engine.error());
    auto info = engine->debug_info();
    if (!info) return std::unexpected(info.error());
    info->name = entry.name;
    out.push_back(std::move(*info));
  }
  return out;
}

}  // namespace velmora
