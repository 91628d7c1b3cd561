/*
 * Drives GdriveStore against a FakeGoogleDrive and checks both the results and the exact requests
 * in the fake's log. Retry waits go to a FakeClock, so the tests compare recorded sleeps instead
 * of waiting. Fixture tests get their own fake, clock and store; a second store made over the same
 * fake shows what Drive itself holds, apart from anything the first store remembers. Faults are
 * queued on the fake before the call that should meet them, and the log is cleared where earlier
 * requests would disturb the counts. The shared conformance suite runs over the same make_store.
 */
#include "backends/gdrive/gdrive_store.hpp"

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
using testing::FakeGoogleDrive;
using testing::FakeResponse;
using Sleeps = std::vector<Clock::Duration>;

// All three base addresses point at the one fake, so token, API and upload requests land in a
// single log in the order they were sent. The id and secret are repeated literally in the form
// bodies expected below.
GdriveConfig config_for(const FakeGoogleDrive& fake) {
  return {fake.base_url(), fake.base_url(), fake.base_url(), "client-id", "client-secret-42"};
}

std::shared_ptr<GdriveStore> make_store(FakeGoogleDrive& fake, std::shared_ptr<Clock> clock,
                                        std::string token = "rt-g") {
  // Must come before the move below, which leaves token without a usable value.
  fake.oauth().accept_refresh_token(token);
  oauth::StoreSettings s;
  s.refresh_token = std::move(token);
  s.clock = std::move(clock);
  // Only a guard against a hang: a sanitizer build on a loaded machine may take
  // well over 20 s for a 10 MiB piece through the fake server.
  s.client.request_timeout = 180s;
  auto store = GdriveStore::create(config_for(fake), std::move(s));
  EXPECT_TRUE(store);
  return *store;
}

// Shared by the factory's callbacks, which capture nothing: the first replaces it with an empty
// fake, the second opens another store over the same files and so needs the first to have run, the
// last drops it.
std::shared_ptr<FakeGoogleDrive> g_fake;
testing::StoreFactory gdrive_factory() {
  return {"gdrive",
          [] {
            g_fake = std::make_shared<FakeGoogleDrive>();
            return make_store(*g_fake, std::make_shared<FakeClock>());
          },
          [] { return make_store(*g_fake, std::make_shared<FakeClock>()); },
          [] { g_fake.reset(); }};
}
VELMORA_STORE_CONFORMANCE(Gdrive, gdrive_factory());

class GdriveStoreTest : public ::testing::Test {
 protected:
  // Declaration order matters: store is built from fake and clock, and is destroyed before the
  // fake it talks to.
  FakeGoogleDrive fake;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<GdriveStore> store = make_store(fake, clock);
};

TEST_F(GdriveStoreTest, UploadSendsTheMultipartBodyAndTheIdIsTheLocator) {
  auto id = store->put_located("disks/a/obj/b", to_bytes("DATA"));
  // Two checks: the put succeeded, and it returned a locator at all.
  ASSERT_TRUE(id);
  ASSERT_TRUE(*id);
  const std::string b = "gdwzwtb_fngdlb_rzeecgvd_7c3d0i2o2d39";
  auto reqs = fake.server().requests();
  // The upload has to be the put's last request; a search or deletion sent after it would be
  // compared here instead.
  const auto& upload = reqs.back();
  EXPECT_EQ(upload.path, "/upload/drive/v3/files");
  EXPECT_EQ(upload.query, "uploadType=multipart&fields=id");
  EXPECT_EQ(upload.header("Content-Type"), "multipart/related; boundary=" + b);
  EXPECT_EQ(upload.body, "--" + b + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
                             R"({"name":"disks/a/obj/b","parents":["appDataFolder"]})" + "\r\n--" +
                             b + "\r\nContent-Type: application/octet-stream\r\n\r\nDATA\r\n--" +
                             b + "--\r\n");
  // Read by its locator: one download, no search.
  fake.server().clear_log();
  auto fresh = make_store(fake, clock);
  auto got = fresh->get_located("disks/a/obj/b", *id);
  ASSERT_TRUE(got);
  EXPECT_EQ(to_string(*got), "DATA");
  EXPECT_EQ(fake.server().count("GET", "/drive/v3/files/"), 1u);
  // Paths are counted by prefix, so this count includes the download above; a search by name would
  // make it 2.
  EXPECT_EQ(fake.server().count("GET", "/drive/v3/files"), 1u);
}

// Mend: Drive never keeps two files of one name behind.
TEST_F(GdriveStoreTest, OneFilePerNameAcrossRetriesRewritesAndForeignCopies) {
  // The first attempt stores its file but its answer is lost; the retry stores
  // another. The older one goes.
  fake.lose_upload_answers(1);
  ASSERT_TRUE(store->put("k", to_bytes("v1")));
  EXPECT_EQ(fake.count_named("k"), 1u);
  // A single wait means a single retry; deleting the leftover copy caused no further one.
  EXPECT_EQ(clock->sleeps(), (Sleeps{150ms}));
  // A second put of the name replaces the first.
  ASSERT_TRUE(store->put("k", to_bytes("v2")));
  EXPECT_EQ(fake.count_named("k"), 1u);
  EXPECT_EQ(to_string(*make_store(fake, clock)->get("k")), "v2");

  // Copies another client left: a fresh store reads the newest, and a delete
  // removes every one, so the space is really freed.
  fake.add_file("d", "old");
  // Added second on purpose: the order decides which copy is the newest.
  fake.add_file("d", "new");
  auto fresh = make_store(fake, clock);
  EXPECT_EQ(to_string(*fresh->get("d")), "new");
  ASSERT_TRUE(fresh->remove("d"));
  EXPECT_EQ(fake.count_named("d"), 0u);
  EXPECT_EQ(fresh->get("d").error().kind(), StorageErrorKind::NotFound);
}

TEST_F(GdriveStoreTest, ListingPagesByThousandsAndFillsTheIdCache) {
  for (int i = 0; i < 2500; ++i) fake.add_file("disks/ab/" + std::to_string(i), "");
  fake.add_file("disks/abc/x", "");
  fake.add_file("other", "");
  fake.server().clear_log();
  // The leading slash is ignored: the stored names have none.
  auto keys = store->list("/disks/ab");
  ASSERT_TRUE(keys) << keys.error().display();
  EXPECT_EQ(keys->size(), 2501u);  // disks/abc/x starts with the prefix too
  auto reqs = fake.server().requests();
  std::vector<std::string> tokens;
  for (const auto& r : reqs) {
    // A request without a pageToken reads as "", which is why the first expected entry is empty.
    if (r.path == "/drive/v3/files") tokens.push_back(r.query_params()["pageToken"]);
  }
  // The 2502 files, "other" included, take three pages: the query has no name filter, so the
  // prefix is applied by the store after the names arrive.
  EXPECT_EQ(tokens, (std::vector<std::string>{"", "1000", "2000"}));
  EXPECT_TRUE(store->cached_id("disks/ab/2499"));
  // reqs[0] is the token refresh that the store's first use brings; the first page follows it.
  EXPECT_EQ(reqs[1].query,
            "q=%27appDataFolder%27+in+parents+and+trashed+%3D+false&spaces=appDataFolder"
            "&fields=nextPageToken%2Cfiles%28id%2Cname%29&pageSize=1000");

  // remove_prefix deletes every file under the prefix, and nothing for "/".
  ASSERT_TRUE(store->remove_prefix("disks/abc"));
  EXPECT_EQ(fake.files().size(), 2501u);
  fake.server().clear_log();
  ASSERT_TRUE(store->remove_prefix("/"));
  // No request at all, not just no deletion: the store does not even list.
  EXPECT_EQ(fake.server().count(), 0u);
}

// Mend: a page that is not a page fails the listing instead of ending it short.
TEST_F(GdriveStoreTest, AMalformedListingPageIsABackendError) {
  // With one file per page the two files cannot share an answer, so taking a bad page for the last
  // one would silently lose keys.
  fake.set_page_size(1);
  fake.add_file("a", "");
  fake.add_file("b", "");
  fake.script().add("GET", "/drive/v3/files", FakeResponse::text(200, "<html>"), 1);
  // Valid JSON with status 200, but without a file list: read leniently it would pass for an empty
  // last page.
  fake.script().add("GET", "/drive/v3/files", FakeResponse::json(200, "{}"), 2);
  auto r = store->list("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Backend);
}

TEST_F(GdriveStoreTest, RateLimitsWaitTwoSecondsAndOtherRefusalsQuoteTheBody) {
  fake.add_file("k", "v");
  struct Case {
    int status;
    std::string body;
    std::optional<StorageErrorKind> kind;  // nothing: the retry succeeds
    Sleeps sleeps;
  };
  // A 403 counts as a rate limit only when its body names one of these reasons; it then waits 2 s
  // like a 429, while a 500 takes the ordinary 150 ms.
  const Case cases[] = {
      {429, "", std::nullopt, {2s}},
      {403, R"({"reason":"userRateLimitExceeded"})", std::nullopt, {2s}},
      {403, R"({"reason":"rateLimitExceeded"})", std::nullopt, {2s}},
      {500, "x", std::nullopt, {150ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A new store knows no id for "k", so its get has to search by name and meets the fault.
    auto fresh = make_store(fake, clock);
    // The clock is shared by all cases, so only the sleeps added from here on are compared: the
    // second case starts at 1 and skips the first one's 2 s.
    const auto before = clock->sleeps().size();
    fake.server().fail("GET", "/drive/v3/files", FakeFault::with_status(c.status, c.body));
    ASSERT_TRUE(fresh->get("k"));
    auto sleeps = clock->sleeps();
    EXPECT_EQ(Sleeps(sleeps.begin() + static_cast<long>(before), sleeps.end()), c.sleeps);
  }
  fake.server().fail_always("GET", "/drive/v3/files", FakeFault::with_status(403, "forbidden"));
  auto r = make_store(fake, clock)->get("k");
  ASSERT_FALSE(r);
  // A 403 without a rate limit reason is final. The text is the operation, the status with its
  // phrase, then the body.
  EXPECT_EQ(r.error().text(), "files.list (name): 403 Forbidden forbidden");
}

TEST_F(GdriveStoreTest, RefreshUsesTheClientSecretWhichNeverReachesAnErrorText) {
  fake.add_file("k", "v");
  // Fails one refresh only; the get succeeds because the refresh is tried again. The failed
  // attempt is logged too, as forms[0].
  fake.server().fail("POST", "/token",
                     FakeFault::with_status(500, "client_secret=client-secret-42 rejected"), 1);
  ASSERT_TRUE(store->get("k"));
  auto forms = fake.server().requests();
  EXPECT_EQ(forms[0].body,
            "grant_type=refresh_token&refresh_token=rt-g&client_id=client-id"
            "&client_secret=client-secret-42");
  fake.server().fail_always("POST", "/token",
                            FakeFault::with_status(500, "secret client-secret-42 rt-g"));
  // Without this the access token from the get above could be returned with no request sent.
  store->session().invalidate_token();
  auto r = store->session().access_token();
  ASSERT_FALSE(r);
  // The server echoed both the client secret and the refresh token; each is masked separately.
  EXPECT_EQ(r.error().text(), "refresh token Google: 500 Internal Server Error secret *** ***");
  // The standing 500 would otherwise hide the revocation, which must be told apart by its kind.
  fake.server().clear_faults();
  fake.oauth().revoke("rt-g");
  EXPECT_EQ(store->session().access_token().error().kind(), StorageErrorKind::AuthRevoked);
}

TEST_F(GdriveStoreTest, UsageReadsTheQuotaAndNeverFails) {
  EXPECT_EQ(store->usage().value(), (StoreUsage{1234, 15000000000}));
  // A signed number in a string still reads as 5, and a missing limit leaves the total empty.
  fake.set_about_json(R"({"storageQuota":{"usage":"+5"}})");
  EXPECT_EQ(store->usage().value(), (StoreUsage{5, std::nullopt}));
  // The fault hits one request, so a retry would have read 5 again: usage gives up at the first
  // refusal and returns an empty value.
  fake.server().fail("GET", "/drive/v3/about", FakeFault::with_status(429));
  EXPECT_EQ(store->usage().value(), StoreUsage{});
}

// Uploads, downloads, searches, deletions, listings, refreshes and the error answers between
// them all travel over the connections the store already has: a connection dropped after
// some kind of answer (a 204, a 404, a 401, a 500) or a request kind sent elsewhere would
// show as more connections than requests in flight.
TEST_F(GdriveStoreTest, EveryKindOfRequestReusesTheConnectionsInFlight) {
  constexpr int kInFlight = 16;
  constexpr int kRounds = 3;
  const std::size_t before = fake.server().connections_accepted();
  // The error answers one after another: were any of them to cost its connection, these
  // alone would open more than kInFlight.
  for (int i = 0; i < kInFlight / 2; ++i) {
    const std::string key = "e/" + std::to_string(i);
    fake.server().fail("POST", "/upload/drive/v3/files", FakeFault::with_status(500), 1);
    ASSERT_TRUE(store->put(key, to_bytes("a")));
    fake.lose_upload_answers(1);
    ASSERT_TRUE(store->put(key, to_bytes("b")));
    // The download is refused once with a 401, and the get must still succeed.
    fake.server().fail("GET", "/drive/v3/files/", FakeFault::with_status(401), 1);
    ASSERT_TRUE(store->get(key));
    ASSERT_TRUE(store->remove(key));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kInFlight; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      const std::string key = "c/" + std::to_string(t);
      // Failures are counted, not asserted: ASSERT_TRUE in here would only return from the lambda,
      // and the test would go on.
      auto check = [&](bool ok) {
        if (!ok) ++failures;
      };
      for (int round = 0; round < kRounds; ++round) {
        // Differs in each round ("c/3@0", then "c/3@1"), so a read that returns the previous
        // round's value is caught.
        const std::string value = key + "@" + std::to_string(round);
        check(store->put(key, to_bytes(value)).has_value());
        auto got = store->get(key);
        check(got && to_string(*got) == value);
        // An id Drive does not know must not fail the read: the key still leads to the current
        // file.
        auto stale = store->get_located(key, std::string("no-such-id"));
        check(stale && to_string(*stale) == value);
        auto missing = store->get("missing/" + key);
        check(!missing && missing.error().kind() == StorageErrorKind::NotFound);
        // Removing a key that does not exist counts as success.
        check(store->remove("gone/" + key).has_value());
        check(store->usage().has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto keys = store->list("c/");
  ASSERT_TRUE(keys);
  // Three puts per key still leave one file per name, so 16 keys and not 48.
  EXPECT_EQ(keys->size(), static_cast<std::size_t>(kInFlight));
  ASSERT_TRUE(store->remove_prefix("c/"));
  EXPECT_TRUE(fake.files().empty());
  // The threads alone make 16 x 3 x 6 = 288 store calls, yet no more connections than threads may
  // have been opened.
  EXPECT_LE(fake.server().connections_accepted() - before, static_cast<std::size_t>(kInFlight));
}

TEST(GdriveLinking, CodeExchangeSendsTheSecretAndLabelsTheAccount) {
  FakeGoogleDrive fake;
  const GdriveConfig config = config_for(fake);
  fake.oauth().add_code("c1", "rt-linked");
  auto linked =
      gdrive_exchange_code(config, "client-id", "client-secret-42", "c1", "ver", "http://l/");
  ASSERT_TRUE(linked) << linked.error().display();
  EXPECT_EQ(linked->refresh_token, "rt-linked");
  EXPECT_EQ(linked->label, "ada@example.com");
  auto reqs = fake.server().requests();
  EXPECT_EQ(reqs[0].body,
            "code=c1&grant_type=authorization_code&client_id=client-id"
            "&client_secret=client-secret-42&code_verifier=ver&redirect_uri=http%3A%2F%2Fl%2F");
  // The account label comes from this second request, not from the token answer.
  EXPECT_EQ(reqs[1].query, "fields=user");
  // The code is accepted but the answer carries no refresh token; the link must fail, with a text
  // that names the parameters needed to get one.
  fake.oauth().add_code("c2", std::nullopt);
  auto missing = gdrive_exchange_code(config, "client-id", "s", "c2", "v", "r");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "Google non ha restituito un refresh token (servono access_type=offline e "
            "prompt=consent)");
}

}  // namespace
}  // namespace velmora
