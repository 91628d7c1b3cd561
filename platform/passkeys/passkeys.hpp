#pragma once

// Passkey ceremonies: a WebAuthn client over one authenticator. The client
// reads the service's challenge (the W3C JSON forms, byte strings as
// base64url), checks the relying party against the origin, builds and hashes
// the client data, asks the authenticator, and writes the answer in the JSON
// form the service reads. Authenticators: security keys through libfido2,
// and a software one for the tests.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::passkeys {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

struct PasskeyError {
  enum class Kind { Cancelled, InvalidChallenge, Authenticator };
  Kind kind = Kind::Authenticator;
  std::string detail;
  // "operazione annullata sull'autenticatore", "sfida WebAuthn non valida: {}",
  // "errore dell'autenticatore: {}".
  std::string display() const;
};

struct MakeCredentialRequest {
  std::string rp_id;
  std::string rp_name;
  Bytes user_id;
  std::string user_name;
  std::string user_display_name;
  Bytes client_data_hash;
  std::vector<int> algorithms;  // COSE identifiers, in the service's order
  std::vector<Bytes> exclude;
  bool user_verification = false;
  std::chrono::milliseconds timeout{60'000};
};
struct MakeCredentialResult {
  Bytes credential_id;
  Bytes attestation_object;
  std::vector<std::string> transports;
};
struct GetAssertionRequest {
  std::string rp_id;
  Bytes client_data_hash;
  std::vector<Bytes> allow;
  bool user_verification = false;
  std::chrono::milliseconds timeout{60'000};
};
struct GetAssertionResult {
  Bytes credential_id;
  Bytes authenticator_data;
  Bytes signature;
  Bytes user_handle;
};

struct AuthenticatorError {
  enum class Kind { Cancelled, UserVerificationMissing, Other };
  Kind kind = Kind::Other;
  std::string name;  // a short name of the failure, for "errore dell'autenticatore: "
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  [[nodiscard]] virtual std::expected<MakeCredentialResult, AuthenticatorError> make_credential(const MakeCredentialRequest&) = 0;
  [[nodiscard]] virtual std::expected<GetAssertionResult, AuthenticatorError> get_assertion(const GetAssertionRequest&) = 0;
  // Ends a ceremony that is waiting for the user (another thread calls it).
  virtual void cancel() {}
};

// True when `rp_id` is the host or a registrable suffix of it (a whole
// label boundary, and never a bare top-level label).
bool rp_id_allowed(const std::string& rp_id, const std::string& host);

[[nodiscard]] std::expected<Json, PasskeyError> passkey_register(Authenticator& auth, const Json& challenge,
                                                   const std::string& origin);
[[nodiscard]] std::expected<Json, PasskeyError> passkey_authenticate(Authenticator& auth, const Json& challenge,
                                                       const std::string& origin);

std::string base64url(const Bytes& bytes);
[[nodiscard]] std::expected<Bytes, std::string> from_base64url(const std::string& text);

}  // namespace velmora::passkeys
