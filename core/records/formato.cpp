/*
 * Builds and checks the six-byte envelope in front of records and words the reasons for refusing
 * one. Writing and associated data share the same header bytes, joined before a payload or after a
 * label. Parsing goes the other way and returns the rest of the input as a view.
 */
#include "core/records/formato.hpp"
#include "types/result.hpp"

#include <algorithm>
#include <cstring>

namespace velmora {

std::string FormatoError::display() const {
  switch (kind()) {
    case Unrecognised:
      return "formato non riconosciuto (creato da una versione precedente non più supportata)";
    case Newer:
      return "formato " + std::to_string(payload()) +
             ": creato da una versione più recente di Velmora";
    case Unsupported:
      return "formato " + std::to_string(payload()) + ": non più supportato da questa versione";
    case Truncated:
      return "blob troncato";
  }
  impossible_error_kind();
}

namespace formato {

namespace {
bool starts_with_magic(ByteView bytes) {
  return bytes.size() >= kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), bytes.begin());
}
// a followed by b, in one exact allocation.
Bytes join(ByteView a, ByteView b) {
  Bytes out(a.size() + b.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!a.empty()) std::memcpy(out.data(), a.data(), a.size());
  if (!b.empty()) std::memcpy(out.data() + a.size(), b.data(), b.size());
  return out;
}
}  // namespace

Bytes wrap(std::uint16_t version, ByteView payload) {
  const Header h = header(version);
  return join(h, payload);
}

Bytes aad(ByteView label, std::uint16_t version) {
  const Header h = header(version);
  return join(label, h);
}

Result<ByteView, FormatoError> parse(ByteView bytes) {
  if (bytes.size() < kHeaderSize) {
    // Only the whole magic counts as cut short: four or five bytes starting with it are Truncated,
    // three are Unrecognised.
    if (starts_with_magic(bytes)) return std::unexpected(FormatoError::Truncated);
    return std::unexpected(FormatoError::Unrecognised);
  }
  if (!starts_with_magic(bytes)) return std::unexpected(FormatoError::Unrecognised);
  // Low byte first: 00 01 gives 256, hence Newer.
  std::uint16_t version = static_cast<std::uint16_t>(bytes[4] | (bytes[5] << 8));
  if (version == 0) return std::unexpected(FormatoError(FormatoError::Unsupported, 0));
  if (version >= 2) return std::unexpected(FormatoError(FormatoError::Newer, version));
  return bytes.subspan(kHeaderSize);
}

}  // namespace formato
}  // namespace velmora
