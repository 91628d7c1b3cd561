#pragma once

// The shape every error value of ours shares: a kind, the payload that kind
// carries, equality, and a display() text that the error type itself writes.
//
//   struct CryptoErrorKinds { enum Kind : std::uint8_t { AeadFailed, ... }; };
//   class CryptoError : public ErrorValue<CryptoErrorKinds> { ... };
//
// The kinds come from a small struct so that callers write
// CryptoError::AeadFailed. Each error type declares its own defaulted
// operator== (over this base), so that comparing with a bare kind converts.
// When the kinds struct has a static kind_of(const Payload&), the kind is read
// from the payload and never stored, so the two cannot disagree (the payload
// is then a variant whose alternative is the kind); otherwise the kind is
// stored beside the payload.

#include <concepts>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmora {

namespace error_detail {
struct NoKind {
  friend constexpr bool operator==(NoKind, NoKind) = default;
};
}  // namespace error_detail

template <class Kinds, class Payload>
concept KindFromPayload = requires(const Payload& p) {
  { Kinds::kind_of(p) } -> std::same_as<typename Kinds::Kind>;
};

template <class Kinds, class Payload = std::monostate>
class ErrorValue : public Kinds {
 public:
  using Kind = typename Kinds::Kind;

  constexpr Kind kind() const {
    if constexpr (kDerived) {
      return Kinds::kind_of(payload_);
    } else {
      return kind_;
    }
  }
  // The kind's stored value.
  constexpr auto value() const { return std::to_underlying(kind()); }

  friend constexpr bool operator==(const ErrorValue& a, const ErrorValue& b) {
    return a.kind_ == b.kind_ && a.payload_ == b.payload_;
  }

 protected:
  static constexpr bool kDerived = KindFromPayload<Kinds, Payload>;

  constexpr explicit ErrorValue(Kind kind, Payload payload = Payload()) requires(!kDerived)
      : kind_(kind), payload_(std::move(payload)) {}
  constexpr explicit ErrorValue(Payload payload) requires(kDerived)
      : payload_(std::move(payload)) {}

  constexpr const Payload& payload() const { return payload_; }
  constexpr Payload& payload() { return payload_; }

 private:
  [[no_unique_address]] std::conditional_t<kDerived, error_detail::NoKind, Kind> kind_;
  Payload payload_;
};

// After a display() switch that names every kind: no other value can be
// built, so falling out of the switch cannot happen.
[[noreturn]] inline void impossible_error_kind() { std::unreachable(); }

}  // namespace velmora
