#pragma once

// AES-256-GCM-SIV with a 32-byte key commitment, its stored form, key
// wraps and the identity's X25519 key pair.

#include <cstdint>
#include <expected>
#include <string_view>

#include "crypto/error.hpp"
#include "crypto/secret.hpp"
#include "types/bytes.hpp"
#include "types/codec.hpp"
#include "types/ids.hpp"
#include "types/result.hpp"

namespace velmora {

enum class AeadAlg : std::uint32_t { Aes256GcmSiv = 0 };

// Associated data of every key wrap.
inline constexpr std::string_view kWrapAad = "velmora-wrap-v1";

struct SealedBlob {
  AeadAlg alg = AeadAlg::Aes256GcmSiv;
  Nonce nonce;
  // BLAKE3 keyed hash of the nonce under the encryption key.
  Commitment commitment;
  // Encrypted plaintext followed by the 16-byte tag.
  Bytes ciphertext;

  friend bool operator==(const SealedBlob&, const SealedBlob&) = default;
};

// Spelt out: g++ 12 refuses the qualified name that VELMORA_CODEC_ENUM writes.
template <>
struct CodecEnum<AeadAlg> {
  static constexpr std::uint32_t count = 1;
};

template <class IO>
void codec(IO& io, SealedBlob& v) {
  io(v.alg, v.nonce, v.commitment, v.ciphertext);
}

// Cannot fail. The nonce is the caller's: content_nonce of the plaintext, or
// random for key wraps.
SealedBlob seal(ByteView key32, const Nonce& nonce, ByteView aad, ByteView plaintext);
// CommitmentMismatch (checked first, before any decryption) or AeadFailed.
Result<Bytes, CryptoError> open_sealed(ByteView key32, const SealedBlob& blob, ByteView aad);

// The same construction over caller-owned buffers, for large records that are
// encoded straight into the buffer that becomes their stored form.
inline constexpr std::size_t kSealTagSize = 16;
// BLAKE3 keyed hash of the nonce under the key.
Commitment key_commitment(ByteView key32, const Nonce& nonce);
// Encrypts plain_len bytes at data in place and writes the tag after them
// (data must hold plain_len + kSealTagSize bytes). Cannot fail.
void seal_in_place(ByteView key32, const Nonce& nonce, ByteView aad, std::uint8_t* data,
                   std::size_t plain_len);
// Checks the commitment (first, in constant time), then decrypts ciphertext
// (tag included) into out, which holds ciphertext.size() - kSealTagSize
// bytes; out is wiped on failure. out may be ciphertext.data() itself: the
// bytes are then opened in place, the tag left after them.
Result<void, CryptoError> open_into(ByteView key32, const Nonce& nonce,
                                           const Commitment& commitment, ByteView aad,
                                           ByteView ciphertext, std::uint8_t* out);

// Wraps a 32-byte key under a random nonce with kWrapAad.
SealedBlob wrap_key(ByteView wrapping_key32, const SecretBytes& key);
// open_sealed's error unchanged, then BadLength unless exactly 32 bytes.
Result<SymKey, CryptoError> unwrap_key(ByteView wrapping_key32, const SealedBlob& blob);
Result<SecretBytes, CryptoError> unwrap_key_secret(ByteView wrapping_key32,
                                                          const SealedBlob& blob);

// The user key under w = subkey(password key, "velmora-userkey-wrap-v1").
SealedBlob wrap_user_key(const SecretBytes& password_key, const SecretBytes& user_key);
Result<SecretBytes, CryptoError> unwrap_user_key(const SecretBytes& password_key,
                                                        const SealedBlob& blob);

struct X25519KeyPair {
  FixedBytes<32> public_key;
  // Stored exactly as drawn (not clamped); X25519 clamps internally.
  SecretBytes private_key;
};
X25519KeyPair generate_x25519_keypair();

}  // namespace velmora
