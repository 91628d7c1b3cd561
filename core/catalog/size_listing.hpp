#pragma once

// The size report of a data space's disk list: one row per active disk
// (files, folders, logical and stored bytes, erasure coding, size history),
// the space's totals and the usage of its default chunk store.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/engine/disk_size_info.hpp"
#include "core/records/account_records.hpp"
#include "core/records/core_error.hpp"
#include "core/space/core.hpp"

namespace velmora {

struct SpaceSizes {
  // Catalog order; a disk that could not be opened has a damaged row.
  std::vector<DiskSizeInfo> disks;
  std::uint64_t total_logical_bytes = 0;
  std::uint64_t total_physical_bytes = 0;
  // Used bytes of the space's default chunk store; none when it reports
  // nothing or fails.
  std::optional<std::uint64_t> store_usage_bytes;

  friend bool operator==(const SpaceSizes&, const SpaceSizes&) = default;
};

// Opens every active disk in turn (never in parallel) to count it; a disk
// that fails to open is listed as DiskSizeInfo::unavailable and the listing
// goes on. Only a catalog that cannot be read fails.
CoreResult<SpaceSizes> list_disk_sizes(const Core& core);

// What the disk list shows of a space, from one read of the catalog: the
// size rows of the active disks as list_disk_sizes gives them, the active
// entries behind those rows, and the entries being reclaimed, each in
// catalog order. It asks the chunk store for nothing.
struct DiskListing {
  std::vector<DiskSizeInfo> sizes;
  std::vector<DiskEntry> active;
  std::vector<DiskEntry> reclaiming;
};
CoreResult<DiskListing> read_disk_listing(const Core& core);

}  // namespace velmora
