#pragma once

// SipHash with a chosen number of compression and finalisation rounds
// (SipHash-c-d): a keyed 64-bit hash for short inputs. SipHash-1-3 labels
// paths in diagnostics; SipHash-2-4 is the published reference form.

#include <cstdint>
#include <span>

namespace velmora {

std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::span<const std::uint8_t> data);

inline std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1,
                               std::span<const std::uint8_t> data) {
  return siphash(1, 3, k0, k1, data);
}

inline std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1,
                               std::span<const std::uint8_t> data) {
  return siphash(2, 4, k0, k1, data);
}

}  // namespace velmora
