#pragma once

// HMAC, HKDF (RFC 5869) and expand_message_xmd (RFC 9380) over SHA-512, the
// building blocks of the password sign-in that libsodium does not offer.
// HKDF also comes over SHA-256, the hash of the RFC's published vectors.

#include <cstddef>
#include <cstdint>

#include "types/bytes.hpp"

namespace velmora::opaque {

enum class KdfHash : std::uint8_t { Sha256, Sha512 };

Bytes hmac(KdfHash h, ByteView key, ByteView message);
Bytes hkdf_extract(KdfHash h, ByteView salt, ByteView ikm);
// At most 255 hash lengths of output; a longer request is a programming error.
Bytes hkdf_expand(KdfHash h, ByteView prk, ByteView info, std::size_t length);

inline Bytes hmac_sha512(ByteView key, ByteView message) {
  return hmac(KdfHash::Sha512, key, message);
}
Bytes sha512(ByteView message);

// expand_message_xmd with SHA-512; the tag is at most 255 bytes and the
// length at most 255 * 64 (both hold for every caller here).
Bytes expand_message_xmd_sha512(ByteView message, ByteView dst, std::size_t length);

}  // namespace velmora::opaque
