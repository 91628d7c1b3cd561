// The settings file: its exact text, the files read as the defaults, the
// service address, the window-option commands, and that no change is torn or
// lost.

#include "shells/desktop/state/settings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "shells/desktop/state/app_state.hpp"
#include "shells/desktop/dispatch/dispatcher.hpp"
#include "shells/desktop/host/headless_framework.hpp"
#include "shells/desktop/commands/shell/shell_commands.hpp"
#include "shells/desktop/testing/fake_env.hpp"
#include "storage/executor.hpp"
#include "tests/support/temp_dir.hpp"

namespace velmora::shell {
namespace {

using nlohmann::json;

// Binary mode keeps the bytes exact for text comparison. A file that cannot be opened gives an
// empty string, which parse_config refuses.
std::string settings_read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes straight to the file, past save_config, so a test can plant text that a save would never
// produce.
void write_all(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Gives each test its own temporary product folder and a fake environment pointing at it, so the
// real settings are never read or written. env() builds the lookup that the functions under test
// take, and defaults() goes through the same lookup, so expected and loaded paths agree.
class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() {
    env_.vars["LOCALAPPDATA"] = dir_.path().string();
    // Created up front because write_all opens a file stream, which makes no folders.
    std::filesystem::create_directories(product());
  }
  std::filesystem::path product() const { return dir_.path() / "Velmora"; }
  std::filesystem::path path() const { return product() / "config.json"; }
  EnvLookup env() const { return env_.lookup(); }
  Config defaults() const { return default_config(env()); }

  velmora::testing::TempDir dir_{"velmora-settings"};
  testing::FakeEnv env_;
};

TEST_F(SettingsTest, PlaceFollowsTheProductFolder) {
  // LOCALAPPDATA is set by the fixture, so it decides the place here; the cases below use a
  // separate environment without it.
  EXPECT_EQ(config_path(env()), path());
  EXPECT_EQ(defaults().space_dir, (product() / "space").string());
  // Without LOCALAPPDATA: the XDG data folder, else ~/.local/share; never /tmp.
  testing::FakeEnv xdg;
  xdg.vars["XDG_DATA_HOME"] = "/home/anna/.data";
  xdg.vars["HOME"] = "/home/anna";
  EXPECT_EQ(config_path(xdg.lookup()), "/home/anna/.data/Velmora/config.json");
  xdg.vars.erase("XDG_DATA_HOME");
  EXPECT_EQ(config_path(xdg.lookup()), "/home/anna/.local/share/Velmora/config.json");
}

TEST_F(SettingsTest, SaveWritesTheExactText) {
  Config c;
  // The quotes in the folder name check that the text is escaped on writing and restored on
  // loading.
  c.space_dir = "/data/Velmora \"spazio\"";
  c.cloud = CloudLink{"https://cp.example", "anna@example.it"};
  c.snapshot_interval_secs = 3600;
  c.install_id = "0123abcd";
  c.diag_consent = "manual";
  c.feedback_last_version = "0.46.0";
  c.feedback_optout = true;
  // 0.15 has no exact float form; the expected text below holds only if the shortest digits are
  // written instead of the widened value.
  c.feedback_survey_rate = 0.15f;
  c.close_action = "lock";
  c.lock_on_suspend = true;
  ASSERT_TRUE(save_config(path(), c, env()));
  // Compares the whole text, so key order, indentation, the null for an unset override and the
  // lack of a final newline are all fixed by this test.
  EXPECT_EQ(settings_read_all(path()),
            "{\n"
            "  \"space_dir\": \"/data/Velmora \\\"spazio\\\"\",\n"
            "  \"cloud\": {\n"
            "    \"cp_url\": \"https://cp.example\",\n"
            "    \"email\": \"anna@example.it\"\n"
            "  },\n"
            "  \"cp_url_override\": null,\n"
            "  \"snapshot_interval_secs\": 3600,\n"
            "  \"install_id\": \"0123abcd\",\n"
            "  \"diag_consent\": \"manual\",\n"
            "  \"feedback_last_version\": \"0.46.0\",\n"
            "  \"feedback_optout\": true,\n"
            "  \"feedback_survey_rate\": 0.15,\n"
            "  \"close_action\": \"lock\",\n"
            "  \"lock_on_suspend\": true\n"
            "}");
  // The round trip uses the defaulted equality of Config, so a field that is lost on either side
  // fails here.
  EXPECT_EQ(load_config(path(), env()), c);

  // The defaults: every key, absent values as null.
  ASSERT_TRUE(save_config(path(), defaults(), env()));
  // The folder differs on each run, so its JSON form is produced by dump(), which also adds the
  // quotes and escapes.
  EXPECT_EQ(settings_read_all(path()), "{\n  \"space_dir\": " + json(defaults().space_dir).dump() +
                                  ",\n  \"cloud\": null,\n  \"cp_url_override\": null,\n"
                                  "  \"snapshot_interval_secs\": null,\n  \"install_id\": \"\",\n"
                                  "  \"diag_consent\": \"\",\n  \"feedback_last_version\": \"\",\n"
                                  "  \"feedback_optout\": false,\n"
                                  "  \"feedback_survey_rate\": null,\n  \"close_action\": \"\",\n"
                                  "  \"lock_on_suspend\": false\n}");
}

TEST_F(SettingsTest, InvalidFilesReadAsTheDefaultsAsAWhole) {
  // Each file also sets close_action, which must not survive.
  const std::vector<std::pair<const char*, std::string>> files = {
      {"empty", ""},
      {"array", R"([{"space_dir":"/s","close_action":"quit"}])"},
      {"string", R"("space_dir")"},
      {"truncated", R"({"space_dir":"/s","close_action":"quit")"},
      {"two objects", R"({"space_dir":"/s","close_action":"quit"} {})"},
      {"duplicate key", R"({"space_dir":"/s","close_action":"quit","close_action":"lock"})"},
      {"duplicate key in cloud",
       R"({"space_dir":"/s","close_action":"quit","cloud":{"cp_url":"a","email":"b","email":"c"}})"},
      {"space_dir wrong type", R"({"space_dir":5,"close_action":"quit"})"},
      {"cloud wrong type", R"({"space_dir":"/s","close_action":"quit","cloud":"x"})"},
      {"boolean as text", R"({"space_dir":"/s","close_action":"quit","feedback_optout":"true"})"},
      {"null text", R"({"space_dir":"/s","close_action":"quit","install_id":null})"},
      {"null boolean", R"({"space_dir":"/s","close_action":"quit","lock_on_suspend":null})"},
      {"rate as text", R"({"space_dir":"/s","close_action":"quit","feedback_survey_rate":"0.1"})"},
      {"rate beyond 32 bits", R"({"space_dir":"/s","close_action":"quit","feedback_survey_rate":1e300})"},
      {"negative interval", R"({"space_dir":"/s","close_action":"quit","snapshot_interval_secs":-1})"},
      {"fractional interval",
       R"({"space_dir":"/s","close_action":"quit","snapshot_interval_secs":1.5})"},
      {"interval beyond 64 bits",
       R"({"space_dir":"/s","close_action":"quit","snapshot_interval_secs":18446744073709551616})"},
      {"no space_dir", R"({"close_action":"quit"})"},
      {"cloud without cp_url", R"({"space_dir":"/s","close_action":"quit","cloud":{"email":"b"}})"},
      {"cloud without email",
       R"({"space_dir":"/s","close_action":"quit","cloud":{"cp_url":"a"}})"},
      {"invalid UTF-8 in a value", "{\"space_dir\":\"/s\xff\",\"close_action\":\"quit\"}"},
      {"invalid UTF-8 outside strings", "{\"space_dir\":\"/s\",\"close_action\":\"quit\"}\xfe"},
  };
  // Each text is checked through the parser, the loader, the validity test and the close action
  // reader, so they cannot disagree about what is invalid. The trace names the failing entry, as
  // the assertions are the same for all.
  for (const auto& [what, text] : files) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(parse_config(text).has_value());
    write_all(path(), text);
    EXPECT_EQ(load_config(path(), env()), defaults());
    EXPECT_TRUE(config_file_invalid(path()));
    // The default close_action is empty and reads as "keep"; a "quit" here would mean that part of
    // a rejected file got through.
    EXPECT_EQ(read_close_action(path(), env()), "keep");
  }
  // An absent file gives the same defaults as a broken one, yet must not be reported as invalid,
  // or a first save would try to set aside a file that does not exist.
  std::filesystem::remove(path());
  EXPECT_EQ(load_config(path(), env()), defaults());
  EXPECT_FALSE(config_file_invalid(path()));  // missing is not invalid
}

TEST_F(SettingsTest, ValidFilesAndUnknownKeys) {
  write_all(path(), R"({"space_dir":"/s"})");
  // Starts from the defaults and changes one field, which shows that keys absent from a valid file
  // keep their default values.
  Config only = defaults();
  only.space_dir = "/s";
  EXPECT_EQ(load_config(path(), env()), only);

  write_all(path(),
            R"({"future_key":{"a":[1,2]},"space_dir":"/s","cloud":{"email":"e","cp_url":"u","x":1},)"
            R"("snapshot_interval_secs":null,"feedback_survey_rate":1,"close_action":" quit "})");
  const Config c = load_config(path(), env());
  // The unknown member "x" inside cloud is ignored, and the order of its keys does not matter.
  EXPECT_EQ(c.cloud, (CloudLink{"u", "e"}));
  // The file holds the integer 1; any JSON number is accepted for the rate, not only a fraction.
  EXPECT_EQ(c.feedback_survey_rate, 1.0f);
  EXPECT_EQ(read_close_action(path(), env()), "quit");  // trimmed when read
  // An unknown key does not survive the next save.
  ASSERT_TRUE(update_config(path(), [](Config& cfg) { cfg.lock_on_suspend = true; }, env()));
  // A save writes just the fields of Config, so future_key, skipped while parsing, is gone from
  // the new text.
  const std::string saved = settings_read_all(path());
  EXPECT_EQ(saved.find("future_key"), std::string::npos);
  // Trimming happens when the action is read, not when the file is loaded, so saving another field
  // leaves the stored spaces as they were.
  EXPECT_NE(saved.find("\"close_action\": \" quit \""), std::string::npos);
}

TEST_F(SettingsTest, ControlPlaneAddress) {
  // A separate environment with no variables, so the first cases can only reach the built-in
  // address.
  testing::FakeEnv bare;
  Config c = defaults();
  EXPECT_EQ(control_plane_url(c, bare.lookup()), kBuiltinControlPlaneUrl);
  // Blank and empty overrides must act as unset; otherwise the service address would be a string
  // of spaces or nothing.
  c.cp_url_override = "   ";
  EXPECT_EQ(control_plane_url(c, bare.lookup()), kBuiltinControlPlaneUrl);
  c.cp_url_override = "";
  EXPECT_EQ(control_plane_url(c, bare.lookup()), kBuiltinControlPlaneUrl);
  c.cp_url_override = " https://cp.test/ ";
  EXPECT_EQ(control_plane_url(c, bare.lookup()), " https://cp.test/ ");  // used untrimmed
  // The configured address stands in for the built-in one.
  bare.vars["VELMORA_CP_URL"] = "http://127.0.0.1:9";
  c.cp_url_override.reset();
  EXPECT_EQ(control_plane_url(c, bare.lookup()), "http://127.0.0.1:9");
  // With both set, the override in the settings wins over the environment.
  c.cp_url_override = "https://other";
  EXPECT_EQ(control_plane_url(c, bare.lookup()), "https://other");
}

// The four window-option commands through the dispatcher.
class WindowOptionCommands : public SettingsTest {
 protected:
  WindowOptionCommands() { use(path()); }
  // Rebuilds the state and dispatcher for another settings path, so a test can switch files
  // midway.
  void use(const std::filesystem::path& config) {
    // The old dispatcher's context refers to *state_, so it goes first, before that state is
    // replaced.
    dispatcher_.reset();
    state_ = std::make_shared<AppState>(config);
    framework_.manage(state_);
    dispatcher_ = std::make_unique<Dispatcher>(CommandContext{*state_, framework_}, pool_);
    register_shell_commands(*dispatcher_);
  }
  // Sends one command and returns its answer. The responder writes into a local variable by
  // reference, which works only because these commands answer before dispatch returns.
  Answer call(const std::string& name, const json& args) {
    Answer got;
    InvokeCall c;
    c.name = name;
    c.args = args;
    c.responder = Responder([&](Answer a) { got = std::move(a); });
    EXPECT_TRUE(dispatcher_->dispatch(c));  // synchronous: answered by now
    return got;
  }
  // Members are destroyed in reverse order, so the dispatcher goes before the state, pool and
  // framework it was built with.
  HeadlessFramework framework_;
  Executor pool_{1};
  std::shared_ptr<AppState> state_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(WindowOptionCommands, ReadAndWriteTheirKeys) {
  // No file: the defaults, and nothing is written by reading.
  EXPECT_EQ(call("close_action_get", json::object()).json, "\"keep\"");
  EXPECT_EQ(call("lock_on_suspend_get", json::object()).json, "false");
  // Reading must not create the file: the getters only load, and an absent file is answered from
  // the defaults.
  EXPECT_FALSE(std::filesystem::exists(path()));

  for (const char* action : {"lock", "quit", "keep"}) {
    const Answer set = call("close_action_set", {{"action", action}});
    EXPECT_TRUE(set.ok);
    // A setter has no result, which reaches the page as JSON null.
    EXPECT_EQ(set.json, "null");
    EXPECT_EQ(call("close_action_get", json::object()).json, json(action).dump());
  }
  ASSERT_TRUE(call("close_action_set", {{"action", "quit"}}).ok);
  // Taken after a valid "quit", so the loop can show that a refused action leaves the file exactly
  // as it was.
  const std::string before = settings_read_all(path());
  // Near misses of valid words: the setter neither trims nor ignores case, and the error repeats
  // the text as given.
  for (const char* bad : {" lock", "Lock", "lock ", "", "chiudi"}) {
    SCOPED_TRACE(bad);
    const Answer a = call("close_action_set", {{"action", bad}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, json(std::string("azione non valida: ") + bad).dump());
    EXPECT_EQ(settings_read_all(path()), before);
  }

  EXPECT_EQ(call("lock_on_suspend_set", {{"enabled", true}}).json, "null");
  EXPECT_EQ(call("lock_on_suspend_get", json::object()).json, "true");
  // Setting one option loads the full record first, so the action stored earlier survives.
  EXPECT_EQ(call("close_action_get", json::object()).json, "\"quit\"");  // kept beside

  // A file without space_dir is invalid as a whole: its close_action counts not.
  write_all(path(), R"({"close_action":"quit","lock_on_suspend":true})");
  EXPECT_EQ(call("close_action_get", json::object()).json, "\"keep\"");
  // The file says true, but without space_dir it is rejected whole, so the default false is
  // returned.
  EXPECT_EQ(call("lock_on_suspend_get", json::object()).json, "false");
}

// Points the settings path below a regular file, so save_locked fails at creating the folder,
// before any write. Both setters must pass on the system's message unchanged.
TEST_F(WindowOptionCommands, SaveFailuresReturnTheSystemText) {
  // The settings folder cannot be made: its parent is a file.
  write_all(dir_.path() / "blocker", "x");
  use(dir_.path() / "blocker" / "Velmora" / "config.json");
  const std::string io = std::make_error_code(std::errc::not_a_directory).message();
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"close_action_set", {{"action", "lock"}}},
           {"lock_on_suspend_set", {{"enabled", true}}}}) {
    SCOPED_TRACE(name);
    const Answer a = call(name, args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, json(io).dump());
  }
}

TEST_F(SettingsTest, ConcurrentChangesAreNeverLost) {
  // The file must exist before the reader starts: an absent one reads as empty text, which the
  // reader would count as torn.
  ASSERT_TRUE(save_config(path(), defaults(), env()));
  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  std::atomic<bool> done{false};
  // A reader that only ever sees whole files.
  auto reader = std::async(std::launch::async, [&] {
    int torn = 0;
    while (!done.load()) {
      // Reads with no lock, as other readers of the file do. Since a save renames a finished file
      // into place, each open sees either the old text or the new one.
      if (!parse_config(settings_read_all(path()))) ++torn;
    }
    return torn;
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto ok = update_config(
            path(),
            [&](Config& c) {
              // Each thread appends its own letter, so every update leaves a trace in the saved
              // string. Had two threads loaded the same record, the later save would drop the
              // other's letter.
              c.install_id.push_back(static_cast<char>('a' + t));
              // Only the first thread toggles, so the final value depends on its rounds alone.
              if (t == 0) c.lock_on_suspend = !c.lock_on_suspend;
            },
            env());
        EXPECT_TRUE(ok);
      }
    });
  }
  for (auto& w : writers) w.join();
  // Set only after all writers have joined, so the reader runs alongside every save.
  done = true;
  EXPECT_EQ(reader.get(), 0);
  const Config c = load_config(path(), env());
  // 8 threads times 10 rounds must leave 80 letters, and the loop below expects 10 of each.
  EXPECT_EQ(c.install_id.size(), static_cast<std::size_t>(kThreads * kRounds));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(std::count(c.install_id.begin(), c.install_id.end(), 'a' + t), kRounds);
  }
  // Ten toggles starting from false end at false; with an odd number of rounds the expected value
  // would be true.
  EXPECT_EQ(c.lock_on_suspend, kRounds % 2 == 1);  // every toggle counted
  // No temporary sibling is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(product())) {
    // This also shows that no save took the file for invalid, since that would have left a
    // config.json.bad here.
    EXPECT_EQ(entry.path().filename(), "config.json");
  }
}

TEST_F(SettingsTest, AnUnreadableFileIsKeptBesideBeforeItIsReplaced) {
  const auto log = dir_.path() / "diag.log";
  // Sends the log to a file in the temporary folder, so the test can read back the line written
  // when a file is set aside.
  env_.vars["VELMORA_DIAG_FILE"] = log.string();
  const auto bad = product() / "config.json.bad";

  // Valid JSON with a fault: the data space it names is recorded.
  const std::string first = R"({"space_dir":"/srv/spazio-vecchio","close_action":5})";
  write_all(path(), first);
  // The wrong type of close_action makes the load fall back to the defaults; the change is applied
  // to those, and the save sets the broken file aside first.
  ASSERT_TRUE(update_config(path(), [](Config& c) { c.close_action = "lock"; }, env()));
  // The copy is the old file renamed, so its bytes must match exactly.
  EXPECT_EQ(settings_read_all(bad), first);
  EXPECT_EQ(load_config(path(), env()).close_action, "lock");
  std::string lines = settings_read_all(log);
  EXPECT_NE(lines.find("[timing] "), std::string::npos);
  EXPECT_NE(lines.find("config.json.bad"), std::string::npos);
  // The folder name appears in the log although the settings were rejected, because it is picked
  // out of the JSON by a separate parse.
  EXPECT_NE(lines.find("/srv/spazio-vecchio"), std::string::npos);

  // A valid file is replaced without a copy; the old copy stays.
  ASSERT_TRUE(update_config(path(), [](Config& c) { c.close_action = "quit"; }, env()));
  // The file replaced this time was valid, so the earlier copy must not be overwritten by it.
  EXPECT_EQ(settings_read_all(bad), first);

  // A newer broken file replaces the older copy.
  write_all(path(), "{ broken");
  ASSERT_TRUE(save_config(path(), defaults(), env()));
  // Only one copy is kept: the rename replaces the earlier one. This text is not JSON at all, so
  // the file is kept even when no data space can be read from it.
  EXPECT_EQ(settings_read_all(bad), "{ broken");
  EXPECT_EQ(load_config(path(), env()), defaults());
}

}  // namespace
}  // namespace velmora::shell
