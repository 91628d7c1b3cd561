/*
 * Checks how diagnostic reports and feedback ratings are built, when the user may be asked for
 * them, and what reaches the service. Each test owns a Fixture, whose context reads a settings
 * file in a temporary folder and takes time, random draws, environment and log lines from the
 * fixture's members. The early tests call the text, consent, watcher and prompt functions
 * directly. The ReportSending tests point the same context at a local fake server, then compare
 * the requests it received with the settings stored on disk.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "shells/desktop/commands/reports/diagnostics.hpp"
#include "shells/desktop/commands/reports/feedback.hpp"
#include "shells/desktop/state/settings.hpp"
#include "tests/vendor/vendor_server.hpp"
#include "tests/support/temp_dir.hpp"

using namespace velmora;
using namespace velmora::commands;
namespace fs = std::filesystem;

namespace {

using velmora::testing::TempDir;

// A context over a settings file of its own, with a fixed clock and scripted draws.
struct Fixture {
  TempDir dir;
  std::map<std::string, std::string> vars;
  std::vector<std::uint64_t> draws;
  // Index of the next scripted draw, and so also the number of scripted draws used.
  std::size_t drawn = 0;
  std::vector<std::string> ring;
  ReportContext ctx;

  // The callbacks capture this and read the members when called, so a test may change vars, draws
  // or ring after construction. For the same reason a Fixture must stay where it was built: the
  // callbacks of a copy would still read the first object.
  Fixture() {
    vars["HOME"] = dir.path().string();
    ctx.settings_path = dir.path() / "config.json";
    ctx.env = [this](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    ctx.now_secs = [] { return std::uint64_t{1'750'000'000}; };
    // Once the script runs out this gives 0 and leaves drawn alone, so drawn doesn't show draws
    // beyond the script.
    ctx.random64 = [this] { return drawn < draws.size() ? draws[drawn++] : 0; };
    ctx.service_session = [] { return std::optional<cloud::CpSession>{}; };
    ctx.ring = [this] { return ring; };
  }
  // Loads the settings file again on each call, so a test sees what was stored and not a value
  // held in memory.
  shell::Config config() const { return shell::load_config(ctx.settings_path, ctx.env); }
  // A failed ASSERT returns from this helper only; the calling test records the failure and goes
  // on.
  void change(const std::function<void(shell::Config&)>& fn) {
    ASSERT_TRUE(shell::update_config(ctx.settings_path, fn, ctx.env));
  }
};

// n counts units, not bytes: repeat("è", 500) is 1000 bytes long.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

}  // namespace

// The rows fix where a piece begins and ends. Runs of spaces survive, and a tab doesn't split, so
// "a\tb/c" goes as one piece. A quoted name is replaced together with its quotes and inner spaces,
// while a quote that is never closed leaves the text as it was. A slash alone is not enough to
// make a path: "file#12/3" stays. A lone @ is no address.
TEST(ReportScrub, PiecesPathsAddressesAndQuotedNames) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"parola  C:\\Users\\ada file#12/3 /home/ada/x", "parola  <omitted> file#12/3 <omitted>"},
      {"", ""},
      {"  ", "  "},
      {"scrittura fallita per ada.lovelace@example.com oggi", "scrittura fallita per <omitted> oggi"},
      {"il disco \"Foto vacanze 2024\" non risponde", "il disco <omitted> non risponde"},
      {"disco \u201CLavoro\u201D e \u00ABArchivio privato\u00BB", "disco <omitted> e <omitted>"},
      {"virgolette \"aperte e mai chiuse", "virgolette \"aperte e mai chiuse"},
      {"a\tb/c d", "<omitted> d"},
      {"dell'errore @ ore 5", "dell'errore @ ore 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_report_text(c.in), c.out) << c.in;
}

// A cap counted in bytes would pass the first check but leave only 250 letters in the second. The
// third checks that a line of exactly the limit is not shortened.
TEST(ReportScrub, CapsAtFiveHundredCodePoints) {
  EXPECT_EQ(cap_report_line(repeat("x", 800)), repeat("x", 500));
  EXPECT_EQ(cap_report_line(repeat("è", 800)), repeat("è", 500));  // two bytes each
  EXPECT_EQ(cap_report_line(repeat("y", 500)), repeat("y", 500));
}

TEST(ErrorReport, LinesFieldOrderAndIdentity) {
  Fixture f;
  // Three ring lines and one context make the four lines expected below, with the context last.
  // The middle ring line is over the cap.
  f.ring = {"[t] host: uno\n", repeat("a", 800), "[t] host: tre"};
  const auto report = build_error_report(f.ctx, "abc", std::string("apertura fallita C:\\Users\\ada\\doc.txt"));
  ASSERT_EQ(report.lines.size(), 4u);
  EXPECT_EQ(report.lines[1], repeat("a", 500));
  EXPECT_EQ(report.lines[3], "errore: apertura fallita <omitted>");
  // The ordered parser keeps the keys as they were sent; plain nlohmann::json sorts them, which
  // would hide a change of field order.
  const auto j = nlohmann::ordered_json::parse(cloud::encode(report));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "app_version", "os", "arch", "build", "ts",
                                            "install_id", "incident_id", "commit", "lines"}));
  EXPECT_EQ(j["schema"], 1);
  EXPECT_EQ(j["app_version"], "0.46.0");
  EXPECT_EQ(j["os"], "windows");
  EXPECT_EQ(j["arch"], "x86_64");
  EXPECT_EQ(j["build"], "debug");
  EXPECT_EQ(j["ts"], 1'750'000'000u);
  EXPECT_EQ(j["incident_id"].get<std::string>().size(), 16u);
  EXPECT_EQ(j["incident_id"], current_incident_id());
  EXPECT_EQ(j["commit"].get<std::string>().size(), 7u);

  // A context of 501 code points gives its first 500 only; no ring and no context, no lines.
  EXPECT_EQ(build_error_report(f.ctx, "abc", repeat("z", 501)).lines.back(), "errore: " + repeat("z", 500));
  f.ring.clear();
  EXPECT_TRUE(build_error_report(f.ctx, "abc", std::nullopt).lines.empty());
  // Only the newest 50 lines are kept: of 0 to 59 the first ten are dropped, so the report begins
  // with "riga 10".
  for (int i = 0; i < 60; ++i) f.ring.push_back("riga " + std::to_string(i));
  const auto many = build_error_report(f.ctx, "abc", std::nullopt);
  ASSERT_EQ(many.lines.size(), 50u);
  EXPECT_EQ(many.lines.front(), "riga 10");
}

TEST(InstallId, MadeOnceFromTwoDrawsAndKept) {
  Fixture f;
  // Each draw becomes 16 hex digits, padded with zeros, the first draw in front: 0x1 gives fifteen
  // zeros and a 1.
  f.draws = {0x1, 0xfedcba9876543210};
  EXPECT_EQ(ensure_install_id(f.ctx), "0000000000000001fedcba9876543210");
  EXPECT_EQ(f.config().install_id, "0000000000000001fedcba9876543210");
  // The second call must return the stored id. New draws would both be 0 here, as the script is
  // used up, and so give a different id.
  EXPECT_EQ(ensure_install_id(f.ctx), "0000000000000001fedcba9876543210");
  EXPECT_EQ(f.drawn, 2u);
}

TEST(DiagConsent, StoresOnlyTheThreeModes) {
  Fixture f;
  // No settings file exists yet, so this is the answer for a missing value.
  EXPECT_EQ(diag_consent_get(f.ctx).value(), "unset");
  // An unrelated key is stored first, to show that changing the consent rewrites the file without
  // losing it.
  f.change([](shell::Config& c) { c.close_action = "lock"; });
  for (const char* mode : {"auto", "manual", "unset"}) {
    ASSERT_TRUE(diag_consent_set(f.ctx, mode)) << mode;
    EXPECT_EQ(diag_consent_get(f.ctx).value(), mode);
  }
  EXPECT_EQ(f.config().close_action, "lock");  // other keys kept
  ASSERT_TRUE(diag_consent_set(f.ctx, "auto"));
  // The match is exact: other case, a trailing space or an empty text is refused, and the "auto"
  // stored before stays in force.
  for (const char* mode : {"Auto", "AUTO", "", "manuale", "auto "}) {
    EXPECT_EQ(diag_consent_set(f.ctx, mode).error(), kBadConsentText) << mode;
  }
  EXPECT_EQ(f.config().diag_consent, "auto");
  // A stored text outside the three is answered as stored.
  f.change([](shell::Config& c) { c.diag_consent = "forse"; });
  EXPECT_EQ(diag_consent_get(f.ctx).value(), "forse");
}

// Events follow growth of the count, not its size. With "auto" and {1, 1, 4} the watcher sees 8, 8
// and 11 after a start at 7: the first and third checks each send once, though the last jump is
// three incidents. A consent text outside the known modes is handled like "unset", and "manual"
// stays silent.
TEST(IncidentWatcher, EventsPerConsent) {
  struct Case {
    std::string consent;
    std::vector<std::uint64_t> counts;  // the count at each check
    std::vector<std::string> events;
  } cases[] = {
      // Three incidents in one period, two more later: one question per run.
      {"", {3, 3, 5, 5}, {"diag-consent-needed"}},
      {"unset", {1, 2}, {"diag-consent-needed"}},
      {"forse", {1}, {"diag-consent-needed"}},
      {"auto", {1, 1, 4}, {"diag-auto-send", "diag-auto-send"}},
      {"manual", {1, 2, 3}, {}},
      {"auto", {0, 0}, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.change([&](shell::Config& cfg) { cfg.diag_consent = c.consent; });
    std::uint64_t count = 7;  // incidents before the start never count
    std::vector<std::string> events;
    // The watcher holds references to count and events, so both are declared before it. It takes
    // its starting count while being built, which is why count is already 7 here.
    IncidentWatcher w(f.ctx.settings_path, [&] { return count; },
                      [&](std::string_view e) { events.emplace_back(e); }, f.ctx.env);
    for (std::uint64_t n : c.counts) {
      count = 7 + n;
      w.check();
    }
    EXPECT_EQ(events, c.events) << c.consent;
  }
}

TEST(IncidentWatcher, ConsentChangeTakesEffectAtTheNextGrowth) {
  Fixture f;
  std::uint64_t count = 0;
  std::vector<std::string> events;
  IncidentWatcher w(f.ctx.settings_path, [&] { return count; },
                    [&](std::string_view e) { events.emplace_back(e); }, f.ctx.env);
  count = 1;
  w.check();
  // The consent is changed while the watcher lives, so the next event shows that check() reads the
  // stored settings again and doesn't keep the first answer.
  ASSERT_TRUE(diag_consent_set(f.ctx, "auto"));
  count = 2;
  w.check();
  ASSERT_TRUE(diag_consent_set(f.ctx, "unset"));
  count = 3;
  w.check();  // already asked in this run
  EXPECT_EQ(events, (std::vector<std::string>{"diag-consent-needed", "diag-auto-send"}));
}

TEST(IncidentWatcher, TaskChecksEveryPeriodUntilDestroyed) {
  Fixture f;
  ASSERT_TRUE(diag_consent_set(f.ctx, "auto"));
  std::atomic<std::uint64_t> count{0};
  std::mutex m;
  std::condition_variable cv;
  // Written from the task's callback and read by the test, so m guards it while the task runs.
  int events = 0;
  {
    IncidentWatchTask task(IncidentWatcher(f.ctx.settings_path, [&] { return count.load(); },
                                           [&](std::string_view) {
                                             std::lock_guard l(m);
                                             ++events;
                                             cv.notify_all();
                                           },
                                           f.ctx.env),
                           std::chrono::milliseconds(1));
    // Raised only once the watcher exists; set earlier, it would be part of the starting count and
    // give no event.
    count = 1;
    // Declared after the task and therefore released before the task is destroyed, so a callback
    // waiting for m can still finish.
    std::unique_lock l(m);
    // The long limit is only a ceiling for a slow machine; a passing run goes on as soon as the
    // first event arrives.
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return events >= 1; }));
  }
  // One growth gives one event, however many periods passed. This read takes no lock and so relies
  // on the task making no more callbacks once destroyed.
  EXPECT_EQ(events, 1);
}

TEST(FeedbackPrompt, RateTableWithInjectedDraws) {
  // The shift puts a 24-bit value into the top bits of the draw. 0.15 * 16777216 is 2516582.4, cut
  // to 2516582; one less gives a fraction just under 0.15, one more a fraction just over it.
  const std::uint64_t just_below = std::uint64_t{static_cast<std::uint32_t>(0.15 * 16777216) - 1} << 40;
  const std::uint64_t at_rate = std::uint64_t{static_cast<std::uint32_t>(0.15 * 16777216) + 1} << 40;
  const std::uint64_t highest = ~std::uint64_t{0};
  // A missing rate acts as 0.15. The draw must be strictly below the rate: a rate of 0 with a draw
  // of 0 doesn't prompt, and neither does a negative rate.
  struct Case {
    std::optional<float> rate;
    std::uint64_t draw;
    bool prompts;
  } cases[] = {
      {std::nullopt, just_below, true}, {std::nullopt, at_rate, false}, {0.0F, 0, false},
      {1.0F, highest, true},            {-0.5F, 0, false},             {0.5F, 0, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.change([&](shell::Config& cfg) { cfg.feedback_survey_rate = c.rate; });
    f.draws = {c.draw};
    const Json answer = feedback_should_prompt(f.ctx).value();
    // A prompt is answered with the app version as a string, and no prompt with something that
    // isn't a string. The -99 only marks a missing rate in the failure message.
    EXPECT_EQ(answer.is_string(), c.prompts) << (c.rate ? *c.rate : -99) << " " << c.draw;
    if (c.prompts) {
      EXPECT_EQ(answer, "0.46.0");
    }
  }
  // Even the highest input stays below 1, so a rate of 1.0 prompts on every draw.
  EXPECT_LT(survey_draw(0xFFFFFFFF), 1.0);
  EXPECT_EQ(survey_draw(0), 0.0);
}

// With a rate of 1.0 and a draw of 0 the prompt would come up, so only the opt-out or an already
// rated version can hold it back. The drawn count shows that both are checked before a random
// number is taken.
TEST(FeedbackPrompt, OptOutAndRatedVersionDrawNothing) {
  struct Case {
    bool optout;
    std::string last;
    bool draws;
  } cases[] = {{true, "", false}, {false, "0.46.0", false}, {false, "0.45.9", true}, {true, "0.45.9", false}};
  for (const auto& c : cases) {
    Fixture f;
    f.change([&](shell::Config& cfg) {
      cfg.feedback_optout = c.optout;
      cfg.feedback_last_version = c.last;
      cfg.feedback_survey_rate = 1.0F;
    });
    f.draws = {0};
    const Json answer = feedback_should_prompt(f.ctx).value();
    EXPECT_EQ(answer.is_string(), c.draws) << c.last;
    EXPECT_EQ(f.drawn, c.draws ? 1u : 0u);
  }
}

TEST(FeedbackDismiss, NeverStoresTheOptOutLaterNothing) {
  Fixture f;
  ASSERT_TRUE(feedback_dismiss(f.ctx, "later"));
  // Checked before the first change(), which writes the file itself.
  EXPECT_FALSE(fs::exists(f.ctx.settings_path));
  f.change([](shell::Config& c) { c.diag_consent = "manual"; });
  ASSERT_TRUE(feedback_dismiss(f.ctx, "never"));
  EXPECT_TRUE(f.config().feedback_optout);
  EXPECT_EQ(f.config().diag_consent, "manual");
}

// Against the fake vendor service.
class ReportSending : public ::testing::Test {
 protected:
  velmora::testing::VendorServer server;
  Fixture f;
  // The context looks the address up through vars when it needs it, so a test can redirect later
  // sends by changing this entry.
  void SetUp() override { f.vars["VELMORA_CP_URL"] = server.base_url(); }
  // Copies of the POST requests for one path, in the order the server lists them.
  std::vector<velmora::testing::FakeRequest> posts(const std::string& path) {
    std::vector<velmora::testing::FakeRequest> out;
    for (auto& r : server.requests()) {
      if (r.method == "POST" && r.path == path) out.push_back(r);
    }
    return out;
  }
};

TEST_F(ReportSending, ErrorReportAnonymousOrWithTheSessionToken) {
  f.ring = {"[t] host: scrittura fallita su file#3\n"};
  ASSERT_TRUE(send_diag_report(f.ctx, std::string("rete assente")));
  const std::string token = server.service().open_session("ada@example.com");
  auto session = cloud::CpSession::create(server.base_url(), token);
  ASSERT_TRUE(session);
  // Captures the local session by reference and hands out a copy on each call; the session must
  // outlive the sends below.
  f.ctx.service_session = [&] { return std::optional<cloud::CpSession>(*session); };
  ASSERT_TRUE(send_diag_report(f.ctx, std::nullopt));

  const auto sent = posts("/v1/error-report");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].header("Authorization"));
  EXPECT_EQ(sent[1].header("Authorization").value_or(""), "Bearer " + token);
  const auto reports = server.service().error_reports();
  ASSERT_EQ(reports.size(), 2u);
  const auto first = nlohmann::json::parse(reports[0]);
  // The ring line arrives unchanged, with its newline, and the context follows as a line of its
  // own behind its prefix.
  EXPECT_EQ(first["lines"], nlohmann::json({"[t] host: scrittura fallita su file#3\n", "errore: rete assente"}));
  EXPECT_EQ(first["install_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(first["install_id"], f.config().install_id);
  EXPECT_EQ(nlohmann::json::parse(reports[1])["lines"].size(), 1u);
}

TEST_F(ReportSending, FailuresGiveTheServiceText) {
  server.http().fail("POST", "/v1/error-report", velmora::testing::FakeFault::with_status(500));
  const auto failed = send_diag_report(f.ctx, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  // The id is made and stored even though the send fails, so a later report carries the same one.
  EXPECT_EQ(f.config().install_id.size(), 32u);  // stays stored
  f.vars["VELMORA_CP_URL"] = "http://198.51.100.7:9";  // not loopback: refused, nothing sent
  EXPECT_FALSE(send_diag_report(f.ctx, std::nullopt));
  EXPECT_TRUE(server.service().error_reports().empty());
}

TEST_F(ReportSending, FeedbackSendsRatingsAndRemembersTheVersion) {
  // Only 1 to 5 are valid. Values on both sides and the top of the byte range are refused before a
  // request is made.
  for (int bad : {0, 6, 255}) {
    EXPECT_EQ(feedback_send(f.ctx, static_cast<std::uint8_t>(bad)).error(), kBadRatingText);
  }
  EXPECT_TRUE(posts("/v1/feedback").empty());

  // The fault hits one request only, so the same call succeeds further down without clearing it.
  server.http().fail("POST", "/v1/feedback", velmora::testing::FakeFault::with_status(503));
  EXPECT_FALSE(feedback_send(f.ctx, 4));
  // The version is remembered only after a successful send; remembering it here would stop the
  // prompt for a rating that never arrived.
  EXPECT_EQ(f.config().feedback_last_version, "");

  ASSERT_TRUE(feedback_send(f.ctx, 4));
  EXPECT_EQ(f.config().feedback_last_version, "0.46.0");
  const auto sent = server.service().feedback();
  ASSERT_EQ(sent.size(), 1u);
  const auto j = nlohmann::ordered_json::parse(sent[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "app_version", "rating", "ts", "install_id", "incident_id"}));
  EXPECT_EQ(j["rating"], 4);
  EXPECT_EQ(j["ts"], 1'750'000'000u);
  EXPECT_EQ(j["install_id"], f.config().install_id);

  const std::string token = server.service().open_session("ada@example.com");
  auto session = cloud::CpSession::create(server.base_url(), token);
  ASSERT_TRUE(session);
  f.ctx.service_session = [&] { return std::optional<cloud::CpSession>(*session); };
  ASSERT_TRUE(feedback_send(f.ctx, 5));
  EXPECT_EQ(posts("/v1/feedback").back().header("Authorization").value_or(""), "Bearer " + token);
}
