/*
 * Trims Unicode white space, checks and repairs UTF-8 and counts code points in byte strings that
 * may be malformed. The trimming functions walk in from the ends with ICU's macros and return
 * views into the caller's buffer, which must outlive them. utf8_lossy decodes by hand and builds a
 * new string.
 */
#include "types/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "types/codec.hpp"

namespace velmora {

namespace {

// Length of the white-space run at the start of s.
std::size_t leading_white_space(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < n) {
    std::int32_t next = i;
    UChar32 c;
    // Moves next past one sequence and makes c negative if it is ill-formed, so i advances only
    // over confirmed white space.
    U8_NEXT(p, next, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    i = next;
  }
  return static_cast<std::size_t>(i);
}

// Length of s once its trailing white-space run is cut.
std::size_t without_trailing_white_space(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  auto end = static_cast<std::int32_t>(s.size());
  while (end > 0) {
    std::int32_t prev = end;
    UChar32 c;
    // Steps prev back over one code point: for " \xFF " end drops from 3 to 2, then the
    // undecodable byte stops the loop.
    U8_PREV(p, 0, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return static_cast<std::size_t>(end);
}

}  // namespace

std::string_view trim_trailing_white_space(std::string_view text) {
  return text.substr(0, without_trailing_white_space(text));
}

std::string_view trim_white_space(std::string_view text) {
  text.remove_prefix(leading_white_space(text));
  return trim_trailing_white_space(text);
}

bool is_utf8(std::string_view text) {
  return !utf8_error(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::size_t count_code_points(std::string_view text) {
  std::size_t n = 0;
  // Nothing is validated here: "caff\xC3\xA8" has six bytes, one of them a continuation, and gives
  // 5.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      min = 0x10000;
    }
    // Checked before the loop, so p[i + j] stays inside the input.
    bool ok = len != 0 && i + len <= n;
    // The mask keeps the lead byte's payload: 0xC3 gives 3, and a following 0xA8 makes 0xE8.
    std::uint32_t cp = len == 0 ? 0 : (c & (0x7F >> len));
    std::size_t j = 1;
    for (; ok && j < len; ++j) {
      if ((p[i + j] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (p[i + j] & 0x3F);
    }
    // Well-shaped bytes can still be invalid: C0 AF decodes to 0x2F, below the two-byte minimum
    // 0x80.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // A maximal valid prefix counts as one bad sequence.
      i += std::max<std::size_t>(1, j);
    }
  }
  return out;
}

}  // namespace velmora
