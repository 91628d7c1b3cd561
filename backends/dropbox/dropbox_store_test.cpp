/*
 * Runs DropboxStore against a fake Dropbox server with a fake clock, so retries and token expiry
 * take no real time. The shared conformance suite checks the general store behaviour; the fixture
 * tests below add what is particular to Dropbox: exact request texts, cursors, waits after a 429,
 * token renewal, usage and linking. They work by scripting answers or faults in the fake, calling
 * the store, then comparing its result with the requests the server logged and the sleeps the
 * clock recorded.
 */
#include "backends/dropbox/dropbox_store.hpp"

#include <gtest/gtest.h>

#include "tests/fakes/fake_drives.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/store_conformance.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeDropbox;
using testing::FakeFault;
using testing::FakeResponse;
using Sleeps = std::vector<Clock::Duration>;

// One fake server plays the API, content and web hosts, so requests are told apart by path alone.
DropboxConfig config_for(const FakeDropbox& fake) {
  return {fake.base_url(), fake.base_url(), fake.base_url(), "appkey123456789"};
}

std::shared_ptr<DropboxStore> make_store(FakeDropbox& fake, std::shared_ptr<Clock> clock,
                                         std::string token = "rt-d") {
  // The fake must know the token before the store's first request, which trades it for an access
  // token.
  fake.oauth().accept_refresh_token(token);
  oauth::StoreSettings s;
  s.refresh_token = std::move(token);
  s.clock = std::move(clock);
  // Only a guard against a hang: a sanitizer build on a loaded machine may take
  // well over 20 s for a 10 MiB piece through the fake server.
  s.client.request_timeout = 180s;
  auto store = DropboxStore::create(config_for(fake), std::move(s));
  EXPECT_TRUE(store);
  return *store;
}

// Global because the factory's lambdas capture nothing. The first starts a new fake with a store
// on it, the second opens another store on the same fake and so finds the same files, and the
// third drops the fake.
std::shared_ptr<FakeDropbox> g_fake;
testing::StoreFactory dropbox_factory() {
  return {"dropbox",
          [] {
            g_fake = std::make_shared<FakeDropbox>();
            return make_store(*g_fake, std::make_shared<FakeClock>());
          },
          [] { return make_store(*g_fake, std::make_shared<FakeClock>()); },
          [] { g_fake.reset(); }};
}
VELMORA_STORE_CONFORMANCE(Dropbox, dropbox_factory());

class DropboxStoreTest : public ::testing::Test {
 protected:
  // Declaration order matters: make_store uses fake and clock, so both must be built before store.
  // In reverse, the fixture lets go of the store before the server.
  FakeDropbox fake;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<DropboxStore> store = make_store(fake, clock);

  // Searches from the newest request back, so a path used twice in a test, such as delete_v2,
  // gives the later one.
  testing::FakeRequest last(std::string_view path) {
    auto reqs = fake.server().requests();
    for (auto it = reqs.rbegin(); it != reqs.rend(); ++it) {
      if (it->path == path) return *it;
    }
    ADD_FAILURE() << "no request to " << path;
    return {};
  }
};

TEST_F(DropboxStoreTest, RequestArgumentsAreTheGoldenJson) {
  ASSERT_TRUE(store->put("disks/ab/obj/cd", to_bytes("x")));
  auto up = last("/2/files/upload");
  EXPECT_EQ(
      up.header("Dropbox-API-Arg"),
      R"({"mode":"overwrite","mute":true,"path":"/disks/ab/obj/cd","strict_conflict":false})");
  EXPECT_EQ(up.header("Content-Type"), "application/octet-stream");
  // The key has a leading '/' here and none in the upload, yet both must name the same path.
  ASSERT_TRUE(store->get("/disks/ab/obj/cd"));
  EXPECT_EQ(last("/2/files/download").header("Dropbox-API-Arg"), R"({"path":"/disks/ab/obj/cd"})");
  ASSERT_TRUE(store->remove("disks/ab/obj/cd"));
  EXPECT_EQ(last("/2/files/delete_v2").body, R"({"path":"/disks/ab/obj/cd"})");
  ASSERT_TRUE(store->list("/disks/d1/"));
  EXPECT_EQ(last("/2/files/list_folder").body, R"({"path":"/disks/d1","recursive":true})");
  ASSERT_TRUE(store->remove_prefix("disks/ab/"));
  EXPECT_EQ(last("/2/files/delete_v2").body, R"({"path":"/disks/ab"})");
  // The refresh form, in its order, without a secret or a scope.
  EXPECT_EQ(last("/oauth2/token").body,
            "grant_type=refresh_token&refresh_token=rt-d&client_id=appkey123456789");
}

TEST_F(DropboxStoreTest, ListingFollowsCursorsAndRefusesBrokenPages) {
  // Five files at two per page make pages of 2, 2 and 1: one list_folder and two continue
  // requests.
  fake.set_page_size(2);
  for (const char* p :
       {"/disks/d1/a", "/disks/d1/b", "/disks/d1/c", "/disks/d1/d", "/disks/d1/e", "/other/z"}) {
    fake.put_file(p, "");
  }
  auto keys = store->list("disks/d1");
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{"disks/d1/a", "disks/d1/b", "disks/d1/c", "disks/d1/d",
                                             "disks/d1/e"}));
  EXPECT_EQ(fake.server().count("POST", "/2/files/list_folder/continue"), 2u);
  // An empty prefix lists from the root, so "/other/z" joins the five keys under disks/d1.
  EXPECT_EQ(store->list("")->size(), 6u);
  EXPECT_TRUE(store->list("missing")->empty());

  // Mend: more pages promised without a cursor, or a page that is not JSON,
  // fail the listing instead of ending it short.
  for (const char* body : {R"({"entries":[],"has_more":true})", "<html>"}) {
    SCOPED_TRACE(body);
    // The first page stays good and only its continuation is broken. Three scripted answers cover
    // the three attempts the store makes; with fewer, a retry would reach the fake's proper page
    // and the listing would succeed.
    fake.script().add("POST", "/2/files/list_folder/continue", FakeResponse::json(200, body), 3);
    auto r = store->list("disks/d1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StorageErrorKind::Backend);
  }
}

TEST_F(DropboxStoreTest, RateLimitsAndRetries) {
  fake.put_file("/k", "v");
  struct Case {
    std::string path;
    std::optional<std::string> retry_after;
    Clock::Duration wait;
  };
  // Waits are held between 1 s and 30 s: "0" gives 1 s and "120" gives 30 s. "+7" is read as 7,
  // while "-5", "5.5" and an absent header fall back to 1 s. The delete comes last because it
  // removes "/k", which the downloads before it need.
  const Case cases[] = {
      {"/2/files/download", "0", 1s},
      {"/2/files/download", "5", 5s},
      {"/2/files/download", "120", 30s},
      {"/2/files/download", "+7", 7s},
      {"/2/files/download", "-5", 1s},
      {"/2/files/download", "5.5", 1s},
      {"/2/files/download", std::nullopt, 1s},
      // A delete's 429 is an ordinary failure: the ordinary delay.
      {"/2/files/delete_v2", "20", 150ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.retry_after.value_or("<absent>"));
    auto answer = FakeResponse::json(429, R"({"error_summary":"too_many_requests/"})");
    if (c.retry_after) answer.headers.emplace_back("Retry-After", *c.retry_after);
    // A single scripted 429, after which the fake answers normally: the call succeeds and exactly
    // one sleep is added.
    fake.script().add("POST", c.path, answer);
    const auto before = clock->sleeps().size();
    if (c.path == "/2/files/download") {
      ASSERT_TRUE(store->get("k"));
    } else {
      ASSERT_TRUE(store->remove("k"));
    }
    ASSERT_EQ(clock->sleeps().size(), before + 1);
    EXPECT_EQ(clock->sleeps().back(), c.wait);
  }
  // This 409 does not mention not_found, so it is an ordinary Backend error, repeated until the
  // three attempts are used up.
  fake.server().fail_always("POST", "/2/files/upload", FakeFault::with_status(409, "conflict"));
  auto r = store->put("/x", to_bytes("v"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "upload /x: 409 Conflict conflict");
  EXPECT_EQ(fake.server().count("POST", "/2/files/upload"), 3u);
}

TEST_F(DropboxStoreTest, TokenLifetimeDefaultsToFourHoursAndA401Refreshes) {
  // With no lifetime in the token answer the default of four hours applies. The token is renewed
  // 60 s before its end: 14400 s - 60 s = 14340 s, checked one nanosecond before that point and
  // exactly on it.
  fake.oauth().set_expires_in(std::nullopt);
  fake.put_file("/k", "v");
  ASSERT_TRUE(store->get("k"));
  clock->advance(14340s - 1ns);
  ASSERT_TRUE(store->get("k"));
  EXPECT_EQ(fake.oauth().refreshes(), 1u);
  clock->advance(1ns);
  ASSERT_TRUE(store->get("k"));
  EXPECT_EQ(fake.oauth().refreshes(), 2u);
  // 401, then a refused refresh: AuthRevoked after two attempts.
  fake.oauth().expire_access_tokens();
  fake.oauth().revoke("rt-d");
  // Clears the earlier requests so that the counts below cover only the failing call.
  fake.server().clear_log();
  // The first attempt is answered 401 and drops its token; the second fails at the refresh, before
  // any download is sent. That leaves one request on each path, and AuthRevoked is not retried.
  EXPECT_EQ(store->get("k").error().kind(), StorageErrorKind::AuthRevoked);
  EXPECT_EQ(fake.server().count("POST", "/2/files/download"), 1u);
  EXPECT_EQ(fake.server().count("POST", "/oauth2/token"), 1u);
  // Usage gives nothing rather than an error.
  EXPECT_EQ(store->usage().value(), StoreUsage{});
}

TEST_F(DropboxStoreTest, UsageAndLinking) {
  EXPECT_EQ(store->usage().value(), (StoreUsage{123, 456}));
  // An allocation without "allocated" leaves only the total unknown; the used figure is still
  // reported.
  fake.set_usage_json(R"({"used":123,"allocation":{".tag":"team"}})");
  EXPECT_EQ(store->usage().value(), (StoreUsage{123, std::nullopt}));

  const DropboxConfig config = config_for(fake);
  // Registers a one-time code and the refresh token the fake hands out for it.
  fake.oauth().add_code("c1", "rt-linked");
  auto linked = dropbox_exchange_code(config, "appkey123456789", "c1", "ver", "http://l/");
  ASSERT_TRUE(linked) << linked.error().display();
  EXPECT_EQ(linked->refresh_token, "rt-linked");
  EXPECT_EQ(linked->label, "Ada Lovelace");
  EXPECT_EQ(last("/oauth2/token").body,
            "code=c1&grant_type=authorization_code&client_id=appkey123456789&code_verifier=ver"
            "&redirect_uri=http%3A%2F%2Fl%2F");
  // Without a display name the label falls back to the email.
  fake.set_account_json(R"({"name":{},"email":"ada@example.com"})");
  fake.oauth().add_code("c2", "rt2");
  EXPECT_EQ(dropbox_exchange_code(config, "k", "c2", "v", "r")->label, "ada@example.com");
  fake.oauth().add_code("c3", "");
  // Linking fails if no refresh token comes back, because the account could not be used once the
  // access token ran out.
  EXPECT_EQ(dropbox_exchange_code(config, "k", "c3", "v", "r").error().text(),
            "Dropbox non ha restituito un refresh token (serve token_access_type=offline)");
}

}  // namespace
}  // namespace velmora
