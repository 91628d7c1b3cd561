/*
 * Checks the promotion commands, first their pure helpers (lifetime clamp, image data URLs, locale
 * choice) and then fetching, clicking and impressions against a local vendor server. The fixture
 * supplies the clock, environment, URL opener and log through PromoContext, so tests move time by
 * hand and read back what was opened or logged. A fetch fills an AdsCache and a click looks its
 * target up there, so a click needs an earlier fetch; an impression takes no cache.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "shells/desktop/commands/reports/promotions.hpp"
#include "tests/vendor/vendor_server.hpp"

using namespace velmora;
using namespace velmora::commands;
namespace fs = std::filesystem;

namespace {

// Copies by length, so zero bytes inside the view are kept.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Eight signature bytes plus three of payload, 11 in all, which encode to 16 base64 characters
// ending in one padding sign.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "img";

}  // namespace

TEST(Promotions, LifetimeClamp) {
  // Both bounds are inclusive: 59 rises to 60 and 100000 falls to 21600. The largest unsigned
  // value must give the upper bound; converted to signed before clamping it would be -1 and give
  // 60.
  const std::pair<std::uint64_t, std::int64_t> cases[] = {
      {0, 60}, {59, 60}, {60, 60}, {300, 300}, {21600, 21600}, {100000, 21600}, {~std::uint64_t{0}, 21600}};
  for (auto [in, out] : cases) EXPECT_EQ(clamp_ad_ttl(in).count(), out) << in;
}

TEST(Promotions, ImageMagic) {
  // The explicit lengths keep the zero bytes; built from the bare literal, the string would end
  // after RIFF. The two samples differ by one byte: 13 bytes are accepted, while the 12 of the
  // header alone are not.
  const std::string webp13 = std::string("RIFF\0\0\0\0WEBPx", 13);
  const std::string webp12 = std::string("RIFF\0\0\0\0WEBP", 12);
  const struct {
    std::string bytes;
    std::optional<std::string> type;
  } cases[] = {
      {"\x89PNG", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {webp13, "image/webp"},
      {webp12, std::nullopt},
      {"GIF89a....", std::nullopt},
      {"\x89PN", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = ad_image_data_url(bytes_of(c.bytes));
    // Fatal, so the dereference below is reached only when a URL is there.
    ASSERT_EQ(url.has_value(), c.type.has_value()) << c.bytes;
    if (c.type) {
      EXPECT_TRUE(url->starts_with("data:" + *c.type + ";base64,")) << *url;
    }
  }
  // Standard alphabet with padding.
  EXPECT_EQ(*ad_image_data_url(bytes_of("\x89PNG\xfb\xff")), "data:image/png;base64,iVBOR/v/");
  // Five bytes leave a last group of two and so one padding sign; the seven bytes of the next case
  // leave one and so two signs. The six above divide evenly and need none.
  EXPECT_EQ(*ad_image_data_url(bytes_of("\x89PNG\xfb")), "data:image/png;base64,iVBOR/s=");
  EXPECT_EQ(*ad_image_data_url(bytes_of(std::string("\x89PNG\xfb\xff\x00", 7))), "data:image/png;base64,iVBOR/v/AA==");
}

TEST(Promotions, LocaleFromTheEnvironment) {
  // LANG wins over LANGUAGE whenever it is set, even to an empty string. A value that is not valid
  // UTF-8 counts as unset, so the next variable is tried and finally it-IT; the overlong pair C0
  // 80 is such a value.
  const struct {
    std::map<std::string, std::string> vars;
    std::string locale;
  } cases[] = {
      {{}, "it-IT"},
      {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "fr"}}, "de_DE.UTF-8"},
      {{{"LANGUAGE", "fr"}}, "fr"},
      {{{"LANG", ""}, {"LANGUAGE", "fr"}}, ""},
      {{{"LANG", "\xff\xfe"}, {"LANGUAGE", "fr"}}, "fr"},
      {{{"LANG", "\xc0\x80"}}, "it-IT"},
  };
  for (const auto& c : cases) {
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.vars.find(name);
      if (it == c.vars.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(ads_locale(env), c.locale);
  }
}

// The callbacks in ctx capture the fixture, so a test changes what the commands see by assigning
// to now or vars, even after SetUp.
class PromotionCommands : public ::testing::Test {
 protected:
  velmora::testing::VendorServer server;
  fs::path dir;
  std::map<std::string, std::string> vars;
  MonoClock::time_point now{std::chrono::hours(1000)};
  std::vector<std::string> opened;
  std::vector<std::string> lines;
  AdsCache cache;
  PromoContext ctx;

  void SetUp() override {
    // The process id keeps parallel runs apart and the counter keeps tests within one process
    // apart, so no two share a settings folder.
    static std::atomic<int> serial{0};
    dir = fs::temp_directory_path() / ("velmora-promo-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    fs::create_directories(dir);
    vars = {{"HOME", dir.string()}, {"VELMORA_CP_URL", server.base_url()}, {"LANG", "it_IT.UTF-8"}};
    ctx.settings_path = dir / "config.json";
    ctx.env = [this](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      // An unset variable gives nothing, which is not the same as one set to an empty string; the
      // locale choice depends on that.
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    ctx.service_session = [] { return std::optional<cloud::CpSession>{}; };
    ctx.now = [this] { return now; };
    ctx.open_url = [this](const std::string& url) { opened.push_back(url); };
    // The line is copied into a string, because the view need not outlive the call.
    ctx.log = [this](std::string_view l) { lines.emplace_back(l); };
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    fs::remove_all(dir, ec);
  }
  // Counts manifest requests since the server's log was last cleared; asset downloads and events
  // are not counted.
  std::size_t manifest_requests() {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.method == "GET" && r.path == "/v1/ads";
    return n;
  }
  // Publishes an enabled manifest with one slot; creatives is the inside of a JSON array, so
  // several objects must be joined with commas.
  void manifest(std::uint64_t ttl, const std::string& creatives) {
    server.service().set_manifest(R"({"schema":1,"enabled":true,"ttl_secs":)" + std::to_string(ttl) +
                                  R"(,"slots":[{"slot":"main_footer","rules":{"dismissible":true,"duration_secs":8,"on_startup":false},"creatives":[)" +
                                  creatives + "]}]}");
  }
  // extra goes in just before the closing brace, so it must be empty or start with a comma.
  static std::string creative(const std::string& id, const std::string& extra) {
    return R"({"id":")" + id + R"(","kind":"banner","headline":"Titolo","body":"Testo","cta":"Vai")" + extra + "}";
  }
};

TEST_F(PromotionCommands, CachedForTheClampedLifetime) {
  const struct {
    std::optional<std::uint64_t> ttl;  // nothing: the manifest request fails
    std::int64_t lifetime;
  } cases[] = {{0, 60}, {100000, 21600}, {std::nullopt, 120}, {300, 300}};
  for (const auto& c : cases) {
    // A new cache and a cleared log let each case count its requests from zero.
    AdsCache fresh;
    server.clear_log();
    if (c.ttl) {
      manifest(*c.ttl, creative("a", ""));
    } else {
      server.http().fail("GET", "/v1/ads", velmora::testing::FakeFault::with_status(500));
    }
    const auto start = now;
    // A fetch succeeds even when the manifest request fails, and that outcome is cached too, for
    // 120 seconds.
    ASSERT_TRUE(ads_fetch(ctx, fresh));
    // The entry lasts up to its lifetime but not at it: with a ttl of 0, clamped to 60, second 59
    // is still served from the cache and second 60 sends the second request.
    now = start + std::chrono::seconds(c.lifetime - 1);
    ASSERT_TRUE(ads_fetch(ctx, fresh));
    EXPECT_EQ(manifest_requests(), 1u) << c.lifetime;
    now = start + std::chrono::seconds(c.lifetime);
    ASSERT_TRUE(ads_fetch(ctx, fresh));
    EXPECT_EQ(manifest_requests(), 2u) << c.lifetime;
    now += std::chrono::hours(24);
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("ads: manifesto non ottenuto (") && l.ends_with(") → nessuna promozione");
  }));
}

TEST_F(PromotionCommands, CreativesFilteredAndImagesEmbedded) {
  server.service().set_asset("png", kPng);
  server.service().set_asset("gif", "GIF89a....");
  // Both assets start with the same image bytes and differ only in size: 3 + 524285 gives 524288,
  // which is accepted, and one byte more is refused.
  server.service().set_asset("limit", std::string("\xFF\xD8\xFF", 3) + std::string(524288 - 3, 'j'));
  server.service().set_asset("over", std::string("\xFF\xD8\xFF", 3) + std::string(524289 - 3, 'j'));
  // Five creatives drop out: gif for its type, missing for its absent asset, over for its size,
  // zero for its weight and blank for having no visible text. The http one stays but loses its
  // target.
  manifest(300, creative("plain", R"(,"target_url":"https://example.com/a")") + "," +
                    creative("png", R"(,"asset_id":"png")") + "," + creative("gif", R"(,"asset_id":"gif")") + "," +
                    creative("missing", R"(,"asset_id":"nope")") + "," +
                    creative("limit", R"(,"asset_id":"limit")") + "," + creative("over", R"(,"asset_id":"over")") +
                    "," + creative("zero", R"(,"weight":0)") + "," +
                    R"({"id":"blank","kind":"banner","headline":"   ","body":"","cta":""},)" +
                    creative("http", R"(,"target_url":"http://example.com/x")"));
  const Json dto = ads_fetch(ctx, cache).value();
  ASSERT_EQ(dto["enabled"], true);
  ASSERT_EQ(dto["slots"].size(), 1u);
  const Json& slot = dto["slots"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : slot.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"slot", "rules", "creatives"}));
  // The manifest sets three rules, so the others are filled in by the fetch.
  EXPECT_EQ(slot["rules"].size(), 7u);
  std::vector<std::string> ids;
  for (const auto& c : slot["creatives"]) ids.push_back(c["id"]);
  // The survivors keep the manifest's order, which the indexes below rely on.
  EXPECT_EQ(ids, (std::vector<std::string>{"plain", "png", "limit", "http"}));
  const Json& plain = slot["creatives"][0];
  keys.clear();
  for (const auto& [k, v] : plain.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "headline", "body", "cta", "image", "target_url", "weight"}));
  // No asset gives an empty string, while a refused target gives null; an omitted weight becomes
  // 1.
  EXPECT_EQ(plain["image"], "");
  EXPECT_EQ(plain["weight"], 1);
  EXPECT_EQ(slot["creatives"][1]["image"], "data:image/png;base64,iVBORw0KGgppbWc=");
  EXPECT_TRUE(slot["creatives"][3]["target_url"].is_null());
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("ads: manifesto ok") && l.find("slot=1") != std::string::npos &&
           l.find("locale=it_IT.UTF-8") != std::string::npos && l.find("ttl=300s") != std::string::npos;
  }));
}

TEST_F(PromotionCommands, AllCreativesFailingIsDisabledForTheManifestLifetime) {
  manifest(0, creative("gone", R"(,"asset_id":"nope")"));
  const Json dto = ads_fetch(ctx, cache).value();
  // The manifest said enabled, but with its one creative dropped the result equals the default.
  EXPECT_EQ(dto, default_ads_dto());
  now += std::chrono::seconds(119);  // 60 s, not the failure's 120 s
  (void)ads_fetch(ctx, cache);
  EXPECT_EQ(manifest_requests(), 2u);
}

TEST_F(PromotionCommands, ClickOpensOnlyCachedHttpsTargets) {
  // Nothing has been fetched yet, so the lookup fails like that of an unknown id.
  EXPECT_EQ(ads_click(ctx, cache, "a").error(), kUnknownPromotionText);
  manifest(60, creative("a", R"(,"target_url":"https://example.com/a")") + "," +
                   creative("http", R"(,"target_url":"http://example.com/x")") + "," + creative("none", ""));
  ASSERT_TRUE(ads_fetch(ctx, cache));
  // The fetch already removed this target, so the click finds none and reports an unknown
  // promotion, not a bad destination.
  EXPECT_EQ(ads_click(ctx, cache, "http").error(), kUnknownPromotionText);
  EXPECT_EQ(ads_click(ctx, cache, "none").error(), kUnknownPromotionText);
  EXPECT_EQ(ads_click(ctx, cache, "other").error(), kUnknownPromotionText);
  now += std::chrono::hours(5);  // expired: still found
  ASSERT_TRUE(ads_click(ctx, cache, "a"));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/a"}));

  // A cached destination that is not https (never from the service's sanitiser) is refused.
  Json bad = default_ads_dto();
  // The raw string needs its own delimiter, because the text contains a parenthesis followed by a
  // quote, which would end a plain one.
  bad["slots"] = Json::parse(R"J([{"slot":"s","rules":{},"creatives":[{"id":"x","target_url":"javascript:alert(1)"}]}])J");
  // Put in directly, past the filtering of a fetch, so that the click's own check of the scheme is
  // what refuses it.
  cache.put({bad, now, std::chrono::seconds(60)});
  EXPECT_EQ(ads_click(ctx, cache, "x").error(), kBadDestinationText);
  EXPECT_EQ(opened.size(), 1u);

  // Accepted for an id no manifest has offered.
  ASSERT_TRUE(ads_impression(ctx, "sconosciuta"));
  const auto events = server.service().ad_events();
  // Just the opened click and the impression were reported; the refused clicks sent no event.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(events[0])["kind"], "click");
  EXPECT_EQ(nlohmann::json::parse(events[0])["creative_id"], "a");
  EXPECT_EQ(nlohmann::json::parse(events[1])["kind"], "impression");
}

TEST_F(PromotionCommands, EmptyLangAsksWithAnEmptyLocale) {
  vars["LANG"] = "";
  (void)ads_fetch(ctx, cache);
  // Without this flag the loop would pass even if no manifest request had been sent.
  bool seen = false;
  for (const auto& r : server.requests()) {
    if (r.path != "/v1/ads") continue;
    seen = true;
    // at fails on a missing key, so this shows the parameter was sent empty and not left out.
    EXPECT_EQ(r.query_params().at("locale"), "");
    EXPECT_EQ(r.query_params().at("platform"), "windows");
    EXPECT_EQ(r.query_params().at("slots"), "main_footer,interstitial");
  }
  EXPECT_TRUE(seen);
}
