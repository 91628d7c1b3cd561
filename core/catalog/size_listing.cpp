#include "core/catalog/size_listing.hpp"

#include <utility>

#include "core/catalog/catalog.hpp"
#include "core/engine/engine.hpp"

namespace velmora {

CoreResult<SpaceSizes> list_disk_sizes(const Core& core) {
  auto catalog = load_catalog(core);
  if (!catalog) return std::unexpected(catalog.error());
  SpaceSizes out;
  for (const DiskEntry& entry : catalog->disks) {
    if (!entry.is_active()) continue;
    DiskSizeInfo row;
    if (CoreResult<Engine> engine = Engine::open(core, entry)) {
      row = engine->size_info();
      row.name = entry.name;
    } else {
      row = DiskSizeInfo::unavailable(entry.id, entry.name);
    }
    row.description = entry.description;
    out.total_logical_bytes += row.logical_bytes;
    out.total_physical_bytes += row.physical_bytes;
    out.disks.push_back(std::move(row));
  }
  if (StorageResult<StoreUsage> usage = core.chunks()->usage()) out.store_usage_bytes = usage->used;
  return out;
}

}  // namespace velmora
