#pragma once

// The versioned record envelope: the magic "VLMR", a little-endian u16
// format version, then the record. Written as version 1; a reader refuses
// foreign bytes, newer versions and retired versions, each with its own text.
// Sealed records bind the same magic and version into their associated data.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "types/bytes.hpp"
#include "types/codec.hpp"
#include "types/error.hpp"
#include "types/result.hpp"

namespace velmora {

struct FormatoErrorKinds {
  // Unscoped so that callers write FormatoError::Newer.
  enum Kind : std::uint8_t {
    Unrecognised = 0,
    Newer = 1,
    Unsupported = 2,
    Truncated = 3,
  };
};

// value() is the stored one-byte value of the kind; the payload is the
// version found.
class FormatoError : public ErrorValue<FormatoErrorKinds, std::uint16_t> {
 public:
  // The version is kept only by the kinds that carry one (Newer, Unsupported).
  constexpr FormatoError(Kind kind, std::uint16_t version = 0)  // NOLINT: implicit on purpose
      : ErrorValue(kind, kind == Newer || kind == Unsupported ? version : 0) {}

  // The version found, for Newer and Unsupported.
  constexpr std::optional<std::uint16_t> version() const {
    if (kind() == Newer || kind() == Unsupported) return payload();
    return std::nullopt;
  }
  std::string display() const;

  friend constexpr bool operator==(const FormatoError&, const FormatoError&) = default;
};

namespace formato {

using ::velmora::FormatoError;

inline constexpr std::array<std::uint8_t, 4> kMagic{'V', 'L', 'M', 'R'};
// The version this release writes and the only one it reads.
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 6;

using Header = std::array<std::uint8_t, kHeaderSize>;

constexpr Header header(std::uint16_t version) {
  return {kMagic[0],
          kMagic[1],
          kMagic[2],
          kMagic[3],
          static_cast<std::uint8_t>(version & 0xFF),
          static_cast<std::uint8_t>(version >> 8)};
}

// The header followed by the payload, unchanged.
Bytes wrap(std::uint16_t version, ByteView payload);

// The header followed by the record encoding of the value, in one allocation;
// fails only when the encoding does.
template <class T>
CodecResult<Bytes> encode(std::uint16_t version, const T& value) {
  Header h = header(version);
  return encode_record_prefixed(ByteView(h), value);
}

// Associated data of a sealed record: the label, the magic, the version.
Bytes aad(ByteView label, std::uint16_t version);
inline Bytes aad(std::string_view label, std::uint16_t version) {
  return aad(as_bytes(label), version);
}

// The payload (a view into `bytes` from offset 6), or why the bytes are not a
// record this release reads. Never reads past the input.
Result<ByteView, FormatoError> parse(ByteView bytes);

}  // namespace formato
}  // namespace velmora
