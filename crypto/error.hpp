#pragma once

// The one error type of every cryptographic operation.

#include <cstdint>
#include <string_view>

namespace velmora {

class CryptoError {
 public:
  // Unscoped inside the class so that callers write CryptoError::AeadFailed.
  enum Kind : std::uint8_t {
    AeadFailed = 0,
    CommitmentMismatch = 1,
    BadSignature = 2,
    KdfFailed = 3,
    BadLength = 4,
    UnsupportedAlgorithm = 5,
  };

  constexpr CryptoError(Kind kind) : kind_(kind) {}  // NOLINT: implicit on purpose

  constexpr Kind kind() const { return kind_; }
  // The stored one-byte value of the kind.
  constexpr std::uint8_t value() const { return static_cast<std::uint8_t>(kind_); }
  // The user-facing text; outer errors show it after their own prefix.
  std::string_view display() const;

  friend constexpr bool operator==(CryptoError, CryptoError) = default;

 private:
  Kind kind_;
};

}  // namespace velmora
