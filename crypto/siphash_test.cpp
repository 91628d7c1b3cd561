/*
 * Checks the hash against fixed vectors, against libsodium and for its response to the key and the
 * round counts. The local le64 turns byte keys and digests into integers, so the results do not
 * depend on the host's byte order.
 */
#include "crypto/siphash.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include "crypto/random.hpp"

namespace velmora {
namespace {

std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

TEST(SipHashTest, TheReferenceVectorOfTheSipHashPaper) {
  std::uint8_t key[16];
  std::uint8_t msg[15];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
  // Fifteen bytes make one whole block and seven left over, the fullest last block there can be.
  for (int i = 0; i < 15; ++i) msg[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(siphash24(le64(key), le64(key + 8), msg), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(siphash24(le64(key), le64(key + 8), {}), 0x726fdb47dd0e0e31ULL);
}

// libsodium's short hash is SipHash-2-4: every length across the block edges,
// random keys and bytes.
TEST(SipHashTest, AgreesWithLibsodiumAtEveryLengthAroundTheBlocks) {
  ASSERT_GE(sodium_init(), 0);
  // Lengths 0 to 69 cover an empty input, inputs shorter than one block and exact multiples of 8
  // up to 64.
  for (std::size_t len = 0; len < 70; ++len) {
    std::uint8_t key[crypto_shorthash_KEYBYTES];
    fill_random(key);
    std::vector<std::uint8_t> msg(len);
    fill_random(msg);
    std::uint8_t out[crypto_shorthash_BYTES];
    crypto_shorthash(out, msg.data(), msg.size(), key);
    EXPECT_EQ(siphash24(le64(key), le64(key + 8), msg), le64(out)) << len;
  }
}

TEST(SipHashTest, SipHash13VectorsOfTheReferenceKey) {
  // The key bytes 0 to 15 again, read as two little-endian words.
  const std::uint64_t k0 = 0x0706050403020100ULL;
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  const std::uint8_t zero[1] = {0};
  EXPECT_EQ(siphash13(k0, k1, {}), 0xabac0158050fc4dcULL);
  EXPECT_EQ(siphash13(k0, k1, zero), 0xc9f49bf37d57ca93ULL);
  const std::uint8_t msg[] = {'a', '/', 'b'};
  EXPECT_NE(siphash13(1, 2, msg), siphash24(1, 2, msg));
  EXPECT_EQ(siphash13(1, 2, msg), siphash13(1, 2, msg));
  EXPECT_NE(siphash13(1, 2, msg), siphash13(1, 3, msg));
}

}  // namespace
}  // namespace velmora
