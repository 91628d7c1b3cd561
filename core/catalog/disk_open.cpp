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

namespace velmora {

namespace {

// Steps shared by the openers: disk key, the state bytes from `read`, opened,
// decoded and built into an engine.
template <class Read>
CoreResult<Engine> open_stored_state(const SecretBytes& user_key, const DiskId& disk_id,
                                     BlobStorePtr meta, std::vector<ObjectStorePtr> stores,
                                     std::uint8_t data, std::uint8_t parity, Read read) {
  auto disk_key = load_disk_key(user_key, disk_id, *meta);
  if (!disk_key) return std::unexpected(disk_key.error());
  StorageResult<Bytes> bytes = read(*meta);
  if (!bytes) return std::unexpected(CoreError(bytes.error()));
  SymKey state_key = derive_state_key(*disk_key, disk_id);
  auto plain = open_state_blob(*bytes, state_key);
  state_key.wipe();
  if (!plain) return std::unexpected(plain.error());
  std::uint64_t repaired = 0;
  auto state = decode_disk_state(*plain, &repaired);
  if (!state) return std::unexpected(CoreError(state.error()));
  Engine engine = Engine::from_state(std::move(*disk_key), disk_id, std::move(meta),
                                     std::move(stores), data, parity, std::move(*state));
  engine.note_repaired_names(repaired);
  return engine;
}

}  // namespace

CoreResult<Engine> open_state_with_journal(const SecretBytes& user_key, const DiskId& disk_id,
                                           BlobStorePtr meta, std::vector<ObjectStorePtr> stores,
                                           std::uint8_t data, std::uint8_t parity) {
  const std::string state_key_text = state_object_key(disk_id);
  auto opened = open_stored_state(user_key, disk_id, meta, std::move(stores), data, parity,
                                  [&](BlobStore& store) { return store.get(state_key_text); });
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
  auto opened = open_stored_state(user_key, disk_id, std::move(meta), std::move(stores), data,
                                  parity, [&](BlobStore& store) { return store.get_at(key, at); });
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
