#include "types/ids.hpp"

#include <gtest/gtest.h>

#include <array>

namespace velmora {
namespace {

template <class T>
concept HexId16Takes = requires(const T& v) { hex_id16(v); };

// Only a value of exactly 16 bytes has the identifier text: a byte string of
// any other length does not compile, instead of being read past its end or
// cut short.
static_assert(HexId16Takes<FixedBytes<16>>);
static_assert(HexId16Takes<DiskId>);
static_assert(HexId16Takes<std::span<const std::uint8_t, 16>>);
static_assert(!HexId16Takes<ByteView>);
static_assert(!HexId16Takes<FixedBytes<32>>);
static_assert(!HexId16Takes<std::span<const std::uint8_t, 8>>);

TEST(HexId16, ThirtyTwoLowerCaseDigits) {
  EXPECT_EQ(hex_id16(FixedBytes<16>{}), std::string(32, '0'));
  FixedBytes<16> counting;
  for (std::uint8_t i = 0; i < 16; ++i) counting.bytes[i] = i;
  EXPECT_EQ(hex_id16(counting), "000102030405060708090a0b0c0d0e0f");
  std::array<std::uint8_t, 16> high{};
  high.fill(0xAB);
  EXPECT_EQ(hex_id16(std::span<const std::uint8_t, 16>(high)), "abababababababababababababababab");
}

}  // namespace
}  // namespace velmora
