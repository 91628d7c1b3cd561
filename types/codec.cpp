/*
 * Makes the range text for variant errors, and checks and repairs UTF-8 for the record decoder.
 * The string codec calls utf8_error first, and utf8_repaired only when that fails and the decoder
 * is repairing. Both walk the input by the same lead and second byte ranges, so a change to one
 * must be made in the other.
 */
#include "types/codec.hpp"

#include <cstring>

namespace velmora {

std::string variant_expectation(std::uint32_t count) {
  return "variant index 0 <= i < " + std::to_string(count);
}

std::optional<std::string> utf8_error(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    // Names and keys are nearly always ASCII: skip it eight bytes at a time.
    while (n - i >= 8) {
      // Copied with memcpy as p + i may be unaligned. The mask finds a top bit set in any of the
      // eight bytes.
      std::uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    std::uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    // Narrowed below to refuse overlong forms and values above U+10FFFF: E0 80 80 fails at its
    // second byte.
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    // E2 82 41 at index 0 reports 2 bytes, while E2 82 at the end of input is "incomplete".
    std::size_t good = 1;  // bytes of the sequence that were valid
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= n) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      }
      std::uint8_t b = p[i + k];
      bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) {
        return "invalid utf-8 sequence of " + std::to_string(good) + " bytes from index " +
               std::to_string(i);
      }
      ++good;
    }
    i += need + 1;
  }
  return std::nullopt;
}

std::string utf8_repaired(const std::uint8_t* p, std::size_t n) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(n + 8);
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // The lead and the continuation bytes that were valid give one U+FFFD.
    std::size_t k = 1;
    for (; k <= need && i + k < n; ++k) {
      const std::uint8_t b = p[i + k];
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
    }
    // Reached by a bad byte or the end of input. For E2 82 41, k stops at 2: one U+FFFD, then 41
    // is read afresh as "A".
    if (k <= need) {
      out += kReplacement;
      i += k;
      continue;
    }
    out.append(reinterpret_cast<const char*>(p + i), need + 1);
    i += need + 1;
  }
  return out;
}

}  // namespace velmora
