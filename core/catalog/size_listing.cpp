/*
 * Turns the catalog into size reports. Both listings walk the entries in catalog order and get
 * each active disk's row from size_row, which makes a disk that cannot be opened into a row rather
 * than an error. An unreadable catalog is the one failure they return.
 */
#include "core/catalog/size_listing.hpp"

#include <utility>

#include "core/catalog/catalog.hpp"
#include "core/engine/engine.hpp"

namespace velmora {

namespace {

// One active disk's row: the disk is opened to count it, and one that fails
// to open gives the unavailable row.
DiskSizeInfo size_row(const Core& core, const DiskEntry& entry) {
  DiskSizeInfo row;
  if (CoreResult<Engine> engine = Engine::open(core, entry)) {
    row = engine->size_info();
    row.name = entry.name;
  } else {
    row = DiskSizeInfo::unavailable(entry.id, entry.name);
  }
  // The description comes from the catalog entry, so a disk that did not open shows it too.
  row.description = entry.description;
  return row;
}

}  // namespace

CoreResult<SpaceSizes> list_disk_sizes(const Core& core) {
  auto catalog = load_catalog(core);
  if (!catalog) return std::unexpected(catalog.error());
  SpaceSizes out;
  for (const DiskEntry& entry : catalog->disks) {
    if (!entry.is_active()) continue;
    DiskSizeInfo row = size_row(core, entry);
    out.total_logical_bytes += row.logical_bytes;
    out.total_physical_bytes += row.physical_bytes;
    out.disks.push_back(std::move(row));
  }
  if (StorageResult<StoreUsage> usage = core.chunks()->usage()) out.store_usage_bytes = usage->used;
  return out;
}

CoreResult<DiskListing> read_disk_listing(const Core& core) {
  auto catalog = load_catalog(core);
  if (!catalog) return std::unexpected(catalog.error());
  DiskListing out;
  for (DiskEntry& entry : catalog->disks) {
    if (entry.is_active()) {
      out.sizes.push_back(size_row(core, entry));
      // The row is built before this move because size_row still needs the entry.
      out.active.push_back(std::move(entry));
    } else if (entry.is_reclaiming()) {
      out.reclaiming.push_back(std::move(entry));
    }
  }
  return out;
}

}  // namespace velmora
