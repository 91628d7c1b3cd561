/*
 * Checks the parts of the host that need no volume mounted: folder lookup for drive letters,
 * mountinfo parsing, time conversion, directory listings and status mapping. Environment values
 * come from a map through env_of, so the folder results do not depend on the machine. The listing
 * test drives one buffer through fill, paged reads and a refill, each step relying on the state
 * the last one left.
 */
#include "platform/winfsp/winfsp.hpp"

#include <gtest/gtest.h>

#include <map>

namespace velmora::winfsp {
namespace {

EnvReader env_of(std::map<std::string, std::string> vars) {
  // Captures the map by value, so the reader stays valid after the argument is gone. An empty
  // value is still returned as set, which leaves the "empty counts as unset" rule to
  // drive_mount_folder.
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The runtime folder wins over the data folders, and an empty or relative value falls through to
// the next choice: "run" and "rel" are both passed over, leaving HOME "/h". A lower-case "z:"
// gives the folder Z.
TEST(DriveFolderTest, ALetterNamesAFolderUnderTheUsersRuntimeOrDataFolder) {
  struct Case {
    std::string drive;
    std::map<std::string, std::string> env;
    std::optional<std::string> folder;
  } cases[] = {
      {"E:", {{"XDG_RUNTIME_DIR", "/run/user/7"}, {"HOME", "/home/u"}}, "/run/user/7/velmora/E"},
      {"z:", {{"XDG_RUNTIME_DIR", "/run/user/7"}}, "/run/user/7/velmora/Z"},
      {"E:", {{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/data/Velmora/mnt/E"},
      {"E:", {{"XDG_RUNTIME_DIR", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/Velmora/mnt/E"},
      {"E:",
       {{"XDG_RUNTIME_DIR", "run"}, {"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}},
       "/h/.local/share/Velmora/mnt/E"},
      {"E:", {}, std::nullopt},
      {"E", {{"HOME", "/h"}}, std::nullopt},
      {"EE:", {{"HOME", "/h"}}, std::nullopt},
      {"1:", {{"HOME", "/h"}}, std::nullopt},
      {"/mnt/x", {{"HOME", "/h"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto folder = drive_mount_folder(c.drive, env_of(c.env));
    if (c.folder) {
      // Must be an ASSERT, since the next line dereferences the optional.
      ASSERT_TRUE(folder.has_value()) << c.drive;
      EXPECT_EQ(folder->string(), *c.folder) << c.drive;
    } else {
      // The streamed text is evaluated on failure alone, when folder does hold a value.
      EXPECT_FALSE(folder.has_value()) << c.drive << " -> " << folder->string();
    }
  }
}

TEST(MountInfoTest, MountPointsAreUnescapedWholePaths) {
  // The doubled backslashes put octal escapes in the text as the kernel writes them: \040 is a
  // space, \134 a backslash, \011 a tab. The last line has too few fields and is skipped, so four
  // lines give three points.
  std::string info =
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "40 22 0:35 / /tmp/a\\040b rw - fuse.velmora velmora rw,user_id=0\n"
      "41 22 0:36 / /tmp/back\\134slash\\011tab rw - tmpfs tmpfs rw\n"
      "short line\n";
  auto points = mount_points_in(info);
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0], "/proc");
  EXPECT_EQ(points[1], "/tmp/a b");
  EXPECT_EQ(points[2], "/tmp/back\\slash\ttab");
  // Asks the live mount table, so the test needs /proc mounted. A trailing slash makes no
  // difference.
  EXPECT_TRUE(is_active_mount_point("/proc"));
  EXPECT_TRUE(is_active_mount_point("/proc/"));
  // A prefix of a mount point is not one.
  EXPECT_FALSE(is_active_mount_point("/pro"));
}

TEST(FiletimeTest, ConversionsBothWays) {
  EXPECT_EQ(filetime_from_unix(0, 0), 116444736000000000ULL);
  // Nanoseconds are cut to whole 100 ns units, not rounded: 10000000 + 9999999 = 19999999.
  EXPECT_EQ(filetime_from_unix(1, 999999999), 116444736000000000ULL + 19999999);
  EXPECT_EQ(filetime_from_unix(-1, 0), 0u);
  UnixTime t = unix_from_filetime(116444736000000000ULL + 15 * 10000000ULL + 1234567);
  EXPECT_EQ(t.secs, 15);
  // The 1234567 units left after 15 whole seconds are 123456700 ns.
  EXPECT_EQ(t.nanos, 123456700u);
  EXPECT_EQ(unix_from_filetime(0).secs, 0);
  EXPECT_EQ(unix_from_filetime(5).secs, 0);  // before 1970
}

TEST(DirectoryBufferTest, FilledOnceServedFromAMarkerInNameOrder) {
  DirectoryBuffer buffer;
  ASSERT_TRUE(buffer.acquire(false));  // never filled
  for (const char* name : {"c", "a", "b", "d"}) buffer.fill(DirInfo{{}, name});
  buffer.release();
  EXPECT_FALSE(buffer.acquire(false));  // a continuation reads the last fill
  // Acquire locks even when it answers false, so the release is still due.
  buffer.release();

  // A budget for two entries of short names.
  DirReadBuffer first(2 * DirReadBuffer::entry_cost(DirInfo{{}, "a"}));
  buffer.read(std::nullopt, first);
  ASSERT_EQ(first.entries().size(), 2u);
  EXPECT_EQ(first.entries()[0].file_name, "a");
  EXPECT_EQ(first.entries()[1].file_name, "b");
  // The one-letter names cost the same, so two fill the budget exactly and "c" is refused.
  EXPECT_EQ(first.bytes_transferred(), 2 * DirReadBuffer::entry_cost(DirInfo{{}, "a"}));
  DirReadBuffer rest(4096);
  // The marker itself is left out: after "b" the listing resumes at "c".
  buffer.read(std::string("b"), rest);
  ASSERT_EQ(rest.entries().size(), 2u);
  EXPECT_EQ(rest.entries()[0].file_name, "c");
  EXPECT_EQ(rest.entries()[1].file_name, "d");
  DirReadBuffer none(4096);
  buffer.read(std::string("d"), none);
  EXPECT_TRUE(none.entries().empty());

  // A reset refills from nothing.
  ASSERT_TRUE(buffer.acquire(true));
  buffer.fill(DirInfo{{}, "z"});
  buffer.release();
  DirReadBuffer after(4096);
  buffer.read(std::nullopt, after);
  ASSERT_EQ(after.entries().size(), 1u);
  EXPECT_EQ(after.entries()[0].file_name, "z");
}

TEST(StatusTest, ErrorTextCarriesTheHresultDigits) {
  // The digits are the NTSTATUS with bit 0x10000000 set: 0xC0000035 becomes 0xD0000035.
  EXPECT_EQ(status_error_text(STATUS_OBJECT_NAME_COLLISION),
            "Error { code: HRESULT(0xD0000035), message: \"Object Name already exists.\" }");
  EXPECT_NE(status_error_text(STATUS_ACCESS_DENIED).find("HRESULT(0xD0000022)"), std::string::npos);
  EXPECT_EQ(status_to_errno(STATUS_SUCCESS), 0);
  EXPECT_EQ(status_to_errno(STATUS_DIRECTORY_NOT_EMPTY), ENOTEMPTY);
  EXPECT_EQ(status_to_errno(STATUS_NAME_TOO_LONG), ENAMETOOLONG);
  EXPECT_EQ(status_to_errno(STATUS_EAS_NOT_SUPPORTED), ENOTSUP);
}

}  // namespace
}  // namespace velmora::winfsp
