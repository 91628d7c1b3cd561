#pragma once

// One snapshot as the engine lists it to the shell and the drive host.

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/disk_state.hpp"
#include "types/codec.hpp"

namespace velmora {

// One snapshot as listed: the record without its frozen table.
struct SnapshotInfo {
  std::string label;
  std::optional<VersionSummary> summary;
  std::uint64_t seq = 0;
  std::uint64_t created_at = 0;
  bool is_auto = false;

  friend bool operator==(const SnapshotInfo&, const SnapshotInfo&) = default;
};

template <class IO>
void codec(IO& io, SnapshotInfo& v) {
  io(v.label, v.summary, v.seq, v.created_at, v.is_auto);
}

}  // namespace velmora
