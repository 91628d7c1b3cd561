/*
 * Compares encoded text and complete URLs with exact strings, and decodes each encoded text back
 * to its source.
 */
#include "cloud/url_query.hpp"

#include <gtest/gtest.h>

namespace velmora::cloud {
namespace {

TEST(FormUrlencode, EncodesAndRoundTrips) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  const Case cases[] = {
      {"disks/ab cd", "disks%2Fab+cd"}, {"a&b=c", "a%26b%3Dc"},   {"AZaz09*-._", "AZaz09*-._"},
      {"è €", "%C3%A8+%E2%82%AC"},      {"+%~!", "%2B%25%7E%21"}, {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(form_urlencode(c.text), c.encoded);
    std::string back;
    ASSERT_TRUE(form_urldecode(c.encoded, back));
    EXPECT_EQ(back, c.text);
  }
  std::string out;
  // One escape is cut short, the other has its full length but no hex digits, so each reaches a
  // different refusal.
  EXPECT_FALSE(form_urldecode("%4", out));
  EXPECT_FALSE(form_urldecode("%zz", out));
}

TEST(FormUrlencode, PairsInOrderAfterTheRightSeparator) {
  EXPECT_EQ(with_query("http://h/v1/blob", {{"key", "a b"}, {"checkpoint", "1"}}),
            "http://h/v1/blob?key=a+b&checkpoint=1");
  // An empty value still writes its name and "=".
  EXPECT_EQ(with_query("http://h/x?y=1", {{"prefix", ""}}), "http://h/x?y=1&prefix=");
  EXPECT_EQ(with_query("http://h/x", {}), "http://h/x");
}

}  // namespace
}  // namespace velmora::cloud
