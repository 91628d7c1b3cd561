#pragma once

// Opening a disk: its disk key, the sealed state, the journal replayed over
// it, and read-only engines on a stored version of the state. Engine::open
// (declared with the engine) puts these together for a catalog entry and adds
// the local caches and the pending state.

#include <cstdint>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/records/core_error.hpp"
#include "crypto/secret.hpp"
#include "storage/blob_store.hpp"
#include "storage/object_store.hpp"
#include "types/ids.hpp"

namespace velmora {

class Core;

// The engine of a stored disk: disk key (load_disk_key), "disks/{}/state"
// (any storage error fails, a missing state with NotFound), opened and
// decoded, then the journal replayed from record 0: a missing record ends it,
// another storage error fails the open, and a record that does not open or
// decode, or whose link does not extend the records applied so far, ends it
// silently. journal_len is the number of records applied. Over a cache-first
// layered store both halves' states are read, and the remote's wins when its
// generation is higher than the mirror's (the mirror then takes it).
CoreResult<Engine> open_state_with_journal(const SecretBytes& user_key, const DiskId& disk_id,
                                           BlobStorePtr meta, std::vector<ObjectStorePtr> stores,
                                           std::uint8_t data, std::uint8_t parity);
// The same over one chunk store with the default erasure coding (4 + 2); the
// caller sets the space's own.
CoreResult<Engine> open_state_on_default_store(const SecretBytes& user_key, const DiskId& disk_id,
                                               BlobStorePtr meta, ObjectStorePtr store);

// A read-only engine on the stored version `at` of the state (BlobStore::get_at;
// a store without history fails with Unsupported); no journal is replayed.
CoreResult<Engine> open_state_version(const SecretBytes& user_key, const DiskId& disk_id,
                                      BlobStorePtr meta, std::vector<ObjectStorePtr> stores,
                                      std::uint8_t data, std::uint8_t parity, std::uint64_t at);
CoreResult<Engine> open_state_version_on_default_store(const SecretBytes& user_key,
                                                       const DiskId& disk_id, BlobStorePtr meta,
                                                       ObjectStorePtr store, std::uint64_t at);

// The storage report of every catalog entry, in catalog order (deleted and
// reclaiming entries included), each with its name; the first failure fails all.
CoreResult<std::vector<DiskDebugDto>> debug_disks(const Core& core);

}  // namespace velmora
