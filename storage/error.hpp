#pragma once

// The error value every store returns, and the helpers that format its texts.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "crypto/error.hpp"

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

class StorageError {
 public:
  using Kind = StorageErrorKind;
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
  static StorageError rate_limited(Duration wait) {
    StorageError e{Kind::RateLimited, {}};
    e.wait_ = wait;
    return e;
  }
  static StorageError auth_revoked() { return {Kind::AuthRevoked, {}}; }
  // A local input/output failure: Backend carrying the system's message.
  static StorageError io(const std::error_code& ec) { return backend(ec.message()); }

  // A chunk that fails to open: wraps the crypto layer's error.
  static StorageError crypto(CryptoError e) {
    StorageError out{Kind::Crypto, {}};
    out.crypto_ = e;
    return out;
  }

  Kind kind() const { return kind_; }
  // Payload of Backend, Erasure, Compression, Unsupported.
  const std::string& text() const { return text_; }
  // Payload of RateLimited: the wait the server asked for.
  Duration wait() const { return wait_; }
  // Payload of Crypto.
  CryptoError crypto_error() const { return crypto_; }

  // True for Backend and RateLimited only; Offline in particular is never retried.
  bool is_retryable() const { return kind_ == Kind::Backend || kind_ == Kind::RateLimited; }

  std::string display() const;

  friend bool operator==(const StorageError&, const StorageError&) = default;

 private:
  StorageError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  Duration wait_{0};
  CryptoError crypto_{CryptoError::AeadFailed};
};

template <class T>
using StorageResult = std::expected<T, StorageError>;

// A duration in its short debug form: 1.5s, 150ms, 30s, 2.5µs, 0ns.
std::string format_duration(std::chrono::nanoseconds d);

// A text between double quotes with quotes, backslashes and control characters escaped
// by backslash sequences; used in the refusal texts of the guarded stores.
std::string quoted(std::string_view text);

}  // namespace velmora
