/*
 * Turns bytes into hexadecimal text and back, and erases key bytes in place.
 */
#include "types/ids.hpp"

#include <string.h>

namespace velmora {

namespace {
constexpr char kDigits[] = "0123456789abcdef";

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string to_hex(ByteView bytes) {
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

bool from_hex(std::string_view text, Bytes& out) {
  if (text.size() % 2 != 0) return false;
  // Decoding goes into a local buffer, so `out` keeps its old value when a bad digit turns up
  // halfway; empty text succeeds and leaves it empty.
  Bytes result(text.size() / 2);
  for (std::size_t i = 0; i < result.size(); ++i) {
    int hi = digit_value(text[2 * i]);
    int lo = digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    result[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  out = std::move(result);
  return true;
}

// explicit_bzero, unlike memset, is not dropped by the optimizer when the key is never read again.
void SymKey::wipe() { explicit_bzero(bytes.data(), bytes.size()); }

std::string hex_id16(std::span<const std::uint8_t, 16> id16) { return to_hex(id16); }

}  // namespace velmora
