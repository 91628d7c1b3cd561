/*
 * Builds the row of a disk that cannot be opened, taking its coding from the defaults since no
 * router is available.
 */
#include "core/engine/disk_size_info.hpp"

#include "storage/erasure.hpp"

namespace velmora {

DiskSizeInfo DiskSizeInfo::unavailable(const DiskId& id, std::string name) {
  DiskSizeInfo out;
  out.name = std::move(name);
  out.id = id;
  const EcParams ec = EcParams::defaults();
  out.data = ec.data;
  out.parity = ec.parity;
  out.damaged = true;
  return out;
}

}  // namespace velmora
