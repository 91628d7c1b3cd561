#include "types/codec.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

struct Point {
  std::uint64_t at = 0;
  std::uint64_t bytes = 0;
  std::uint64_t seq = 0;
  std::string kind;
  std::string title;
  friend bool operator==(const Point&, const Point&) = default;
};
template <class IO>
void codec(IO& io, Point& v) {
  io(v.at, v.bytes, v.seq, v.kind, v.title);
}

TEST(Codec, SizePointExampleBytes) {
  Point p{256, 4096, 0, "auto", ""};
  auto bytes = encode_record(p);
  ASSERT_TRUE(bytes);
  Bytes expected = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                    0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 'a', 'u', 't', 'o', 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(*bytes, expected);
  EXPECT_EQ(encoded_size(p), 44u);
  auto back = decode_record<Point>(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

}  // namespace
}  // namespace velmora
