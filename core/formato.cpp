/*
 * Puts a versioned header in front of stored payloads and takes it off again, accepting version 1
 * alone. wrap and aad build the same header, one before the payload and the other after a label,
 * while parse checks length, magic and version before handing back the payload. FormatoError turns
 * a refusal into user text.
 */
#include "core/formato.hpp"

#include <algorithm>

namespace velmora {

std::string FormatoError::display() const {
  switch (kind_) {
    case Unrecognised:
      return "formato non riconosciuto (creato da una versione precedente non più supportata)";
    case Newer:
      return "formato " + std::to_string(version_) +
             ": creato da una versione più recente di Velmora";
    case Unsupported:
      return "formato " + std::to_string(version_) + ": non più supportato da questa versione";
    case Truncated:
      return "blob troncato";
  }
  return {};
}

namespace formato {

namespace {
bool starts_with_magic(ByteView bytes) {
  return bytes.size() >= kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), bytes.begin());
}
}  // namespace

Bytes wrap(std::uint16_t version, ByteView payload) {
  Header h = header(version);
  Bytes out;
  out.reserve(kHeaderSize + payload.size());
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes aad(ByteView label, std::uint16_t version) {
  Header h = header(version);
  Bytes out;
  out.reserve(label.size() + kHeaderSize);
  out.insert(out.end(), label.begin(), label.end());
  out.insert(out.end(), h.begin(), h.end());
  return out;
}

std::expected<ByteView, FormatoError> parse(ByteView bytes) {
  if (bytes.size() < kHeaderSize) {
    // The magic tells a cut-off blob from foreign data; starts_with_magic checks the size itself,
    // so even empty input can be passed.
    if (starts_with_magic(bytes)) return std::unexpected(FormatoError::Truncated);
    return std::unexpected(FormatoError::Unrecognised);
  }
  if (!starts_with_magic(bytes)) return std::unexpected(FormatoError::Unrecognised);
  // Little-endian: bytes 01 00 give 1, while 00 01 give 256, refused as newer.
  std::uint16_t version = static_cast<std::uint16_t>(bytes[4] | (bytes[5] << 8));
  if (version == 0) return std::unexpected(FormatoError(FormatoError::Unsupported, 0));
  if (version >= 2) return std::unexpected(FormatoError(FormatoError::Newer, version));
  // A view into the input, valid only as long as the caller keeps those bytes.
  return bytes.subspan(kHeaderSize);
}

}  // namespace formato
}  // namespace velmora
