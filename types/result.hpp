#pragma once

// Result<T, E>: std::expected that a caller cannot drop unread. Every result
// alias of ours (StorageResult, CoreResult, ...) names it, so each function
// returning one is [[nodiscard]] without saying so at each declaration. It
// converts to and from the std::expected of the same types, and from a result
// of another error type whose error converts.

#include <expected>
#include <type_traits>
#include <utility>

namespace velmora {

template <class T, class E>
class Result;

namespace result_detail {
template <class V>
inline constexpr bool kIsResult = false;
template <class T, class E>
inline constexpr bool kIsResult<Result<T, E>> = true;
template <class V>
inline constexpr bool kIsUnexpected = false;
template <class G>
inline constexpr bool kIsUnexpected<std::unexpected<G>> = true;

template <class T, class U>
concept ValueFrom = (std::is_void_v<T> && std::is_void_v<U>) ||
                    (!std::is_void_v<T> && !std::is_void_v<U> && std::is_constructible_v<T, U>);
}  // namespace result_detail

template <class T, class E>
class [[nodiscard]] Result : public std::expected<T, E> {
  using Base = std::expected<T, E>;

 public:
  using Base::Base;
  using Base::operator=;

  constexpr Result() = default;
  constexpr Result(const Base& b) : Base(b) {}       // NOLINT: implicit on purpose
  constexpr Result(Base&& b) : Base(std::move(b)) {}  // NOLINT: implicit on purpose

  // A result of another error type: its value or its error, converted one by
  // one. (std::expected's own conversion would take a whole result for the
  // value of a Result<bool, ...>.)
  template <class U, class G>
    requires(!std::is_same_v<Result<U, G>, Result> && std::is_constructible_v<E, const G&> &&
             result_detail::ValueFrom<T, const U&>)
  constexpr explicit(!std::is_convertible_v<const G&, E>) Result(const Result<U, G>& other)
      : Base(from(other)) {}
  template <class U, class G>
    requires(!std::is_same_v<Result<U, G>, Result> && std::is_constructible_v<E, const G&> &&
             result_detail::ValueFrom<T, const U&>)
  constexpr explicit(!std::is_convertible_v<const G&, E>) Result(Result<U, G>& other)
      : Base(from(std::as_const(other))) {}
  template <class U, class G>
    requires(!std::is_same_v<Result<U, G>, Result> && std::is_constructible_v<E, G> &&
             result_detail::ValueFrom<T, U>)
  constexpr explicit(!std::is_convertible_v<G, E>) Result(Result<U, G>&& other)
      : Base(from(std::move(other))) {}

 private:
  template <class R>
  static constexpr Base from(R&& other) {
    if (!other.has_value()) return Base(std::unexpect, std::forward<R>(other).error());
    if constexpr (std::is_void_v<T>) {
      return Base();
    } else {
      return Base(std::in_place, *std::forward<R>(other));
    }
  }
};

// The comparisons of std::expected, spelled for Result so that neither side
// is first converted (the standard's comparison with a value would otherwise
// take the other result for one).
template <class T, class E, class U, class G>
constexpr bool operator==(const Result<T, E>& a, const Result<U, G>& b) {
  return static_cast<const std::expected<T, E>&>(a) == static_cast<const std::expected<U, G>&>(b);
}
template <class T, class E, class G>
constexpr bool operator==(const Result<T, E>& a, const std::unexpected<G>& b) {
  return static_cast<const std::expected<T, E>&>(a) == b;
}
template <class T, class E, class V>
  requires(!result_detail::kIsResult<V> && !result_detail::kIsUnexpected<V>)
constexpr bool operator==(const Result<T, E>& a, const V& v) {
  return static_cast<const std::expected<T, E>&>(a) == v;
}

}  // namespace velmora
