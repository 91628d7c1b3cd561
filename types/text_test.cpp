#include "types/text.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace velmora {
namespace {

struct TrimCase {
  // The case's name in the test list.
  std::string_view name;
  std::string_view input;
  std::string_view both;
  std::string_view trailing;
};

// Failure messages name the case, not its bytes.
void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }

class Trim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(Trim, CutsUnicodeWhiteSpaceOnly) {
  const TrimCase& c = GetParam();
  EXPECT_EQ(trim_white_space(c.input), c.both);
  EXPECT_EQ(trim_trailing_white_space(c.input), c.trailing);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Trim,
    ::testing::Values(
        TrimCase{"Empty", "", "", ""}, TrimCase{"AsciiSpaceOnly", " \t\n\r\v\f", "", ""},
        TrimCase{"AsciiAround", " a b ", "a b", " a b"},
        // NEL, no-break space, ogham mark, en quad, line and
        // paragraph separators, ideographic space.
        TrimCase{"NelNoBreakOgham", "\xC2\x85\xC2\xA0x\xE1\x9A\x80", "x", "\xC2\x85\xC2\xA0x"},
        TrimCase{"QuadSeparatorsIdeographic", "\xE2\x80\x80y\xE2\x80\xA8\xE2\x80\xA9\xE3\x80\x80",
                 "y", "\xE2\x80\x80y"},
        // Zero-width space and BOM are not White_Space.
        TrimCase{"ZeroWidthAndBomStay", "\xE2\x80\x8Bz\xEF\xBB\xBF", "\xE2\x80\x8Bz\xEF\xBB\xBF",
                 "\xE2\x80\x8Bz\xEF\xBB\xBF"},
        // Bytes that do not decode stay.
        TrimCase{"StrayByteStays", " \xFF ", "\xFF", " \xFF"},
        TrimCase{"CutSequenceStays", "\xE2\x80 ", "\xE2\x80", "\xE2\x80"}),
    [](const ::testing::TestParamInfo<TrimCase>& info) { return std::string(info.param.name); });

TEST(IsUtf8, RefusesMalformedSequences) {
  for (std::string_view ok : {"", "abc", "caff\xC3\xA8", "\xF4\x8F\xBF\xBF"})
    EXPECT_TRUE(is_utf8(ok)) << ok;
  // Overlong, surrogate, past U+10FFFF, stray continuation, cut short.
  for (std::string_view bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "\xE2\x82"})
    EXPECT_FALSE(is_utf8(bad));
}

TEST(CountCodePoints, CountsScalarValues) {
  EXPECT_EQ(count_code_points(""), 0u);
  EXPECT_EQ(count_code_points("caffè"), 5u);
  EXPECT_EQ(count_code_points("\xF0\x9F\x98\x80"), 1u);
}

}  // namespace
}  // namespace velmora
