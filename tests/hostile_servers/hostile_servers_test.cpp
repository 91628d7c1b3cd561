// Every network store against a server that misbehaves: a continuation handed back again,
// pages that bring nothing, an answer past its limit, text that is not UTF-8, an href
// outside the base, a redirect to plain http, a self-signed certificate. Each case ends
// with the store's Backend error (retries run on a fake clock, so they cost no time), and
// once the store is gone no thread or connection of it is left.

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backends/dropbox/dropbox_store.hpp"
#include "backends/gdrive/gdrive_store.hpp"
#include "backends/onedrive/onedrive_store.hpp"
#include "backends/s3/s3_store.hpp"
#include "backends/webdav/webdav_store.hpp"
#include "cloud/managed_stores.hpp"
#include "tests/fakes/fake_http_server.hpp"
#include "tests/fakes/loopback_server.hpp"
#include "tests/support/fake_clock.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

enum class Misbehaviour {
  RepeatedContinuation,
  EmptyPagesForEver,
  ListingOverTheLimit,
  TokenAnswerOverTheLimit,
  NotUtf8,
  HrefOutsideTheBase,
  RedirectToPlainHttp,
  NextPageOnPlainHttp,
  SelfSignedCertificate,
};

enum class Kind { S3, WebDav, Gdrive, Dropbox, OneDrive, Managed };

std::string kind_name(Kind k) {
  switch (k) {
    case Kind::S3:
      return "S3";
    case Kind::WebDav:
      return "WebDAV";
    case Kind::Gdrive:
      return "Google Drive";
    case Kind::Dropbox:
      return "Dropbox";
    case Kind::OneDrive:
      return "OneDrive";
    case Kind::Managed:
      return "managed (vendor's service)";
  }
  return "?";
}

// Entries of a folder of /proc/self (threads, open descriptors that are sockets).
std::size_t count_entries(const char* dir, bool sockets_only) {
  std::size_t n = 0;
  DIR* d = ::opendir(dir);
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (sockets_only) {
      char target[64] = {};
      const std::string link = std::string(dir) + "/" + e->d_name;
      const auto len = ::readlink(link.c_str(), target, sizeof target - 1);
      if (len <= 0 ||
          std::string_view(target, static_cast<std::size_t>(len)).rfind("socket:", 0) != 0) {
        continue;
      }
    }
    ++n;
  }
  ::closedir(d);
  return n;
}

struct Footprint {
  std::size_t threads = count_entries("/proc/self/task", false);
  std::size_t sockets = count_entries("/proc/self/fd", true);
  friend bool operator==(const Footprint&, const Footprint&) = default;
};

// One fake that speaks the listing of every store (and the providers' token endpoints),
// answering them the way the case misbehaves.
class HostileServer {
 public:
  HostileServer() {
    server_.route("POST", "/(token|oauth2/token|common/oauth2/v2.0/token)",
                  [this](const FakeRequest&) {
                    if (mode_ == Misbehaviour::TokenAnswerOverTheLimit) return over_the_limit();
                    return FakeResponse::json(200, R"({"access_token":"at","expires_in":3600})");
                  });
    server_.route("GET", "/b", [this](const FakeRequest&) { return s3_page(); });
    // The vendor's service lists in one answer: it has no continuation to repeat.
    server_.route("GET", "/v1/chunks", [this](const FakeRequest&) {
      if (auto c = common()) return *c;
      return FakeResponse::json(
          200, mode_ == Misbehaviour::NotUtf8 ? "{\"keys\":[\"k\xff\"]}" : R"({"keys":["k"]})");
    });
    server_.route("PROPFIND", "/dav/.*", [this](const FakeRequest&) { return dav_page(); });
    server_.route("GET", "/drive/v3/files", [this](const FakeRequest&) {
      return json_page([](const std::string& token, bool entry) {
        return std::string(R"({"files":[)") + (entry ? R"({"id":"1","name":"k"})" : "") +
               R"(],"nextPageToken":")" + token + "\"}";
      });
    });
    server_.route("POST", "/2/files/list_folder(/continue)?", [this](const FakeRequest&) {
      return json_page([](const std::string& token, bool entry) {
        return std::string(R"({"entries":[)") +
               (entry ? R"({".tag":"file","path_display":"/k"})" : "") + R"(],"cursor":")" + token +
               R"(","has_more":true})";
      });
    });
    server_.route("GET", "/v1.0/me/drive/special/approot/children", [this](const FakeRequest&) {
      const std::string base = mode_ == Misbehaviour::NextPageOnPlainHttp
                                   ? std::string("http://198.51.100.7")
                                   : server_.base_url();
      return json_page([base](const std::string& token, bool entry) {
        return std::string(R"({"value":[)") + (entry ? R"({"name":"k"})" : "") +
               R"(],"@odata.nextLink":")" + base +
               "/v1.0/me/drive/special/approot/children?$skiptoken=" + token + "\"}";
      });
    });
  }

  void set(Misbehaviour m) { mode_ = m; }
  std::string base_url() const { return server_.base_url(); }
  std::size_t requests() const { return server_.count(); }

 private:
  static FakeResponse over_the_limit() {
    // The length announced is far past every limit; the client refuses it from the header.
    auto r = FakeResponse::json(200, "{");
    r.headers.emplace_back("Content-Length", "1099511627776");
    r.headers.emplace_back("Connection", "close");
    return r;
  }
  static FakeResponse redirect() {
    auto r = FakeResponse::text(302, "");
    r.headers.emplace_back("Location", "http://198.51.100.7/steal");
    return r;
  }
  // The common misbehaviours; none when the case is the page's own.
  std::optional<FakeResponse> common() {
    switch (mode_.load()) {
      case Misbehaviour::ListingOverTheLimit:
        return over_the_limit();
      case Misbehaviour::RedirectToPlainHttp:
        return redirect();
      default:
        return std::nullopt;
    }
  }
  // A page with one entry (none for empty pages) and a continuation that is always the
  // same, or new each time for empty pages.
  FakeResponse json_page(const std::function<std::string(const std::string&, bool)>& page) {
    if (auto c = common()) return *c;
    if (mode_ == Misbehaviour::NotUtf8)
      return FakeResponse::json(200, page("t", true).insert(2, "\xff"));
    const bool empty = mode_ == Misbehaviour::EmptyPagesForEver;
    return FakeResponse::json(200, page(empty ? "t" + std::to_string(++counter_) : "same", !empty));
  }
  FakeResponse s3_page() {
    if (auto c = common()) return *c;
    const bool empty = mode_ == Misbehaviour::EmptyPagesForEver;
    const std::string key = mode_ == Misbehaviour::NotUtf8 ? "k\xff" : "k";
    return FakeResponse::xml(
        200,
        "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
        "<IsTruncated>true</IsTruncated>" +
            (empty ? std::string() : "<Contents><Key>" + key + "</Key></Contents>") +
            "<NextContinuationToken>" +
            (empty ? "t" + std::to_string(++counter_) : std::string("same")) +
            "</NextContinuationToken></ListBucketResult>");
  }
  FakeResponse dav_page() {
    if (auto c = common()) return *c;
    std::string href = "/dav/k";
    if (mode_ == Misbehaviour::NotUtf8) href = "/dav/k\xff";
    if (mode_ == Misbehaviour::HrefOutsideTheBase) href = "/elsewhere/k";
    return FakeResponse::xml(207,
                             "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/dav/"
                             "</d:href></d:response><d:response><d:href>" +
                                 href + "</d:href></d:response></d:multistatus>");
  }

  FakeHttpServer server_;
  std::atomic<Misbehaviour> mode_{Misbehaviour::RepeatedContinuation};
  std::atomic<int> counter_{0};
};

std::shared_ptr<ObjectStore> make_store(Kind kind, const std::string& base,
                                        std::shared_ptr<Clock> clock) {
  oauth::StoreSettings o;
  o.refresh_token = "rt";
  o.clock = clock;
  o.client.request_timeout = 20s;
  switch (kind) {
    case Kind::S3: {
      S3Options s;
      s.clock = clock;
      s.request_timeout = 20s;
      auto r = S3Store::create("s3:hostile", "b", base, "us-east-1", "a", "s", s);
      EXPECT_TRUE(r) << r.error().display();
      return r ? *r : nullptr;
    }
    case Kind::WebDav: {
      auto r = WebDavStore::with_options("webdav:hostile", base + "/dav/", "u", "p", RetryPolicy{},
                                         20s, clock);
      EXPECT_TRUE(r) << r.error().display();
      return r ? *r : nullptr;
    }
    case Kind::Gdrive: {
      auto r = GdriveStore::create({base, base, base, "id", "secret"}, std::move(o));
      EXPECT_TRUE(r) << r.error().display();
      return r ? *r : nullptr;
    }
    case Kind::Dropbox: {
      auto r = DropboxStore::create({base, base, base, "key"}, std::move(o));
      EXPECT_TRUE(r) << r.error().display();
      return r ? *r : nullptr;
    }
    case Kind::OneDrive: {
      auto r = OneDriveStore::create({base, base, "client"}, std::move(o));
      EXPECT_TRUE(r) << r.error().display();
      return r ? *r : nullptr;
    }
    case Kind::Managed: {
      auto session = cloud::CpSession::create(base, "session-token");
      EXPECT_TRUE(session) << session.error().display();
      return session ? std::make_shared<cloud::RestChunkStore>(*session) : nullptr;
    }
  }
  return nullptr;
}

TEST(HostileServers, EveryStoreEndsWithItsErrorAndLeavesNothingBehind) {
  HostileServer hostile;
  auto tls = testing::SelfSignedTls::start();
  ASSERT_TRUE(tls->running()) << tls->error();

  const std::vector<Kind> all = {Kind::S3,      Kind::WebDav,   Kind::Gdrive,
                                 Kind::Dropbox, Kind::OneDrive, Kind::Managed};
  const std::vector<Kind> paged = {Kind::S3, Kind::Gdrive, Kind::Dropbox, Kind::OneDrive};
  const std::vector<Kind> oauth = {Kind::Gdrive, Kind::Dropbox, Kind::OneDrive};
  struct Case {
    Misbehaviour mode;
    std::string label;
    std::vector<Kind> stores;
    // A piece of the error's text ("" when the store's own text varies).
    std::string text;
  };
  const std::vector<Case> cases = {
      {Misbehaviour::RepeatedContinuation, "repeated continuation", paged,
       "continuazione ripetuta"},
      {Misbehaviour::EmptyPagesForEver, "empty pages for ever", paged, "pagine vuote"},
      {Misbehaviour::ListingOverTheLimit, "listing over the limit", all, "oltre il limite"},
      {Misbehaviour::TokenAnswerOverTheLimit, "token answer over the limit", oauth,
       "oltre il limite"},
      {Misbehaviour::NotUtf8, "text that is not UTF-8", all, ""},
      {Misbehaviour::HrefOutsideTheBase,
       "href outside the base",
       {Kind::WebDav},
       "fuori dalla cartella base"},
      {Misbehaviour::RedirectToPlainHttp, "redirect to plain http", all, "302"},
      {Misbehaviour::NextPageOnPlainHttp, "next page on plain http", {Kind::OneDrive}, "nextLink"},
      {Misbehaviour::SelfSignedCertificate, "self-signed certificate", all, "certificate"},
  };
  for (const auto& c : cases) {
    hostile.set(c.mode);
    for (Kind kind : c.stores) {
      SCOPED_TRACE(c.label + " / " + kind_name(kind));
      const Footprint before;
      const std::string base =
          c.mode == Misbehaviour::SelfSignedCertificate ? tls->base_url() : hostile.base_url();
      {
        auto clock = std::make_shared<FakeClock>();
        auto store = make_store(kind, base, clock);
        ASSERT_TRUE(store);
        const std::size_t asked = hostile.requests();
        auto listed = store->list("");
        ASSERT_FALSE(listed) << listed->size() << " keys";
        // The vendor's client reports a refused certificate as "not reachable" (the page's
        // text), with the TLS cause in its text; every other case is the store's Backend.
        const auto expected = kind == Kind::Managed && c.mode == Misbehaviour::SelfSignedCertificate
                                  ? StorageErrorKind::Offline
                                  : StorageErrorKind::Backend;
        EXPECT_EQ(listed.error().kind(), expected) << listed.error().display();
        EXPECT_NE(listed.error().display().find(c.text), std::string::npos)
            << listed.error().display();
        // Bounded: at most the retries of a few pages, never an endless walk.
        EXPECT_LT(hostile.requests() - asked, 600u);
      }
      // The store's connections closed with it, and the fake's threads that served them
      // have ended.
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!(Footprint{} == before) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      const Footprint after;
      EXPECT_EQ(after.threads, before.threads);
      EXPECT_EQ(after.sockets, before.sockets);
    }
  }
}

}  // namespace
}  // namespace velmora
