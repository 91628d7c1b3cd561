/*
 * Turns storage errors into display text. display() picks a fixed message by kind and adds what
 * the payload holds: text() for a message, format_duration() for a wait, the inner error's own
 * text for Crypto. quoted() stands apart and escapes a string for use inside such messages.
 */
#include "storage/error.hpp"

#include <cstdio>

namespace velmora {

std::string format_duration(std::chrono::nanoseconds d) {
  // Integer part in the largest unit in which the value is at least 1, then the
  // remaining digits of the fraction without trailing zeros.
  std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  std::uint64_t unit;
  int digits;
  const char* suffix;
  if (ns >= 1'000'000'000) {
    unit = 1'000'000'000;
    digits = 9;
    suffix = "s";
  } else if (ns >= 1'000'000) {
    unit = 1'000'000;
    digits = 6;
    suffix = "ms";
  } else if (ns >= 1'000) {
    unit = 1'000;
    digits = 3;
    suffix = "\xC2\xB5s";
  } else {
    return std::to_string(ns) + "ns";
  }
  std::string out = std::to_string(ns / unit);
  std::uint64_t frac = ns % unit;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // Puts back the leading zeros that to_string drops: 1'010'000'000 ns leaves 10'000'000, padded
    // to 010000000 and trimmed to 01, giving 1.01s and not 1.1s. The remainder is below the unit,
    // so it never has more than `digits` digits and the subtraction cannot wrap.
    f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  return out + suffix;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  // Unsigned, because a signed char would make UTF-8 bytes from 0x80 up negative, and the c < 0x20
  // test below would escape them.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

const std::string& StorageError::text() const {
  // Gives kinds without a text something to return by reference; otherwise the reference points
  // into this error and lasts only as long as it does.
  static const std::string empty;
  const auto* t = std::get_if<std::string>(&payload());
  return t ? *t : empty;
}

std::string StorageError::display() const {
  switch (kind()) {
    case Kind::Backend:
      return "backend: " + text();
    case Kind::NotFound:
      return "oggetto non trovato";
    case Kind::AlreadyExists:
      return "esiste gi\xC3\xA0";
    case Kind::Erasure:
      return "erasure coding: " + text();
    case Kind::NotEnoughFragments:
      return "frammenti insufficienti per ricostruire";
    case Kind::Crypto:
      return "crypto: " + std::string(crypto_error().display());
    case Kind::Compression:
      return "compressione: " + text();
    case Kind::InvalidInput:
      return "input non valido";
    case Kind::Unsupported:
      return "operazione non supportata: " + text();
    case Kind::Offline:
      if (!text().empty()) return "offline: server non raggiungibile (" + text() + ")";
      return "offline: server non raggiungibile";
    case Kind::RateLimited:
      return "rate-limit: riprova tra " + format_duration(wait());
    case Kind::AuthRevoked:
      return "autorizzazione revocata: riconnetti l'account";
  }
  // Every enumerator returns above, so only a value outside the enum gets here.
  impossible_error_kind();
}

}  // namespace velmora
