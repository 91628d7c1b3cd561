#pragma once

// The relying party's checks of WebAuthn answers, as the vendor's service
// makes them: the client data (type, challenge, origin), the authenticator
// data (relying party hash, user presence), attestation "none", and the
// P-256 signature of an assertion (OpenSSL). Written from the WebAuthn rules
// with its own CBOR reading; it shares nothing with the authenticators.

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "types/result.hpp"

namespace velmora::testing {

struct WebAuthnKey {
  std::string credential_id;  // base64url
  std::string x, y;           // raw P-256 coordinates
};

Result<WebAuthnKey, std::string> verify_webauthn_registration(const nlohmann::json& credential,
                                                                     const std::string& challenge,
                                                                     const std::string& rp_id,
                                                                     const std::string& origin);
// The credential id that signed, or why the answer is refused.
Result<std::string, std::string> verify_webauthn_assertion(const nlohmann::json& assertion,
                                                                  const std::string& challenge,
                                                                  const std::string& rp_id, const std::string& origin,
                                                                  const std::vector<WebAuthnKey>& keys);

}  // namespace velmora::testing
