#pragma once

// How the file-system layer reads a disk path ("/" separated, "/" the root):
// the paths it refuses to create, the virtual read-only versions folder at
// the root, and the two clocks it reports times in. Pure functions.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace velmora {

// The versions folder at the root: never listed, reached by its path.
inline constexpr std::string_view kVersionsFolder = "/.velmora-versioni";

// Paths that may not be created: the system folders at the root and
// everything in them ("system volume information", "$recycle.bin", and, as
// a file manager's trash would put them on the drive here, ".trash" and
// ".trash-*"), and "thumbs.db", "desktop.ini", "ehthumbs.db" in any folder.
// ASCII letters compare without case.
bool is_refused_system_path(std::string_view path);

struct VersionsOrdinary {
  friend bool operator==(const VersionsOrdinary&, const VersionsOrdinary&) = default;
};
struct VersionsRoot {
  friend bool operator==(const VersionsRoot&, const VersionsRoot&) = default;
};
// A node's folder: the node text, hexadecimal digits of any count.
struct VersionsFolder {
  std::string node;
  friend bool operator==(const VersionsFolder&, const VersionsFolder&) = default;
};
// One version: its node's folder and any final name.
struct VersionsVersion {
  std::string node;
  friend bool operator==(const VersionsVersion&, const VersionsVersion&) = default;
};
using VersionsPath = std::variant<VersionsOrdinary, VersionsRoot, VersionsFolder, VersionsVersion>;

// The folder's prefix compares ASCII letters without case; a malformed path
// inside its name space is ordinary.
VersionsPath parse_versions_path(std::string_view path);
inline bool is_ordinary_path(std::string_view path) {
  return std::holds_alternative<VersionsOrdinary>(parse_versions_path(path));
}

// The file index of a versions-folder entry: its first 16 hexadecimal
// digits; 1 when that reads as 0 or is not hexadecimal.
std::uint64_t version_index_from_hex(std::string_view node);

// 100-nanosecond units since 1601-01-01 UTC; 0 before 1970.
std::uint64_t filetime_of(std::chrono::system_clock::time_point t);
// Whole seconds since 1970-01-01 UTC; 0 before 1970.
std::uint64_t unix_secs_of(std::chrono::system_clock::time_point t);

}  // namespace velmora
