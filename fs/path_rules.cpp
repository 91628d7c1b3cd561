/*
 * Sorts "/" separated paths by rules on their components and turns system clock times into two
 * unsigned integer scales. Both path checks fold ASCII letters byte by byte, so every other byte
 * must match exactly. The refusal check drops leading slashes and then looks at the first and last
 * components, while the versions parser needs the path to begin with the folder's own slash. The
 * node text that the parser returns has already passed the digit test that the index conversion
 * applies again. No state is kept between calls.
 */
#include "fs/path_rules.hpp"

#include <array>

namespace velmora {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// `text` is `lower` with its ASCII letters in any case.
bool equals_folded(std::string_view text, std::string_view lower) {
  // Equal sizes keep `lower[i]` in range below; `lower` itself is not folded, so a capital in it
  // would match nothing.
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (ascii_lower(text[i]) != lower[i]) return false;
  return true;
}

bool starts_folded(std::string_view text, std::string_view lower) {
  return text.size() >= lower.size() && equals_folded(text.substr(0, lower.size()), lower);
}

bool folder_or_inside(std::string_view path, std::string_view folder) {
  // The size test must come before the index, which would otherwise run past a path equal to the
  // folder. "$recycle.bin2" has '2' at that position and is not inside.
  return starts_folded(path, folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

// Compared in place, without a lower-case copy of the path: every create
// asks.
bool is_refused_system_path(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);

  if (folder_or_inside(path, "system volume information") || folder_or_inside(path, "$recycle.bin"))
    return true;
  // A file manager's trash folder at the root of the drive.
  const std::string_view top = path.substr(0, path.find('/'));
  if (equals_folded(top, ".trash") || starts_folded(top, ".trash-")) return true;

  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  static constexpr std::array<std::string_view, 3> kNames = {"thumbs.db", "desktop.ini",
                                                             "ehthumbs.db"};
  for (std::string_view n : kNames)
    if (equals_folded(last, n)) return true;
  return false;
}

VersionsPath parse_versions_path(std::string_view path) {
  const std::size_t n = kVersionsFolder.size();
  if (path.size() < n) return VersionsOrdinary{};
  for (std::size_t i = 0; i < n; ++i) {
    if (ascii_lower(path[i]) != kVersionsFolder[i]) return VersionsOrdinary{};
  }
  std::string_view rest = path.substr(n);
  // A longer sibling name also passes the prefix loop: "/.velmora-versionix" leaves "x" here.
  if (!rest.empty() && rest.front() != '/') return VersionsOrdinary{};
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) return VersionsRoot{};

  const auto slash = rest.find('/');
  // Cannot be empty, since the leading slashes are gone and `rest` is not empty; without a slash
  // it is all of `rest`.
  const std::string_view first = rest.substr(0, slash);
  for (char c : first)
    if (!is_hex_digit(c)) return VersionsOrdinary{};
  if (slash == std::string_view::npos) return VersionsFolder{std::string(first)};
  const std::string_view remainder = rest.substr(slash + 1);
  if (!remainder.empty() && remainder.find('/') == std::string_view::npos)
    return VersionsVersion{std::string(first)};
  return VersionsOrdinary{};
}

std::uint64_t version_index_from_hex(std::string_view node) {
  // Sixteen digits of four bits fill the 64-bit result exactly, so the shift loses nothing. Later
  // characters are not checked.
  const std::string_view digits = node.substr(0, 16);
  std::uint64_t v = 0;
  for (char c : digits) {
    if (!is_hex_digit(c)) return 1;
    const char l = ascii_lower(c);
    v = (v << 4) | static_cast<std::uint64_t>(l <= '9' ? l - '0' : l - 'a' + 10);
  }
  return v == 0 ? 1 : v;
}

std::uint64_t filetime_of(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  // Whole seconds are shifted to the 1601 epoch before scaling; the remainder is cut to 100 ns
  // units, so 250 ns adds 2.
  return (static_cast<std::uint64_t>(secs.count()) + 11'644'473'600ull) * 10'000'000ull +
         static_cast<std::uint64_t>(nanos.count()) / 100;
}

std::uint64_t unix_secs_of(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace velmora
