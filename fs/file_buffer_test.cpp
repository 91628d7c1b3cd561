#include "fs/file_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "storage/buffer_pool.hpp"

namespace velmora {
namespace {

constexpr std::size_t kBig = FileBuffer::kMappedFrom;

// The buffer must give exactly what a vector grown with zeros gives, across
// the move into a mapping, its moves when it grows, and cuts that grow back.
TEST(FileBuffer, AgreesWithAVectorThroughWritesCutsAndGrowth) {
  struct Step {
    char op;          // 'w' write, 'c' cut or grow, 'l' content loaded whole
    std::size_t at;   // offset of a write, or the new size of a cut/grow
    std::size_t len;  // length of a write or of loaded content
  };
  const std::vector<std::vector<Step>> plans = {
      // Sequential 128 KiB writes well past the heap size, then a cut into
      // the middle of a page and a write far behind the end.
      {{'w', 0, 128 << 10}, {'w', 128 << 10, 128 << 10}, {'w', 256 << 10, kBig},
       {'w', kBig + (256 << 10), 20 << 20}, {'c', 3 * kBig + 17, 0},
       {'w', 30 << 20, 5000}},
      // A file loaded at the edge of the heap size grows by one byte, is cut
      // to zero and grown again with a hole.
      {{'w', 0, kBig}, {'w', kBig, 1}, {'c', 0, 0}, {'c', 2 * kBig, 0},
       {'w', 100, 10}},
      // Grows by truncation alone, then shrinks below the heap size.
      {{'c', 12 << 20, 0}, {'w', (12 << 20) - 3, 6}, {'c', 100, 0}, {'c', 9 << 20, 0}},
      // Small writes that never leave the heap.
      {{'w', 10, 5}, {'c', 3, 0}, {'w', 0, 1}, {'c', 4096, 0}},
      // A small file written whole at once (into a kept buffer), then grown,
      // cut and written again.
      {{'w', 0, 4096}, {'w', 4096, 100}, {'c', 10, 0}, {'w', 0, 3}, {'c', 5000, 0}},
      // Loaded content past the first mapping's room, cut (to above the
      // heap size, then to below it) and written again.
      {{'l', 0, 10 << 20}, {'c', 2 << 20, 0}, {'w', (2 << 20) - 5, 10}},
      {{'l', 0, 31247407}, {'c', 3479812, 0}, {'c', 5 << 20, 0}},
      {{'l', 0, 9 << 20}, {'c', 100, 0}, {'w', 0, 3}},
  };
  std::mt19937_64 rng(11);
  for (std::size_t p = 0; p < plans.size(); ++p) {
    FileBuffer buf;
    Bytes model;
    for (const Step& s : plans[p]) {
      if (s.op == 'l') {
        model.resize(s.len);
        for (auto& b : model) b = static_cast<std::uint8_t>(rng());
        buf = FileBuffer(model);
      } else if (s.op == 'c') {
        buf.resize(s.at);
        model.resize(s.at, 0);
      } else {
        Bytes bytes(s.len);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() | 1);
        buf.write_at(s.at, bytes);
        if (model.size() < s.at + s.len) model.resize(s.at + s.len, 0);
        std::copy(bytes.begin(), bytes.end(), model.begin() + static_cast<std::ptrdiff_t>(s.at));
      }
      ASSERT_EQ(buf.size(), model.size()) << "plan " << p;
      ASSERT_TRUE(std::equal(model.begin(), model.end(), buf.data())) << "plan " << p;
    }
    EXPECT_EQ(buf.mapped(), p < 3 || p == 5 || p == 6) << "plan " << p;
  }
}

TEST(FileBuffer, MovesKeepTheContentAndLoadedContentStartsOnTheHeap) {
  Bytes loaded(3 * kBig, 7);
  FileBuffer a(loaded);
  EXPECT_FALSE(a.mapped());
  a.write_at(loaded.size(), Bytes{1, 2});
  ASSERT_TRUE(a.mapped());
  FileBuffer b(std::move(a));
  EXPECT_TRUE(a.empty());
  FileBuffer c;
  c.write_at(0, Bytes{9});
  c = std::move(b);
  EXPECT_TRUE(b.empty());
  loaded.push_back(1);
  loaded.push_back(2);
  ASSERT_EQ(c.size(), loaded.size());
  EXPECT_TRUE(std::equal(loaded.begin(), loaded.end(), c.data()));
}

// A buffer goes back to the pool when dropped, holding zeros only: what a
// cut left beyond the size as well as the content.
TEST(FileBuffer, GoesBackToThePoolAsZerosOnly) {
  release_pooled_buffers();
  {
    FileBuffer buf;
    buf.write_at(0, Bytes(4096, 0x5a));
    buf.resize(1000);
  }
  ASSERT_EQ(shelved_buffer_count(), 1u);
  const Bytes kept = take_buffer_for_overwrite(4096);
  EXPECT_EQ(shelved_buffer_count(), 0u);
  EXPECT_TRUE(std::ranges::all_of(kept, [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace velmora
