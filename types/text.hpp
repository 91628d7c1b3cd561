#pragma once

// UTF-8 text helpers over ICU's character properties.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// The text without Unicode White_Space at either end. Bytes that do not
// decode as UTF-8 are not white space and are kept.
std::string_view trim_white_space(std::string_view text);
// The text without trailing Unicode White_Space.
std::string_view trim_trailing_white_space(std::string_view text);
// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool is_utf8(std::string_view text);
// Number of Unicode scalar values: every byte that is not a continuation byte.
std::size_t count_code_points(std::string_view text);
// Every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace velmora
