// The shell's log lines, the log command through the system opener, the
// system-error mark and the small shared texts.

#include "shells/desktop/shell_log.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "core/records/core_error.hpp"
#include "shells/desktop/state/app_state.hpp"
#include "shells/desktop/dispatch/dispatcher.hpp"
#include "shells/desktop/host/headless_framework.hpp"
#include "shells/desktop/commands/shell/shell_commands.hpp"
#include "shells/desktop/testing/fake_env.hpp"
#include "storage/executor.hpp"
#include "tests/support/temp_dir.hpp"
#include "types/result.hpp"

namespace velmora::shell {
namespace {

// A missing file reads as an empty text, so a check for absent words also passes when no log
// exists.
std::string log_read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Records what it was asked to open; fails for the paths it is told to.
class RecordingOpener final : public SystemOpener {
 public:
  // The path is recorded before the failure check, so the list holds refused attempts too and
  // shows the order in which they were tried.
  Result<void, std::string> open_path(const std::filesystem::path& path) override {
    opened.push_back(path);
    if (failing.contains(path)) return std::unexpected(std::string("nessuna applicazione"));
    return {};
  }
  Result<void, std::string> open_url(const std::string& url) override {
    urls.push_back(url);
    return {};
  }
  std::vector<std::filesystem::path> opened;
  std::vector<std::string> urls;
  std::set<std::filesystem::path> failing;
};

// Each test gets its own temporary folder as LOCALAPPDATA, so default log paths fall inside it.
// The product folder is not made here: tests that need it create it or check that the code does.
class ShellLogTest : public ::testing::Test {
 protected:
  ShellLogTest() { env_.vars["LOCALAPPDATA"] = dir_.path().string(); }
  // Called afresh at each use, after the test has changed the variables.
  EnvLookup env() const { return env_.lookup(); }
  std::filesystem::path product() const { return dir_.path() / "Velmora"; }

  velmora::testing::TempDir dir_{"velmora-shell-log"};
  testing::FakeEnv env_;
};

TEST_F(ShellLogTest, LinesAndWhereTheyGo) {
  // Default place: the product folder; the writers create no folder.
  EXPECT_EQ(diag_log_path(env()), product() / "velmora-diag.log");
  // The missing folder makes the open fail, and the line is lost without an error.
  timing_log("lost", env());
  EXPECT_FALSE(std::filesystem::exists(product()));

  std::filesystem::create_directories(product());
  timing_log("login.total ms=12", env());
  timing_log("a\nb", env());  // line feeds pass as they are, one is added
  debug_log("not written: debug lines are off", env());
  env_.vars["VELMORA_DBG_LOG"] = "";  // set, even empty, switches them on
  debug_log("mount_disk 3.000 ms", env());
  // The whole file is compared, which also proves that the earlier lost line and the disabled
  // debug line left nothing behind.
  EXPECT_EQ(log_read_all(product() / "velmora-diag.log"),
            "[timing] login.total ms=12\n[timing] a\nb\n[shell] mount_disk 3.000 ms\n");

  // VELMORA_DIAG_FILE wins, as given.
  const auto other = dir_.path() / "altro.log";
  env_.vars["VELMORA_DIAG_FILE"] = other.string();
  EXPECT_EQ(diag_log_path(env()), other);
  timing_log("x", env());
  EXPECT_EQ(log_read_all(other), "[timing] x\n");
  // An empty value is an empty path: every line is dropped.
  env_.vars["VELMORA_DIAG_FILE"] = "";
  EXPECT_EQ(diag_log_path(env()), std::filesystem::path());
  timing_log("dropped", env());
  // Debug lines are still switched on here, so it is the empty path that drops this one and not
  // the switch.
  debug_log("dropped", env());
  EXPECT_EQ(log_read_all(other), "[timing] x\n");
  // The default file is checked as well: an empty override must not fall back to it.
  EXPECT_EQ(log_read_all(product() / "velmora-diag.log").find("dropped"), std::string::npos);
}

// Follows one command through its outcomes: file opened, folder opened instead, neither opened,
// and file not creatable. The opener and its failing set carry over from step to step, so each
// step adds one more refusal.
TEST_F(ShellLogTest, OpenDiagLogThroughTheOpener) {
  RecordingOpener opener;
  const auto log = product() / "velmora-diag.log";
  // Missing log: the folder and an empty file are made, the file opens.
  auto opened = open_diag_log(opener, env());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, log.string());
  EXPECT_TRUE(std::filesystem::is_regular_file(log));
  EXPECT_EQ(std::filesystem::file_size(log), 0u);
  ASSERT_EQ(opener.opened.size(), 1u);
  EXPECT_EQ(opener.opened[0], log);

  // No application for the file: its folder opens instead.
  opener.opened.clear();
  opener.failing.insert(log);
  opened = open_diag_log(opener, env());
  ASSERT_TRUE(opened);
  // The order matters: the file is tried first, and the folder only after its refusal.
  EXPECT_EQ(opener.opened, (std::vector<std::filesystem::path>{log, product()}));

  // Neither opens.
  opener.failing.insert(product());
  opened = open_diag_log(opener, env());
  ASSERT_FALSE(opened);
  // The error names the log's full path, so the user can still find the file by hand.
  EXPECT_EQ(opened.error(), "Impossibile aprire il log: nessun programma lo apre; si trova in " + log.string());

  // The file cannot be made: its folder's place is a file.
  std::ofstream(dir_.path() / "blocker") << "x";
  // The log's parent is now a regular file, so creating the folder or the file below it fails with
  // "not a directory".
  env_.vars["VELMORA_DIAG_FILE"] = (dir_.path() / "blocker" / "velmora-diag.log").string();
  opener.opened.clear();
  opened = open_diag_log(opener, env());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Impossibile creare il log: " +
                                std::make_error_code(std::errc::not_a_directory).message());
  // A log that could not be made is never handed to the opener.
  EXPECT_TRUE(opener.opened.empty());
}

// Sends two commands whose arguments and answers hold marker words, once with debug lines off and
// once on, then searches the log for those words. One command fails and the other succeeds, so
// both kinds of answer are covered.
TEST_F(ShellLogTest, DebugLinesNameTheCommandAndDurationOnly) {
  const auto log = dir_.path() / "diag.log";
  env_.vars["VELMORA_DIAG_FILE"] = log.string();
  auto state = std::make_shared<AppState>(dir_.path() / "config.json");
  HeadlessFramework framework;
  framework.manage(state);
  Executor pool(2);
  // Builds a new dispatcher for each run, with the lookup of the environment passed in, so the two
  // runs differ only in the debug switch.
  auto run = [&](const testing::FakeEnv& fake) {
    Dispatcher d(CommandContext{*state, framework}, pool, fake.lookup());
    d.add("create", [](CommandContext&, std::string password) -> CommandResult {
      // The argument is echoed in the error, so logging either the arguments or the answer would
      // show up in the search.
      return std::unexpected("risposta " + password);
    });
    d.add("close_action_set", [](CommandContext&, std::string action) -> CommandResult {
      return "risultato " + action;
    });
    std::promise<void> answered;
    InvokeCall c;
    c.name = "create";
    c.args = {{"password", "segreto-123"}};
    c.responder = Responder([&](Answer) { answered.set_value(); });
    ASSERT_TRUE(d.dispatch(c));
    // The wait is bounded, so an answer that never comes fails the test instead of hanging it.
    ASSERT_EQ(answered.get_future().wait_for(std::chrono::seconds(60)),
              std::future_status::ready);
    InvokeCall s;
    s.name = "close_action_set";
    s.args = {{"action", "chiave-456"}};
    s.responder = Responder([](Answer) {});
    ASSERT_TRUE(d.dispatch(s));
  };  // the dispatcher waits for its task before it goes

  run(env_);  // debug lines off
  EXPECT_FALSE(std::filesystem::exists(log));

  // A copy, so that the switch is set for the second run only.
  testing::FakeEnv on = env_;
  on.vars["VELMORA_DBG_LOG"] = "1";
  run(on);
  const std::string lines = log_read_all(log);
  EXPECT_NE(lines.find("[shell] create "), std::string::npos) << lines;
  EXPECT_NE(lines.find("[shell] close_action_set "), std::string::npos) << lines;
  EXPECT_NE(lines.find(" ms\n"), std::string::npos) << lines;
  // The first two words come from the arguments, the last two from the error and the result.
  for (const char* secret : {"segreto", "chiave", "risposta", "risultato"}) {
    EXPECT_EQ(lines.find(secret), std::string::npos) << secret;
  }
}

TEST(ShellTexts, SystemErrorsAndSignInFormatText) {
  EXPECT_EQ(sys_error("disco non trovato"), std::string("\x01SYS\x01") + "disco non trovato");
  EXPECT_TRUE(is_sys_error(sys_error("")));
  // The plain letters are not enough: the control characters around them belong to the mark.
  EXPECT_FALSE(is_sys_error("SYS errore"));
  // The mark counts only at the very start, so a leading blank hides it.
  EXPECT_FALSE(is_sys_error(" \x01SYS\x01x"));
  const CoreError core(CoreError::DiskNotFound);
  EXPECT_EQ(sys_error(core), std::string("\x01SYS\x01") + core.display());

  const std::string newer =
      "I dati di questa installazione non sono leggibili da questa versione di Velmora: "
      "probabilmente sono stati usati con una versione più recente. Aggiorna l'app e riprova.";
  // The phrase is found at the start and in the middle of a text; a capital F or an unrelated
  // message passes through unchanged.
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"formato dei dati: versione 9 sconosciuta", newer},
           {"core: formato dei dati: x", newer},
           {"Formato dei dati: x", "Formato dei dati: x"},
           {"Password errata.", "Password errata."}}) {
    EXPECT_EQ(installation_format_message(in), out) << in;
  }
}

TEST(ShellTexts, CloseActionAndDeviceName) {
  // Blanks around a known word are trimmed, but case is kept: "Quit" is unknown and becomes
  // "keep".
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"keep", "keep"}, {"lock", "lock"}, {" quit ", "quit"}, {"\tlock\n", "lock"},
           {"Quit", "keep"}, {"", "keep"}, {"chiudi", "keep"}}) {
    EXPECT_EQ(close_action_or_keep(in), out) << in;
  }
  testing::FakeEnv env;
  env.vars["COMPUTERNAME"] = "PC-Anna";
  EXPECT_EQ(device_name(env.lookup()), "PC-Anna");
  char host[256] = {};
  // The length leaves out the last byte, which stays zero and ends the name even if it is cut.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string expected = std::string(host).empty() ? "Questo PC" : std::string(host);
  // An empty and a blank-only value must both give the same name as an unset variable, which is
  // checked after the loop.
  for (const char* blank : {"", "   "}) {
    env.vars["COMPUTERNAME"] = blank;
    EXPECT_EQ(device_name(env.lookup()), expected);
  }
  env.vars.erase("COMPUTERNAME");
  EXPECT_EQ(device_name(env.lookup()), expected);
}

// Takes the clock before and after the call and expects the result between them. Both bounds are
// inclusive, since all three readings often fall in the same second.
TEST(ShellTexts, UnixNowIsTheWallClock) {
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::uint64_t now = unix_now();
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LE(now, static_cast<std::uint64_t>(after));
}

}  // namespace
}  // namespace velmora::shell
