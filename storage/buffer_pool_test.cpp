#include "storage/buffer_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace velmora {
namespace {

bool all_zero(const Bytes& b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

// A kept buffer comes back zeroed and of the asked size, whatever it held.
TEST(BufferPool, ReusedBuffersHoldNothingOfTheirEarlierUse) {
  release_pooled_buffers();
  Bytes used(256 << 10, 0xAB);
  const std::uint8_t* where = used.data();
  give_buffer(std::move(used));
  EXPECT_EQ(pooled_buffer_bytes(), std::size_t{256} << 10);

  Bytes again = take_buffer(200 << 10);
  EXPECT_EQ(again.data(), where);  // the kept one, not a fresh one
  EXPECT_EQ(again.size(), std::size_t{200} << 10);
  EXPECT_TRUE(all_zero(again));
  EXPECT_EQ(pooled_buffer_bytes(), 0u);

  // Grown back to its full capacity: the bytes past the earlier size too.
  std::fill(again.begin(), again.end(), 0xCD);
  give_buffer(std::move(again));
  Bytes full = take_buffer(256 << 10);
  EXPECT_EQ(full.data(), where);
  EXPECT_TRUE(all_zero(full));

  // Shared buffers go back when the last holder lets go.
  {
    auto shared = share_pooled(std::move(full));
    auto copy = shared;
    shared.reset();
    EXPECT_EQ(pooled_buffer_bytes(), 0u);
  }
  EXPECT_EQ(pooled_buffer_bytes(), std::size_t{256} << 10);
  (void)take_buffer(256 << 10);
}

TEST(BufferPool, KeepsOnlyLargeBuffersUpToItsLimit) {
  release_pooled_buffers();
  give_buffer(Bytes(kMinPooledBuffer - 1));
  EXPECT_EQ(pooled_buffer_bytes(), 0u);

  // Far too large for a small request: left for a larger one.
  give_buffer(Bytes(std::size_t{4} << 20));
  Bytes small = take_buffer(std::size_t{512} << 10);
  EXPECT_EQ(small.capacity(), std::size_t{512} << 10);
  EXPECT_EQ(pooled_buffer_bytes(), std::size_t{4} << 20);
  // The smallest that fits is taken.
  give_buffer(Bytes(std::size_t{1} << 20));
  Bytes fit = take_buffer(900 << 10);
  EXPECT_EQ(fit.capacity(), std::size_t{1} << 20);

  for (std::size_t i = 0; i < kMaxPooledBytes / (std::size_t{1} << 20) + 8; ++i)
    give_buffer(Bytes(std::size_t{1} << 20));
  EXPECT_LE(pooled_buffer_bytes(), kMaxPooledBytes);
  EXPECT_GE(pooled_buffer_bytes(), kMaxPooledBytes - (std::size_t{1} << 20));
  // Sizes of zero and below the pooled range still work.
  EXPECT_TRUE(take_buffer(0).empty());
  EXPECT_EQ(take_buffer(10), Bytes(10, 0));
  release_pooled_buffers();
  EXPECT_EQ(pooled_buffer_bytes(), 0u);
}

// A small file's chunk takes and gives back one buffer at a time: the same
// one comes back, zeroed, while only a few small ones are ever kept.
TEST(BufferPool, SmallBuffersAreReusedAFewAtATime) {
  release_pooled_buffers();
  Bytes used(4113, 0xAB);
  const std::uint8_t* where = used.data();
  give_buffer(std::move(used));
  EXPECT_EQ(shelved_buffer_count(), 1u);
  EXPECT_EQ(pooled_buffer_bytes(), 0u);  // the large pool's figure stays apart

  struct Case {
    std::size_t asked;
    bool reused;
  };
  // Reused for any need it fits without being over four times as large.
  for (const Case& c : {Case{4113, true}, Case{4000, true}, Case{1100, true}, Case{1000, false},
                        Case{4114, false}, Case{kMinPooledBuffer, false}}) {
    SCOPED_TRACE(c.asked);
    Bytes got = take_buffer(c.asked);
    EXPECT_EQ(got.data() == where, c.reused);
    EXPECT_EQ(got.size(), c.asked);
    EXPECT_TRUE(all_zero(got));
    if (c.reused) {
      EXPECT_EQ(shelved_buffer_count(), 0u);
      std::fill(got.begin(), got.end(), 0xCD);
      give_buffer(std::move(got));
    }
    EXPECT_EQ(shelved_buffer_count(), 1u);
  }
  // Filled by a read, the earlier bytes may stay: never a secret.
  EXPECT_EQ(take_buffer_for_overwrite(2048).data(), where);

  // Below the shelf's sizes nothing is kept, and only so many are.
  give_buffer(Bytes(kMinShelvedBuffer - 1));
  EXPECT_EQ(shelved_buffer_count(), 0u);
  for (std::size_t i = 0; i < 2 * kMaxShelvedBuffers; ++i) give_buffer(Bytes(8192));
  EXPECT_EQ(shelved_buffer_count(), kMaxShelvedBuffers);
  release_pooled_buffers();
  EXPECT_EQ(shelved_buffer_count(), 0u);
}

// Sizes no kept buffer serves get fresh memory mapped ahead of its first
// touch: the buffer is still exactly the size asked, all zero, and owns no
// spare capacity that the pool's limit would not see.
TEST(BufferPool, FreshBuffersAreExactAndZeroed) {
  const std::size_t sizes[] = {kMinPooledBuffer / 2 - 1, kMinPooledBuffer / 2, kMinPooledBuffer + 1,
                               (std::size_t{1} << 20) + 4095, (std::size_t{5} << 20) + 17};
  for (const std::size_t n : sizes) {
    for (const bool overwrite : {false, true}) {
      release_pooled_buffers();
      Bytes b = overwrite ? take_buffer_for_overwrite(n) : take_buffer(n);
      EXPECT_EQ(b.size(), n) << n << " overwrite " << overwrite;
      EXPECT_EQ(b.capacity(), n) << n << " overwrite " << overwrite;
      EXPECT_TRUE(all_zero(b)) << n << " overwrite " << overwrite;
      std::fill(b.begin(), b.end(), 0x5A);
      EXPECT_EQ(b[n - 1], 0x5A);
    }
  }
  release_pooled_buffers();
}

}  // namespace
}  // namespace velmora
