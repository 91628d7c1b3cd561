#pragma once

// The error value every store returns, and the helpers that format its texts.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "crypto/error.hpp"
#include "types/error.hpp"
#include "types/result.hpp"

namespace velmora {

// Variant tags, in their stored order.
enum class StorageErrorKind : std::uint8_t {
  Backend = 0,
  NotFound = 1,
  AlreadyExists = 2,
  Erasure = 3,
  NotEnoughFragments = 4,
  Crypto = 5,
  Compression = 6,
  InvalidInput = 7,
  Unsupported = 8,
  Offline = 9,
  RateLimited = 10,
  AuthRevoked = 11,
};

struct StorageErrorKinds {
  using Kind = StorageErrorKind;
};

// The payload: the text of Backend, Erasure, Compression and Unsupported, the
// wait of RateLimited, the inner error of Crypto; nothing for the others.
using StorageErrorPayload =
    std::variant<std::monostate, std::string, std::chrono::nanoseconds, CryptoError>;

class StorageError : public ErrorValue<StorageErrorKinds, StorageErrorPayload> {
 public:
  using Duration = std::chrono::nanoseconds;

  static StorageError backend(std::string text) { return {Kind::Backend, std::move(text)}; }
  static StorageError not_found() { return {Kind::NotFound, {}}; }
  static StorageError already_exists() { return {Kind::AlreadyExists, {}}; }
  static StorageError erasure(std::string text) { return {Kind::Erasure, std::move(text)}; }
  static StorageError not_enough_fragments() { return {Kind::NotEnoughFragments, {}}; }
  static StorageError compression(std::string text) { return {Kind::Compression, std::move(text)}; }
  static StorageError invalid_input() { return {Kind::InvalidInput, {}}; }
  static StorageError unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }
  static StorageError offline() { return {Kind::Offline, {}}; }
  // Offline with its cause for the diagnostics (a refused certificate): display() keeps
  // the offline text and adds the cause after it.
  static StorageError offline_because(std::string cause) {
    return {Kind::Offline, std::move(cause)};
  }
  static StorageError rate_limited(Duration wait) { return {Kind::RateLimited, wait}; }
  static StorageError auth_revoked() { return {Kind::AuthRevoked, {}}; }
  // A local input/output failure: Backend carrying the system's message.
  static StorageError io(const std::error_code& ec) { return backend(ec.message()); }

  // A chunk that fails to open: wraps the crypto layer's error.
  static StorageError crypto(CryptoError e) { return {Kind::Crypto, e}; }

  // Payload of Backend, Erasure, Compression, Unsupported and the cause of Offline; empty
  // for the others.
  const std::string& text() const;
  // Payload of RateLimited: the wait the server asked for (0 for the others).
  Duration wait() const {
    const auto* w = std::get_if<Duration>(&payload());
    return w ? *w : Duration{0};
  }
  // Payload of Crypto (AeadFailed for the others).
  CryptoError crypto_error() const {
    const auto* c = std::get_if<CryptoError>(&payload());
    return c ? *c : CryptoError(CryptoError::AeadFailed);
  }

  // True for Backend and RateLimited only; Offline in particular is never retried.
  bool is_retryable() const { return kind() == Kind::Backend || kind() == Kind::RateLimited; }

  std::string display() const;

  friend bool operator==(const StorageError&, const StorageError&) = default;

 private:
  StorageError(Kind k, StorageErrorPayload payload) : ErrorValue(k, std::move(payload)) {}
};

template <class T>
using StorageResult = Result<T, StorageError>;

// A duration in its short debug form: 1.5s, 150ms, 30s, 2.5µs, 0ns.
std::string format_duration(std::chrono::nanoseconds d);

// A text between double quotes with quotes, backslashes and control characters escaped
// by backslash sequences; used in the refusal texts of the guarded stores.
std::string quoted(std::string_view text);

}  // namespace velmora
