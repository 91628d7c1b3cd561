/*
 * Pins the Reed-Solomon coder from two sides: fixed matrix rows and parity bytes hold the coding
 * itself, and round trips encode an input, drop or spoil fragments and rebuild it. Fragments pass
 * from rs_encode into a vector of optionals for rs_reconstruct, which is also given the input
 * length because the slices may carry padding.
 */
#include "storage/erasure.hpp"

#include <gtest/gtest.h>

#include <random>

#include "storage/buffer_pool.hpp"
#include "tests/support/test_bytes.hpp"

namespace velmora {
namespace {

using velmora::testing::random_bytes;

// Bit i of the mask keeps fragment i. Kept fragments are packed without gaps, so rs_reconstruct
// has to go by Fragment::index and not by position: 0b111100 puts fragment 2 first.
std::vector<std::optional<Fragment>> subset(const std::vector<Fragment>& all, unsigned mask) {
  std::vector<std::optional<Fragment>> out;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (mask & (1u << i)) out.push_back(all[i]);
  return out;
}

TEST(Erasure, CodingMatrixFourPlusTwo) {
  auto m = rs_coding_matrix(4, 2);
  ASSERT_EQ(m.size(), 24u);
  // The first four rows are the identity, which is what leaves data fragments as plain slices.
  // Column 0 of V is all ones, so each row of M sums to 1 in the field: 0x1b ^ 0x1c ^ 0x12 ^ 0x14
  // = 1.
  const std::vector<std::uint8_t> expected = {1,    0,    0,    0,    0,    1,    0,    0,
                                              0,    0,    1,    0,    0,    0,    0,    1,
                                              0x1b, 0x1c, 0x12, 0x14, 0x1c, 0x1b, 0x14, 0x12};
  EXPECT_EQ(m, expected);
}

TEST(Erasure, ParityBytesFollowTheMatrix) {
  // One byte per data fragment: parity = the field dot product with the rows.
  Bytes in = {1, 0, 0, 0};
  auto f = rs_encode(in, 4, 2);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)[4].bytes, Bytes{0x1b});
  EXPECT_EQ((*f)[5].bytes, Bytes{0x1c});
  auto g = rs_encode(Bytes{0, 0, 0, 1}, 4, 2);
  EXPECT_EQ((*g)[4].bytes, Bytes{0x14});
  EXPECT_EQ((*g)[5].bytes, Bytes{0x12});
}

TEST(Erasure, TenBytesAnyFourOfSix) {
  Bytes in = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
  auto frags = rs_encode(in, 4, 2);
  ASSERT_TRUE(frags);
  ASSERT_EQ(frags->size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ((*frags)[i].index, i);
    EXPECT_EQ((*frags)[i].bytes.size(), 3u);
  }
  // ceil(10 / 4) = 3, so the last slice starts at byte 9 and holds one input byte and two zeros.
  EXPECT_EQ((*frags)[3].bytes, (Bytes{100, 0, 0}));
  int tried = 0;
  for (unsigned mask = 0; mask < 64; ++mask) {
    if (std::popcount(mask) != 4) continue;
    auto back = rs_reconstruct(subset(*frags, mask), 4, 2, 10);
    ASSERT_TRUE(back) << mask;
    EXPECT_EQ(*back, in) << mask;
    ++tried;
  }
  EXPECT_EQ(tried, 15);
  EXPECT_EQ(rs_reconstruct(subset(*frags, 0b000111), 4, 2, 10).error().kind(),
            StorageErrorKind::NotEnoughFragments);
}

TEST(Erasure, LargeRandomShapes) {
  struct Case {
    std::uint8_t data, parity;
    std::size_t size;
  };
  // {3, 3} is rebuilt from parity alone, {2, 1, 1} has a second slice that is all padding, and
  // {200, 55} reaches the 255 fragments an EcParams may have.
  for (Case c : {Case{4, 2, 1 << 20}, Case{3, 3, 12345}, Case{10, 4, 99999}, Case{2, 1, 1},
                 Case{200, 55, 5000}}) {
    auto in = random_bytes(c.size, c.size);
    auto frags = rs_encode(in, c.data, c.parity);
    ASSERT_TRUE(frags);
    // Drop the first `parity` fragments: every data fragment that can be lost is.
    std::vector<std::optional<Fragment>> held;
    for (std::size_t i = c.parity; i < frags->size(); ++i) held.push_back((*frags)[i]);
    auto back = rs_reconstruct(held, c.data, c.parity, in.size());
    ASSERT_TRUE(back) << int(c.data);
    EXPECT_EQ(*back, in) << int(c.data);
  }
}

TEST(Erasure, OneDataNoParity) {
  Bytes in = {1, 2, 3, 4, 5};
  auto frags = rs_encode(in, 1, 0);
  ASSERT_TRUE(frags);
  ASSERT_EQ(frags->size(), 1u);
  EXPECT_EQ((*frags)[0].bytes, in);
  std::vector<std::optional<Fragment>> held = {(*frags)[0]};
  EXPECT_EQ(*rs_reconstruct(held, 1, 0, 5), in);
  EXPECT_EQ(rs_reconstruct({}, 1, 0, 5).error().kind(), StorageErrorKind::NotEnoughFragments);
}

// Fragments are coded in kept buffers that still hold earlier bytes: the
// padding of the last data fragment is zero and the parity follows, the same
// fragments as in fresh memory.
TEST(Erasure, FragmentsDoNotDependOnTheBufferReused) {
  for (const std::size_t size : {std::size_t{10'001}, std::size_t{10'000}, std::size_t{70'003}}) {
    const Bytes in = random_bytes(size, 7);
    release_pooled_buffers();
    auto fresh = rs_encode(in, 4, 2);
    ASSERT_TRUE(fresh);
    // Longer than a slice and filled with 0xEE, so a stale byte left in the padding would show as
    // nonzero and also change the parity.
    for (int i = 0; i < 8; ++i) give_buffer(Bytes((*fresh)[0].bytes.size() + 100, 0xEE));
    auto reused = rs_encode(in, 4, 2);
    ASSERT_TRUE(reused);
    ASSERT_EQ(reused->size(), 6u);
    for (std::size_t f = 0; f < 6; ++f) {
      EXPECT_EQ((*reused)[f].bytes, (*fresh)[f].bytes) << size << " fragment " << f;
      EXPECT_EQ((*reused)[f].index, f);
    }
    // The padding itself: the bytes of the last data fragment past the chunk.
    const std::size_t shard = (*reused)[0].bytes.size();
    // For 10'001 bytes the slices are 2501 long and the last holds 10'001 - 7503 = 2498 input
    // bytes, leaving 3 to check; 10'000 divides evenly and leaves none.
    for (std::size_t at = size - 3 * shard; at < shard; ++at)
      EXPECT_EQ((*reused)[3].bytes[at], 0) << size << " at " << at;
  }
  release_pooled_buffers();
}

TEST(Erasure, EmptyInputGivesOneByteShards) {
  auto frags = rs_encode({}, 4, 2);
  ASSERT_TRUE(frags);
  // ceil(0 / 4) is 0, raised to one byte, and the parity of zeros is zero.
  for (auto& f : *frags) EXPECT_EQ(f.bytes, Bytes{0});
  auto held = subset(*frags, 0b111100);
  EXPECT_EQ(*rs_reconstruct(held, 4, 2, 0), Bytes{});
}

TEST(Erasure, ReconstructSkipsBadEntries) {
  Bytes in = random_bytes(100, 7);
  auto frags = *rs_encode(in, 4, 2);
  std::vector<std::optional<Fragment>> held;
  held.push_back(std::nullopt);
  held.push_back(Fragment{Bytes(25, 0xEE), 9});  // index out of range
  held.push_back(frags[1]);
  Fragment dup = frags[1];
  dup.bytes.assign(25, 0xAA);  // a later copy of index 1 never wins
  held.push_back(dup);
  held.push_back(frags[4]);
  held.push_back(frags[5]);
  // Only indexes 1, 4 and 5 count here; counting the repeat would reach four. The bad fragments
  // are 25 bytes long like the real ones (100 / 4), so length is not what rules them out.
  EXPECT_EQ(rs_reconstruct(held, 4, 2, 100).error().kind(), StorageErrorKind::NotEnoughFragments);
  held.push_back(frags[3]);
  auto back = rs_reconstruct(held, 4, 2, 100);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, in);
}

TEST(Erasure, Errors) {
  EXPECT_EQ(rs_encode(Bytes{1}, 0, 2).error(), StorageError::invalid_input());
  EXPECT_EQ(rs_reconstruct({}, 0, 2, 1).error(), StorageError::invalid_input());
  // Each count fits its byte but the sum is 300, which would wrap to 44 in eight bits.
  auto big = rs_encode(Bytes{1}, 200, 100);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), StorageErrorKind::Erasure);
  EXPECT_TRUE(big.error().display().starts_with("erasure coding: "));

  auto frags = *rs_encode(random_bytes(40, 1), 4, 2);
  frags[5].bytes.push_back(0);
  // Four distinct fragments meet the count, so the 11-byte one among 10-byte ones is what fails.
  std::vector<std::optional<Fragment>> held = {frags[0], frags[1], frags[2], frags[5]};
  auto r = rs_reconstruct(held, 4, 2, 40);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Erasure);
}

TEST(Erasure, FragmentHash) {
  Bytes value(32, 7);
  const auto a = fragment_hash(value, as_bytes("store-a"));
  // b3sum of 32 x 0x07 || "store-a" starts a8 3d 69 37 70 c8 7d ff: read little-endian.
  EXPECT_EQ(a, 0xff7dc87037693da8ull);
  EXPECT_EQ(a, fragment_hash(value, as_bytes("store-a")));
  EXPECT_NE(a, fragment_hash(value, as_bytes("store-b")));
  value[0] = 8;
  EXPECT_NE(a, fragment_hash(value, as_bytes("store-a")));
}

}  // namespace
}  // namespace velmora
