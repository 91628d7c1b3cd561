// The WebDAV store: its address rules and parsers over answers captured from Apache, the
// shared store suite and the wire behaviour against real Apache httpd with mod_dav, and the
// failure cases against a scripted fake of ours on an injected clock.

#include "backends/webdav/webdav_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "tests/fakes/fake_http_server.hpp"
#include "tests/fakes/loopback_server.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/store_conformance.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::ApacheDav;
using testing::FakeClock;
using testing::FakeFault;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

// ---------------------------------------------------------------------------------------
// Addresses and parsers

TEST(WebDavAddress, NormalizeBasePathAndJoin) {
  struct Case {
    std::string entered, base_url, base_path;
  };
  // A trailing '/' is added only where none stands, so "dav//" keeps both slashes and its path is
  // "/dav//". Text without "://" has no host to cut off, so the whole normalized text comes back
  // as the path: "no-scheme/x" gives "no-scheme/x/", and the empty address becomes "/" for both.
  // The last case strips an em space (E2 80 83) in front and a no-break space (C2 A0) behind,
  // which an ASCII-only trim would leave in the address.
  const std::vector<Case> cases = {
      {"  https://h.example/dav \t", "https://h.example/dav/", "/dav/"},
      {"https://h.example/dav/", "https://h.example/dav/", "/dav/"},
      {"https://h.example/dav//", "https://h.example/dav//", "/dav//"},
      {"https://h.example", "https://h.example/", "/"},
      {"https://h.example:8443/a/b/c", "https://h.example:8443/a/b/c/", "/a/b/c/"},
      {"no-scheme/x", "no-scheme/x/", "no-scheme/x/"},
      {"", "/", "/"},
      {"\xe2\x80\x83https://h/d\xc2\xa0", "https://h/d/", "/d/"},  // Unicode blanks
  };
  for (const auto& c : cases) {
    const auto base = webdav_normalize_base(c.entered);
    EXPECT_EQ(base, c.base_url) << c.entered;
    EXPECT_EQ(webdav_base_path(base), c.base_path) << c.entered;
  }
  // Leading slashes are dropped however many there are, because the base already ends in one;
  // doubled slashes inside the key and a trailing one stay, since they belong to the name.
  // Encoding works on bytes: "è" is C3 A8 in UTF-8 and becomes "%C3%A8". '%', '?' and '#' must be
  // escaped too, or the server would read an escape, a query or a fragment where the key has a
  // plain character.
  const std::vector<std::pair<std::string, std::string>> joins = {
      {"disks/ab/obj/0f", "https://h/d/disks/ab/obj/0f"},
      {"//disks/a/obj/b", "https://h/d/disks/a/obj/b"},
      {"a//b/c/", "https://h/d/a//b/c/"},
      {"with space/è%?#", "https://h/d/with%20space/%C3%A8%25%3F%23"},
  };
  for (const auto& [key, url] : joins) EXPECT_EQ(webdav_join_url("https://h/d/", key), url);
}

// The address rule is checked through create, which refuses a bad address with an error value and
// gives no store, so credentials never reach a request for it.
TEST(WebDavAddress, CredentialsNeverTravelInClear) {
  struct Case {
    std::string base;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"https://dav.example.com/remote/", true}, {"http://127.0.0.1:8080/dav", true},
      {"http://localhost/dav/", true},           {"http://dav.example.com/remote/", false},
      {"http://192.168.1.5/dav/", false},        {"dav.example.com/dav", false},
  };
  for (const auto& c : cases) {
    auto s = WebDavStore::create("webdav:" + c.base, c.base, "u", "p");
    EXPECT_EQ(s.has_value(), c.accepted) << c.base;
    // The refusal must be a Backend error whose text names WebDAV: Offline would suggest that
    // trying again later could help, while a bad address stays bad.
    if (!s) {
      EXPECT_EQ(s.error().kind(), StorageErrorKind::Backend);
      EXPECT_NE(s.error().display().find("WebDAV"), std::string::npos) << s.error().display();
    }
  }
}

// The two constants belong together: kBasePath has to be the path part of kBase, because the
// parsers take both and compare absolute hrefs with the first and path-only hrefs with the second.
// Changing the host, port or folder here means changing the hrefs spelled out in the tables below.
const std::string kBase = "http://127.0.0.1:8080/dav/base/";
const std::string kBasePath = "/dav/base/";

// A Depth 1 answer of Apache 2.4 (mod_dav_fs) for /dav/base/disks/ab/.
const std::string kApacheListing = R"(<?xml version="1.0" encoding="utf-8"?>
<D:multistatus xmlns:D="DAV:" xmlns:ns0="DAV:">
<D:response xmlns:lp1="DAV:">
<D:href>/dav/base/disks/ab/</D:href>
<D:propstat>
<D:prop>
<lp1:resourcetype><D:collection/></lp1:resourcetype>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
<D:response xmlns:lp1="DAV:">
<D:href>/dav/base/disks/ab/a%20b&amp;c</D:href>
<D:propstat>
<D:prop>
<lp1:resourcetype/>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
<D:response xmlns:lp1="DAV:">
<D:href>/dav/base/disks/ab/f1</D:href>
<D:propstat>
<D:prop>
<lp1:resourcetype/>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
<D:response xmlns:lp1="DAV:">
<D:href>/dav/base/disks/ab/obj/</D:href>
<D:propstat>
<D:prop>
<lp1:resourcetype><D:collection/></lp1:resourcetype>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
</D:multistatus>
)";

// Apache's answer to the quota request: mod_dav_fs has no quota properties.
const std::string kApacheQuota = R"(<?xml version="1.0" encoding="utf-8"?>
<D:multistatus xmlns:D="DAV:" xmlns:ns0="DAV:">
<D:response xmlns:g0="DAV:">
<D:href>/dav/base/</D:href>
<D:propstat>
<D:prop>
<g0:quota-used-bytes/>
<g0:quota-available-bytes/>
</D:prop>
<D:status>HTTP/1.1 404 Not Found</D:status>
</D:propstat>
</D:response>
</D:multistatus>
)";

// The smallest answer the parser takes: one response with no propstat and no status. The extra
// text goes after the href but inside the same response, so a collection element placed there
// counts for that href. The href is inserted as XML, so callers escape '&' and '<' themselves.
std::string one_response(const std::string& href_element, const std::string& extra = "") {
  return "<d:multistatus xmlns:d=\"DAV:\"><d:response>" + href_element + extra +
         "</d:response></d:multistatus>";
}

TEST(WebDavParse, MultistatusAnswers) {
  using E = std::vector<WebDavEntry>;
  struct Case {
    std::string label;
    std::string body;
    E entries;
  };
  // Keys lose their trailing '/', so "/dav/base/disks/ab/" becomes "disks/ab"; the folder flag
  // comes from a collection element alone, which is why "looks-like-folder/" is a file. The
  // queried folder itself is returned as an entry unless it is the base, so callers that walk the
  // tree have to skip it. Character references are resolved before the path is read: &#x41; is 'A'
  // and &#66; is 'B'. Element names are case-sensitive, so the capital "Response" adds nothing.
  const std::vector<Case> cases = {
      {"captured from Apache",
       kApacheListing,
       {{"disks/ab", true},
        {"disks/ab/a b&c", false},
        {"disks/ab/f1", false},
        {"disks/ab/obj", true}}},
      {"absolute URL href",
       one_response("<d:href>" + kBase + "disks/ab/f</d:href>"),
       {{"disks/ab/f", false}}},
      {"absolute path href",
       one_response("<d:href>/dav/base/disks/ab/f</d:href>"),
       {{"disks/ab/f", false}}},
      {"the base itself", one_response("<d:href>/dav/base/</d:href>"), {}},
      {"white space around", one_response("<d:href>\n  /dav/base/a  \n</d:href>"), {{"a", false}}},
      {"entities and character references",
       one_response("<d:href>/dav/base/x&amp;y&#x41;&#66;&lt;</d:href>"),
       {{"x&yAB<", false}}},
      {"CDATA is not seen", one_response("<d:href><![CDATA[/dav/base/hidden]]></d:href>"), {}},
      {"collection anywhere in the response",
       one_response("<d:href>/dav/base/c</d:href>",
                    "<x:deep xmlns:x=\"X:\"><d:collection/></x:deep>"),
       {{"c", true}}},
      {"no collection element: a file whatever the href",
       one_response("<d:href>/dav/base/looks-like-folder/</d:href>"),
       {{"looks-like-folder", false}}},
      {"prefix ignored, names exact",
       "<multistatus><response><href>/dav/base/p</href></response>"
       "<Response><href>/dav/base/q</href></Response></multistatus>",
       {{"p", false}}},
      {"comments and processing instructions",
       "<?xml version=\"1.0\"?><!-- c --><d:multistatus xmlns:d=\"DAV:\"><?pi x?><d:response>"
       "<d:href>/dav/base/k<!-- inside --></d:href></d:response></d:multistatus>",
       {{"k", false}}},
      {"empty multistatus", "<d:multistatus xmlns:d=\"DAV:\"/>", {}},
  };
  for (const auto& c : cases) {
    // The assertion stops at the first failing label because the next line dereferences the
    // result, which holds no list when parsing failed.
    auto r = webdav_parse_multistatus(c.body, kBase, kBasePath);
    ASSERT_TRUE(r) << c.label << ": " << r.error();
    EXPECT_EQ(*r, c.entries) << c.label;
  }
}

TEST(WebDavParse, AnswersThatCannotBeReadWholeAreErrors) {
  // The listing cut in half still contains complete responses before the cut; returning those
  // would make a short list look like a full one, so the whole answer is refused. "basement"
  // begins with the same letters as "base", and the match therefore has to end at a '/' and not
  // merely share a text prefix. The byte FF can never occur in UTF-8, so "%FFx" has no key to
  // report.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cut short", kApacheListing.substr(0, kApacheListing.size() / 2)},
      {"mismatched end tag",
       "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/dav/base/a"
       "</d:response></d:href></d:multistatus>"},
      {"not XML", "<html>Service Unavailable"},
      {"plain text", "OK"},
      {"empty", ""},
      {"another document", "<?xml version=\"1.0\"?><error><message>x</message></error>"},
      // A listing that names what is not below the base cannot be trusted to be whole.
      {"another host", one_response("<d:href>http://127.0.0.1:9999/dav/base/x</d:href>")},
      {"outside the base", one_response("<d:href>/other/x</d:href>")},
      {"a sibling that shares the base's text", one_response("<d:href>/dav/basement/x</d:href>")},
      {"not UTF-8 once decoded", one_response("<d:href>/dav/base/%FFx</d:href>")},
  };
  for (const auto& [label, body] : cases) {
    auto r = webdav_parse_multistatus(body, kBase, kBasePath);
    EXPECT_FALSE(r) << label;
    if (!r) {
      EXPECT_FALSE(r.error().empty()) << label;
    }
  }
}

TEST(WebDavParse, HrefToKey) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/dav/base/%41%4a", "AJ"},
      {"/dav/base/x%4", "x%4"},
      {"/dav/base/%zz", "%zz"},
      {"/dav/base/%+4", "%+4"},
      {"/dav/base/a%2Fb", "a/b"},
      {"/dav/base/a+b", "a+b"},
      {"/dav/base/%C3%A8", "\xc3\xa8"},
      {"/dav/base/%FFx", std::nullopt},
      {"/dav/base//a//", "a"},
      {"http://127.0.0.1:8080/dav/base/k", "k"},
      {"HTTP://127.0.0.1:8080/dav/base/k", "k"},
      {"/DAV/base/k", std::nullopt},
      {"/dav/base/", std::nullopt},
      {"/dav/base", std::nullopt},
  };
  for (const auto& [href, key] : cases) {
    EXPECT_EQ(webdav_href_to_key(href, kBase, kBasePath), key) << href;
  }
}

// The base and the hrefs in every spelling a server may use for one place: both sides are
// compared decoded.
TEST(WebDavParse, SpellingsOfTheBaseAndTheHrefs) {
  using P = WebDavHref::Place;
  struct Case {
    std::string href;
    P place;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"/dav/caf%C3%A9/k", P::Inside, "k"},
      {"/dav/caf%c3%a9/k", P::Inside, "k"},
      {"/dav/caf\xc3\xa9/k", P::Inside, "k"},
      {"/dav/caf%C3%A9/a%20b%25c%2Bd%23e%3Ff", P::Inside, "a b%c+d#e?f"},
      {"/dav/caf\xc3\xa9/a b", P::Inside, "a b"},
      {"http://127.0.0.1:8080/dav/caf%c3%a9/k", P::Inside, "k"},
      {"HTTP://127.0.0.1:8080/dav/caf%C3%A9/sub/k", P::Inside, "sub/k"},
      {"/dav/caf%C3%A9/", P::Base, ""},
      {"/dav/caf%c3%a9", P::Base, ""},
      {"/dav/caf\xc3\xa9", P::Base, ""},
      {"http://127.0.0.1:8080/dav/caf%C3%A9/", P::Base, ""},
      {"http://localhost:8080/dav/caf%C3%A9/k", P::Outside, ""},
      {"http://127.0.0.1:8081/dav/caf%C3%A9/k", P::Outside, ""},
      {"https://127.0.0.1:8080/dav/caf%C3%A9/k", P::Outside, ""},
      {"/dav/cafe/k", P::Outside, ""},
      {"/dav/caf%C3%A9x/k", P::Outside, ""},
      {"/dav/", P::Outside, ""},
      {"/dav/caf%C3%A9/%C3", P::NotUtf8, ""},
  };
  // The base as the user wrote it: percent-encoded in either case, or not at all.
  for (const std::string base :
       {"http://127.0.0.1:8080/dav/caf%C3%A9/", "http://127.0.0.1:8080/dav/caf%c3%a9/",
        "http://127.0.0.1:8080/dav/caf\xc3\xa9/"}) {
    // The base path is taken from the spelling under test, as the store does with its own base
    // address, so the same href table must give the same answers for all three spellings.
    const std::string path = webdav_base_path(base);
    for (const auto& c : cases) {
      const auto got = webdav_href_place(c.href, base, path);
      EXPECT_EQ(got.place, c.place) << base << " " << c.href;
      EXPECT_EQ(got.key, c.key) << base << " " << c.href;
    }
  }
}

TEST(WebDavParse, Quota) {
  // The quota answers carry no href, so the quota parser has to find its values by element name
  // and not by the address they belong to.
  auto quota = [](std::string used, std::string avail) {
    return "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:propstat><d:prop>" + used + avail +
           "</d:prop></d:propstat></d:response></d:multistatus>";
  };
  auto u = [](std::string v) { return "<d:quota-used-bytes>" + v + "</d:quota-used-bytes>"; };
  auto a = [](std::string v) {
    return "<d:quota-available-bytes>" + v + "</d:quota-available-bytes>";
  };
  struct Case {
    std::string label;
    std::string body;
    StoreUsage usage;
  };
  // The usage pairs are used bytes, then total. 1000 used and 5000 available give a total of 6000;
  // available bytes alone give nothing, as there is no used figure to add them to.
  // 18446744073709551615 is 2^64-1: it still fits, but adding 1 would wrap to 0, so the total is
  // left unknown, and one more does not fit at all. With "broken after the values" the figures
  // read before the error are kept (5 and 5 + 6 = 11), unlike a listing, where broken XML discards
  // everything.
  const std::vector<Case> cases = {
      {"both", quota(u("1000"), a("5000")), {1000, 6000}},
      {"used only", quota(u("1000"), ""), {1000, std::nullopt}},
      {"available only", quota("", a("5000")), {}},
      {"negative available", quota(u("1000"), a("-3")), {1000, std::nullopt}},
      {"sum past 2^64-1",
       quota(u("18446744073709551615"), a("1")),
       {18446744073709551615ull, std::nullopt}},
      {"plus sign and blanks", quota(u(" +7 "), a("\n3\n")), {7, 10}},
      {"too large", quota(u("18446744073709551616"), ""), {}},
      {"not a number", quota(u("12kB"), a("5")), {}},
      {"empty elements", quota("<d:quota-used-bytes/>", "<d:quota-available-bytes/>"), {}},
      {"captured from Apache", kApacheQuota, {}},
      {"broken after the values",
       "<d:multistatus><d:prop>" + u("5") + a("6") + "</d:prop><x></d:multistatus>",
       {5, 11}},
      {"not XML", "nothing here", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(webdav_parse_quota(c.body), c.usage) << c.label;
}

// ---------------------------------------------------------------------------------------
// Real Apache httpd with mod_dav

ApacheDav& apache() {
  // One server is started on first use and shared by all the tests of this process that need it.
  // The password holds a ':', a blank and a non-ASCII letter on purpose: Basic credentials are
  // split at the first ':', so the later one must survive, and the letter has to reach Apache in
  // the encoding it expects.
  static std::unique_ptr<ApacheDav> server = ApacheDav::start("velmora", "pa:ss wörd");
  return *server;
}

// Both the conformance factory and the WebDavApache fixture draw from this counter, with the
// prefixes "c" and "w", so tests sharing the one Apache never work in each other's folder.
std::atomic<int> folder_counter{0};

// The two functions of the factory share one base address through the shared pointer: the first
// makes a fresh folder and stores its address, the second opens another store object over the
// folder made last. The address is empty until the first function has run, so reopening has to
// come after it.
testing::StoreFactory apache_factory() {
  auto base = std::make_shared<std::string>();
  auto open = [base]() -> std::shared_ptr<ObjectStore> {
    auto s = WebDavStore::create("webdav:" + *base, *base, "velmora", "pa:ss wörd");
    if (!s) ADD_FAILURE() << s.error().display();
    return s ? *s : nullptr;
  };
  return {"apache",
          [base, open]() -> std::shared_ptr<ObjectStore> {
            // A server that did not start is reported as a test failure here, before a folder is
            // made on it, and the null store tells the caller that there is nothing to test.
            if (!apache().running()) {
              ADD_FAILURE() << "Apache did not start: " << apache().error();
              return nullptr;
            }
            const std::string folder = "c" + std::to_string(folder_counter++);
            apache().make_folder(folder);
            *base = apache().base_url() + folder;
            return open();
          },
          open, nullptr};
}

VELMORA_STORE_CONFORMANCE(WebDav, apache_factory());

class WebDavApache : public ::testing::Test {
 protected:
  // The last step moves the log mark past everything already in Apache's log, including lines left
  // by earlier tests on the shared server, so the first settle of a test returns that test's
  // requests alone.
  void SetUp() override {
    ASSERT_TRUE(apache().running()) << apache().error();
    folder_ = "w" + std::to_string(folder_counter++);
    apache().make_folder(folder_);
    auto s =
        WebDavStore::create("webdav:x", apache().base_url() + folder_, "velmora", "pa:ss wörd");
    ASSERT_TRUE(s) << s.error().display();
    store_ = *s;
    settle(*store_);
  }
  std::string path(const std::string& rest) const { return "/dav/" + folder_ + "/" + rest; }

  // Apache writes a request's log line after its answer. A marker request on the store's own
  // (kept-alive) connection is logged after everything the store sent before it: the lines
  // between the last marker and this one are the store's requests, in order.
  std::vector<std::string> settle(WebDavStore& s) {
    // The number makes every marker name new within the test's folder, so an older marker line
    // cannot be taken for this one. The name has no parent folder and the object does not exist,
    // so the marker costs a single GET that is answered NotFound.
    const std::string tag = "__marker" + std::to_string(markers_++);
    EXPECT_EQ(s.get(tag).error(), StorageError::not_found());
    // Apache may write the line late on a loaded machine: wait on the line itself.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto lines = apache().access_log();
      for (std::size_t j = mark_; j < lines.size(); ++j) {
        if (lines[j].find(path(tag)) == std::string::npos) continue;
        std::vector<std::string> out(lines.begin() + static_cast<std::ptrdiff_t>(mark_),
                                     lines.begin() + static_cast<std::ptrdiff_t>(j));
        mark_ = j + 1;
        return out;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the marker request never reached Apache's log";
    return {};
  }

  std::string folder_;
  std::shared_ptr<WebDavStore> store_;
  int markers_ = 0;
  std::size_t mark_ = 0;
};

TEST_F(WebDavApache, ParentsTopDownThenOnlyThePut) {
  // The first put has to create three folders from the top down, because MKCOL does not create
  // missing parents. The second put finds all three in the store's known-folders set and goes
  // straight to the PUT.
  ASSERT_TRUE(store_->put("disks/d1/obj/00aa", to_bytes("one")));
  ASSERT_TRUE(store_->put("disks/d1/obj/00bb", to_bytes("two")));
  auto log = settle(*store_);
  // A folder made by another store object is answered 405 and counts as made.
  auto other = *WebDavStore::create("webdav:y", store_->base_url(), "velmora", "pa:ss wörd");
  ASSERT_TRUE(other->put("disks/d1/obj/00cc", to_bytes("three")));
  // The second store has its own connection, so its marker must be sent through that store: a
  // marker on the first store's connection would say nothing about whether the other's lines are
  // logged yet. The first store was settled before the second sent anything, which keeps the two
  // groups of lines apart and in order.
  for (auto& line : settle(*other)) log.push_back(line);
  EXPECT_EQ(log, (std::vector<std::string>{
                                       "MKCOL " + path("disks/") + " 201",
                                       "MKCOL " + path("disks/d1/") + " 201",
                                       "MKCOL " + path("disks/d1/obj/") + " 201",
                                       "PUT " + path("disks/d1/obj/00aa") + " 201",
                                       "PUT " + path("disks/d1/obj/00bb") + " 201",
                                       "MKCOL " + path("disks/") + " 405",
                                       "MKCOL " + path("disks/d1/") + " 405",
                                       "MKCOL " + path("disks/d1/obj/") + " 405",
                                       "PUT " + path("disks/d1/obj/00cc") + " 201",
                                   }));
  // Reading the file from Apache's data folder checks the stored bytes and place without going
  // through the store's own get, which could hide a mistake made the same way in both directions.
  std::ifstream in(apache().data_dir() / folder_ / "disks/d1/obj/00bb");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "two");
}

TEST_F(WebDavApache, RemovePrefixIsOneDeleteAndListWalksFilesOnly) {
  for (const char* k :
       {"disks/d/obj/1", "disks/d/obj/2", "disks/d/state", "disks/d/obj/sub/3", "disks/e/obj/4"}) {
    ASSERT_TRUE(store_->put(k, to_bytes(k)));
  }
  settle(*store_);
  // The prefix without a trailing '/' names the folder "disks/d", so nothing of "disks/e" may
  // appear. The keys are sorted before comparing because the order within a folder is the server's
  // choice.
  auto keys = store_->list("disks/d");
  ASSERT_TRUE(keys) << keys.error().display();
  std::sort(keys->begin(), keys->end());
  EXPECT_EQ(*keys, (std::vector<std::string>{"disks/d/obj/1", "disks/d/obj/2", "disks/d/obj/sub/3",
                                             "disks/d/state"}));
  // One PROPFIND per folder, each folder once.
  auto log = settle(*store_);
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"PROPFIND " + path("disks/d/") + " 207",
                                           "PROPFIND " + path("disks/d/obj/") + " 207",
                                           "PROPFIND " + path("disks/d/obj/sub/") + " 207"}));

  ASSERT_TRUE(store_->remove_prefix("disks/d/"));
  EXPECT_EQ(settle(*store_),
            (std::vector<std::string>{"DELETE " + path("disks/d/") + " 204"}));
  // The disk is checked as well as the log: the single DELETE of a folder takes its whole tree
  // with it, and the sibling "disks/e" must still be there.
  EXPECT_FALSE(std::filesystem::exists(apache().data_dir() / folder_ / "disks/d"));
  EXPECT_TRUE(std::filesystem::exists(apache().data_dir() / folder_ / "disks/e/obj/4"));
  EXPECT_TRUE(store_->supports_prefix_delete());
}

TEST_F(WebDavApache, WrongPasswordAndMissingObjects) {
  // The fake clock keeps waits of the retry policy, should there be any, from costing real time. A
  // refused login is a Backend error that carries the method, the key and the server's status, so
  // it can be told from a missing object.
  auto wrong = *WebDavStore::with_options("webdav:z", store_->base_url(), "velmora", "nope",
                                          RetryPolicy{}, 30s, std::make_shared<FakeClock>());
  auto got = wrong->get("disks/x/obj/1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), StorageError::backend("GET disks/x/obj/1: 401 Unauthorized"));
  EXPECT_EQ(store_->get("/disks/x/obj/1").error().kind(), StorageErrorKind::NotFound);
  // Apache answers the quota request but marks both properties as not found, so usage succeeds
  // with both figures unknown.
  auto usage = store_->usage();
  ASSERT_TRUE(usage);
  EXPECT_EQ(*usage, StoreUsage{});
}

// ---------------------------------------------------------------------------------------
// A scripted fake of ours

std::string multistatus(const std::vector<std::pair<std::string, bool>>& hrefs) {
  std::string out = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">";
  // The hrefs are inserted without escaping, so callers pass text that is valid inside XML and
  // spell the percent-encoding they want to test.
  for (const auto& [href, collection] : hrefs) {
    out += "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:resourcetype>" +
           (collection ? "<d:collection/>" : "") + "</d:resourcetype></d:prop></d:propstat>" +
           "</d:response>";
  }
  return out + "</d:multistatus>";
}

// Here the routes answer success by default and each test adds the listings or faults it needs.
// Folders are answered from listings_, and one without an entry gets 404, which is how a missing
// folder is simulated. Retry waits go to the fake clock, so tests can check their lengths without
// waiting.
class WebDavFake : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.route("PROPFIND", "/dav/(.*)", [this](const FakeRequest& r) {
      // The lock is needed because this handler runs for the server's requests while the test body
      // may replace a listing. The lookup uses the path as it was sent, percent-encoding included,
      // so listing() must be given the encoded spelling.
      std::lock_guard lock(mutex_);
      auto it = listings_.find(r.path);
      if (it == listings_.end()) return FakeResponse::text(404, "");
      return it->second;
    });
    server_.route("MKCOL", "/dav/.*",
                  [](const FakeRequest&) { return FakeResponse::text(201, ""); });
    server_.route("PUT", "/dav/.*", [](const FakeRequest&) { return FakeResponse::text(201, ""); });
    server_.route("DELETE", "/dav/.*",
                  [](const FakeRequest&) { return FakeResponse::text(204, ""); });
    server_.route("GET", "/dav/.*", [](const FakeRequest&) { return FakeResponse::text(200, ""); });
    store_ = make(server_.base_url() + "/dav/");
  }
  std::shared_ptr<WebDavStore> make(const std::string& base, std::string user = "u",
                                    std::string password = "p") {
    auto s = WebDavStore::with_options("webdav:" + base, base, user, password, RetryPolicy{}, 2s,
                                       clock_);
    EXPECT_TRUE(s);
    return *s;
  }
  void listing(const std::string& path, FakeResponse r) {
    std::lock_guard lock(mutex_);
    listings_[path] = std::move(r);
  }
  std::string base() const { return server_.base_url() + "/dav/"; }

  FakeHttpServer server_;
  // Stores built by make share this clock, so its list of sleeps covers all of them; a test that
  // needs one store's waits alone gives that store a clock of its own.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<WebDavStore> store_;
  std::mutex mutex_;
  std::map<std::string, FakeResponse> listings_;
};

TEST_F(WebDavFake, ServerFailuresAreRetriedWithTheOrdinaryWaits) {
  struct Case {
    std::string label;
    std::string method;
    int status;
    std::function<StorageError(WebDavStore&)> run;
    std::string text;
    std::size_t requests;
  };
  auto err = [](auto r) { return r.error(); };
  // Object operations name the key as the caller passed it, leading '/' included, while MKCOL and
  // PROPFIND name the full URL. The put to "top" has no parent folder, so its three requests are
  // all PUTs; the put below "disks/a/obj" stops at its first MKCOL, and a count of 3 shows that
  // neither deeper folders nor the PUT were tried. 429 is an ordinary Backend failure here, with
  // the same waits as a 500.
  const std::vector<Case> cases = {
      {"get 500", "GET", 500, [&](WebDavStore& s) { return err(s.get("/k/a")); },
       "backend: GET /k/a: 500 Internal Server Error", 3},
      {"get 429 is no rate limit", "GET", 429, [&](WebDavStore& s) { return err(s.get("k")); },
       "backend: GET k: 429 Too Many Requests", 3},
      {"put 507", "PUT", 507, [&](WebDavStore& s) { return err(s.put("top", to_bytes("x"))); },
       "backend: PUT top: 507 Insufficient Storage", 3},
      {"delete 403", "DELETE", 403, [&](WebDavStore& s) { return err(s.remove("a/b")); },
       "backend: DELETE a/b: 403 Forbidden", 3},
      {"prefix delete 599", "DELETE", 599,
       [&](WebDavStore& s) { return err(s.remove_prefix("disks/x/")); },
       "backend: DELETE (prefix) disks/x/: 599 <unknown status code>", 3},
      {"mkcol 409 sends no put", "MKCOL", 409,
       [&](WebDavStore& s) { return err(s.put("disks/a/obj/1", to_bytes("x"))); },
       "backend: MKCOL " + base() + "disks/: 409 Conflict", 3},
      {"propfind 500", "PROPFIND", 500, [&](WebDavStore& s) { return err(s.list("disks/ab")); },
       "backend: PROPFIND " + base() + "disks/ab/: 500 Internal Server Error", 3},
  };
  for (const auto& c : cases) {
    // Log and faults are cleared so that one case's fault cannot answer the next case's requests.
    // The new store starts with no known folders, which the MKCOL case relies on, and the new
    // clock starts with no recorded sleeps.
    server_.clear_log();
    server_.clear_faults();
    auto clock = std::make_shared<FakeClock>();
    auto s = *WebDavStore::with_options("webdav:f", base(), "u", "p", RetryPolicy{}, 2s, clock);
    server_.fail_always(c.method, "/dav/", FakeFault::with_status(c.status));
    EXPECT_EQ(c.run(*s).display(), c.text) << c.label;
    EXPECT_EQ(server_.count(), c.requests) << c.label;
    // Three tries have two gaps between them, 150 ms and then 300 ms; no wait follows the last
    // failure.
    EXPECT_EQ(clock->sleeps(), (std::vector<Clock::Duration>{150ms, 300ms})) << c.label;
  }
  EXPECT_EQ(server_.count("PUT"), 0u);  // the last case: the MKCOL failed
}

TEST_F(WebDavFake, UnreachableIsOfflineAfterOneTry) {
  // Nothing listens on the port, so the connection is refused. The put already fails at the MKCOL
  // of "a", and usage still succeeds with unknown figures. The empty list of sleeps proves that
  // none of the six calls waited for another try.
  auto s = make("http://127.0.0.1:" + std::to_string(FakeHttpServer::unused_port()) + "/dav/");
  EXPECT_EQ(s->get("k").error(), StorageError::offline());
  EXPECT_EQ(s->put("a/b/c", to_bytes("x")).error(), StorageError::offline());
  EXPECT_EQ(s->remove("k").error(), StorageError::offline());
  EXPECT_EQ(s->remove_prefix("a/").error(), StorageError::offline());
  EXPECT_EQ(s->list("").error(), StorageError::offline());
  EXPECT_EQ(s->usage(), StoreUsage{});
  EXPECT_TRUE(clock_->sleeps().empty());

  // A server that takes the request and never answers: the time limit, also Offline.
  server_.fail_always("GET", "/dav/", FakeFault::blackhole());
  // The short limit replaces the fixture's 2 s to keep the test quick. A count of one GET shows
  // that a time limit ends the operation instead of starting another try, unlike a server error.
  auto slow =
      *WebDavStore::with_options("webdav:s", base(), "u", "p", RetryPolicy{}, 200ms, clock_);
  EXPECT_EQ(slow->get("k").error(), StorageError::offline());
  EXPECT_EQ(server_.count("GET"), 1u);
  server_.release_held();
}

TEST_F(WebDavFake, ResetConnectionIsBackendAndRetried) {
  // The fault is used up after two requests, so the third reaches the normal route and succeeds. A
  // connection that was made and then reset is retried, whereas one that could not be made at all
  // is Offline at once.
  server_.fail("GET", "/dav/", FakeFault::reset(), 2);
  auto got = store_->get("k");
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(server_.count("GET"), 3u);
  EXPECT_EQ(clock_->sleeps(), (std::vector<Clock::Duration>{150ms, 300ms}));
}

TEST_F(WebDavFake, ObjectOperationsOnTheWire) {
  // Every request carries exactly the Basic credentials.
  ASSERT_TRUE(store_->put("/disks/a/obj/1", to_bytes("payload")));
  auto empty_creds = make(base(), "", "");
  ASSERT_TRUE(empty_creds->get("x"));
  // The put sends three MKCOLs and the PUT (entries 0 to 3), and the store with empty credentials
  // sends one GET (entry 4). Empty user and password still produce an Authorization header, and
  // the PUT declares no content type.
  auto log = server_.requests();
  ASSERT_EQ(log.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(log[i].header("Authorization"), "Basic dTpw");
  EXPECT_EQ(log[4].header("Authorization"), "Basic Og==");
  EXPECT_EQ(log[3].method, "PUT");
  EXPECT_EQ(log[3].path, "/dav/disks/a/obj/1");
  EXPECT_EQ(log[3].body, "payload");
  EXPECT_FALSE(log[3].header("Content-Type"));

  // Keys without parents send no MKCOL; empty pieces are skipped for folders only.
  server_.clear_log();
  // "/lead/" loses its leading '/' but keeps the trailing one and needs no folder. For "a//b/c"
  // the folders are "a" and "a/b", while the PUT keeps the doubled slash, because the object's
  // name must not change.
  ASSERT_TRUE(store_->put("top", to_bytes("")));
  ASSERT_TRUE(store_->put("/lead/", to_bytes("")));
  ASSERT_TRUE(store_->put("a//b/c", to_bytes("")));
  std::vector<std::string> seen;
  for (const auto& r : server_.requests()) seen.push_back(r.method + " " + r.path);
  EXPECT_EQ(seen, (std::vector<std::string>{"PUT /dav/top", "PUT /dav/lead/", "MKCOL /dav/a/",
                                            "MKCOL /dav/a/b/", "PUT /dav/a//b/c"}));

  // 404 is NotFound at once; a 2xx with no body is an empty object.
  server_.fail("GET", "/dav/missing", FakeFault::with_status(404));
  EXPECT_EQ(store_->get("missing").error(), StorageError::not_found());
  EXPECT_EQ(server_.count("GET", "/dav/missing"), 1u);
  EXPECT_EQ(store_->get("empty"), Bytes{});
  // The fault covers the next two DELETEs, one from remove and one from remove_prefix. For both
  // the wanted state is already reached when the server says 404, so they succeed, and nothing in
  // this test so far has caused a retry wait.
  server_.fail("DELETE", "/dav/", FakeFault::with_status(404), 2);
  EXPECT_TRUE(store_->remove("gone"));
  EXPECT_TRUE(store_->remove_prefix("gone/"));
  EXPECT_TRUE(clock_->sleeps().empty());

  // The base collection holds the store and is the user's: no prefix deletes it.
  server_.clear_log();
  // These prefixes leave no folder name once their slashes are dropped, so they would address the
  // base itself. The call reports success but sends nothing.
  for (const char* prefix : {"", "/", "//"}) EXPECT_TRUE(store_->remove_prefix(prefix)) << prefix;
  EXPECT_EQ(server_.count("DELETE"), 0u);
}

// A server that spells the base otherwise than the user did still lists every key.
TEST_F(WebDavFake, ListingThroughAnotherSpellingOfTheBase) {
  auto store = make(server_.base_url() + "/dav/caf%C3%A9/");
  // The listing is stored under the spelling the store sends, while its hrefs use lower-case hex,
  // raw UTF-8 and an absolute URL. The first href is the base and yields no key; "k%202" is "k 2"
  // once decoded.
  listing("/dav/caf%C3%A9/", FakeResponse::xml(207, multistatus({
                                                        {"/dav/caf%c3%a9/", true},
                                                        {"/dav/caf\xc3\xa9/k1", false},
                                                        {base() + "caf%c3%a9/k%202", false},
                                                    })));
  auto keys = store->list("");
  ASSERT_TRUE(keys) << keys.error().display();
  EXPECT_EQ(*keys, (std::vector<std::string>{"k1", "k 2"}));

  // An href outside the base ends the listing with an error instead of a short list.
  listing("/dav/caf%C3%A9/", FakeResponse::xml(207, multistatus({{"/dav/other/k", false}})));
  auto outside = store->list("");
  ASSERT_FALSE(outside);
  // The Italian text means "href outside the base folder". It is the parser's reason carried
  // through into the store's error, so changing that wording breaks this check.
  EXPECT_NE(outside.error().text().find("href fuori dalla cartella base"), std::string::npos)
      << outside.error().text();
}

TEST_F(WebDavFake, KnownFoldersAndTheirPruning) {
  // 405 and 301 count as made, and are not asked again by the same object.
  server_.fail("MKCOL", "/dav/disks/", FakeFault::with_status(405));
  server_.fail("MKCOL", "/dav/disks/x/", FakeFault::with_status(301));
  ASSERT_TRUE(store_->put("disks/x/obj/1", to_bytes("1")));
  ASSERT_TRUE(store_->put("disks/x/obj/2", to_bytes("2")));
  // The two puts together ask for "disks", "disks/x" and "disks/x/obj" once each: the folder
  // answered 405 and the one answered 301 were remembered just like the one answered 201.
  EXPECT_EQ(server_.count("MKCOL"), 3u);

  // A failed prefix removal still forgets the folders under it.
  server_.fail_always("DELETE", "/dav/disks/x/", FakeFault::with_status(500));
  // A failed DELETE may already have removed part of the tree. If the store still took those
  // folders for present, the next put would skip their MKCOL and could be sent into a folder that
  // is gone; asking again costs only a few extra requests. "disks" lies above the prefix and stays
  // known, so it is missing from the requests expected below.
  EXPECT_FALSE(store_->remove_prefix("disks/x/"));
  server_.clear_faults();
  server_.clear_log();
  ASSERT_TRUE(store_->put("disks/x/obj/3", to_bytes("3")));
  std::vector<std::string> seen;
  for (const auto& r : server_.requests()) seen.push_back(r.method + " " + r.path);
  EXPECT_EQ(seen, (std::vector<std::string>{"MKCOL /dav/disks/x/", "MKCOL /dav/disks/x/obj/",
                                            "PUT /dav/disks/x/obj/3"}));
}

TEST_F(WebDavFake, ListingWalk) {
  const std::string p = "/dav/";
  // "disks/ab/gone/" is listed here but has no listing of its own, like a folder deleted during
  // the walk: its 404 adds no keys and does not fail the listing.
  listing(p + "disks/ab/", FakeResponse::xml(207, multistatus({
                                                      {p + "disks/ab/", true},
                                                      {p + "disks/ab/f2", false},
                                                      {base() + "disks/ab/f1", false},
                                                      {p + "disks/ab/sub/", true},
                                                      {p + "disks/ab/gone/", true},
                                                  })));
  listing(p + "disks/ab/sub/",
          FakeResponse::xml(
              200, multistatus({{p + "disks/ab/sub/", true}, {p + "disks/ab/sub/s1", false}})));
  // The extra trailing slashes are dropped, so the walk starts at "disks/ab/". The page for "sub"
  // comes with status 200 instead of 207 and is accepted, since the body decides whether it is a
  // listing.
  auto keys = store_->list("disks/ab//");
  ASSERT_TRUE(keys) << keys.error().display();
  // The folder's own files in document order, then its folders, the last found first.
  EXPECT_EQ(*keys, (std::vector<std::string>{"disks/ab/f2", "disks/ab/f1", "disks/ab/sub/s1"}));
  std::vector<std::string> asked;
  for (const auto& r : server_.requests()) {
    asked.push_back(r.path);
    EXPECT_EQ(r.header("Depth"), "1");
    EXPECT_EQ(r.header("Content-Type"), "application/xml");
    EXPECT_EQ(r.body, std::string(webdav_list_body));
  }
  // Folders wait on a stack: "sub" and then "gone" are pushed while the first page is read, so
  // "gone" is asked before "sub".
  EXPECT_EQ(asked,
            (std::vector<std::string>{p + "disks/ab/", p + "disks/ab/gone/", p + "disks/ab/sub/"}));
  EXPECT_EQ(store_->list("nothing"), std::vector<std::string>{});
}

TEST_F(WebDavFake, AListingCannotLoopNorReachOutsideThePrefix) {
  const std::string p = "/dav/";
  // A folder that lists itself under another spelling, its parent, a sibling and a
  // folder that lists the first one back.
  listing(p + "d/", FakeResponse::xml(207, multistatus({
                                               {p + "d/", true},
                                               {p + "d/loop/", true},
                                               {p + "", true},
                                               {p + "other/", true},
                                               {p + "other/injected", false},
                                               {p + "d/k1", false},
                                           })));
  listing(p + "d/loop/", FakeResponse::xml(207, multistatus({
                                                    {p + "d/loop/", true},
                                                    {p + "d/loop/k2", false},
                                                    {p + "d/", true},
                                                    {p + "d/loop/again/", true},
                                                })));
  listing(p + "d/loop/again/",
          FakeResponse::xml(207, multistatus({{p + "d/loop/", true}, {p + "d/", true}})));
  listing(p + "other/", FakeResponse::xml(207, multistatus({{p + "other/x", false}})));
  // The walk asks for "d", "d/loop" and "d/loop/again" and no folder twice, so the links back to
  // "d" and "d/loop" end there. "other/" lies inside the base but outside the prefix: its entries
  // are skipped without an error, whereas an href outside the base fails the listing. Following it
  // would have sent a fourth PROPFIND and let "other/x" into the result.
  auto keys = store_->list("d/");
  ASSERT_TRUE(keys) << keys.error().display();
  EXPECT_EQ(*keys, (std::vector<std::string>{"d/k1", "d/loop/k2"}));
  EXPECT_EQ(server_.count("PROPFIND"), 3u);
  EXPECT_EQ(server_.count("PROPFIND", p + "other/"), 0u);
}

TEST_F(WebDavFake, ABrokenListingPageFailsTheListing) {
  const std::string p = "/dav/";
  listing(p + "d/", FakeResponse::xml(207, multistatus({{p + "d/a", false}, {p + "d/s/", true}})));
  // The last 30 characters are the closing multistatus tag (16), the closing response tag (13) and
  // the final '>' of the propstat tag. The first response is therefore whole and "d/s/1" could be
  // read, which makes this the case where a lenient parser would return a short list.
  const std::string whole = multistatus({{p + "d/s/1", false}, {p + "d/s/2", false}});
  listing(p + "d/s/", FakeResponse::xml(207, whole.substr(0, whole.size() - 30)));
  auto keys = store_->list("d");
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().kind(), StorageErrorKind::Backend);
  EXPECT_TRUE(keys.error().text().starts_with("PROPFIND " + base() + "d/s/: "))
      << keys.error().text();
  // A page that cannot be read counts as a failed try, so it is requested three times before the
  // listing gives up. The key "d/a", found on the good page before it, is not returned either.
  EXPECT_EQ(server_.count("PROPFIND", p + "d/s/"), 3u);

  // A page that is not XML at all.
  listing(p + "d/s/", FakeResponse::text(200, "<html>proxy error</html"));
  EXPECT_FALSE(store_->list("d"));
}

TEST_F(WebDavFake, Usage) {
  auto quota = [](std::string used, std::string avail) {
    return "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/dav/</d:href><d:propstat>"
           "<d:prop><d:quota-used-bytes>" +
           used + "</d:quota-used-bytes><d:quota-available-bytes>" + avail +
           "</d:quota-available-bytes></d:prop></d:propstat></d:response></d:multistatus>";
  };
  listing("/dav/", FakeResponse::xml(207, quota("1000", "5000")));
  // The total is derived: 1000 used plus 5000 available. The request has Depth 0 because only the
  // base folder's own properties are wanted, not those of its children.
  EXPECT_EQ(store_->usage(), (StoreUsage{1000, 6000}));
  auto req = server_.requests().at(0);
  EXPECT_EQ(req.header("Depth"), "0");
  EXPECT_EQ(req.body, std::string(webdav_quota_body));

  server_.clear_log();
  server_.fail("PROPFIND", "/dav/", FakeFault::with_status(403));
  EXPECT_EQ(store_->usage(), StoreUsage{});
  // Usage does not retry a refusal by the server: one request and the figures are unknown. This
  // differs from remove, which tries a 403 three times.
  EXPECT_EQ(server_.count(), 1u);

  // A broken connection is tried again (three tries), then reported as unknown.
  server_.fail_always("PROPFIND", "/dav/", FakeFault::reset());
  EXPECT_EQ(store_->usage(), StoreUsage{});
  // The 403 above added no sleep, so the two waits recorded here belong to the broken connection
  // alone.
  EXPECT_EQ(clock_->sleeps(), (std::vector<Clock::Duration>{150ms, 300ms}));
}

}  // namespace
}  // namespace velmora
