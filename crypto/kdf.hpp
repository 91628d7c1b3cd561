#pragma once

// Random identifiers and keys, the password KDF, and the convergent chunk
// derivations.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "crypto/error.hpp"
#include "crypto/secret.hpp"
#include "types/bytes.hpp"
#include "types/codec.hpp"
#include "types/ids.hpp"
#include "types/result.hpp"

namespace velmora {

// Argon2id costs stored with each password-wrapped key.
struct KdfParams {
  std::uint32_t mem_kib = 262144;  // 256 MiB
  std::uint32_t iterations = 3;
  std::uint32_t parallelism = 1;

  static constexpr KdfParams defaults() { return {}; }
  friend bool operator==(const KdfParams&, const KdfParams&) = default;
};

template <class IO>
void codec(IO& io, KdfParams& v) {
  io(v.mem_kib, v.iterations, v.parallelism);
}

// 32 random bytes.
SymKey random_key32();
// 16 random bytes: salts and disk identifiers.
FixedBytes<16> random_bytes16();
// 32 lower-case hexadecimal digits of 16 random bytes: fragment object names.
std::string new_object_id();

// Argon2id (version 0x13, 32-byte output, no secret, no associated data).
// CryptoError::KdfFailed for refused costs or a failed computation.
Result<SecretBytes, CryptoError> derive_password_key(ByteView password, const Salt& salt,
                                                            const KdfParams& params);

// Convergent chunk derivation: r = keyed hash (secret, plaintext); the id and
// the key are derived from r. Equal plaintexts under one secret give equal
// results, which deduplication relies on.
std::pair<ChunkId, SymKey> chunk_id_and_key(ByteView secret32, ByteView plaintext);

// Chunk key XOR keyed hash (mask key, "velmora-chunkkey-mask-v1" || id).
// The same call masks and unmasks.
SymKey mask_chunk_key(ByteView mask_key32, const ChunkId& id, const SymKey& chunk_key);

}  // namespace velmora
