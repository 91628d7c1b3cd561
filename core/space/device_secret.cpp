/*
 * Seals a secret under a key derived from the user key and opens it again. Sealing encrypts first
 * and adds the versioned envelope last; opening goes the other way, through envelope, decoding and
 * decryption, so the error kind tells which stage refused the bytes.
 */
#include "core/space/device_secret.hpp"

#include <string_view>

#include "core/records/formato.hpp"
#include "crypto/hash.hpp"
#include "crypto/seal.hpp"
#include "types/codec.hpp"

namespace velmora {

namespace {

// Feeds both the key derivation and the associated data, so changing it makes values sealed
// earlier impossible to open.
constexpr std::string_view kDeviceSecretLabel = "velmora-segreto-dispositivo-v1";

SymKey device_secret_key(const SecretBytes& user_key) {
  return subkey(user_key.expose(), as_bytes(kDeviceSecretLabel));
}

}  // namespace

Bytes seal_device_secret(const SecretBytes& user_key, ByteView secret) {
  SymKey key = device_secret_key(user_key);
  SealedBlob blob = seal(key.view(), content_nonce(secret),
                         formato::aad(kDeviceSecretLabel, formato::kVersion), secret);
  key.wipe();
  // A SealedBlob always encodes (it has no length limit a value could break).
  auto encoded = formato::encode(formato::kVersion, blob);
  return encoded ? std::move(*encoded) : formato::wrap(formato::kVersion, {});
}

CoreResult<Bytes> open_device_secret(const SecretBytes& user_key, ByteView sealed) {
  auto payload = formato::parse(sealed);
  // This record reports its envelope problems as decoding failures.
  if (!payload) return std::unexpected(CoreError::state_serde(payload.error().display()));
  auto blob = decode_record<SealedBlob>(*payload);
  if (!blob) return std::unexpected(CoreError(blob.error()));
  // Derived after parsing and decoding, so the early returns above have no key to wipe; the wipe
  // below comes before the result is checked and covers both outcomes.
  SymKey key = device_secret_key(user_key);
  auto plain = open_sealed(key.view(), *blob, formato::aad(kDeviceSecretLabel, formato::kVersion));
  key.wipe();
  if (!plain) return std::unexpected(CoreError(plain.error()));
  return std::move(*plain);
}

}  // namespace velmora
