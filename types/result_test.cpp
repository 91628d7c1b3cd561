#include "types/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

struct Low {
  int code;
  friend bool operator==(const Low&, const Low&) = default;
};
// An outer error built from a lower one, as the layers' errors are.
struct High {
  int code;
  High(Low low) : code(low.code + 100) {}  // NOLINT: implicit on purpose
  explicit High(int c) : code(c) {}
  friend bool operator==(const High&, const High&) = default;
};

Result<bool, Low> low_bool(bool ok, bool value) {
  if (!ok) return std::unexpected(Low{7});
  return value;
}
Result<bool, High> high_bool(bool ok, bool value) { return low_bool(ok, value); }
Result<void, High> high_void(bool ok) {
  Result<void, Low> r;
  if (!ok) r = std::unexpected(Low{3});
  return r;
}

// A result passed up to an outer error type keeps its value or its error:
// a false value stays false (std::expected's own conversion of GCC 12 reads
// the whole result as the bool).
TEST(Result, ConversionToAnOuterErrorKeepsValueAndError) {
  struct Case {
    bool ok;
    bool value;
  };
  for (const Case c : {Case{true, false}, Case{true, true}, Case{false, false}}) {
    auto r = high_bool(c.ok, c.value);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.value);
    } else {
      EXPECT_EQ(r.error(), High(107));
    }
  }
  EXPECT_TRUE(high_void(true));
  EXPECT_EQ(high_void(false).error(), High(103));
}

TEST(Result, ComparesAsStdExpected) {
  using R = Result<std::string, Low>;
  const R value = std::string("a");
  const R error = std::unexpected(Low{1});
  struct Case {
    bool got;
    bool want;
  };
  const Case cases[] = {
      {value == R(std::string("a")), true},
      {value == R(std::string("b")), false},
      // Two errors compare by their errors; an error never equals a value.
      {error == R(std::unexpected(Low{1})), true},
      {error == R(std::unexpected(Low{2})), false},
      {error == value, false},
      {value == std::string("a"), true},
      {std::string("a") == value, true},
      {error == std::string("a"), false},
      {error == std::unexpected(Low{1}), true},
      {value == std::unexpected(Low{1}), false},
      {value == std::expected<std::string, Low>(std::string("a")), true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << i;
}

}  // namespace
}  // namespace velmora
