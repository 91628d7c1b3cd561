#pragma once

// The size figures of one disk as the disk listing shows them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/disk_state.hpp"
#include "types/codec.hpp"
#include "types/ids.hpp"

namespace velmora {

// The size figures the disk listing shows for one disk.
struct DiskSizeInfo {
  // Left empty here; the listing fills it from the catalog.
  std::string name;
  std::vector<SizePoint> size_history;
  std::optional<std::string> description;
  DiskId id;
  std::uint64_t files = 0;
  std::uint64_t dirs = 0;
  // Sum of the file sizes.
  std::uint64_t logical_bytes = 0;
  // Placement entries.
  std::uint64_t chunks = 0;
  // placement_stored_bytes.
  std::uint64_t physical_bytes = 0;
  std::uint8_t data = 0;
  std::uint8_t parity = 0;
  // Set only on the row of a disk that could not be opened.
  bool damaged = false;

  // The row of a disk that could not be opened: its id and name, counts 0, no
  // history, the default erasure coding, damaged.
  static DiskSizeInfo unavailable(const DiskId& id, std::string name);

  friend bool operator==(const DiskSizeInfo&, const DiskSizeInfo&) = default;
};

template <class IO>
void codec(IO& io, DiskSizeInfo& v) {
  io(v.name, v.size_history, v.description, v.id, v.files, v.dirs, v.logical_bytes, v.chunks,
     v.physical_bytes, v.data, v.parity, v.damaged);
}

}  // namespace velmora
