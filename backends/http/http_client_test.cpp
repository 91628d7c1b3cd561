// The HTTP client against the fake server on loopback: what goes on the wire, how failures
// are classed, and that connections are reused.

#include "backends/http/http_client.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <barrier>
#include <clocale>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/fakes/fake_http_server.hpp"

namespace velmora::http {
namespace {

using testing::FakeFault;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

HttpClientPtr make_client(ClientOptions o = {}) {
  auto c = HttpClient::create(o);
  EXPECT_TRUE(c.has_value());
  return *c;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.route("*", "/echo/.*", [](const FakeRequest& r) {
      auto res = FakeResponse::text(201, "got " + r.method + " " + std::to_string(r.body.size()));
      res.headers.emplace_back("X-Seen", r.path);
      return res;
    });
  }
  std::string url(std::string_view path) const { return server_.base_url() + std::string(path); }

  FakeHttpServer server_;
};

TEST_F(HttpClientTest, MethodsBodiesAndHeadersAsSent) {
  auto client = make_client();
  const std::string payload = "<x>payload</x>";
  struct Case {
    std::string method;
    std::string body;
    bool expect_length;  // a Content-Length header reaches the server
  };
  const std::vector<Case> cases = {
      {"GET", "", false},   {"PUT", payload, true}, {"PUT", "", true},  {"PROPFIND", payload, true},
      {"MKCOL", "", false}, {"DELETE", "", false},  {"POST", "", true}, {"HEAD", "", false},
  };
  for (const auto& c : cases) {
    server_.clear_log();
    Request req{c.method,
                url("/echo/a"),
                {{"Authorization", "Basic eDp5"}, {"Depth", "1"}},
                as_bytes(c.body)};
    auto res = client->send(req);
    ASSERT_TRUE(res) << c.method << ": " << res.error().text;
    EXPECT_EQ(res->status, 201) << c.method;
    EXPECT_EQ(res->header("x-seen"), "/echo/a") << c.method;
    if (c.method != "HEAD") {
      EXPECT_EQ(res->body_text(), "got " + c.method + " " + std::to_string(c.body.size()));
    }
    auto log = server_.requests();
    ASSERT_EQ(log.size(), 1u) << c.method;
    const FakeRequest& seen = log[0];
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.header("Authorization"), "Basic eDp5");
    EXPECT_EQ(seen.header("Depth"), "1");
    // Nothing of curl's own that would change what the body means or delay it.
    EXPECT_FALSE(seen.header("Content-Type")) << c.method;
    EXPECT_FALSE(seen.header("Expect")) << c.method;
    EXPECT_EQ(seen.header("Content-Length").has_value(), c.expect_length) << c.method;
  }
}

TEST_F(HttpClientTest, EveryStatusIsAnAnswerAndOnlyTransportIsAFailure) {
  auto client = make_client();
  server_.fail("GET", "/echo/", FakeFault::with_status(503, "busy"));
  auto busy = client->send({"GET", url("/echo/x")});
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_FALSE(is_success(busy->status));
  EXPECT_EQ(busy->body_text(), "busy");
  auto missing = client->send({"GET", url("/no-route")});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // A redirect is not followed.
  server_.route("GET", "/moved", [](const FakeRequest&) {
    FakeResponse r;
    r.status = 301;
    r.headers.emplace_back("Location", "/echo/target");
    return r;
  });
  auto moved = client->send({"GET", url("/moved")});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 301);
  EXPECT_EQ(server_.count("GET", "/echo/target"), 0u);
}

TEST_F(HttpClientTest, FailuresAreClassed) {
  auto client = make_client({.request_timeout = std::chrono::milliseconds(300)});
  server_.fail("GET", "/echo/reset", FakeFault::reset());
  server_.fail("GET", "/echo/hole", FakeFault::blackhole());
  struct Case {
    std::string label;
    std::string url;
    FailureKind kind;
  };
  const std::vector<Case> cases = {
      {"refused", "http://127.0.0.1:" + std::to_string(FakeHttpServer::unused_port()) + "/x",
       FailureKind::Connect},
      {"reset before any answer", url("/echo/reset"), FailureKind::Send},
      {"no answer within the limit", url("/echo/hole"), FailureKind::Timeout},
      {"unparsable", "http://[::1/x", FailureKind::InvalidUrl},
      {"other scheme", "ftp://127.0.0.1/x", FailureKind::InvalidUrl},
  };
  for (const auto& c : cases) {
    // Only the held request meets the client's short limit; the others get a long one
    // of their own, so that a slow server thread on a loaded machine cannot turn a
    // reset into a timeout.
    Request req{"GET", c.url};
    if (c.kind != FailureKind::Timeout) req.timeout = std::chrono::seconds(60);
    auto res = client->send(req);
    ASSERT_FALSE(res) << c.label;
    EXPECT_EQ(res.error().kind, c.kind) << c.label << ": " << res.error().text;
    EXPECT_FALSE(res.error().text.empty()) << c.label;
    EXPECT_EQ(res.error().is_connect_or_timeout(),
              c.kind == FailureKind::Connect || c.kind == FailureKind::Timeout);
  }
  server_.release_held();
  // A request's own limit overrides the client's.
  server_.fail("GET", "/echo/hole2", FakeFault::blackhole());
  Request slow{"GET", url("/echo/hole2")};
  slow.timeout = std::chrono::milliseconds(100);
  EXPECT_EQ(client->send(slow).error().kind, FailureKind::Timeout);
  server_.release_held();
}

TEST_F(HttpClientTest, HeadersThatWouldSplitTheRequestAreRefused) {
  auto client = make_client();
  const std::vector<Header> bad = {
      {"X-A", "v\r\nX-Injected: 1"}, {"X-B\nC", "v"}, {"", "v"}, {"X:Y", "v"}};
  for (const auto& h : bad) {
    auto res = client->send({"GET", url("/echo/a"), {h}});
    ASSERT_FALSE(res) << h.name;
    // The value may be a secret: it never shows in the text.
    EXPECT_EQ(res.error().text.find("v\r"), std::string::npos);
  }
  EXPECT_EQ(server_.count(), 0u);
  EXPECT_FALSE(client->send({"GET\r\nX", url("/echo/a")}));
}

TEST_F(HttpClientTest, ConnectionsAreReused) {
  auto client = make_client();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(client->send({"GET", url("/echo/s")})->status, 201);
  EXPECT_EQ(client->connections_opened(), 1u);
  EXPECT_EQ(server_.connections_accepted(), 1u);

  // Requests in flight at once use at most one connection each, kept across rounds: every
  // round ends with all of them idle at once, which a pool smaller than the number in flight
  // would answer by closing some and opening new ones in the next round.
  for (const int in_flight : {8, 96}) {
    SCOPED_TRACE(in_flight);
    auto many = make_client();
    const std::size_t accepted_before = server_.connections_accepted();
    // The server holds each answer until the whole round has arrived, so every round really
    // has all its requests in flight at once.
    struct Gate {
      std::mutex m;
      std::condition_variable cv;
      int arrived = 0;
    };
    auto gate = std::make_shared<Gate>();
    const std::string path = "/gate/" + std::to_string(in_flight);
    server_.route("PUT", path, [gate, in_flight](const FakeRequest&) {
      std::unique_lock lock(gate->m);
      const int round_full = (gate->arrived / in_flight + 1) * in_flight;
      if (++gate->arrived == round_full) gate->cv.notify_all();
      gate->cv.wait_for(lock, std::chrono::seconds(120),
                        [&] { return gate->arrived >= round_full; });
      return FakeResponse::text(201, "ok");
    });
    constexpr int kRounds = 3;
    std::barrier round_end(in_flight);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < in_flight; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          auto r = many->send({"PUT", url(path), {}, as_bytes("body")});
          if (r && r->status == 201) ++ok;
          round_end.arrive_and_wait();
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), in_flight * kRounds);
    EXPECT_LE(many->connections_opened(), static_cast<std::uint64_t>(in_flight));
    EXPECT_EQ(server_.connections_accepted() - accepted_before, many->connections_opened());
  }
}

TEST_F(HttpClientTest, AnnouncedLengthNeitherTrustedNorNeeded) {
  // The body buffer is set aside from Content-Length: a server announcing far more than it
  // sends, or more than the request allows, gets a failure, not a huge allocation.
  const std::string big(3 << 20, 'b');
  server_.route("GET", "/length/(.*)", [&](const FakeRequest& r) {
    FakeResponse res;
    res.status = 200;
    res.body = r.captures[0] == "exact" ? big : "short";
    res.headers.emplace_back("Content-Length",
                             r.captures[0] == "exact" ? std::to_string(big.size())
                                                      : std::string("1099511627776"));
    return res;
  });
  auto client = make_client();
  struct Case {
    std::string path;
    std::optional<std::size_t> max_body;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"exact", std::nullopt, true},
                                         {"exact", big.size(), true},
                                         {"lie", std::nullopt, false},
                                         {"lie", 1000, false}}) {
    SCOPED_TRACE(c.path);
    // The server closes after answering, so a short body ends the transfer at once.
    Request req{"GET", url("/length/" + c.path), {{"Connection", "close"}}};
    req.max_body = c.max_body;
    auto res = client->send(req);
    ASSERT_EQ(res.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(res->body_text(), big);
    } else {
      EXPECT_EQ(res.error().kind, FailureKind::Receive) << res.error().text;
    }
  }
}

// Answers past their limits: a page over max_body fails while it is read (also when its
// length is announced or when it comes chunked), an error answer keeps its status with the
// start of its body, and neither is read to its end.
TEST_F(HttpClientTest, AnswersPastTheirLimitsAreNotReadWhole) {
  const std::string huge(4 << 20, 'x');
  server_.route("GET", "/page", [&](const FakeRequest&) { return FakeResponse::text(200, huge); });
  server_.route("GET", "/error", [&](const FakeRequest&) { return FakeResponse::text(500, huge); });
  auto client = make_client({.max_error_body = 1000});
  Request page{"GET", url("/page")};
  page.max_body = 64 * 1024;
  auto refused = client->send(page);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().body_too_large);
  EXPECT_NE(refused.error().text.find("oltre il limite di 65536 byte"), std::string::npos)
      << refused.error().text;

  auto error = client->send({"GET", url("/error")});
  ASSERT_TRUE(error) << error.error().text;
  EXPECT_EQ(error->status, 500);
  EXPECT_EQ(error->body_text(), huge.substr(0, 1000));

  // The client goes on after both, on fresh connections where a cut one was dropped.
  page.max_body = huge.size();
  auto whole = client->send(page);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body.size(), huge.size());
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMORA_OWN_ALLOCATOR 1
#endif
#endif

#if defined(__GLIBC__) && !defined(VELMORA_OWN_ALLOCATOR)
// Page faults taken by the calling thread so far.
long thread_minor_faults() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}
#endif

TEST_F(HttpClientTest, LargeBodiesReuseTheMemoryOfEarlierOnes) {
#if !defined(__GLIBC__) || defined(VELMORA_OWN_ALLOCATOR)
  GTEST_SKIP() << "the heap's limits are glibc's; sanitizers bring their own allocator";
#else
  // A freed body of 25 MiB must stay in the heap: given back to the kernel, the next
  // download would fault every one of its pages in again.
  constexpr std::size_t kSize = std::size_t{25} << 20;
  auto object = std::make_shared<const std::string>(kSize, 'o');
  server_.route("GET", "/large", [object](const FakeRequest&) {
    return FakeResponse::bytes(200, object, "application/octet-stream");
  });
  auto client = make_client();
  const std::size_t pages = kSize / 4096;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const long before = thread_minor_faults();
    {
      auto res = client->send({"GET", url("/large")});
      ASSERT_TRUE(res) << res.error().text;
      ASSERT_EQ(res->body.size(), kSize);
      EXPECT_EQ(res->body[kSize - 1], 'o');
    }
    const long faults = thread_minor_faults() - before;
    // The first download may meet fresh memory; the next ones reuse it.
    if (i > 0) {
      EXPECT_LT(faults, static_cast<long>(pages / 8)) << "of " << pages << " pages";
    }
  }
#endif
}

TEST_F(HttpClientTest, FakeServerRoutesCapturesAndDecodesForms) {
  server_.route("POST", "/token/([a-z]+)", [](const FakeRequest& r) {
    return FakeResponse::json(
        200, r.captures.at(0) + "|" + r.query_params()["q"] + "|" + r.form_params()["grant type"]);
  });
  auto client = make_client();
  const std::string form = form_urlencode({{"grant type", "a+b c"}});
  auto res = client->send({"POST",
                           url("/token/abc?q=x%2Fy+z"),
                           {{"Content-Type", "application/x-www-form-urlencoded"}},
                           as_bytes(form)});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body_text(), "abc|x/y z|a+b c");
  EXPECT_EQ(res->header("content-type"), "application/json");
  EXPECT_EQ(server_.requests().at(0).header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(server_.count("POST", "/token/"), 1u);
  EXPECT_EQ(server_.count("GET", "/token/"), 0u);
}

// Bodies the fake server's sink takes arrive whole in the sink's file, the
// part that came in with the head included; bodies it declines arrive in
// memory as before; and the connection serves the next request after either.
TEST_F(HttpClientTest, FakeServerReceivesSunkBodiesIntoTheirFile) {
  const int file = ::memfd_create("sink-test", MFD_CLOEXEC);
  ASSERT_GE(file, 0);
  std::mutex mu;
  std::uint64_t next = 0;
  server_.set_body_sink([&](const FakeRequest& head,
                            std::size_t length) -> std::shared_ptr<const testing::FakeFileBody> {
    if (head.path != "/sink") return nullptr;
    auto span = std::make_shared<testing::FakeFileBody>();
    span->fd = file;
    span->size = length;
    std::lock_guard lock(mu);
    span->offset = next;
    next += length + 4096;
    return span;
  });
  // The body as the handler saw it, read back from the file when it is there.
  server_.route("PUT", "/(sink|memory)", [](const FakeRequest& r) {
    std::string got = r.body;
    if (r.file_body) {
      got.resize(r.file_body->size);
      if (::pread(r.file_body->fd, got.data(), got.size(),
                  static_cast<off_t>(r.file_body->offset)) != static_cast<ssize_t>(got.size()))
        got = "short read";
    }
    return FakeResponse::text(200, std::string(r.file_body ? "file:" : "memory:") + got);
  });
  const auto body = [](std::size_t size, int seed) {
    std::string b(size, '\0');
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<char>(seed + i * 131 + (i >> 12));
    return b;
  };
  struct Case {
    const char* path;
    std::size_t size;
    const char* where;
  };
  const Case cases[] = {{"/sink", 1, "file:"},
                        {"/sink", 70001, "file:"},
                        {"/sink", (3u << 20) + 7, "file:"},
                        {"/memory", 200000, "memory:"},
                        {"/sink", 4096, "file:"}};
  auto client = make_client();
  int seed = 1;
  for (const Case& c : cases) {
    const std::string sent = body(c.size, seed++);
    auto res = client->send({"PUT", url(c.path), {}, as_bytes(sent)});
    ASSERT_TRUE(res) << c.path << " " << c.size;
    EXPECT_TRUE(res->body_text() == c.where + sent)
        << c.path << " " << c.size << ": " << res->body_text().size();
  }
  EXPECT_EQ(server_.connections_accepted(), 1u);
  ::close(file);
}

TEST(HttpText, StatusTexts) {
  const std::vector<std::pair<int, std::string>> cases = {
      {200, "200 OK"},
      {207, "207 Multi-Status"},
      {404, "404 Not Found"},
      {409, "409 Conflict"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {507, "507 Insufficient Storage"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
  EXPECT_TRUE(is_success(200));
  EXPECT_TRUE(is_success(299));
  EXPECT_FALSE(is_success(199));
  EXPECT_FALSE(is_success(300));
}

TEST(HttpText, Encodings) {
  EXPECT_EQ(percent_encode("a b/c+d%é~", false), "a%20b%2Fc%2Bd%25%C3%A9~");
  // The unreserved set is RFC 3986's whatever the locale: a Latin-1 locale's letters
  // (0xE9 is 'é' there) are still escaped.
  const char* before = std::setlocale(LC_CTYPE, nullptr);
  const std::string saved = before ? before : "C";
  if (std::setlocale(LC_CTYPE, "en_US.ISO-8859-1") || std::setlocale(LC_CTYPE, "C.UTF-8")) {
    EXPECT_EQ(percent_encode("\xe9\xc3\xa9#?&=+", false), "%E9%C3%A9%23%3F%26%3D%2B");
    EXPECT_EQ(form_urlencode({{"k", "\xe9"}}), "k=%E9");
  }
  std::setlocale(LC_CTYPE, saved.c_str());
  std::string every;
  for (int c = 0; c < 256; ++c) every.push_back(static_cast<char>(c));
  const std::string enc = percent_encode(every, false);
  std::string kept;
  for (std::size_t i = 0; i < enc.size(); ++i) {
    if (enc[i] == '%') {
      i += 2;
    } else {
      kept.push_back(enc[i]);
    }
  }
  EXPECT_EQ(kept, "-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz~");
  EXPECT_EQ(percent_encode("a b/c", true), "a%20b/c");
  EXPECT_EQ(form_urlencode({{"grant_type", "refresh_token"}, {"x y", "a+b&c=d/é"}}),
            "grant_type=refresh_token&x+y=a%2Bb%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(form_urlencode({}), "");
}

TEST(HttpText, SecretsTravelOnlyOverTlsOrLoopback) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://dav.example.com/remote.php/dav/", true},
      {"HTTPS://s3.example.com", true},
      {"http://127.0.0.1:8080/dav/", true},
      {"http://127.9.9.9/", true},
      {"http://localhost:9000", true},
      {"http://LOCALHOST/", true},
      {"http://[::1]:81/x", true},
      {"http://dav.example.com/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://127.evil.example/", false},
      {"http://10.0.0.1/", false},
      {"http://[::2]/", false},
      {"ftp://127.0.0.1/", false},
      // What stands before '@' is user information, not the host.
      {"http://localhost:1@evil.example/", false},
      {"http://127.0.0.1@evil.example/", false},
      {"https://user:pass@dav.example.com/", false},
      {"https://user@dav.example.com/", false},
      {"http://user@127.0.0.1/", false},
      {"http://127.0.0.1:1%40evil.example/", false},
      {"dav.example.com/x", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& [url, ok] : cases) {
    auto r = check_secure_address(url);
    EXPECT_EQ(r.has_value(), ok) << url;
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
  }
  EXPECT_NE(check_secure_address("http://dav.example.com/").error().find("https://"),
            std::string::npos);
}

}  // namespace
}  // namespace velmora::http
