#pragma once

// The data space's X25519 identity: the public half stored in clear under
// "identity", the secret half sealed under a key derived from the user key.
// The record is the bare field-order encoding, without the envelope.

#include <array>
#include <cstdint>
#include <optional>

#include "core/records/core_error.hpp"
#include "crypto/secret.hpp"
#include "storage/blob_store.hpp"
#include "types/ids.hpp"

namespace velmora {

inline constexpr std::string_view kIdentityKey = "identity";

using IdentityPublicKey = std::array<std::uint8_t, 32>;

// subkey(user key, "ozugyqc-gmmincqo-z9"); the caller wipes it.
SymKey identity_key(const SecretBytes& user_key);

// The stored public key; none when the space has no identity.
CoreResult<std::optional<IdentityPublicKey>> load_identity(BlobStore& store);

// The public key of the stored identity, creating and storing a new key pair
// when there is none. A damaged record is not replaced (StateSerde).
CoreResult<IdentityPublicKey> ensure_identity(BlobStore& store, const SecretBytes& user_key);

}  // namespace velmora
