#pragma once

// A small "{}" formatter: g++ 12's library has no <format>. Each "{}" of the
// pattern takes the next argument: texts as they are, booleans as
// true/false, numbers in their shortest decimal form.

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace velmora::shell {

namespace text_detail {

inline void put(std::string& out, std::string_view s) { out.append(s); }
inline void put(std::string& out, const char* s) { out.append(s); }
inline void put(std::string& out, const std::string& s) { out.append(s); }
inline void put(std::string& out, bool b) { out.append(b ? "true" : "false"); }
template <class T>
  requires(std::is_arithmetic_v<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
void put(std::string& out, T value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec == std::errc()) out.append(buf, end);
}

}  // namespace text_detail

template <class... A>
std::string str_format(std::string_view pattern, const A&... args) {
  std::string out;
  out.reserve(pattern.size() + 16 * sizeof...(A));
  auto one = [&](const auto& arg) {
    const auto at = pattern.find("{}");
    if (at == std::string_view::npos) return;
    out.append(pattern.substr(0, at));
    text_detail::put(out, arg);
    pattern.remove_prefix(at + 2);
  };
  (one(args), ...);
  out.append(pattern);
  return out;
}

}  // namespace velmora::shell
