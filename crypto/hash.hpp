#pragma once

// BLAKE3 in its three modes, over the library's SIMD code.

#include <blake3.h>

#include <string_view>

#include "types/bytes.hpp"
#include "types/ids.hpp"

namespace velmora {

// BLAKE3 hash of the bytes.
Hash hash(ByteView data);
// First 12 bytes of the BLAKE3 hash: the nonce of every convergently sealed value.
Nonce content_nonce(ByteView data);
// BLAKE3 keyed hash with the key over the context.
SymKey subkey(ByteView key32, ByteView context);
// BLAKE3 key-derivation mode with the label as context string.
SymKey derive_key(std::string_view label, ByteView key_material);

// Incremental BLAKE3 for callers that hash in pieces.
class Blake3Hasher {
 public:
  Blake3Hasher();
  static Blake3Hasher keyed(ByteView key32);
  static Blake3Hasher derive(std::string_view label);
  void update(ByteView data);
  Hash finalize() const;
  // Extended output of any length.
  void finalize_into(std::uint8_t* out, std::size_t len) const;

 private:
  blake3_hasher state_;
};

}  // namespace velmora
