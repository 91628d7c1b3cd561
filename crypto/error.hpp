#pragma once

// The one error type of every cryptographic operation.

#include <cstdint>
#include <string_view>

#include "types/error.hpp"

namespace velmora {

struct CryptoErrorKinds {
  // Unscoped so that callers write CryptoError::AeadFailed.
  enum Kind : std::uint8_t {
    AeadFailed = 0,
    CommitmentMismatch = 1,
    BadSignature = 2,
    KdfFailed = 3,
    BadLength = 4,
    UnsupportedAlgorithm = 5,
  };
};

// value() is the stored one-byte value of the kind.
class CryptoError : public ErrorValue<CryptoErrorKinds> {
 public:
  constexpr CryptoError(Kind kind) : ErrorValue(kind) {}  // NOLINT: implicit on purpose

  // The user-facing text; outer errors show it after their own prefix.
  std::string_view display() const;

  friend constexpr bool operator==(const CryptoError&, const CryptoError&) = default;
};

}  // namespace velmora
