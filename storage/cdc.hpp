#pragma once

// Content-defined chunking: FastCDC (2020 form) with a gear-hash rolling
// fingerprint, normalized chunking at level 1 and two bytes per step.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "types/bytes.hpp"

namespace velmora {

// The three sizes of the chunker. Every disk uses the defaults.
// The longest chunk any chunker configuration may ask for (max_size).
inline constexpr std::uint32_t kChunkerLargestMax = 16777216;

struct ChunkerConfig {
  std::uint32_t min_size = 262144;   // no chunk but a buffer's last is shorter
  std::uint32_t avg_size = 1048576;  // target average; sets the cut masks
  std::uint32_t max_size = 4194304;  // no chunk is longer

  static ChunkerConfig defaults() { return {}; }
  friend bool operator==(const ChunkerConfig&, const ChunkerConfig&) = default;
};

// One chunk of a buffer: bytes [offset, offset + length) of the caller's data.
struct ChunkSpan {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const ChunkSpan&, const ChunkSpan&) = default;
};

// The cutter behind cdc_split, for callers that act on each chunk as soon as
// it is cut.
class CdcCutter {
 public:
  explicit CdcCutter(const ChunkerConfig& config);
  // Length of the first chunk of `rest` (all of it when it is not longer
  // than min_size); 0 only for an empty `rest`.
  std::size_t next(ByteView rest) const;

 private:
  std::size_t min_, avg_, max_;
  std::uint64_t mask_s_, mask_l_, mask_s_ls_, mask_l_ls_;
};

// Cuts the whole buffer into contiguous spans, in order, covering it exactly.
// Each span is from min_size to max_size long, except the last one. An empty
// buffer gives no span. The sizes must lie in the accepted ranges
// (min 64..1 MiB, avg 256..4 MiB, max 1 KiB..16 MiB); others are a
// programming error.
std::vector<ChunkSpan> cdc_split(ByteView data, const ChunkerConfig& config = {});

// cdc_split's spans exactly, with the buffer's segments of `segment` bytes
// cut at once: `run(n, fn)` calls fn(k) for every k in [0, n), in any order
// or at the same time. A cut depends only on where its chunk starts, so the
// chain cut from a segment's start joins the buffer's own chain at the first
// cut they share; the few chunks before that are cut again in order.
std::vector<ChunkSpan> cdc_split_segments(
    ByteView data, const ChunkerConfig& config, std::size_t segment,
    const std::function<void(std::size_t, const std::function<void(std::size_t)>&)>& run);

// Mask with `bits` one bits spread over the fingerprint's high bits.
std::uint64_t cdc_mask(unsigned bits);
// The fixed gear table's value for a byte.
std::uint64_t cdc_gear(std::uint8_t byte);

}  // namespace velmora
