#include "storage/cdc.hpp"

#include <array>
#include <bit>
#include <cassert>
#include <cmath>

namespace velmora {

namespace {

// The gear table: 256 fixed pseudo-random values (SplitMix64 from a fixed
// seed). Fixed for all disks, so equal content cuts equally everywhere.
constexpr std::array<std::uint64_t, 256> make_gear() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x76656c6d6f726131ull;
  for (auto& v : table) {
    state += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    v = z ^ (z >> 31);
  }
  return table;
}

constexpr std::array<std::uint64_t, 256> kGear = make_gear();

// The gear table shifted left once: lets the loop consume two bytes per step.
constexpr std::array<std::uint64_t, 256> make_gear_ls() {
  std::array<std::uint64_t, 256> table{};
  for (std::size_t i = 0; i < 256; ++i) table[i] = kGear[i] << 1;
  return table;
}

constexpr std::array<std::uint64_t, 256> kGearLs = make_gear_ls();

unsigned log2_rounded(std::uint32_t v) {
  return static_cast<unsigned>(std::lround(std::log2(static_cast<double>(v))));
}

struct Cutter {
  std::size_t min, avg, max;
  std::uint64_t mask_s, mask_l, mask_s_ls, mask_l_ls;

  explicit Cutter(const ChunkerConfig& c) : min(c.min_size), avg(c.avg_size), max(c.max_size) {
    const unsigned bits = log2_rounded(c.avg_size);
    // Normalization level 1: a harder mask below the average, an easier one
    // from it on.
    mask_s = cdc_mask(bits + 1);
    mask_l = cdc_mask(bits - 1);
    mask_s_ls = mask_s << 1;
    mask_l_ls = mask_l << 1;
  }

  // Length of the next chunk at the start of p[0, n).
  std::size_t cut(const std::uint8_t* p, std::size_t n) const {
    if (n <= min) return n;
    const std::size_t end = n < max ? n : max;
    const std::size_t normal = avg < end ? avg : end;
    std::uint64_t h = 0;
    std::size_t i = min;
    for (; i + 2 <= normal; i += 2) {
      h = (h << 2) + kGearLs[p[i]];
      if ((h & mask_s_ls) == 0) return i + 1;
      h += kGear[p[i + 1]];
      if ((h & mask_s) == 0) return i + 2;
    }
    for (; i + 2 <= end; i += 2) {
      h = (h << 2) + kGearLs[p[i]];
      if ((h & mask_l_ls) == 0) return i + 1;
      h += kGear[p[i + 1]];
      if ((h & mask_l) == 0) return i + 2;
    }
    return end;
  }
};

}  // namespace

std::uint64_t cdc_mask(unsigned bits) {
  // Spread over bits 62..15: the high bits of a gear fingerprint depend on
  // the longest window of input, and bit 63 stays clear for the shifted mask.
  std::uint64_t mask = 0;
  for (unsigned i = 0; i < bits; ++i) mask |= std::uint64_t{1} << (62 - (i * 48) / bits);
  return mask;
}

std::vector<ChunkSpan> cdc_split(ByteView data, const ChunkerConfig& config) {
  assert(config.min_size >= 64 && config.min_size <= 1048576);
  assert(config.avg_size >= 256 && config.avg_size <= 4194304);
  assert(config.max_size >= 1024 && config.max_size <= 16777216);
  std::vector<ChunkSpan> spans;
  if (data.empty()) return spans;
  const Cutter cutter(config);
  spans.reserve(data.size() / config.avg_size + 2);
  std::size_t offset = 0;
  while (offset < data.size()) {
    const std::size_t len = cutter.cut(data.data() + offset, data.size() - offset);
    spans.push_back({offset, len});
    offset += len;
  }
  return spans;
}

}  // namespace velmora
