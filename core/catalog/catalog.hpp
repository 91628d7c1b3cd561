#pragma once

// The sealed catalog of a data space's disks under "catalog": the envelope
// around a SealedBlob of the encoded DiskCatalog, under the catalog key. Every
// operation loads or saves the whole catalog; callers serialise their edits.

#include <cstdint>
#include <string>
#include <vector>

#include "core/records/account_records.hpp"
#include "core/records/core_error.hpp"
#include "core/space/core.hpp"
#include "types/ids.hpp"

namespace velmora {

inline constexpr std::string_view kCatalogKey = "catalog";

// One soft-deleted disk, for the disk trash.
struct TrashedDisk {
  std::string name;
  DiskId id;
  std::uint64_t deleted_at = 0;
  // The disk keeps its chunks in storage the user brings.
  bool is_byo = false;

  friend bool operator==(const TrashedDisk&, const TrashedDisk&) = default;
};

// The stored catalog; empty only when none is stored (a damaged one, or one
// sealed under another user key, is an error).
CoreResult<DiskCatalog> load_catalog(const Core& core);
// Seals and writes the whole catalog; an unchanged catalog seals to the same
// bytes.
CoreResult<void> save_catalog(const Core& core, const DiskCatalog& catalog);

// Views in catalog order.
CoreResult<std::vector<DiskEntry>> active_disks(const Core& core);
CoreResult<std::vector<DiskEntry>> reclaiming_disks(const Core& core);
// Every entry with a soft-delete time, reclaiming or not.
CoreResult<std::vector<TrashedDisk>> list_trashed_disks(const Core& core);

}  // namespace velmora
