#pragma once

// The client half of OPAQUE (RFC 9807) in one configuration: OPRF
// ristretto255-SHA512, 3DH over ristretto255 with SHA-512, HKDF-SHA512 and
// HMAC-SHA512, Argon2id (19,456 KiB, 2 passes, 1 lane, 64 bytes, zero salt)
// as key stretching, no context and no identities (each side is named by its
// public key). Only the protocol messages leave this file: the session key,
// the export key and the server's public key are dropped.
//
// Every group element from the server is checked (a canonical encoding of a
// point, and never the identity) before it is used.
//
// A state object is used by one thread at a time; it holds the password's
// OPRF blind and is wiped when it goes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "types/bytes.hpp"
#include "types/result.hpp"

namespace velmora::opaque {

inline constexpr std::size_t kRegistrationRequestSize = 32;
inline constexpr std::size_t kRegistrationResponseSize = 64;
inline constexpr std::size_t kRegistrationUploadSize = 192;
inline constexpr std::size_t kCredentialRequestSize = 96;
inline constexpr std::size_t kCredentialResponseSize = 320;
inline constexpr std::size_t kCredentialFinalizationSize = 64;

// A protocol failure with a short description (never a secret).
struct OpaqueError {
  std::string text;
};

template <class T>
using OpaqueResult = Result<T, OpaqueError>;

// The key-stretching function applied to the OPRF output (64 bytes in, 64 out).
using Ksf = std::function<OpaqueResult<Bytes>(ByteView)>;
// Argon2id with the costs above.
Ksf argon2id_ksf();

class ClientRegistration {
 public:
  // Blinds the password; request() is the 32-byte registration request.
  static OpaqueResult<ClientRegistration> start(std::string_view password);
  ClientRegistration(ClientRegistration&&) noexcept;
  ClientRegistration& operator=(ClientRegistration&&) noexcept;
  ~ClientRegistration();

  const Bytes& request() const { return request_; }
  // From the server's response (evaluated element and public key): the
  // 192-byte registration upload.
  OpaqueResult<Bytes> finish(ByteView response, const Ksf& ksf = argon2id_ksf()) const;

 private:
  ClientRegistration() = default;
  Bytes password_;
  Bytes blind_;
  Bytes request_;
};

class ClientLogin {
 public:
  // Blinds the password and makes the ephemeral key share; request() is the
  // 96-byte credential request.
  static OpaqueResult<ClientLogin> start(std::string_view password);
  ClientLogin(ClientLogin&&) noexcept;
  ClientLogin& operator=(ClientLogin&&) noexcept;
  ~ClientLogin();

  const Bytes& request() const { return ke1_; }
  // From the 320-byte credential response: the 64-byte finalization. Fails
  // when the envelope does not open (a wrong password) or the server's MAC
  // does not verify.
  OpaqueResult<Bytes> finish(ByteView response, const Ksf& ksf = argon2id_ksf()) const;

 private:
  ClientLogin() = default;
  Bytes password_;
  Bytes blind_;
  Bytes client_secret_;
  Bytes ke1_;
};

}  // namespace velmora::opaque
