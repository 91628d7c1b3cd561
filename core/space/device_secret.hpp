#pragma once

// The trusted-device secret of a signed-in account, sealed under a key derived
// from the user key. The shell keeps the sealed bytes in the account cache
// ("dispositivo-fidato"); it treats any opening failure as no trusted device.

#include "core/records/core_error.hpp"
#include "crypto/secret.hpp"
#include "types/bytes.hpp"

namespace velmora {

// The envelope (version 1) around the sealed secret. The nonce comes from the
// secret, so one secret under one user key always seals to the same bytes.
Bytes seal_device_secret(const SecretBytes& user_key, ByteView secret);

// The secret back. Envelope problems and an undecodable sealed value give
// CoreError::StateSerde with the envelope's or the decoder's text; another
// user key or altered bytes give CoreError::Crypto.
CoreResult<Bytes> open_device_secret(const SecretBytes& user_key, ByteView sealed);

}  // namespace velmora
