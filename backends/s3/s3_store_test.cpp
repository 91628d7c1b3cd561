// The S3 store: retention dates and listing pages as tables, the shared store suite and
// paging against s3rver on loopback behind a front of ours that checks every signature with
// an independent SigV4 (botocore), and object lock, error texts and retries against a fake
// of ours on an injected clock.

#include "backends/s3/s3_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/fakes/fake_http_server.hpp"
#include "tests/fakes/loopback_server.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/store_conformance.hpp"

namespace velmora {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeFault;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

// sys_days gives midnight UTC of the date, and the rest is added to it as durations. The last
// argument is a count of nanoseconds, so half a second is written 500000000.
WallTime at(int y, unsigned m, unsigned d, int hh, int mm, int ss, long long ns = 0) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} +
         nanoseconds{ns};
}

// Each row adds whole days to an instant and expects the time of day unchanged, so only the date
// part moves.
TEST(S3RetainUntil, Dates) {
  struct Case {
    WallTime now;
    std::uint32_t days;
    std::string text;
  };
  // The rows cover trimming of the fraction (.500000000 prints as .5, while a single nanosecond
  // needs all nine digits), a leap day, a year change and the upper limit. From 2025-01-01,
  // 2912807 days reach 9999-12-31 and one day more gives the empty string. The largest 32-bit
  // count must also come out empty, not wrap round to a date that looks valid.
  const std::vector<Case> cases = {
      {at(2025, 3, 1, 10, 20, 30, 500000000), 30, "2025-03-31T10:20:30.5Z"},
      {at(2025, 3, 1, 10, 20, 30, 123450000), 30, "2025-03-31T10:20:30.12345Z"},
      {at(2025, 3, 1, 10, 20, 30, 1), 1, "2025-03-02T10:20:30.000000001Z"},
      {at(2025, 3, 1, 10, 20, 30), 30, "2025-03-31T10:20:30Z"},
      {at(2025, 3, 1, 10, 20, 30), 0, "2025-03-01T10:20:30Z"},
      {at(2024, 2, 28, 23, 59, 59), 1, "2024-02-29T23:59:59Z"},
      {at(2025, 12, 31, 0, 0, 0), 1, "2026-01-01T00:00:00Z"},
      {at(2025, 1, 1, 0, 0, 0), 2912807, "9999-12-31T00:00:00Z"},
      {at(2025, 1, 1, 0, 0, 0), 2912808, ""},
      {at(2025, 1, 1, 0, 0, 0), 4294967295u, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(s3_retain_until_date(c.now, c.days), c.text) << c.text;
}

TEST(S3ListPage, Pages) {
  // The namespace is the one S3 puts on its listings. The fake's page() below leaves it out, so
  // the parser has to accept the root element both with and without it.
  const std::string ns = "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  // Keys must come back with entities decoded (a&amp;b becomes a&b), UTF-8 intact and in document
  // order, while elements such as Name, KeyCount and Size are passed over. The token is opaque
  // text whose '+', '/' and '=' must survive unchanged.
  auto page = s3_parse_list_page(
      ns +
      "<Name>b</Name><Prefix>d/</Prefix><KeyCount>2</KeyCount><IsTruncated>true</IsTruncated>"
      "<Contents><Key>d/a&amp;b</Key><Size>3</Size></Contents>"
      "<Contents><Key>d/ü c</Key></Contents>"
      "<NextContinuationToken>1+a/b==</NextContinuationToken></ListBucketResult>");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->keys, (std::vector<std::string>{"d/a&b", "d/ü c"}));
  EXPECT_EQ(page->next_token, "1+a/b==");
  // A final page may hold no keys at all; that is a valid empty result and not an error.
  auto last = s3_parse_list_page(ns + "<IsTruncated>false</IsTruncated></ListBucketResult>");
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->keys.empty());
  EXPECT_FALSE(last->next_token);

  // Accepting one of these as a page would end a listing early and report a partial set of keys as
  // complete. The <Error> document is well-formed XML, so the parser must check the root element
  // too.
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"cut short", ns + "<Contents><Key>a</Key></Contents><Conte"},
      {"not XML", "Internal error"},
      {"another document", "<Error><Code>x</Code></Error>"},
      {"truncated without a token", ns + "<IsTruncated>true</IsTruncated></ListBucketResult>"},
      {"empty", ""},
  };
  for (const auto& [label, body] : broken) EXPECT_FALSE(s3_parse_list_page(body)) << label;
}

TEST(S3Build, RefusalsAtConstruction) {
  struct Case {
    std::string endpoint;
    std::optional<std::uint32_t> lock;
    bool accepted;
  };
  // Plain http passes only for the loopback address, and an endpoint without a scheme is refused.
  // The lock rows use the default system clock: 1 day is fine, 0 is refused, and 4000000 days
  // (nearly 11,000 years) would pass the year 9999.
  const std::vector<Case> cases = {
      {"https://s3.example.com", std::nullopt, true},
      {"http://127.0.0.1:9000/", std::nullopt, true},
      {"http://s3.example.com", std::nullopt, false},
      {"s3.example.com", std::nullopt, false},
      {"https://s3.example.com", 1, true},
      {"https://s3.example.com", 0, false},
      {"https://s3.example.com", 4000000, false},
  };
  for (const auto& c : cases) {
    auto s = c.lock ? S3Store::create_with_object_lock("s3:x", "b", c.endpoint, "us-east-1", "a",
                                                       "s", *c.lock)
                    : S3Store::create("s3:x", "b", c.endpoint, "us-east-1", "a", "s");
    // In the failure message 99 stands for a row without a lock, since no row uses 99 days.
    EXPECT_EQ(s.has_value(), c.accepted) << c.endpoint << " " << c.lock.value_or(99);
    if (!s) {
      EXPECT_EQ(s.error().kind(), StorageErrorKind::Backend);
      // The prefix tells an error of construction from a refused request, whose text starts with
      // "Got HTTP".
      EXPECT_TRUE(s.error().text().starts_with("S3: ")) << s.error().text();
    }
  }
}

// ---------------------------------------------------------------------------------------
// s3rver on loopback

// A fresh bucket for each store a test asks for.
constexpr int kBuckets = 24;
// Shared by the whole test process and atomic, so two stores never draw the same number.
std::atomic<int> next_bucket{0};

// s3rver, reached only through the signature-checking front.
struct S3Servers {
  // The front is started only once s3rver runs and stays null otherwise. That is why running()
  // tests the pointer, why error() looks at s3rver first, and why endpoint() may be called only
  // after running() has returned true. Members are destroyed in reverse order, so the front goes
  // before the server it forwards to.
  std::unique_ptr<testing::S3rver> s3;
  std::unique_ptr<testing::SigV4Front> front;
  bool running() const { return s3->running() && front && front->running(); }
  std::string error() const { return !s3->running() ? s3->error() : front->error(); }
  std::string endpoint() const { return front->endpoint(); }
};

// Both servers start at the first call and are then shared by the tests until the process exits. A
// failed start is kept and not tried again, so callers must check running() before they use the
// endpoint.
S3Servers& s3rver() {
  static std::unique_ptr<S3Servers> servers = [] {
    std::vector<std::string> buckets;
    for (int i = 0; i < kBuckets; ++i) buckets.push_back("bucket" + std::to_string(i));
    auto s = std::make_unique<S3Servers>();
    s->s3 = testing::S3rver::start(buckets);
    // The front checks signatures with this key pair, so it has to match the access key and
    // default secret that s3rver_store signs with.
    if (s->s3->running()) s->front = testing::SigV4Front::start(s->s3->port(), "S3RVER", "S3RVER");
    return s;
  }();
  return *servers;
}

// Only the waits between retries go through `clock`; signatures are dated by `wall`. A test can
// therefore inject a fake clock and still sign with the current time, which the front demands.
std::shared_ptr<S3Store> s3rver_store(const std::string& bucket,
                                      std::shared_ptr<Clock> clock = steady_clock(),
                                      std::string secret = "S3RVER",
                                      std::function<WallTime()> wall = nullptr) {
  S3Options o;
  o.clock = std::move(clock);
  // Assigning the null default would replace the system clock in S3Options with an empty function,
  // and calling that throws.
  if (wall) o.wall = std::move(wall);
  auto s = S3Store::create("s3:" + s3rver().endpoint() + "/" + bucket, bucket, s3rver().endpoint(),
                           "us-east-1", "S3RVER", std::move(secret), o);
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded here
  // and the caller gets a null store.
  EXPECT_TRUE(s) << s.error().display();
  return s ? *s : nullptr;
}

// Running out of buckets fails the test, but the modulo still yields a bucket that exists: number
// 24 falls back to bucket0. The test then fails with the message about kBuckets and not with a
// confusing NoSuchBucket.
std::string fresh_bucket() {
  const int n = next_bucket++;
  EXPECT_LT(n, kBuckets) << "more stores than buckets: raise kBuckets";
  return "bucket" + std::to_string(n % kBuckets);
}

// The first function takes a fresh bucket and remembers its name; the second builds another store
// over that same bucket, so it sees what the first one wrote. They share the name through a
// shared_ptr because both outlive this call. The metadata suffix is 22 characters long, which
// leaves 255 - 22 = 233 for a name.
testing::StoreFactory s3rver_factory() {
  auto bucket = std::make_shared<std::string>();
  testing::StoreFactory f{
      "s3rver",
      [bucket]() -> std::shared_ptr<ObjectStore> {
        if (!s3rver().running()) {
          ADD_FAILURE() << "s3rver did not start: " << s3rver().error();
          return nullptr;
        }
        *bucket = fresh_bucket();
        return s3rver_store(*bucket);
      },
      [bucket]() -> std::shared_ptr<ObjectStore> { return s3rver_store(*bucket); }, nullptr};
  // s3rver keeps an object as a file named after its key with "._S3rver_metadata.json"
  // beside it (S3 itself takes keys of 1024 bytes).
  f.longest_name = 255 - std::string_view("._S3rver_metadata.json").size();
  return f;
}

VELMORA_STORE_CONFORMANCE(S3, s3rver_factory());

class S3rverTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests of this fixture may
  // use the endpoint without checking again.
  void SetUp() override { ASSERT_TRUE(s3rver().running()) << s3rver().error(); }
};

TEST_F(S3rverTest, ListingAcrossPagesAndPrefixAsText) {
  // A ListObjectsV2 answer carries at most 1000 keys, so 1105 force the store to follow a
  // continuation token.
  constexpr int kKeys = 1105;
  auto s = s3rver_store(fresh_bucket());
  // Sixteen threads share one store and draw indices from this counter until it reaches kKeys, so
  // each key is written once. Failures are only counted in the threads and asserted after the
  // join.
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i; (i = next++) < kKeys;) {
        char key[64];
        // The zero padding makes text order equal to numeric order, which the checks on the sorted
        // list rely on.
        std::snprintf(key, sizeof key, "disks/ab/obj/%05d", i);
        if (!s->put(key, to_bytes("x"))) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failed.load(), 0);
  ASSERT_TRUE(s->put("disks/abc/obj/1", to_bytes("y")));

  auto all = s->list("disks/ab");
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ(all->size(), kKeys + 1u);  // the prefix is text: disks/abc counts too
  std::vector<std::string> sorted = *all;
  // The copy is sorted to compare it without relying on the service's order. If unique() finds
  // nothing to drop, no key was returned twice where two pages meet.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_EQ(sorted.front(), "disks/ab/obj/00000");
  // '/' sorts before 'c', so the single disks/abc key comes last and index 1104 is still the
  // highest key under disks/ab/.
  EXPECT_EQ(sorted[kKeys - 1], "disks/ab/obj/01104");
  EXPECT_EQ(s->list("disks/ab/")->size(), static_cast<std::size_t>(kKeys));
}

TEST_F(S3rverTest, MissingKeyAtOnceAndMissingBucketRefused) {
  auto clock = std::make_shared<FakeClock>();
  auto s = s3rver_store(fresh_bucket(), clock);
  // A missing object is a final answer: it is reported as not found without a retry, so the fake
  // clock records no sleep.
  EXPECT_EQ(s->get("disks/none/obj/1").error(), StorageError::not_found());
  EXPECT_TRUE(clock->sleeps().empty());
  EXPECT_EQ(s->usage(), StoreUsage{});

  // The same status 404 has another meaning here: with the bucket missing, the upload is a refused
  // request, hence Backend. It is retried, and the two sleeps of 150 ms and 300 ms mean three
  // attempts.
  auto nowhere = s3rver_store("no-such-bucket", clock);
  auto put = nowhere->put("k", to_bytes("v"));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind(), StorageErrorKind::Backend);
  EXPECT_TRUE(put.error().text().starts_with("Got HTTP 404 with content '")) << put.error().text();
  EXPECT_NE(put.error().text().find("NoSuchBucket"), std::string::npos);
  EXPECT_EQ(clock->sleeps(), (std::vector<Clock::Duration>{150ms, 300ms}));
}

// Requests the front refuses before s3rver sees them: a wrong secret, a signature made
// outside the time window, a signed header changed on the way, and a request replayed once
// its signature's window has passed.
TEST_F(S3rverTest, RequestsWhoseSignatureDoesNotHoldAreRefused) {
  const std::string bucket = fresh_bucket();
  auto clock = std::make_shared<FakeClock>();
  auto wrong = s3rver_store(bucket, clock, "not-the-secret");
  auto put = wrong->put("k", to_bytes("v"));
  ASSERT_FALSE(put);
  EXPECT_NE(put.error().text().find("SignatureDoesNotMatch"), std::string::npos)
      << put.error().text();
  // The secret is right this time, but the wall clock runs 16 minutes behind, past the 15 minutes
  // S3 tolerates, so only the date can cause the refusal.
  auto stale = s3rver_store(bucket, clock, "S3RVER", [] {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() -
                                                                  std::chrono::minutes(16));
  });
  auto late = stale->put("k", to_bytes("v"));
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().text().find("RequestTimeTooSkewed"), std::string::npos)
      << late.error().text();

  auto good = s3rver_store(bucket, clock);
  // The space, the '+' and the 'é' must be percent-encoded the same way in the request and in the
  // text that is signed. They are tried in the path by put and get, and in the query by the
  // listing.
  ASSERT_TRUE(good->put("disks/a b+c/obj/é", to_bytes("v")));
  ASSERT_EQ(good->get("disks/a b+c/obj/é"), to_bytes("v"));
  ASSERT_EQ(good->list("disks/a b+c/"), std::vector<std::string>{"disks/a b+c/obj/é"});

  // The store's last GET as it went through, replayed by hand.
  auto http = http::HttpClient::create();
  ASSERT_TRUE(http);
  // A listing is a GET too, so the request captured here is the list call just above, with its
  // query string as part of the target.
  auto last = (*http)->send({"GET", s3rver().endpoint() + "/__front/last?method=GET"});
  ASSERT_TRUE(last);
  ASSERT_EQ(last->status, 200);
  const auto seen = nlohmann::json::parse(last->body_text());
  // Resends the captured target and headers, old signature included, with the value of one header
  // swapped; an empty header name matches none and gives an exact replay. Host and Content-Length
  // are left for the client to write, and Host comes out the same because the endpoint is the
  // same.
  auto replay = [&](const std::string& header, const std::string& value) {
    http::Request r{"GET", s3rver().endpoint() + seen.at("target").get<std::string>()};
    for (const auto& h : seen.at("headers")) {
      std::string name = h.at(0).get<std::string>();
      std::string v = h.at(1).get<std::string>();
      if (name == "Host" || name == "Content-Length") continue;
      if (name == header) v = value;
      r.headers.push_back({name, v});
    }
    auto res = (*http)->send(r);
    EXPECT_TRUE(res);
    return res ? *res : http::Response{};
  };
  // Replayed within the window the request still holds: the check is of the signature,
  // not of a replay cache s3rver does not have.
  EXPECT_TRUE(http::is_success(replay("", "").status));
  // A signed header changed on the way: the date moved by ten seconds, well within the
  // window, so only the signature can tell.
  std::string date;
  for (const auto& h : seen.at("headers")) {
    if (h.at(0).get<std::string>() == "x-amz-date") date = h.at(1).get<std::string>();
  }
  // Also guards the indexing below: had the header not been found, the string would be empty.
  ASSERT_EQ(date.size(), 16u);
  // In YYYYMMDDTHHMMSSZ index 13 is the tens digit of the seconds. 102005 becomes 102015 and
  // 102030 becomes 102000, so the value differs each time but moves by less than a minute.
  date[13] = date[13] == '0' ? '1' : '0';
  auto changed = replay("x-amz-date", date);
  EXPECT_EQ(changed.status, 403);
  EXPECT_NE(changed.body_text().find("SignatureDoesNotMatch"), std::string::npos)
      << changed.body_text();
  // Moves the front's clock 960 seconds (16 minutes) ahead, so the signature accepted above is now
  // too old.
  ASSERT_TRUE((*http)->send({"POST", s3rver().endpoint() + "/__front/advance?seconds=960"}));
  auto replayed = replay("", "");
  EXPECT_EQ(replayed.status, 403);
  EXPECT_NE(replayed.body_text().find("RequestTimeTooSkewed"), std::string::npos)
      << replayed.body_text();
  // The front is shared with the other tests, so its clock must be set back or their fresh
  // signatures would be refused as well. The get that follows shows that it was.
  ASSERT_TRUE((*http)->send({"POST", s3rver().endpoint() + "/__front/advance?seconds=-960"}));
  EXPECT_TRUE(good->get("disks/a b+c/obj/é"));
}

// ---------------------------------------------------------------------------------------
// A fake of ours: object lock, error texts, retries

class S3Fake : public ::testing::Test {
 protected:
  void SetUp() override {
    // Objects live under the key captured from the path, and the GET route looks them up the same
    // way. The handlers hold mutex_ while they touch the maps.
    server_.route("PUT", "/b/(.*)", [this](const FakeRequest& r) {
      std::lock_guard lock(mutex_);
      objects_[r.captures[0]] = r.body;
      return FakeResponse::text(200, "");
    });
    server_.route("GET", "/b/(.+)", [this](const FakeRequest& r) {
      std::lock_guard lock(mutex_);
      auto it = objects_.find(r.captures[0]);
      if (it == objects_.end())
        return FakeResponse::xml(404, "<Error><Code>NoSuchKey</Code></Error>");
      return FakeResponse::text(200, it->second, "application/octet-stream");
    });
    // A delete is acknowledged but leaves objects_ as it is, so a later get would still find the
    // body.
    server_.route("DELETE", "/b/.*",
                  [](const FakeRequest&) { return FakeResponse::text(204, ""); });
    server_.route("GET", "/b", [this](const FakeRequest& r) {
      std::lock_guard lock(mutex_);
      const auto q = r.query_params();
      // The first request of a listing has no token and is looked up under "". A token that no
      // test has registered, for instance one garbled by wrong encoding, gets a 500 and so shows
      // up as an error.
      const std::string token = q.count("continuation-token") ? q.at("continuation-token") : "";
      return pages_.count(token) ? pages_[token] : FakeResponse::text(500, "no page");
    });
  }
  // An empty endpoint means the fake server. The wall clock is read from wall_ at each call, so a
  // test can move time under a living store. The callback captures the fixture, so the store must
  // not outlive it.
  std::shared_ptr<S3Store> make(std::optional<std::uint32_t> lock = std::nullopt,
                                std::string endpoint = "") {
    S3Options o;
    o.clock = clock_;
    o.wall = [this] {
      std::lock_guard lock(mutex_);
      return wall_;
    };
    if (endpoint.empty()) endpoint = server_.base_url();
    auto s = lock ? S3Store::create_with_object_lock("s3:f", "b", endpoint, "eu-west-1", "AK", "SK",
                                                     *lock, o)
                  : S3Store::create("s3:f", "b", endpoint, "eu-west-1", "AK", "SK", o);
    EXPECT_TRUE(s) << s.error().display();
    return *s;
  }
  // A non-empty `next` marks the page as truncated and adds the token. Keys are pasted in without
  // escaping, so they must not contain '<' or '&'.
  static std::string page(const std::vector<std::string>& keys, std::string next = "") {
    std::string out = "<ListBucketResult><IsTruncated>" +
                      std::string(next.empty() ? "false" : "true") + "</IsTruncated>";
    for (const auto& k : keys) out += "<Contents><Key>" + k + "</Key></Contents>";
    if (!next.empty()) out += "<NextContinuationToken>" + next + "</NextContinuationToken>";
    return out + "</ListBucketResult>";
  }

  FakeHttpServer server_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::mutex mutex_;
  // The half second shows up in retention dates as ".5", while the signature date has whole
  // seconds only.
  WallTime wall_ = at(2025, 3, 1, 10, 20, 30, 500000000);
  std::map<std::string, std::string> objects_;
  // Listing answers by the continuation token that asks for them; "" is the first page.
  std::map<std::string, FakeResponse> pages_;
};

TEST_F(S3Fake, ObjectLockHeadersDatesAndIntegrity) {
  auto locked = make(30);
  ASSERT_TRUE(locked->put("disks/a/obj/1", to_bytes("hello world")));
  {
    std::lock_guard lock(mutex_);
    wall_ += days(2);  // the store lives on: a later upload is kept its full 30 days
  }
  ASSERT_TRUE(locked->put("disks/a/obj/2", to_bytes("later")));
  ASSERT_TRUE(locked->get("disks/a/obj/1"));
  ASSERT_TRUE(locked->remove("disks/a/obj/1"));
  pages_[""] = FakeResponse::xml(200, page({"disks/a/obj/2"}));
  ASSERT_TRUE(locked->list("disks/"));

  auto log = server_.requests();
  ASSERT_EQ(log.size(), 5u);
  // In order: put, put, get, remove, list. The first was sent on 1 March, giving 31 March; the
  // other four went out after the clock moved to 3 March, giving 2 April. Reads and deletes carry
  // the lock headers as well.
  const std::vector<std::string> dates = {"2025-03-31T10:20:30.5Z", "2025-04-02T10:20:30.5Z",
                                          "2025-04-02T10:20:30.5Z", "2025-04-02T10:20:30.5Z",
                                          "2025-04-02T10:20:30.5Z"};
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].header("x-amz-object-lock-mode"), "COMPLIANCE") << log[i].method;
    EXPECT_EQ(log[i].header("x-amz-object-lock-retain-until-date"), dates[i]) << i;
    // The header must also be named among the signed headers, so that the signature covers the
    // date.
    EXPECT_NE(log[i].header("Authorization")->find("x-amz-object-lock-retain-until-date"),
              std::string::npos);
  }
  // Uploads carry the MD5 services require for locked writes (base64 of the digest).
  EXPECT_EQ(log[0].header("Content-MD5"), "XrY7u+Ae7tCTyyK7j1rNww==");
  EXPECT_EQ(log[0].header("Content-Type"), "application/octet-stream");
  // Entry 2 is the get, which uploads nothing.
  EXPECT_FALSE(log[2].header("Content-MD5"));

  server_.clear_log();
  auto plain = make();
  ASSERT_TRUE(plain->put("k", to_bytes("v")));
  ASSERT_TRUE(plain->get("k"));
  for (const auto& r : server_.requests()) {
    EXPECT_FALSE(r.header("x-amz-object-lock-mode"));
    EXPECT_FALSE(r.header("x-amz-object-lock-retain-until-date"));
    EXPECT_FALSE(r.header("Content-MD5"));
  }
}

TEST_F(S3Fake, RequestsOnTheWire) {
  auto s = make();
  ASSERT_TRUE(s->put("disks/a b/obj/è+=", to_bytes("v")));
  const auto r = server_.requests().at(0);
  // 'è' is the two UTF-8 bytes C3 A8. A space becomes %20 and never '+', a real '+' becomes %2B,
  // and the slashes of the key stay as path separators.
  EXPECT_EQ(r.path, "/b/disks/a%20b/obj/%C3%A8%2B%3D");
  EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
  // The wall clock stands at 10:20:30.5 and the fraction is dropped. The day in the credential
  // scope below must be the same as in this date.
  EXPECT_EQ(r.header("x-amz-date"), "20250301T102030Z");
  EXPECT_TRUE(
      r.header("Authorization")
          ->starts_with(
              "AWS4-HMAC-SHA256 Credential=AK/20250301/eu-west-1/s3/aws4_request, SignedHeaders="
              "content-type;host;x-amz-content-sha256;x-amz-date, Signature="));
  EXPECT_EQ(s->get("disks/a b/obj/è+="), to_bytes("v"));
  EXPECT_EQ(s->name(), "s3:f");
}

TEST_F(S3Fake, RefusalsRetriesAndOffline) {
  auto s = make();
  server_.fail_always("PUT", "/b/", FakeFault::with_status(500, "boom"));
  // The caller sees the last refusal only after three attempts, with the wait doubling from 150 ms
  // to 300 ms.
  EXPECT_EQ(s->put("k", to_bytes("v")).error(),
            StorageError::backend("Got HTTP 500 with content 'boom'"));
  EXPECT_EQ(server_.count("PUT"), 3u);
  EXPECT_EQ(clock_->sleeps(), (std::vector<Clock::Duration>{150ms, 300ms}));

  server_.clear_faults();
  server_.fail_always("DELETE", "/b/", FakeFault::with_status(403, "\xff\xfe"));
  // These two bytes are not valid UTF-8, so the error text names the problem where the body would
  // otherwise be quoted.
  EXPECT_EQ(s->remove("k").error(),
            StorageError::backend("Got HTTP 403 with a body that is not UTF-8"));

  // Taken after the refusals above, whose retries may have slept. None of the calls from here on
  // may add a sleep.
  auto clock_before = clock_->sleeps().size();
  EXPECT_EQ(s->get("missing").error(), StorageError::not_found());
  EXPECT_EQ(server_.count("GET", "/b/missing"), 1u);
  // A connection broken before the answer is Offline, not retried.
  server_.fail_always("GET", "/b/", FakeFault::reset());
  EXPECT_EQ(s->get("k").error(), StorageError::offline());
  server_.clear_faults();
  EXPECT_EQ(clock_->sleeps().size(), clock_before);

  // Nothing listens on this port, so each operation fails to connect. The store shares clock_, so
  // the last check also proves that it did not wait for a retry.
  auto gone =
      make(std::nullopt, "http://127.0.0.1:" + std::to_string(FakeHttpServer::unused_port()));
  EXPECT_EQ(gone->put("k", to_bytes("v")).error(), StorageError::offline());
  EXPECT_EQ(gone->get("k").error(), StorageError::offline());
  EXPECT_EQ(gone->remove("k").error(), StorageError::offline());
  EXPECT_EQ(gone->list("").error(), StorageError::offline());
  EXPECT_EQ(clock_->sleeps().size(), clock_before);
}

TEST_F(S3Fake, ListingPages) {
  auto s = make();
  // The token holds characters with a meaning of their own in a query. Sent unencoded, the '+'
  // could be read as a space and the fake would find no page for it.
  pages_[""] = FakeResponse::xml(200, page({"a/1", "a/2"}, "t+/="));
  pages_["t+/="] = FakeResponse::xml(200, page({"a/3"}));
  EXPECT_EQ(s->list("a/"), (std::vector<std::string>{"a/1", "a/2", "a/3"}));
  // Prefix and list-type must be repeated on the request for the second page, not just sent with
  // the first.
  for (const auto& r : server_.requests()) {
    EXPECT_EQ(r.query_params().at("list-type"), "2");
    EXPECT_EQ(r.query_params().at("prefix"), "a/");
  }

  struct Case {
    std::string label;
    FakeResponse second;
    std::string text;
  };
  // The first page stays good in these cases, so list has to give up the keys it already holds and
  // return an error, not a partial result. Cutting at 40 characters ends inside the closing
  // IsTruncated tag. In the last row the second page hands back its own token, which would loop
  // for ever if followed. An empty text means that only the kind is checked.
  const std::vector<Case> cases = {
      {"refused second page", FakeResponse::text(503, "slow down"),
       "Got HTTP 503 with content 'slow down'"},
      {"broken second page", FakeResponse::xml(200, page({"a/3"}).substr(0, 40)), ""},
      {"truncated without a token",
       FakeResponse::xml(200,
                         "<ListBucketResult><IsTruncated>true</IsTruncated>"
                         "</ListBucketResult>"),
       "elenco S3 troncato senza NextContinuationToken"},
      {"a token given before", FakeResponse::xml(200, page({"a/3"}, "t+/=")), ""},
  };
  for (const auto& c : cases) {
    pages_["t+/="] = c.second;
    auto r = s->list("a/");
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().kind(), StorageErrorKind::Backend) << c.label;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text) << c.label;
    }
  }
  EXPECT_TRUE(clock_->sleeps().empty());  // a listing is not retried
}

}  // namespace
}  // namespace velmora
