#pragma once

// Systematic Reed-Solomon over GF(2^8) (polynomial 0x11D) with the coding
// matrix M = V x T^-1, V the Vandermonde matrix V[r][c] = r^c and T its top
// square: data fragments are the plain slices of the input, parity fragment p
// is the field sum of M[data + p][c] x data fragment c.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "storage/error.hpp"
#include "types/bytes.hpp"
#include "types/codec.hpp"

namespace velmora {

// Erasure-coding shape, persisted. data + parity is at most 255.
struct EcParams {
  std::uint8_t data = 4;
  std::uint8_t parity = 2;

  static EcParams defaults() { return {}; }
  friend bool operator==(const EcParams&, const EcParams&) = default;
};

template <class IO>
void codec(IO& io, EcParams& v) {
  io(v.data, v.parity);
}

// One coded slice: indexes 0..data-1 are data, data..data+parity-1 parity.
struct Fragment {
  Bytes bytes;
  std::uint16_t index = 0;
  friend bool operator==(const Fragment&, const Fragment&) = default;
};

// Cuts the input into `data` zero-padded slices of ceil(len / data) bytes
// (at least 1) and appends `parity` parity slices. InvalidInput for data 0,
// Erasure for more than 256 fragments.
StorageResult<std::vector<Fragment>> rs_encode(ByteView sealed, std::uint8_t data,
                                               std::uint8_t parity);

// Rebuilds the input from any `data` distinct fragments (absent entries,
// indexes out of range and repeated indexes are skipped; the first copy of an
// index wins), cut to ct_len. NotEnoughFragments when fewer than `data`
// remain, Erasure for fragments of unequal length, InvalidInput for data 0.
StorageResult<Bytes> rs_reconstruct(std::span<const std::optional<Fragment>> fragments,
                                    std::uint8_t data, std::uint8_t parity, std::uint64_t ct_len);

// The rows of M, row-major, (data + parity) x data. Empty when the shape has
// more than 256 fragments or no data.
std::vector<std::uint8_t> rs_coding_matrix(std::uint8_t data, std::uint8_t parity);

// First 8 bytes, little-endian, of BLAKE3 (value32 || bytes).
std::uint64_t fragment_hash(ByteView value32, ByteView bytes);

}  // namespace velmora
