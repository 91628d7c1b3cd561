#pragma once

// Reclaim of a purged disk: every object under "disks/{id}/" in each of the
// disk's chunk stores is deleted, then the catalog entry, marked as being
// reclaimed by the purge, is dropped. Two deleters: a sequential one that can
// use the stores' secure removal, and a fast one that removes folders in one
// request where a store can, deletes the remaining objects sixteen at a time
// on the shared I/O pool and reports progress.
//
// A failure of one store never stops the others; the deleters report the last
// failure met. The deleters take no lock; reclaim_finalize rewrites the
// catalog, so its caller serialises it with the other catalog edits.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/records/account_records.hpp"
#include "core/records/core_error.hpp"
#include "core/space/core.hpp"
#include "storage/executor.hpp"
#include "storage/object_store.hpp"
#include "types/ids.hpp"

namespace velmora {

// Deletions of the fast deleter in flight at once.
inline constexpr std::size_t kReclaimInFlight = 16;
// Progress is reported after every this many completed deletions (and at the end).
inline constexpr std::uint64_t kReclaimProgressStep = 8;

// (done, total), called from the thread that runs the deleter.
using ReclaimProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// For each store in order: remove_prefix_secure of the disk's prefix when
// `secure`, else remove_prefix. Storage with the last failure.
CoreResult<void> reclaim_disk(const std::vector<ObjectStorePtr>& stores, const DiskId& disk_id,
                              bool secure);

// Lists every store; removes whole folders where a store supports it; lists
// again and deletes what is left one object at a time, at most 16 in flight
// on `executor`, reporting (done, total) at the start, every 8 completions
// and at the end; finally removes the prefix of every store (results
// ignored). A store that cannot be listed contributes nothing; its failure is
// reported at the end, as is the last failed deletion.
CoreResult<void> reclaim_disk_objects(const std::vector<ObjectStorePtr>& stores,
                                      const DiskId& disk_id, const ReclaimProgress& progress,
                                      Executor& executor = Executor::io());

// Drops the entry with this id that is being reclaimed, saves the catalog and
// prunes the local folders of disks no longer listed (the finished disk's
// own folders go, whatever they hold). An id that is not listed, or whose
// entry is not being reclaimed, is success and nothing is written: finishing
// twice is harmless.
CoreResult<void> reclaim_finalize(const Core& core, const DiskId& disk_id);

// The entry's stores (Core::entry_stores), reclaim_disk, then, only when that
// succeeded, reclaim_finalize. The first failure is returned; the entry stays
// marked when the deleter failed.
CoreResult<void> reclaim_entry(const Core& core, const DiskEntry& entry, bool secure);

// purge_disk_metadata, then reclaim_entry on the purged entry.
CoreResult<void> purge_and_reclaim(const Core& core, std::string_view name, bool secure,
                                   std::uint64_t now);

}  // namespace velmora
