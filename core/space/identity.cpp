/*
 * Keeps one X25519 key pair per store: the public half readable, the secret half sealed under a
 * key derived from the user key. ensure_identity loads first and generates a pair when the load
 * succeeds but finds nothing, so a read or decoding error never leads to an overwrite.
 */
#include "core/space/identity.hpp"

#include <cstring>
#include <string_view>

#include "core/records/account_records.hpp"
#include "crypto/hash.hpp"
#include "crypto/seal.hpp"
#include "types/codec.hpp"

namespace velmora {

namespace {
// Both the key label and, alone, the associated data of the sealed secret.
constexpr std::string_view kIdentityLabel = "ozugyqc-gmmincqo-z9";
}  // namespace

SymKey identity_key(const SecretBytes& user_key) {
  return subkey(user_key.expose(), as_bytes(kIdentityLabel));
}

CoreResult<std::optional<IdentityPublicKey>> load_identity(BlobStore& store) {
  auto bytes = store.get(kIdentityKey);
  if (!bytes) {
    // A missing record is a valid answer; other storage errors are passed on, so an unreachable
    // store is not taken for an empty one.
    if (bytes.error().kind() == StorageErrorKind::NotFound) return std::nullopt;
    return std::unexpected(CoreError(std::move(bytes.error())));
  }
  auto record = decode_record<IdentityRecord>(*bytes);
  if (!record) return std::unexpected(CoreError(record.error()));
  return record->sealing_public;
}

CoreResult<IdentityPublicKey> ensure_identity(BlobStore& store, const SecretBytes& user_key) {
  auto existing = load_identity(store);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) return **existing;

  X25519KeyPair pair = generate_x25519_keypair();
  IdentityRecord record;
  std::memcpy(record.sealing_public.data(), pair.public_key.data(), record.sealing_public.size());
  ByteView secret = pair.private_key.expose();
  SymKey key = identity_key(user_key);
  record.sealing_secret = seal(key.view(), content_nonce(secret), as_bytes(kIdentityLabel), secret);
  key.wipe();

  auto bytes = encode_record(record);
  if (!bytes) return std::unexpected(CoreError(bytes.error()));
  // The public key is returned after the record is stored, so a caller never receives one whose
  // secret half was not saved.
  if (auto put = store.put(kIdentityKey, *bytes); !put)
    return std::unexpected(CoreError(std::move(put.error())));
  return record.sealing_public;
}

}  // namespace velmora
