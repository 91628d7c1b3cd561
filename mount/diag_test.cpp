/*
 * Checks the diagnostic lines, the path labels and the texts of the mount errors. The fixture
 * builds an environment from a map of variables and a fixed clock, so log lines can be compared
 * whole, and reads the log back from a temporary folder. The line counter and the ring belong to
 * the process, so tests compare them with a count taken beforehand. The callback test is the
 * exception: it goes through the real process environment.
 */
#include "mount/diag.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "mount/mount_error.hpp"
#include "tests/support/temp_dir.hpp"

namespace velmora {
namespace {

class MountDiagTest : public ::testing::Test {
 protected:
  MountDiagEnvironment environment(std::map<std::string, std::string> vars) {
    MountDiagEnvironment e;
    // The map is captured by value, as the lookup outlives the call that builds it.
    e.env = [vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    e.now_secs = [] { return std::uint64_t{1704164645}; };  // 2024-01-02 03:04:05 UTC
    return e;
  }
  // A log that was never created reads as an empty string, which is how the tests see that nothing
  // was written.
  std::string log() {
    std::ifstream in(dir_.path() / "Velmora" / "velmora-diag.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string local() const { return dir_.path().string(); }

  testing::TempDir dir_{"velmora-mdiag"};
};

TEST_F(MountDiagTest, OrdinaryLinesOnlyWhileTheDebugLogIsSet) {
  // Callers ask mount_diag_on before they put a line together: it must say
  // what mount_diag then does.
  const auto off = environment({{"LOCALAPPDATA", local()}});
  EXPECT_FALSE(mount_diag_on(off));
  mount_diag("open.enter", "/a", off);
  EXPECT_EQ(log(), "");
  // An empty value switches it on too.
  const auto on = environment({{"LOCALAPPDATA", local()}, {"VELMORA_DBG_LOG", ""}});
  EXPECT_TRUE(mount_diag_on(on));
  mount_diag("open.enter", "/a", on);
  EXPECT_EQ(log(), "[2024-01-02 03:04:05 UTC] open.enter: /a\n");
}

TEST_F(MountDiagTest, ErrorLinesAlwaysAndIntoTheIncidentRing) {
  std::uint64_t before = diag_line_count();
  mount_diag_error("close", "file#0000abcd : boom", environment({{"LOCALAPPDATA", local()}}));
  EXPECT_EQ(log(), "[2024-01-02 03:04:05 UTC] close: file#0000abcd : boom\n");
  EXPECT_EQ(diag_line_count(), before + 1);
  // The ring keeps the line without the newline that the file has.
  EXPECT_EQ(diag_ring_snapshot().back(), "[2024-01-02 03:04:05 UTC] close: file#0000abcd : boom");
}

TEST_F(MountDiagTest, WithoutAProductFolderNothingIsWrittenOrCounted) {
  std::uint64_t before = diag_line_count();
  // The debug switch is on but LOCALAPPDATA is absent, so the missing folder alone stops both
  // kinds of line.
  auto none = environment({{"VELMORA_DBG_LOG", "1"}});
  mount_diag("open.enter", "/a", none);
  mount_diag_error("open", "x", none);
  EXPECT_EQ(diag_line_count(), before);
}

// The least that log_callback_error asks of an error type: a display() that gives text.
struct FakeError {
  std::string text;
  std::string display() const { return text; }
};

TEST_F(MountDiagTest, ACallbackErrorLineCarriesTheLabelNeverThePath) {
  std::uint64_t before = diag_line_count();
  const std::string path = "/Documenti/segreto.txt";
  // The process environment has its own product folder; point it here.
  ::setenv("LOCALAPPDATA", local().c_str(), 1);
  winfsp::NtStatus status = log_callback_error("open", path, FakeError{"handle non valido"});
  ::unsetenv("LOCALAPPDATA");
  EXPECT_EQ(status, winfsp::STATUS_INVALID_DEVICE_REQUEST);
  ASSERT_EQ(diag_line_count(), before + 1);
  std::string line = diag_ring_snapshot().back();
  // The search starts at the bracket that closes the time, because this line carries the real
  // clock and its time cannot be predicted.
  EXPECT_NE(line.find("] open: " + path_label(path) + " : handle non valido"), std::string::npos)
      << line;
  EXPECT_EQ(line.find("segreto"), std::string::npos) << line;
  EXPECT_EQ(log().find("segreto"), std::string::npos);
}

TEST(PathLabelTest, EightHexDigitsStableWithinARunKeyedPerRun) {
  std::string label = path_label("/a/b.txt");
  // Five characters of "file#" and eight digits, zero-padded.
  ASSERT_EQ(label.size(), 13u);
  EXPECT_EQ(label.substr(0, 5), "file#");
  EXPECT_EQ(label.find_first_not_of("0123456789abcdef", 5), std::string::npos) << label;
  EXPECT_EQ(path_label("/a/b.txt"), label);
  EXPECT_NE(path_label("/a/c.txt"), label);
  // Another run's keys give another label for the same path.
  PathLabelKeys other{path_label_keys().k0 ^ 1, path_label_keys().k1};
  // One flipped bit in k0 is enough for another label.
  EXPECT_NE(path_label("/a/b.txt", other), label);
  // The label is the low half of SipHash-1-3 over exactly the path's bytes.
  EXPECT_EQ(path_label("", PathLabelKeys{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL}),
            "file#050fc4dc");
}

TEST(MountErrorTest, TextsOfTheFailures) {
  EXPECT_EQ(MountError::winfsp_init().display(), "inizializzazione WinFsp fallita: WIN32(1285)");
  // The status 0xC0000035 is shown as an HRESULT, which sets bit 0x10000000 and gives 0xD0000035.
  MountError busy = MountError::mount_failed(winfsp::STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(busy.kind(), MountError::Kind::MountFailed);
  EXPECT_EQ(busy.display(),
            "mount fallito: Error { code: HRESULT(0xD0000035), message: \"Object Name already "
            "exists.\" }");
  EXPECT_EQ(MountError::unsupported().display(),
            "piattaforma non supportata (richiede WinFsp/FUSE)");
}

}  // namespace
}  // namespace velmora
