/*
 * Drives OneDriveStore and the account-linking functions against FakeOneDrive, an HTTP server
 * inside the test process that logs requests and can be told to fail. A shared conformance suite
 * runs first, then tests of the exact requests, waits and error texts. Retry waits and token
 * expiry run on a FakeClock, so a test reads the waits from sleeps() instead of spending them.
 * Request time-outs still run in real time. Many checks count log entries, which is why the log is
 * cleared between the steps of a test.
 */
#include "backends/onedrive/onedrive_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/fakes/fake_drives.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/store_conformance.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeFault;
using testing::FakeOneDrive;
using testing::FakeResponse;
using Sleeps = std::vector<Clock::Duration>;

// Both service addresses point at the one fake, so token and drive requests land in the same log.
// The tests tell them apart by path: /common/ for tokens, /v1.0/ for the drive and /upload/ for
// pieces.
OneDriveConfig config_for(const FakeOneDrive& fake) {
  return {fake.base_url(), fake.base_url(), "app-id"};
}

// Builds a store whose refresh token the fake already honours. Stores made on the same fake see
// the same files, and a test may pass its own token, rotation handler or short time-out.
std::shared_ptr<OneDriveStore> make_store(FakeOneDrive& fake, std::shared_ptr<Clock> clock,
                                          std::string token = "rt-1",
                                          oauth::RotationHandler rotated = {},
                                          // Only a guard against a hang: a sanitizer build on a
                                          // loaded machine may take well over 20 s per 10 MiB piece.
                                          std::chrono::milliseconds timeout = 180s) {
  // Must come before the move into the settings below, which leaves `token` without its value.
  fake.oauth().accept_refresh_token(token);
  oauth::StoreSettings s;
  s.refresh_token = std::move(token);
  s.clock = std::move(clock);
  s.on_refresh_token_rotated = std::move(rotated);
  s.client.request_timeout = timeout;
  auto store = OneDriveStore::create(config_for(fake), std::move(s));
  EXPECT_TRUE(store);
  return *store;
}

// ---- the shared conformance suite --------------------------------------------

std::shared_ptr<FakeOneDrive> g_fake;
// The three functions work on g_fake: the first starts an empty drive with a store on it, the
// second opens another store on the same drive, so data written by the first can be read through
// it, and the last drops the drive. The fake is a global because the lambdas capture nothing.
testing::StoreFactory onedrive_factory() {
  return {"onedrive",
          [] {
            g_fake = std::make_shared<FakeOneDrive>();
            return make_store(*g_fake, std::make_shared<FakeClock>());
          },
          [] { return make_store(*g_fake, std::make_shared<FakeClock>()); },
          [] { g_fake.reset(); }};
}
VELMORA_STORE_CONFORMANCE(OneDrive, onedrive_factory());

// ---- behaviour on the fake ---------------------------------------------------

class OneDriveStoreTest : public ::testing::Test {
 protected:
  // Declaration order matters: the store is built from the fake and the clock, so both must be
  // initialised before it, and they are destroyed after it.
  FakeOneDrive fake;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<OneDriveStore> store = make_store(fake, clock);

  // Logged requests whose path starts with `prefix`, in log order; the method "*" matches all of
  // them. The result is a copy, so it stays usable after clear_log().
  std::vector<testing::FakeRequest> requests(std::string_view method, std::string_view prefix) {
    std::vector<testing::FakeRequest> out;
    for (auto& r : fake.server().requests()) {
      if ((method == "*" || r.method == method) && r.path.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }
};

// Checks the 4 MiB limit from both sides and, for larger content, how it is split. The expected
// ranges also decide the branch below: none means one plain PUT.
TEST_F(OneDriveStoreTest, UploadsUpToFourMiBAreOnePutLargerOnesGoInPiecesWithoutToken) {
  struct Case {
    std::size_t size;
    std::vector<std::string> ranges;  // empty: a simple PUT
  };
  // 4194304 is 4 * 1024 * 1024, the last size that goes in one PUT; one byte more needs a session,
  // though it still fits one piece. 26214400 is 25 MiB: two pieces of 10485760 bytes and a last
  // one of 5242880. The end of a Content-Range is inclusive, hence 10485759 for the first piece.
  const Case cases[] = {
      {0, {}},
      {4194304, {}},
      {4194305, {"bytes 0-4194304/4194305"}},
      {26214400,
       {"bytes 0-10485759/26214400", "bytes 10485760-20971519/26214400",
        "bytes 20971520-26214399/26214400"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    fake.server().clear_log();
    Bytes data(c.size);
    // Seven is odd, so the bytes take all 256 values before the pattern repeats, and a byte lost
    // or doubled on the way shows in the final comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    const std::string key = "disks/abc/obj/" + std::to_string(c.size);
    ASSERT_TRUE(store->put(key, data));
    auto simple = requests("PUT", "/v1.0/");
    auto pieces = requests("PUT", "/upload/");
    if (c.ranges.empty()) {
      ASSERT_EQ(simple.size(), 1u);
      EXPECT_EQ(simple[0].query, "@microsoft.graph.conflictBehavior=replace");
      EXPECT_EQ(simple[0].header("Content-Type"), "application/octet-stream");
      EXPECT_TRUE(pieces.empty());
    } else {
      EXPECT_TRUE(simple.empty());
      auto created = requests("POST", "/v1.0/");
      ASSERT_EQ(created.size(), 1u);
      // The session is created with the bearer token's request; the pieces then go to the upload
      // address, which needs no token.
      EXPECT_EQ(created[0].path,
                "/v1.0/me/drive/special/approot:/" + key + ":/createUploadSession");
      EXPECT_EQ(created[0].body, R"({"item":{"@microsoft.graph.conflictBehavior":"replace"}})");
      std::vector<std::string> ranges;
      for (const auto& p : pieces) {
        ranges.push_back(p.header("Content-Range").value_or(""));
        EXPECT_FALSE(p.header("Authorization")) << "a piece carries the bearer token";
      }
      EXPECT_EQ(ranges, c.ranges);
    }
    // The ranges alone would not show that the right bytes were sent, so the stored file is
    // compared as well.
    EXPECT_EQ(fake.files().at(key), to_string(data));
  }
}

// 25 MiB makes three pieces, so a failure at the second leaves a session that is partly filled.
// The retry must not continue it: it opens a new one and sends all three pieces again.
TEST_F(OneDriveStoreTest, AFailingPieceCancelsItsSessionAndTheRetryStartsAgainFromZero) {
  Bytes data(26214400, 0x5a);
  // The second piece of the first session fails.
  fake.script().add("PUT", "/upload/1", FakeResponse::text(200, ""), 1);
  // Queued behind the 200 above, so it answers the second PUT to session 1. The retry gets session
  // 2, which these scripted answers don't touch.
  fake.script().add("PUT", "/upload/1", FakeResponse::json(500, R"({"error":"boom"})"), 1);
  ASSERT_TRUE(store->put("big", data));
  EXPECT_EQ(requests("DELETE", "/upload/1").size(), 1u);
  auto second = requests("PUT", "/upload/2");
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0].header("Content-Range"), "bytes 0-10485759/26214400");
  EXPECT_EQ(fake.files().at("big").size(), data.size());
  // One failed attempt, therefore one wait, the first of the backoff.
  EXPECT_EQ(clock->sleeps(), (Sleeps{150ms}));

  // Failing every time: three sessions, each cancelled, and the range in the text.
  fake.server().clear_log();
  fake.server().fail_always("PUT", "/upload/", FakeFault::with_status(500, "nope"));
  auto r = store->put("big2", data);
  ASSERT_FALSE(r);
  // The range in the text is half-open, [0..10485760], while the header of the same piece would
  // say 0-10485759.
  EXPECT_EQ(r.error().text(), "upload session big2 [0..10485760]: 500 Internal Server Error nope");
  EXPECT_EQ(requests("POST", "/v1.0/").size(), 3u);
  EXPECT_EQ(requests("DELETE", "/upload/").size(), 3u);
  // Cancelling must also hold for the last attempt, after which no retry follows.
  EXPECT_EQ(fake.open_sessions(), 0u);
}

// The wait comes from the Retry-After header, kept between 1 s and 30 s. Anything that is not a
// whole number, or is missing, gives 1 s.
TEST_F(OneDriveStoreTest, RateLimitWaitsFollowRetryAfter) {
  struct Case {
    int status;
    std::optional<std::string> retry_after;
    Clock::Duration wait;
  };
  // "0" and "-5" are raised to 1 s, "120" is cut to 30 s, and "+7" is read as 7. "5.5" is not
  // rounded or cut to 5 but falls back to 1 s. The 503 row shows that this status is treated like
  // 429.
  const Case cases[] = {
      {429, "0", 1s},  {429, "5", 5s},   {429, "120", 30s},       {429, "+7", 7s},
      {429, "-5", 1s}, {429, "5.5", 1s}, {429, std::nullopt, 1s}, {503, "4", 4s},
  };
  fake.put_file("k", "data");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.retry_after.value_or("<absent>"));
    auto answer = FakeResponse::json(c.status, "{}");
    if (c.retry_after) answer.headers.emplace_back("Retry-After", *c.retry_after);
    fake.script().add("GET", "/v1.0/me/drive/special/approot:/k", answer);
    // The clock is shared by all cases and its list of sleeps keeps growing, so each case checks
    // for exactly one new entry.
    const auto before = clock->sleeps().size();
    auto got = store->get("k");
    ASSERT_TRUE(got);
    EXPECT_EQ(to_string(*got), "data");
    auto sleeps = clock->sleeps();
    ASSERT_EQ(sleeps.size(), before + 1);
    EXPECT_EQ(sleeps.back(), c.wait);
  }
}

TEST_F(OneDriveStoreTest, FailuresRetriesAndTheirTexts) {
  // 500 three times: Backend after 150 ms and 300 ms.
  fake.server().fail("GET", "/v1.0/", FakeFault::with_status(500, std::string(1000, 'e')), 3);
  // The slashes around the key come back unchanged in the error text: it quotes the key as the
  // caller gave it. Of the 1000 bytes of body only the first 200 are kept.
  auto r = store->get("/a/b/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "download /a/b/: 500 Internal Server Error " + std::string(200, 'e'));
  // Three attempts have two waits between them; after the last failure the store returns without
  // sleeping.
  EXPECT_EQ(clock->sleeps(), (Sleeps{150ms, 300ms}));

  // A missing key: NotFound after one request.
  fake.server().clear_log();
  EXPECT_EQ(store->get("nope").error().kind(), StorageErrorKind::NotFound);
  EXPECT_EQ(fake.server().count("GET", "/v1.0/"), 1u);

  // A time-out: Offline at once.
  auto impatient = make_store(fake, clock, "rt-1", {}, 300ms);
  // Its token first, so that the held request below is the download's own; a loaded
  // machine may need more than one try within the short limit.
  const auto warm_until = std::chrono::steady_clock::now() + 60s;
  // The key does not exist, so NotFound proves that both the token request and a download finished
  // in time. The limit uses the real clock, since the FakeClock stands still unless it is moved.
  while (impatient->get("warm-up").error().kind() != StorageErrorKind::NotFound &&
         std::chrono::steady_clock::now() < warm_until) {
  }
  fake.server().clear_log();
  fake.server().fail("GET", "/v1.0/", FakeFault::blackhole());
  const auto sleeps = clock->sleeps().size();
  // One logged request and no new sleep show that a time-out is returned to the caller instead of
  // being repeated.
  EXPECT_EQ(impatient->get("k").error().kind(), StorageErrorKind::Offline);
  EXPECT_EQ(fake.server().count("GET", "/v1.0/"), 1u);
  EXPECT_EQ(clock->sleeps().size(), sleeps);
  // The fake still holds the unanswered request; it is let go before the fixture is torn down.
  fake.server().release_held();
}

TEST_F(OneDriveStoreTest, TokensAreCachedUntilExpiryAndA401RefreshesOnTheNextAttempt) {
  fake.oauth().set_expires_in("90");  // cached for 30 s
  fake.put_file("k", "v");
  ASSERT_TRUE(store->get("k"));
  ASSERT_TRUE(store->get("k"));
  EXPECT_EQ(fake.oauth().refreshes(), 1u);
  // Tests the edge of the cache time: at 30 s minus 1 ns the token is still used, at exactly 30 s
  // it is not.
  clock->advance(30s - 1ns);
  ASSERT_TRUE(store->get("k"));
  EXPECT_EQ(fake.oauth().refreshes(), 1u);
  clock->advance(1ns);
  ASSERT_TRUE(store->get("k"));
  EXPECT_EQ(fake.oauth().refreshes(), 2u);

  // The provider stops honouring the token: 401, cache emptied, refreshed, done.
  fake.oauth().expire_access_tokens();
  ASSERT_TRUE(store->get("k"));
  EXPECT_EQ(fake.oauth().refreshes(), 3u);

  // The refresh form, in its order.
  auto forms = requests("POST", "/common/oauth2/v2.0/token");
  ASSERT_FALSE(forms.empty());
  EXPECT_EQ(forms[0].body,
            "grant_type=refresh_token&refresh_token=rt-1&client_id=app-id"
            "&scope=Files.ReadWrite.AppFolder+offline_access");

  // A revoked refresh token ends the operation at once.
  fake.oauth().revoke("rt-1");
  // Needed as well as the revocation: the cached access token would otherwise still serve the get,
  // and the refresh token would not be used at all.
  fake.oauth().expire_access_tokens();
  EXPECT_EQ(store->get("k").error().kind(), StorageErrorKind::AuthRevoked);
}

// Mend: a refresh token the provider rotates is used from then on and handed
// over to be stored; the old one, retired by the provider, is never sent again.
TEST_F(OneDriveStoreTest, ARotatedRefreshTokenIsUsedAndHandedOver) {
  std::vector<std::string> handed;
  auto rotating =
      make_store(fake, clock, "rt-r", [&](const std::string& t) { handed.push_back(t); });
  // Set before the first get, because that get already makes the first refresh, whose answer must
  // carry the new token.
  fake.oauth().set_rotation(true);
  fake.put_file("k", "v");
  ASSERT_TRUE(rotating->get("k"));
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(rotating->session().refresh_token(), handed[0]);
  fake.oauth().expire_access_tokens();
  ASSERT_TRUE(rotating->get("k")) << "refreshed with the retired token";
  ASSERT_EQ(handed.size(), 2u);
  // The name still derives from the token the store was created with, so rotation does not change
  // the store's identity.
  EXPECT_EQ(rotating->name(), oauth::store_name("onedrive:", "rt-r"));
}

// Mend: many operations that find no token at once send one refresh; with a
// provider that rotates, a second refresh with the retired token would be
// refused as revoked.
TEST_F(OneDriveStoreTest, OperationsThatFindNoTokenAtOnceShareOneRefresh) {
  // Atomic because the handler runs on whichever reader thread makes the refresh. The readers only
  // count failures too, and the checks follow after join().
  std::atomic<int> handed{0};
  auto rotating = make_store(fake, clock, "rt-c", [&](const std::string&) { ++handed; });
  fake.oauth().set_rotation(true);
  fake.put_file("k", "v");
  std::vector<std::thread> readers;
  std::atomic<int> failed{0};
  for (int i = 0; i < 8; ++i)
    readers.emplace_back([&] {
      if (!rotating->get("k")) ++failed;
    });
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(failed.load(), 0);
  // Eight readers start with an empty cache, and one refresh must serve them all; the handler
  // likewise runs once.
  EXPECT_EQ(rotating->session().refreshes(), 1u);
  EXPECT_EQ(handed.load(), 1);
}

// Mend: nothing secret reaches an error text.
TEST_F(OneDriveStoreTest, ErrorTextsCarryNoSecret) {
  fake.put_file("k", "v");
  ASSERT_TRUE(store->get("k"));
  // The real access token is read from the cache so that the fake can echo it. The error text
  // quotes the body of the answer, which is how a token could end up in it.
  const std::string access = store->session().cache().peek()->access_token;
  fake.server().fail_always("GET", "/v1.0/",
                            FakeFault::with_status(500, "echo rt-1 Bearer " + access));
  auto r = store->get("k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().find("rt-1"), std::string::npos) << r.error().text();
  EXPECT_EQ(r.error().text().find(access), std::string::npos) << r.error().text();
  fake.server().clear_faults();

  fake.server().fail("POST", "/common/",
                     FakeFault::with_status(500, R"({"refresh_token":"rt-1"})"));
  fake.oauth().expire_access_tokens();
  // Empties the cache, so the next access_token() has to send a refresh and meets the failing
  // answer.
  store->session().invalidate_token();
  auto refresh = store->session().access_token();
  ASSERT_FALSE(refresh);
  // Only the value is masked; status, field name and JSON shape stay readable for diagnosis.
  EXPECT_EQ(refresh.error().text(),
            R"(refresh token Microsoft: 500 Internal Server Error {"refresh_token":"***"})");
}

// With two entries per page, the root (top, x, y) and x (five files) need follow-up pages, while y
// and y/sub fit in one.
TEST_F(OneDriveStoreTest, ListingWalksFoldersDepthFirstAcrossPages) {
  fake.set_page_size(2);
  for (const char* p : {"top", "x/1", "x/2", "x/3", "x/4", "x/5", "y/a", "y/sub/b"}) {
    fake.put_file(p, "v");
  }
  fake.server().clear_log();
  auto keys = store->list("");
  ASSERT_TRUE(keys) << keys.error().display();
  // A folder's own files come before those of its subfolders, and y comes before x: of the folders
  // waiting, the one found last is walked first.
  EXPECT_EQ(*keys,
            (std::vector<std::string>{"top", "y/a", "y/sub/b", "x/1", "x/2", "x/3", "x/4", "x/5"}));
  auto pages = requests("GET", "/v1.0/");
  std::size_t with_query = 0;
  // The comparison adds 0 or 1. Follow-up pages carry another query, so only 4 of the 7 requests
  // match.
  for (const auto& p : pages) with_query += p.query == "%24select=name%2Cfolder&%24top=999";
  EXPECT_EQ(with_query, 4u);              // one first page per folder: root, x, y, y/sub
  EXPECT_EQ(pages.size(), 4u + 2u + 1u);  // root 2 pages, x 3, y 1, y/sub 1
  auto under = store->list("/x/");
  ASSERT_TRUE(under);
  EXPECT_EQ(under->size(), 5u);
  // A folder that does not exist lists as empty, not as NotFound.
  auto missing = store->list("nothing/here");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

// Mend: a page that is not a page fails the listing instead of ending it short.
TEST_F(OneDriveStoreTest, AMalformedListingPageIsABackendError) {
  fake.put_file("a/b", "v");
  // The first body is not JSON at all; the second is valid JSON but holds no list of entries.
  for (const char* body : {"<html>oops</html>", R"({"error":"x"})"}) {
    SCOPED_TRACE(body);
    // Three copies, one for each attempt, since a Backend error is repeated. Fewer would let a
    // later attempt succeed.
    fake.script().add("GET", "/v1.0/me/drive/special/approot/children",
                      FakeResponse::text(200, body), 3);
    auto r = store->list("");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StorageErrorKind::Backend);
  }
}

TEST_F(OneDriveStoreTest, DeletePrefixRemovalAndUsage) {
  fake.put_file("disks/abc/obj/1", "v");
  // Shares the leading text "disks/abc" but is another folder; it must survive the removal of
  // "disks/abc/".
  fake.put_file("disks/abcd/obj/1", "v");
  ASSERT_TRUE(store->remove("missing"));
  // Prefixes made only of slashes also count as empty. Otherwise the request would be aimed at the
  // application folder itself, and with it at everything stored.
  for (const char* empty : {"", "/", "///"}) {
    fake.server().clear_log();
    ASSERT_TRUE(store->remove_prefix(empty));
    EXPECT_EQ(fake.server().count(), 0u);
  }
  ASSERT_TRUE(store->remove_prefix("disks/abc/"));
  // The last round of the loop left the log empty, so entry 0 belongs to this call. The trailing
  // slash is gone, because the request names the folder as an item.
  EXPECT_EQ(requests("DELETE", "/v1.0/")[0].path, "/v1.0/me/drive/special/approot:/disks/abc");
  EXPECT_EQ(fake.files().size(), 1u);
  EXPECT_TRUE(store->supports_prefix_delete());

  struct Case {
    std::string quota;
    StoreUsage usage;
  };
  // Whole numbers are accepted as JSON numbers or as strings. A missing, negative or fractional
  // value makes only that field absent; the other one is kept.
  const Case cases[] = {
      {R"({"used":123,"total":1000000})", {123, 1000000}},
      {R"({"used":"123","total":"1000000"})", {123, 1000000}},
      {R"({"total":1000000})", {std::nullopt, 1000000}},
      {R"({"used":-1,"total":1.5})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quota);
    fake.set_quota_json(c.quota);
    EXPECT_EQ(store->usage().value(), c.usage);
  }
  fake.server().fail("GET", "/v1.0/me/drive", FakeFault::with_status(500));
  EXPECT_EQ(store->usage().value(), StoreUsage{});
}

// Linking makes two requests: the code exchange, then a lookup of the owner for the label. Only
// the first can make linking fail.
TEST(OneDriveLinking, CodeExchangeFormLabelAndMissingTokens) {
  FakeOneDrive fake;
  const OneDriveConfig config = config_for(fake);
  fake.oauth().add_code("c1", "rt-linked");
  auto linked =
      onedrive_exchange_code(config, "app-id", "c1", "verifier", "http://localhost:53682/");
  ASSERT_TRUE(linked) << linked.error().display();
  EXPECT_EQ(linked->refresh_token, "rt-linked");
  EXPECT_EQ(linked->label, "Ada Lovelace");
  auto reqs = fake.server().requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body,
            "code=c1&grant_type=authorization_code&client_id=app-id&code_verifier=verifier"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A53682%2F"
            "&scope=Files.ReadWrite.AppFolder+offline_access");
  EXPECT_EQ(reqs[1].query, "%24select=owner");

  // Label fallbacks, and a failing label lookup that still links.
  fake.set_owner_json(R"({"user":{"userPrincipalName":"u@x"}})");
  fake.oauth().add_code("c2", "rt2");
  EXPECT_EQ(onedrive_exchange_code(config, "app-id", "c2", "v", "r")->label, "u@x");
  fake.server().fail("GET", "/v1.0/me/drive", FakeFault::with_status(500));
  fake.oauth().add_code("c3", "rt3");
  auto no_label = onedrive_exchange_code(config, "app-id", "c3", "v", "r");
  ASSERT_TRUE(no_label);
  EXPECT_EQ(no_label->label, std::nullopt);
  // No access token: no label request at all.
  fake.server().clear_log();
  fake.oauth().add_code("c4", "rt4", std::nullopt);
  EXPECT_EQ(onedrive_exchange_code(config, "app-id", "c4", "v", "r")->label, std::nullopt);
  EXPECT_EQ(fake.server().count("GET"), 0u);

  // Null and empty refresh tokens are both refused.
  for (std::optional<std::string> token :
       {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    fake.oauth().add_code("c5", token);
    auto r = onedrive_exchange_code(config, "app-id", "c5", "v", "r");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "Microsoft non ha restituito un refresh token (serve lo scope offline_access)");
  }
  auto bad = onedrive_exchange_code(config, "app-id", "unknown-code", "v", "r");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            R"(scambio codice Microsoft: 400 Bad Request {"error":"invalid_grant"})");
  // Nothing listens on this port, so the connection itself fails, which must be told apart from a
  // provider that refuses the code.
  auto offline = onedrive_exchange_code(
      {"http://127.0.0.1:" + std::to_string(testing::FakeHttpServer::unused_port()), "", ""},
      "app-id", "c", "v", "r");
  EXPECT_EQ(offline.error().kind(), StorageErrorKind::Offline);
}

}  // namespace
}  // namespace velmora
