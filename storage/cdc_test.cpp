#include "storage/cdc.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <thread>

#include "tests/support/sanitizer_build.hpp"
#include "tests/support/test_bytes.hpp"

namespace velmora {
namespace {

using velmora::testing::random_bytes;

void expect_cover(const std::vector<ChunkSpan>& spans, std::size_t size, const ChunkerConfig& c) {
  std::uint64_t pos = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    EXPECT_EQ(spans[i].offset, pos) << i;
    EXPECT_LE(spans[i].length, c.max_size) << i;
    EXPECT_GT(spans[i].length, 0u) << i;
    if (i + 1 < spans.size()) {
      EXPECT_GE(spans[i].length, c.min_size) << i;
    }
    pos += spans[i].length;
  }
  EXPECT_EQ(pos, size);
}

// The cut points written out plainly: two bytes per step, the first checked
// against the mask shifted left once.
std::vector<ChunkSpan> reference_split(ByteView data, const ChunkerConfig& c) {
  const unsigned bits = static_cast<unsigned>(std::lround(std::log2(double(c.avg_size))));
  const std::uint64_t ms = cdc_mask(bits + 1), ml = cdc_mask(bits - 1);
  std::vector<ChunkSpan> out;
  std::size_t off = 0;
  while (off < data.size()) {
    const std::uint8_t* p = data.data() + off;
    const std::size_t n = data.size() - off;
    std::size_t len = n;
    if (n > c.min_size) {
      const std::size_t end = std::min<std::size_t>(n, c.max_size);
      const std::size_t normal = std::min<std::size_t>(c.avg_size, end);
      len = end;
      std::uint64_t h = 0;
      for (std::size_t i = c.min_size; i + 2 <= end; i += 2) {
        const std::uint64_t mask = i + 2 <= normal ? ms : ml;
        h = (h << 2) + (cdc_gear(p[i]) << 1);
        if ((h & (mask << 1)) == 0) {
          len = i + 1;
          break;
        }
        h += cdc_gear(p[i + 1]);
        if ((h & mask) == 0) {
          len = i + 2;
          break;
        }
      }
    }
    out.push_back({off, len});
    off += len;
  }
  return out;
}

TEST(Cdc, MatchesTheReferenceWalk) {
  struct Case {
    ChunkerConfig config;
    std::size_t size;
  };
  for (Case c : {Case{{}, 24u << 20}, Case{{64, 256, 1024}, 300000},
                 Case{{4097, 16385, 65537}, 2u << 20}, Case{{1000, 3000, 9999}, 777777}}) {
    auto data = random_bytes(c.size, static_cast<std::uint32_t>(c.size));
    EXPECT_EQ(cdc_split(data, c.config), reference_split(data, c.config)) << c.config.avg_size;
  }
}

TEST(Cdc, DefaultsAndMasks) {
  const auto c = ChunkerConfig::defaults();
  EXPECT_EQ(c.min_size, 262144u);
  EXPECT_EQ(c.avg_size, 1048576u);
  EXPECT_EQ(c.max_size, 4194304u);
  // Normalization level 1 for 1 MiB: 21 bits below the average, 19 from it on.
  EXPECT_EQ(std::popcount(cdc_mask(21)), 21);
  EXPECT_EQ(std::popcount(cdc_mask(19)), 19);
  EXPECT_EQ(cdc_mask(21) >> 63, 0u);
}

TEST(Cdc, SmallBuffers) {
  EXPECT_TRUE(cdc_split({}).empty());
  for (std::size_t n : {std::size_t{1}, std::size_t{1000}, std::size_t{262144}}) {
    auto data = random_bytes(n, 1);
    auto spans = cdc_split(data);
    ASSERT_EQ(spans.size(), 1u) << n;
    EXPECT_EQ(spans[0], (ChunkSpan{0, n}));
  }
}

TEST(Cdc, TenMiBRandomCoveredWithinBounds) {
  auto data = random_bytes(10 << 20, 2);
  auto spans = cdc_split(data);
  expect_cover(spans, data.size(), ChunkerConfig::defaults());
  EXPECT_GE(spans.size(), 3u);
  // Content-defined: cut points come from the data, so most are not at max.
  std::size_t at_max = 0;
  for (auto& s : spans) at_max += s.length == 4194304u;
  EXPECT_LT(at_max, spans.size());
}

TEST(Cdc, UniformDataCutsAtMax) {
  Bytes zeros(10 << 20, 0);
  auto spans = cdc_split(zeros);
  expect_cover(spans, zeros.size(), ChunkerConfig::defaults());
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].length, 4194304u);
  EXPECT_EQ(spans[2].length, (10u << 20) - 2 * 4194304u);
}

TEST(Cdc, CutsResynchroniseAfterAnInsertion) {
  const ChunkerConfig small{4096, 16384, 65536};
  auto data = random_bytes(2 << 20, 3);
  Bytes edited = data;
  edited.insert(edited.begin() + 1000, {1, 2, 3, 4, 5, 6, 7});
  auto a = cdc_split(data, small);
  auto b = cdc_split(edited, small);
  expect_cover(a, data.size(), small);
  expect_cover(b, edited.size(), small);
  // Boundaries after the edit reappear shifted by the inserted length.
  std::size_t shared = 0;
  for (auto& sa : a)
    for (auto& sb : b)
      if (sa.length == sb.length && sa.offset + 7 == sb.offset) ++shared;
  EXPECT_GT(shared, a.size() * 9 / 10);
}

TEST(Cdc, AverageNearTarget) {
  // The sanitizer builds' 16 MiB still hold about 16 cuts: a mask off by a
  // bit doubles or halves the mean, far outside the bounds either way.
  auto data = random_bytes(kSanitizerBuild ? 16 << 20 : 64 << 20, 4);
  auto spans = cdc_split(data);
  const double mean = static_cast<double>(data.size()) / static_cast<double>(spans.size());
  EXPECT_GT(mean, 0.6 * 1048576);
  EXPECT_LT(mean, 2.0 * 1048576);
}

// Segments cut apart give cdc_split's spans exactly: on content whose
// chains join at once, on content where a segment's chain never joins the
// buffer's (uniform bytes cut at max from every start), on repeats, on
// buffers a byte short of or past a segment's multiple, and with the
// segments run in reverse order or at once on threads.
TEST(Cdc, SegmentsCutApartGiveTheSameSpans) {
  const ChunkerConfig small{4096, 16384, 65536};
  Bytes repeated;
  const Bytes unit = random_bytes(50'000, 6);
  while (repeated.size() < (3 << 20)) repeated.insert(repeated.end(), unit.begin(), unit.end());
  Bytes text;
  for (std::size_t i = 0; text.size() < (3 << 20); ++i) {
    const std::string line = "riga " + std::to_string(i * 7919 % 100'003) + " del file di prova\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  struct Case {
    const char* name;
    Bytes data;
    ChunkerConfig config;
    std::size_t segment;
  };
  const std::vector<Case> cases = {
      {"random", random_bytes(3 << 20, 5), small, 200'000},
      {"random, segment a byte past a chunk", random_bytes((1 << 20) + 1, 7), small, 65'537},
      {"uniform, segments off the max", Bytes(3 << 20, 0), small, 100'000},
      {"uniform, segments on the max", Bytes(3 << 20, 0), small, 65'536},
      {"repeated", repeated, small, 150'000},
      {"text", text, small, 300'000},
      {"defaults", random_bytes(24 << 20, 8), ChunkerConfig::defaults(), 4 << 20},
      {"shorter than two segments", random_bytes(300'000, 9), small, 200'000},
  };
  const auto in_reverse = [](std::size_t n, const std::function<void(std::size_t)>& fn) {
    for (std::size_t k = n; k-- > 0;) fn(k);
  };
  const auto on_threads = [](std::size_t n, const std::function<void(std::size_t)>& fn) {
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < n; ++k) threads.emplace_back(fn, k);
    for (auto& t : threads) t.join();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ChunkSpan> whole = cdc_split(c.data, c.config);
    EXPECT_EQ(cdc_split_segments(c.data, c.config, c.segment, in_reverse), whole);
    EXPECT_EQ(cdc_split_segments(c.data, c.config, c.segment, on_threads), whole);
    // Each size a byte short: the last segment's end moves.
    const ByteView shorter = ByteView(c.data).first(c.data.size() - 1);
    EXPECT_EQ(cdc_split_segments(shorter, c.config, c.segment, in_reverse),
              cdc_split(shorter, c.config));
  }
}

}  // namespace
}  // namespace velmora
