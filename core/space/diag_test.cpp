/*
 * Tests the diagnostics log from the inside out: time and line formatting, the append with its
 * permissions and rotation, the ring of error lines, and the choice of destination for account
 * lines. File tests work in a temporary folder and compare whole contents or sizes. Account tests
 * pass in their own variables and clock, so they do not depend on the real environment. The
 * product folder lookup is tested here too, since the default log path is built on it.
 */
#include "core/space/diag.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <thread>

#include "core/space/paths.hpp"
#include "tests/support/temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

class DiagDir : public velmora::testing::TempDir {
 public:
  DiagDir() : velmora::testing::TempDir("velmora-diag") {}
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// The returned function owns the map, so it can outlive the call. A name absent from the map is
// unset, while one mapped to "" is set but empty; the debug switch and the folder lookup treat
// these two differently.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(FormatUtcTime, CivilDates) {
  struct Case {
    std::uint64_t secs;
    const char* text;
  };
  // The dates sit on edges of the calendar rules: 2000 is a leap year because 400 divides it, 2100
  // is not. 68255999 is one second short of 790 whole days, so it must still fall on 29 February
  // 1972.
  const Case cases[] = {
      {0, "1970-01-01 00:00:00 UTC"},
      {951782400, "2000-02-29 00:00:00 UTC"},
      {951868800, "2000-03-01 00:00:00 UTC"},
      {946684799, "1999-12-31 23:59:59 UTC"},
      {68255999, "1972-02-29 23:59:59 UTC"},
      {1797214591, "2026-12-14 02:16:31 UTC"},
      {4102444799, "2099-12-31 23:59:59 UTC"},
      {4107542400, "2100-03-01 00:00:00 UTC"},  // 2100 is not a leap year
      {253402300799, "9999-12-31 23:59:59 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc_time(c.secs), c.text) << c.secs;
}

TEST(FormatDiagLine, TimeTagAndText) {
  EXPECT_EQ(format_diag_line(1797214591, "mount", "read ok"),
            "[2026-12-14 02:16:31 UTC] mount: read ok\n");
}

TEST(DiagAppend, CreatesFoldersAndAppendsLinesUnchanged) {
  DiagDir dir;
  fs::path log = dir.path() / "a" / "b" / "velmora-diag.log";
  diag_append(log, "one\n");
  // This call adds no line feed either; the separate "\n" below ends the line.
  diag_append_line(log, "two");
  diag_append(log, "\n");
  EXPECT_EQ(read_file(log), "one\ntwo\n");
}

TEST(DiagAppend, UnwritablePathIsSwallowed) {
  DiagDir dir;
  write_file(dir.path() / "file", "x");
  // The parent is a plain file: nothing can be created, nothing must throw.
  diag_append(dir.path() / "file" / "log", "line\n");
  // An empty path has no parent, so the folder step is skipped and the append itself has to fail
  // quietly.
  diag_append("", "line\n");
  EXPECT_EQ(read_file(dir.path() / "file"), "x");
}

// The log names disks and accounts: owner-only whatever the umask, an older
// open log is tightened, and a link in its place is never written through.
TEST(DiagAppend, TheLogIsOwnerOnlyAndNeverALink) {
  DiagDir dir;
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // Drops the file type bits, leaving the permission bits that the checks compare.
    return st.st_mode & 07777;
  };
  const fs::path log = dir.path() / "Velmora" / "velmora-diag.log";
  // A zero mask removes nothing from the requested modes, so 0700 and 0600 must come from the code
  // under test. The mask belongs to the whole process and is put back right after the append.
  const mode_t old_mask = ::umask(0);
  diag_append(log, "one\n");
  ::umask(old_mask);
  EXPECT_EQ(mode_of(dir.path() / "Velmora"), 0700u);
  EXPECT_EQ(mode_of(log), 0600u);

  // Loosens an existing log, to show that the next append tightens it again and keeps its first
  // line.
  fs::permissions(log, fs::perms(0644));
  diag_append(log, "two\n");
  EXPECT_EQ(mode_of(log), 0600u);
  EXPECT_EQ(read_file(log), "one\ntwo\n");

  write_file(dir.path() / "outside", "keep");
  const fs::path linked = dir.path() / "linked.log";
  // The link points to a real file, so an append that followed it would change "keep".
  fs::create_symlink(dir.path() / "outside", linked);
  diag_append(linked, "line\n");
  EXPECT_EQ(read_file(dir.path() / "outside"), "keep");
}

struct RotationCase {
  std::size_t initial_size;
  bool rotates;
};
// GoogleTest finds this by its name and parameter type, and uses it to describe a failing case in
// words.
void PrintTo(const RotationCase& c, std::ostream* os) {
  *os << c.initial_size << " bytes" << (c.rotates ? ", rotates" : "");
}

class DiagRotationSize : public ::testing::TestWithParam<RotationCase> {};

TEST_P(DiagRotationSize, MovesFullLogAsideBeforeWriting) {
  DiagDir dir;
  fs::path log = dir.path() / "velmora-diag.log";
  fs::path old = dir.path() / "velmora-diag.log.1";
  const std::string before(GetParam().initial_size, 'a');
  write_file(log, before);
  // An older generation is already in place, so a rotation has to replace it and a plain append
  // has to leave it alone.
  write_file(old, "older generation\n");

  diag_append(log, "new\n");

  if (GetParam().rotates) {
    EXPECT_EQ(read_file(log), "new\n");
    EXPECT_EQ(read_file(old), before);
  } else {
    // The four added bytes are "new\n"; nothing else may have changed in the log.
    EXPECT_EQ(fs::file_size(log), before.size() + 4);
    EXPECT_EQ(read_file(old), "older generation\n");
  }
}

// The sizes lie on both sides of the limit: 1048575 stays, 1048576 already rotates.
INSTANTIATE_TEST_SUITE_P(Sizes, DiagRotationSize,
                         ::testing::Values(RotationCase{0, false}, RotationCase{1048575, false},
                                           RotationCase{1048576, true},
                                           RotationCase{1048577, true}));

TEST(DiagRotation, OnlyOneRotationPerCallAndNoneWithoutFile) {
  DiagDir dir;
  fs::path log = dir.path() / "velmora-diag.log";
  // One byte below the limit, so this append does not rotate: 1048575 + 3 = 1048578. The next call
  // finds the log over the limit and moves all of it aside.
  write_file(log, std::string(1048575, 'a'));
  diag_append(log, "bc\n");  // grows past the limit by its last line
  EXPECT_EQ(fs::file_size(log), 1048578u);
  EXPECT_FALSE(fs::exists(dir.path() / "velmora-diag.log.1"));
  diag_append(log, "d\n");
  EXPECT_EQ(read_file(log), "d\n");
  EXPECT_EQ(fs::file_size(dir.path() / "velmora-diag.log.1"), 1048578u);
}

TEST(DiagRotation, FailedRenameEmptiesTheLog) {
  DiagDir dir;
  fs::path log = dir.path() / "velmora-diag.log";
  // A non-empty folder in the rotated name's place can be neither removed
  // nor replaced by the rename.
  fs::create_directories(dir.path() / "velmora-diag.log.1" / "busy");
  write_file(log, std::string(1048576, 'a'));

  // The log is exactly at the limit, so a rotation is due. When the rename fails the old content
  // is given up, and the new line is all that remains.
  diag_append(log, "after\n");

  EXPECT_EQ(read_file(log), "after\n");
  EXPECT_TRUE(fs::is_directory(dir.path() / "velmora-diag.log.1" / "busy"));
}

TEST(IncidentRing, KeepsNewestFiftyAndCountsAll) {
  IncidentRing ring;
  for (int i = 1; i <= 51; ++i) ring.push("line " + std::to_string(i) + "\n");
  auto lines = ring.snapshot();
  ASSERT_EQ(lines.size(), 50u);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines.back(), "line 51");
  EXPECT_EQ(ring.count(), 51u);
}

TEST(IncidentRing, StripsTrailingWhiteSpaceOnly) {
  struct Case {
    std::string pushed, stored;
  };
  // Leading blanks stay and Unicode spaces at the end go. The last line is all white space and is
  // stored as an empty string rather than skipped, which keeps the two lists the same length.
  const Case cases[] = {
      {"x\n", "x"},
      {"  a b \t\r\n", "  a b"},
      {"nbsp\xC2\xA0\xE3\x80\x80\n", "nbsp"},  // U+00A0, U+3000
      {"caff\xC3\xA8", "caff\xC3\xA8"},        // a multi-byte letter stays
      {" \n\t", ""},
  };
  IncidentRing ring;
  for (const auto& c : cases) ring.push(c.pushed);
  auto lines = ring.snapshot();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].stored) << i;
}

TEST(IncidentRing, ConcurrentPushesAreAllCounted) {
  IncidentRing ring;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&ring] {
      for (int i = 0; i < 200; ++i) ring.push("e\n");
    });
  }
  for (auto& th : threads) th.join();
  // Four threads of 200 pushes give 800. Equal lines are not merged, so the ring is full as well.
  EXPECT_EQ(ring.count(), 800u);
  EXPECT_EQ(ring.snapshot().size(), 50u);
}

TEST(DiagRingPush, StoresStrippedLineAndAppendsItWhole) {
  DiagDir dir;
  fs::path log = dir.path() / "velmora-diag.log";
  // The ring is shared by the whole process and other tests may have used it, so the count is
  // compared with its earlier value.
  const auto count_before = diag_line_count();
  diag_ring_push(log, "x\n");
  EXPECT_EQ(diag_line_count(), count_before + 1);
  ASSERT_FALSE(diag_ring_snapshot().empty());
  EXPECT_EQ(diag_ring_snapshot().back(), "x");
  EXPECT_EQ(read_file(log), "x\n");
}

TEST(DiagAccountEvent, ChoosesTheFileFromTheEnvironment) {
  DiagDir dir;
  const std::string named = (dir.path() / "named.log").string();
  const std::string local = (dir.path() / "local").string();
  const std::string line = "[2026-12-14 02:16:31 UTC] account: written 120 byte (+backup)\n";
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    fs::path file;  // empty: the line goes to the standard error stream
    bool written;
  };
  // The cases follow the order of choice: switch off, switch set but empty, named file over
  // product folder, product folder alone, and no folder at all.
  const Case cases[] = {
      {"no debug switch", {{"VELMORA_DIAG_FILE", named}, {"LOCALAPPDATA", local}}, named, false},
      {"empty debug switch", {{"VELMORA_DBG_LOG", ""}, {"VELMORA_DIAG_FILE", named}}, named, true},
      {"named file wins",
       {{"VELMORA_DBG_LOG", "1"}, {"VELMORA_DIAG_FILE", named}, {"LOCALAPPDATA", local}},
       named,
       true},
      {"product folder",
       {{"VELMORA_DBG_LOG", "1"}, {"LOCALAPPDATA", local}},
       fs::path(local) / "Velmora" / "velmora-diag.log",
       true},
      {"no folder known", {{"VELMORA_DBG_LOG", "1"}}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Several cases name the same file, and a line left by an earlier case would break the
    // comparison of contents.
    fs::remove_all(dir.path(), ec);
    fs::create_directories(dir.path());
    std::string err;
    // The fixed clock gives the time in the expected line, and the stream text is collected in err
    // instead of being printed.
    DiagEnvironment environment{env_of(c.env), [] { return std::uint64_t{1797214591}; },
                                [&err](std::string_view s) { err += s; }};
    diag_account_event("written", "120 byte (+backup)", environment);

    if (!c.written) {
      // An empty folder shows that no log was written and that no parent folder was created for
      // one.
      EXPECT_TRUE(fs::is_empty(dir.path()));
      EXPECT_EQ(err, "");
    } else if (c.file.empty()) {
      EXPECT_EQ(err, line);
    } else {
      EXPECT_EQ(read_file(c.file), line);
      EXPECT_EQ(err, "");
    }
  }
}

TEST(DiagAccountEvent, IsNotAnIncident) {
  DiagDir dir;
  const auto before = diag_line_count();
  DiagEnvironment environment{
      env_of({{"VELMORA_DBG_LOG", "1"}, {"VELMORA_DIAG_FILE", (dir.path() / "l").string()}}),
      [] { return std::uint64_t{0}; },
      {}};
  diag_account_event("restore-from-backup", "80 byte", environment);
  EXPECT_EQ(diag_line_count(), before);
  EXPECT_EQ(read_file(dir.path() / "l"),
            "[1970-01-01 00:00:00 UTC] account: restore-from-backup 80 byte\n");
}

TEST(ProductDir, LocalAppDataThenXdgThenHome) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<fs::path> dir;
  };
  // An empty LOCALAPPDATA counts as unset, and a relative XDG_DATA_HOME is passed over in favour
  // of HOME.
  const Case cases[] = {
      {{{"LOCALAPPDATA", "/l"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/l/Velmora"},
      {{{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/Velmora"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/h"}}, "/h/.local/share/Velmora"},
      {{{"HOME", "/h"}}, "/h/.local/share/Velmora"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(product_dir(env_of(c.env)), c.dir);
  EXPECT_EQ(default_diag_file(env_of({{"HOME", "/h"}})),
            fs::path("/h/.local/share/Velmora/velmora-diag.log"));
}

}  // namespace
}  // namespace velmora
