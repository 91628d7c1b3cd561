#pragma once

// The volume a disk appears as: its parameters at start and the fixed figures
// it reports.

#include <cstdint>

#include "platform/winfsp/winfsp.hpp"

namespace velmora {

inline constexpr std::uint64_t kVolumeTotalSize = 1ULL << 40;  // 1 TiB
inline constexpr std::uint64_t kVolumeFreeSize = 1ULL << 39;   // 512 GiB
inline constexpr const char* kVolumeLabel = "Velmora";
inline constexpr std::uint32_t kVolumeSerialNumber = 0x56454C4D;

// The parameters of a drive started at `now_secs` (whole seconds since 1970;
// the creation time is taken in whole seconds). A view is read-only.
winfsp::VolumeParams volume_params(bool read_only, std::uint64_t now_secs);

}  // namespace velmora
