#pragma once

#include <cstdint>
#include <random>

#include "types/bytes.hpp"
#include "types/ids.hpp"

namespace velmora::testing {

// Deterministic pseudo-random content: the same seed gives the same bytes.
inline Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// An inode id whose last byte is `last`, the rest zero.
inline InodeId inode_n(std::uint8_t last) {
  InodeId id;
  id.bytes[15] = last;
  return id;
}

}  // namespace velmora::testing
