// The POSIX file-system conformance suite (pjdfstest), built from its source
// in a temporary folder and run by prove inside a mounted drive. Each test
// file that fails for something the drive decides is listed with its reason
// in pjdfstest_expected_failures.txt; any other failing file fails this test,
// and a listed file that passes is named so that the list stays true.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "core/engine/engine_test_support.hpp"
#include "mount/callbacks.hpp"
#include "mount/volume.hpp"
#include "tests/support/mount_fixture.hpp"

namespace velmora {
namespace {

using testing::MountedVolume;
using testing::run_tool;
using testing::ToolResult;

// "dir/NN.t reason" lines; '#' starts a comment line.
std::map<std::string, std::string> expected_failures(const std::filesystem::path& file) {
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.find(' ');
    out[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return out;
}

struct ProveOutcome {
  std::set<std::string> files;   // every test file prove ran, as "dir/NN.t"
  std::set<std::string> failed;  // those that did not pass
  std::string summary;           // prove's closing lines
};

// Reads prove's plain report: one line per file ("…/tests/chmod/00.t .. ok",
// or its failure, possibly after the file's own diagnostics), then a
// summary from "Test Summary Report" or "All tests successful" on.
ProveOutcome read_prove(const std::string& out) {
  ProveOutcome r;
  static const std::regex file_line(R"(^(?:.*/)?tests/([^/ ]+/[^/ ]+\.t) \.+ ?(.*)$)");
  std::istringstream in(out);
  std::string line;
  bool in_summary = false;
  while (std::getline(in, line)) {
    if (line.starts_with("Test Summary Report") || line.starts_with("All tests successful")) {
      in_summary = true;
    }
    if (in_summary) {
      r.summary += line + "\n";
      continue;
    }
    std::smatch m;
    if (!std::regex_match(line, m, file_line)) continue;
    const std::string name = m[1];
    const std::string verdict = m[2];
    r.files.insert(name);
    // A file's verdict may follow lines of its own on later lines; only
    // "ok" and "skipped" are passes.
    if (verdict.starts_with("ok") || verdict.starts_with("skipped")) {
      r.failed.erase(name);
    } else if (!verdict.empty()) {
      r.failed.insert(name);
    }
  }
  // Failing files are named again in the summary ("…/00.t (Wstat: …)"),
  // which also catches a verdict that shared its line with diagnostics.
  static const std::regex summary_line(R"(^(?:.*/)?tests/([^/ ]+/[^/ ]+\.t) +\(Wstat)");
  std::istringstream sum(r.summary);
  while (std::getline(sum, line)) {
    std::smatch m;
    if (std::regex_search(line, m, summary_line)) r.failed.insert(m[1]);
  }
  return r;
}

TEST(ConformanceSuite, RunsToItsEndInAMountedDriveWithOnlyListedFailures) {
  ASSERT_TRUE(testing::fuse_usable());
  if (::geteuid() != 0) GTEST_SKIP() << "the conformance suite switches users: it needs root";
  const std::filesystem::path tarball = VELMORA_PJDFSTEST_TARBALL;
  ASSERT_TRUE(std::filesystem::exists(tarball)) << "the suite's source is missing: " << tarball;

  testing::TempDir work("velmora-pjdfstest");
  ToolResult built = run_tool(
      {"bash", "-c",
       "set -e; tar -xzf \"$1\" -C \"$2\"; cd \"$2\"/pjdfstest; autoreconf -ifs; ./configure -q; "
       "make -s pjdfstest",
       "bash", tarball.string(), work.path().string()});
  ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
  const std::filesystem::path suite = work.path() / "pjdfstest";

  engine_testing::Space space{false};
  auto shared = std::make_shared<SharedFileSystem>(
      FileSystem(Engine(SecretBytes::generate(), space.entry(9).id, space.meta, {space.chunks}, 1, 0)));
  auto dirty = std::make_shared<std::atomic<bool>>(false);
  auto callbacks =
      std::make_shared<DriveCallbacks>(MountContext{"E:", shared, dirty, false, nullptr, nullptr});
  ProveOutcome outcome;
  std::string prove_err;
  {
    MountedVolume mount(volume_params(false, static_cast<std::uint64_t>(std::time(nullptr))),
                        callbacks);
    ASSERT_TRUE(mount.ok()) << std::hex << mount.status();
    // Each file runs under a time limit, so a file that hangs is a failure of
    // its own and the suite still runs to its end.
    // VELMORA_PJDFSTEST_LOG names a file for the suite's whole verbose report.
    const char* log = std::getenv("VELMORA_PJDFSTEST_LOG");
    ToolResult prove = run_tool(
        {"bash", "-c",
         "cd \"$1\" && if [ -n \"$3\" ]; then prove -rv --exec 'timeout -k 10 300 sh' \"$2\" "
         "| tee \"$3\"; else exec prove -r --exec 'timeout -k 10 300 sh' \"$2\"; fi",
         "bash", mount.root().string(), (suite / "tests").string(), log ? log : ""});
    outcome = read_prove(prove.out);
    prove_err = prove.err;
    EXPECT_NE(outcome.summary.find("Result:"), std::string::npos)
        << "prove did not reach its end:\n" << prove.out << prove.err;
    mount.stop();
  }
  shared->read_aheads.settle(*shared);

  const auto listed = expected_failures(std::filesystem::path(VELMORA_SOURCE_DIR) /
                                        "tests/mount/pjdfstest_expected_failures.txt");
  std::string unlisted;
  std::string passing_listed;
  for (const auto& f : outcome.failed) {
    if (!listed.contains(f)) unlisted += "  " + f + "\n";
  }
  std::size_t listed_failed = 0;
  for (const auto& [f, reason] : listed) {
    if (outcome.failed.contains(f)) {
      ++listed_failed;
    } else if (outcome.files.contains(f)) {
      passing_listed += "  " + f + " (" + reason + ")\n";
    } else {
      ADD_FAILURE() << "listed file the suite does not have: " << f;
    }
  }
  std::cout << "conformance suite: " << outcome.files.size() << " files, "
            << outcome.failed.size() << " failed (" << listed_failed << " listed)\n"
            << outcome.summary.substr(outcome.summary.rfind("Files=") == std::string::npos
                                          ? outcome.summary.size()
                                          : outcome.summary.rfind("Files="));
  // Run to its end: every file of the suite has a verdict.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(suite / "tests")) {
    if (entry.path().extension() != ".t") continue;
    const std::string f = entry.path().parent_path().filename().string() + "/" +
                          entry.path().filename().string();
    EXPECT_TRUE(outcome.files.contains(f)) << "no verdict for " << f << "\n" << prove_err;
  }
  EXPECT_TRUE(unlisted.empty()) << "files that fail and are not listed:\n"
                                << unlisted << "\n" << outcome.summary;
  if (!passing_listed.empty()) {
    std::cout << "listed as failing, and now passing (take them off the list):\n" << passing_listed;
  }
}

}  // namespace
}  // namespace velmora
