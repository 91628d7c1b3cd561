/*
 * Checks the path rules and clock conversions against tables of literal inputs and results. The
 * path tables pair each accepted form with near misses, such as a longer name or the same name one
 * folder down, so a loosened comparison shows up as a wrong classification. The index and clock
 * checks cover the fallback values, truncation and times before 1970.
 */
#include "fs/path_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

TEST(PathRules, RefusedSystemPaths) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/SYSTEM VOLUME INFORMATION/x", true},
      {"/$Recycle.Bin", true},
      {"$recycle.bin/a/b", true},
      {"/photos/Thumbs.db", true},
      {"/Desktop.ini", true},
      {"/x/EHTHUMBS.DB", true},
      // A file manager's trash at the root of the drive.
      {"/.Trash", true},
      {"/.Trash-1000", true},
      {"/.trash-1000/files/lettera.txt", true},
      {"/.Trash/info", true},
      {"/a/System Volume Information", false},
      {"/$recycle.bin2", false},
      {"/photos/thumbs.db.bak", false},
      {"/a/.Trash", false},
      {"/a/.Trash-1000", false},
      {"/.Trashy", false},
      {"/", false},
      {"", false},
  };
  for (const auto& [path, refused] : cases)
    EXPECT_EQ(is_refused_system_path(path), refused) << path;
}

TEST(PathRules, VersionsFolderClassification) {
  const std::string node64(64, 'a');
  // Comparing variants checks the alternative and, where there is one, the node text, so a right
  // kind with the wrong node fails too.
  const std::vector<std::pair<std::string, VersionsPath>> cases = {
      {"/.velmora-versioni", VersionsRoot{}},
      {"/.VELMORA-VERSIONI", VersionsRoot{}},
      {"/.velmora-versioni//", VersionsRoot{}},
      {"/.velmora-versioni/00ff", VersionsFolder{"00ff"}},
      {"/.velmora-versioni/00ff/a.txt", VersionsVersion{"00ff"}},
      {"/.velmora-versioni/" + node64 + "/report.pdf", VersionsVersion{node64}},
      {"/.velmora-versioni/zz", VersionsOrdinary{}},
      {"/.velmora-versioni/00ff/", VersionsOrdinary{}},
      {"/.velmora-versioni/00ff/a/b", VersionsOrdinary{}},
      {"/sub/.velmora-versioni", VersionsOrdinary{}},
      {"/.velmora-versionix", VersionsOrdinary{}},
      // 17 ASCII bytes, then a two-byte character.
      {"/.velmora-version\xc3\xa9", VersionsOrdinary{}},
      {"/.velmora", VersionsOrdinary{}},
  };
  // The path is streamed into the message because one assertion serves the whole table.
  for (const auto& [path, kind] : cases) EXPECT_EQ(parse_versions_path(path), kind) << path;

  EXPECT_EQ(version_index_from_hex("00ff"), 255u);
  EXPECT_EQ(version_index_from_hex("0000"), 1u);
  EXPECT_EQ(version_index_from_hex("zz"), 1u);
  // Eighteen digits go in and the last two, "ff", are dropped.
  EXPECT_EQ(version_index_from_hex("0123456789abcdefff"), 0x0123456789abcdefu);
}

TEST(PathRules, Clocks) {
  using std::chrono::system_clock;
  EXPECT_EQ(filetime_of(system_clock::time_point{}), 116444736000000000u);
  // Compiles where the clock's own unit can hold nanoseconds exactly, as the sum must convert back
  // to its time point. One second is 10,000,000 units and 250 ns is 2.
  EXPECT_EQ(filetime_of(system_clock::time_point{} + std::chrono::seconds(1) +
                        std::chrono::nanoseconds(250)),
            116444736000000000u + 10'000'000u + 2u);
  EXPECT_EQ(filetime_of(system_clock::time_point{} - std::chrono::seconds(1)), 0u);
  // 2500 ms is cut to 2 seconds, not rounded to 3.
  EXPECT_EQ(unix_secs_of(system_clock::time_point{} + std::chrono::milliseconds(2500)), 2u);
  EXPECT_EQ(unix_secs_of(system_clock::time_point{} - std::chrono::seconds(5)), 0u);
}

}  // namespace
}  // namespace velmora
