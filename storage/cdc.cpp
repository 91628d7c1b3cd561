#include "storage/cdc.hpp"

#include <algorithm>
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

// Walks pairs of bytes from i while i + 2 <= bound; the cut length, or 0.
// The pairs are unrolled by two so that the dependency chain is one shift and
// one add per four bytes; the cut points are those of the plain pair walk.
std::size_t scan(const std::uint8_t* p, std::size_t& i, std::size_t bound, std::uint64_t& h,
                 std::uint64_t mask, std::uint64_t mask_ls) {
  for (; i + 4 <= bound; i += 4) {
    const std::uint64_t h1 = (h << 2) + kGearLs[p[i]];
    const std::uint64_t h2 = h1 + kGear[p[i + 1]];
    const std::uint64_t h3 = (h2 << 2) + kGearLs[p[i + 2]];
    // h3 + gear[d], regrouped so it does not wait for h1..h3.
    const std::uint64_t h4 =
        (h << 4) + ((kGearLs[p[i]] + kGear[p[i + 1]]) << 2) + kGearLs[p[i + 2]] + kGear[p[i + 3]];
    if (((h1 & mask_ls) == 0) | ((h2 & mask) == 0) | ((h3 & mask_ls) == 0) | ((h4 & mask) == 0)) {
      if ((h1 & mask_ls) == 0) return i + 1;
      if ((h2 & mask) == 0) return i + 2;
      if ((h3 & mask_ls) == 0) return i + 3;
      return i + 4;
    }
    h = h4;
  }
  for (; i + 2 <= bound; i += 2) {
    h = (h << 2) + kGearLs[p[i]];
    if ((h & mask_ls) == 0) return i + 1;
    h += kGear[p[i + 1]];
    if ((h & mask) == 0) return i + 2;
  }
  return 0;
}

}  // namespace

CdcCutter::CdcCutter(const ChunkerConfig& c)
    : min_(c.min_size), avg_(c.avg_size), max_(c.max_size) {
  assert(c.min_size >= 64 && c.min_size <= 1048576);
  assert(c.avg_size >= 256 && c.avg_size <= 4194304);
  assert(c.max_size >= 1024 && c.max_size <= kChunkerLargestMax);
  const unsigned bits = log2_rounded(c.avg_size);
  // Normalization level 1: a harder mask below the average, an easier one
  // from it on. The first byte of each pair is checked against the mask
  // shifted left once, as its fingerprint is.
  mask_s_ = cdc_mask(bits + 1);
  mask_l_ = cdc_mask(bits - 1);
  mask_s_ls_ = mask_s_ << 1;
  mask_l_ls_ = mask_l_ << 1;
}

std::size_t CdcCutter::next(ByteView rest) const {
  const std::uint8_t* p = rest.data();
  const std::size_t n = rest.size();
  if (n <= min_) return n;
  const std::size_t end = n < max_ ? n : max_;
  const std::size_t normal = avg_ < end ? avg_ : end;
  std::uint64_t h = 0;
  std::size_t i = min_;
  if (std::size_t c = scan(p, i, normal, h, mask_s_, mask_s_ls_)) return c;
  if (std::size_t c = scan(p, i, end, h, mask_l_, mask_l_ls_)) return c;
  return end;
}

std::uint64_t cdc_gear(std::uint8_t byte) { return kGear[byte]; }

std::uint64_t cdc_mask(unsigned bits) {
  // Spread over bits 62..15: the high bits of a gear fingerprint depend on
  // the longest window of input, and bit 63 stays clear for the shifted mask.
  std::uint64_t mask = 0;
  for (unsigned i = 0; i < bits; ++i) mask |= std::uint64_t{1} << (62 - (i * 48) / bits);
  return mask;
}

std::vector<ChunkSpan> cdc_split(ByteView data, const ChunkerConfig& config) {
  std::vector<ChunkSpan> spans;
  if (data.empty()) return spans;
  // No cut before min_size: most files are one span, and setting up the
  // cutter's masks cost more than the rest of their split.
  if (data.size() <= config.min_size) {
    spans.push_back({0, data.size()});
    return spans;
  }
  const CdcCutter cutter(config);
  spans.reserve(data.size() / config.avg_size + 2);
  std::size_t offset = 0;
  while (offset < data.size()) {
    const std::size_t len = cutter.next(data.subspan(offset));
    spans.push_back({offset, len});
    offset += len;
  }
  return spans;
}

std::vector<ChunkSpan> cdc_split_segments(
    ByteView data, const ChunkerConfig& config, std::size_t segment,
    const std::function<void(std::size_t, const std::function<void(std::size_t)>&)>& run) {
  if (segment == 0 || data.size() / 2 < segment) return cdc_split(data, config);
  const CdcCutter cutter(config);
  const std::size_t n = (data.size() + segment - 1) / segment;
  const auto start_of = [&](std::size_t k) { return std::min(k * segment, data.size()); };
  // The ends of the chunks cut from each segment's start, up to the first
  // that reaches into the next segment (or the buffer's end).
  std::vector<std::vector<std::uint64_t>> ends(n);
  run(n, [&](std::size_t k) {
    const std::size_t next_start = start_of(k + 1);
    std::vector<std::uint64_t>& out = ends[k];
    out.reserve(segment / config.avg_size + 4);
    for (std::size_t pos = start_of(k); pos < data.size();) {
      pos += cutter.next(data.subspan(pos));
      out.push_back(pos);
      if (pos >= next_start) break;
    }
  });

  std::vector<ChunkSpan> spans;
  spans.reserve(data.size() / config.avg_size + 2);
  std::size_t pos = 0;
  for (std::size_t k = 0; k < n && pos < data.size(); ++k) {
    const std::size_t next_start = start_of(k + 1);
    while (pos < next_start) {
      const std::vector<std::uint64_t>& chain = ends[k];
      const auto joined = std::lower_bound(chain.begin(), chain.end(), pos);
      if (pos == start_of(k) || (joined != chain.end() && *joined == pos)) {
        // On the segment's chain from here: its cuts are the buffer's.
        for (auto it = pos == start_of(k) ? chain.begin() : joined + 1; it != chain.end(); ++it) {
          spans.push_back({pos, *it - pos});
          pos = *it;
        }
        break;
      }
      const std::size_t len = cutter.next(data.subspan(pos));
      spans.push_back({pos, len});
      pos += len;
    }
  }
  return spans;
}

}  // namespace velmora
