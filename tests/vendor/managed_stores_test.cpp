// The managed chunk store (the shared ObjectStore suite, then its own rules)
// and the session's blob store with versions, against the fake service.

#include "cloud/managed_stores.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include "tests/support/store_conformance.hpp"
#include "tests/vendor/vendor_server.hpp"

namespace velmora::cloud {
namespace {

using testing::FakeRequest;
using testing::VendorResponse;
using testing::VendorServer;

// Built on the first call and shared by all conformance stores, so the suite pays for one server
// start rather than one per test.
VendorServer& shared_fake() {
  static VendorServer fake;  // stopped (Node included) when the binary exits
  return fake;
}

// Takes a session for the email straight from the fake service, so the tests here go through no
// password exchange.
CpSession session_on(VendorServer& fake, const std::string& email, const CpOptions& options = {}) {
  auto s = CpSession::create(fake.base_url(), fake.service().open_session(email), options);
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

std::shared_ptr<ObjectStore> fresh_store() {
  // Numbers the emails store1@x, store2@x and so on, so that stores on the one shared server do
  // not sign in as the same user. It is atomic, so parallel calls would still get different
  // numbers.
  static std::atomic<int> n{0};
  return std::make_shared<RestChunkStore>(
      session_on(shared_fake(), "store" + std::to_string(++n) + "@x"));
}

}  // namespace

VELMORA_STORE_CONFORMANCE(Managed, ::velmora::testing::StoreFactory{"managed", fresh_store, nullptr,
                                                                    nullptr});

namespace {

// Gives each test its own server, with nothing left over from another test. The member order
// matters: session is initialised from fake and chunks from session, and they are destroyed in
// reverse, so the server outlives both.
class ManagedStores : public ::testing::Test {
 protected:
  // Compares the whole path, so "/v1/chunk" does not pick up "/v1/chunks". The order of the log is
  // kept, which lets the tests take back() as the latest request.
  std::vector<FakeRequest> log_for(const std::string& path) const {
    std::vector<FakeRequest> out;
    for (auto& r : fake.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  VendorServer fake;
  CpSession session = session_on(fake, "ada@example.com");
  RestChunkStore chunks{session};
};

TEST_F(ManagedStores, ChunkKeysTravelFormEncoded) {
  struct Case {
    std::string key;
    std::string query;
  };
  // A space becomes "+" and a slash "%2F", while the letters, digits and "-._*" pass unchanged.
  // The "è" is escaped by its two UTF-8 bytes, C3 A8. An unescaped "&" or "=" in a key would be
  // read as the query's own separators.
  const Case cases[] = {
      {"disks/ab cd/obj/1", "key=disks%2Fab+cd%2Fobj%2F1"},
      {"AZaz09-._*", "key=AZaz09-._*"},
      {"è&=", "key=%C3%A8%26%3D"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(chunks.put(c.key, to_bytes("x")));
    EXPECT_EQ(log_for("/v1/chunk").back().query, c.query);
    EXPECT_EQ(log_for("/v1/chunk").back().header("Authorization"), "Bearer " + session.token());
    EXPECT_FALSE(log_for("/v1/chunk").back().header("Content-Type").has_value());
  }
  // An empty prefix is still sent as a parameter with no value, not left out.
  ASSERT_TRUE(chunks.list(""));
  EXPECT_EQ(log_for("/v1/chunks").back().query, "prefix=");
  EXPECT_EQ(chunks.name(), "velmora");
  EXPECT_EQ(chunks.usage(), StoreUsage{});
  EXPECT_FALSE(chunks.supports_prefix_delete());
}

TEST_F(ManagedStores, ChunkAnswersAndMends) {
  ASSERT_TRUE(chunks.put("a", to_bytes("1")));
  // Already gone is removed, as for every store: a repeated reclaim finishes.
  ASSERT_TRUE(chunks.remove("a"));
  EXPECT_TRUE(chunks.remove("a")) << "the service answered 404";
  EXPECT_EQ(chunks.get("a").error().kind(), StorageErrorKind::NotFound);

  // A redirect is not a stored chunk.
  fake.service().answer_once("/v1/chunk", VendorResponse{302, "", ""});
  auto moved = chunks.put("b", to_bytes("2"));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().kind(), StorageErrorKind::Backend);
  // Zero holds for two reasons: "a" was removed above, and the scripted 302 was given in place of
  // storing "b".
  EXPECT_EQ(fake.service().chunk_count(), 0u);

  // A 200 with no body is a chunk of zero bytes, not a missing one.
  fake.service().answer_once("/v1/chunk", VendorResponse{200, "", ""});
  EXPECT_EQ(chunks.get("empty").value(), Bytes{});
  // The extra field "more" is ignored, but the answer without "keys" further down is an error, not
  // an empty list.
  fake.service().answer_once("/v1/chunks",
                             VendorResponse{200, R"({"keys":["k"],"more":1})", "application/json"});
  EXPECT_EQ(chunks.list("").value(), std::vector<std::string>{"k"});
  fake.service().answer_once("/v1/chunks",
                             VendorResponse{200, R"({"next":1})", "application/json"});
  EXPECT_EQ(chunks.list("").error().display(), "backend: error decoding response body");
  // The message quotes the full request URL, so the key shows up in it in its encoded form.
  fake.service().answer_once("/v1/chunk", VendorResponse{500, "", ""});
  EXPECT_EQ(chunks.get("x").error().text(),
            "HTTP status server error (500 Internal Server Error) for url (" + fake.base_url() +
                "/v1/chunk?key=x)");

  // An expired session: AuthRevoked, so the shell asks for a new sign-in.
  fake.service().revoke_sessions();
  EXPECT_EQ(chunks.put("c", to_bytes("3")).error().kind(), StorageErrorKind::AuthRevoked);
  EXPECT_EQ(chunks.list("").error().kind(), StorageErrorKind::AuthRevoked);
}

// Bodies of every size, one connection after another: each comes back whole
// and alone, whether a larger, smaller or replaced one came before or beside
// it, and a removed one takes nothing of its neighbours with it.
TEST_F(ManagedStores, ChunkBodiesOfAnySizeComeBackWhole) {
  // The product i * 131 repeats every 256 bytes modulo 256, so alone it would make all 4096-byte
  // pages alike. Adding i >> 12 shifts each page by one: with seed 1, byte 0 is 1 and byte 4096 is
  // 2. Pages that were swapped or repeated therefore show up in the comparison.
  const auto body = [](std::size_t size, std::uint8_t seed) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 131 + (i >> 12));
    return b;
  };
  struct Case {
    std::string key;
    std::size_t size;
  };
  // The sizes sit at and on both sides of 4096, then alternate between large and small, up to 3
  // MiB, so that a body follows both larger and smaller ones.
  const std::vector<Case> cases = {
      {"empty", 0},           {"one", 1},          {"page-less", 4095},  {"page", 4096},
      {"page-more", 4097},    {"big", 1300 * 1024}, {"smaller", 200000}, {"larger", 3u << 20},
      {"just-reused", 65536}, {"last", 70001},
  };
  std::uint8_t seed = 1;
  // Everything is stored before anything is read back, with seeds 1 to 10 in the order of the
  // cases.
  for (const Case& c : cases) ASSERT_TRUE(chunks.put(c.key, body(c.size, seed++))) << c.key;
  // Replaces 1,331,200 bytes with 5000, so a tail left from the old body would show as a wrong
  // size.
  ASSERT_TRUE(chunks.put("big", body(5000, 99)));
  ASSERT_TRUE(chunks.remove("page"));
  seed = 1;
  for (const Case& c : cases) {
    // The seed advances before the branches, so "page" and "big" use up theirs too and later cases
    // keep the seed they were stored with.
    const std::uint8_t s = seed++;
    auto got = chunks.get(c.key);
    if (c.key == "page") {
      EXPECT_EQ(got.error().kind(), StorageErrorKind::NotFound);
    } else if (c.key == "big") {
      EXPECT_EQ(got.value(), body(5000, 99));
    } else {
      ASSERT_TRUE(got.has_value()) << c.key;
      // Comparing inside EXPECT_TRUE makes a failure print the key and size instead of up to 3 MiB
      // of bytes.
      EXPECT_TRUE(*got == body(c.size, s)) << c.key << ": " << got->size() << " bytes";
    }
  }
}

// Uploads side by side, more than the service keeps memory files, replacing
// one another's keys as they go: every key ends with the last body put on it
// whole, and nothing of another.
TEST_F(ManagedStores, ChunkBodiesPutSideBySideComeBackWhole) {
  const auto body = [](std::size_t size, std::uint32_t seed) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed * 7 + i * 131 + (i >> 12));
    return b;
  };
  constexpr std::uint32_t kThreads = 12;
  constexpr std::uint32_t kRounds = 6;
  // The two threads on one key always write different sizes. For round 0, thread 0 writes 4096
  // bytes and thread 6 writes 4096 * 7 + 102 = 28774, so a mix of the two cannot pass for either.
  const auto size_of = [](std::uint32_t t, std::uint32_t r) {
    return static_cast<std::size_t>(4096 * (t + 1) * (r + 1) + t * 17 + r);
  };
  std::vector<std::thread> threads;
  // A fatal assertion in a worker would leave only its own lambda, so failures are counted here
  // and checked once all threads are joined.
  std::atomic<int> failures{0};
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t. The rest may be
    // taken by reference, since the joins below come before any of it goes out of scope.
    threads.emplace_back([&, t] {
      for (std::uint32_t r = 0; r < kRounds; ++r) {
        // Two threads share each key, so replaced bodies go while others arrive.
        const std::string key = "k" + std::to_string(t % (kThreads / 2)) + "-" + std::to_string(r);
        if (!chunks.put(key, body(size_of(t, r), t * 100 + r))) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);
  for (std::uint32_t k = 0; k < kThreads / 2; ++k) {
    for (std::uint32_t r = 0; r < kRounds; ++r) {
      const std::string key = "k" + std::to_string(k) + "-" + std::to_string(r);
      auto got = chunks.get(key);
      ASSERT_TRUE(got.has_value()) << key;
      // Threads k and k + 6 both wrote this key and either may have come last, so either body is
      // right, provided it is whole. For k2-3 the seeds are 203 and 803.
      const std::uint32_t a = k, b = k + kThreads / 2;
      EXPECT_TRUE(*got == body(size_of(a, r), a * 100 + r) || *got == body(size_of(b, r), b * 100 + r))
          << key << ": " << got->size() << " bytes";
    }
  }
}

TEST_F(ManagedStores, PrefixRemovalStopsAtTheFirstFailedDelete) {
  for (const char* k : {"d/1", "d/2", "d/3"}) ASSERT_TRUE(chunks.put(k, to_bytes(k)));
  fake.clear_log();
  // Skipping one request lets the delete of "d/1" through and fails that of "d/2". The scripted
  // answer replaces the delete itself, so "d/2" is still listed at the end.
  fake.service().answer_once("/v1/chunk", VendorResponse{503, "", ""}, /*skip=*/1);
  auto r = chunks.remove_prefix("d/");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Backend);
  EXPECT_EQ(log_for("/v1/chunk").size(), 2u);  // the third is never asked
  EXPECT_EQ(chunks.list("d/").value(), (std::vector<std::string>{"d/2", "d/3"}));
}

TEST_F(ManagedStores, BlobsWithCheckpointsAndHistory) {
  fake.service().set_unix_time(1000);
  ASSERT_TRUE(session.put("disks/a b/state", to_bytes("v0")));
  EXPECT_EQ(log_for("/v1/blob").back().query, "key=disks%2Fa+b%2Fstate");
  ASSERT_TRUE(session.put_checkpoint("disks/a b/state", to_bytes("v1")));
  EXPECT_EQ(log_for("/v1/blob").back().query, "key=disks%2Fa+b%2Fstate&checkpoint=1");
  ASSERT_TRUE(session.put_checkpoint("disks/a b/state", to_bytes("v2")));
  fake.service().set_unix_time(2000);
  ASSERT_TRUE(session.put_checkpoint("disks/a b/state", to_bytes("v3")));
  ASSERT_TRUE(session.put("disks/a b/state", to_bytes("live")));

  EXPECT_EQ(session.get("disks/a b/state").value(), to_bytes("live"));
  auto versions = session.history("disks/a b/state");
  ASSERT_TRUE(versions.has_value());
  // Only checkpoints make versions: "v0" and "live" went in by plain put and are absent. The clock
  // stood at 1000 for both "v1" and "v2", and the second was moved on to 1001 so that each version
  // has its own number.
  EXPECT_EQ(*versions, (std::vector<std::uint64_t>{1000, 1001, 2000}));
  EXPECT_EQ(session.get_at("disks/a b/state", 1001).value(), to_bytes("v2"));
  EXPECT_EQ(session.get_at("disks/a b/state", 2000).value(), to_bytes("v3"));
  // Zero is a real version number to ask for: it is sent as at=0 and does not fall back to the
  // live blob.
  EXPECT_EQ(session.get_at("disks/a b/state", 0).error().kind(), StorageErrorKind::NotFound);
  EXPECT_EQ(log_for("/v1/blob").back().query, "key=disks%2Fa+b%2Fstate&at=0");
  // A key that was never stored has an empty history, whereas get on a missing key is NotFound.
  EXPECT_TRUE(session.history("never").value().empty());

  // The service's order is kept; a bad element fails the whole answer.
  fake.service().answer_once("/v1/history",
                             VendorResponse{200, R"({"versions":[9,3,5]})", "application/json"});
  EXPECT_EQ(session.history("k").value(), (std::vector<std::uint64_t>{9, 3, 5}));
  // In turn: a negative number, a fraction, and an answer without the "versions" field.
  for (const char* bad : {R"({"versions":[1,-1]})", R"({"versions":[1.5]})", R"({"v":[]})"}) {
    fake.service().answer_once("/v1/history", VendorResponse{200, bad, "application/json"});
    EXPECT_EQ(session.history("k").error().display(), "backend: error decoding response body")
        << bad;
  }

  EXPECT_EQ(session.get("missing").error().kind(), StorageErrorKind::NotFound);
  EXPECT_TRUE(session.remove("missing")) << "already gone counts as removed";
}

TEST_F(ManagedStores, BlobPrefixRemoval) {
  // The last key begins with "disks/x" but not with "disks/x/", so it must survive the removal.
  for (const char* k : {"disks/x/dk", "disks/x/state", "disks/x/jrnl/1", "disks/xy/state"}) {
    ASSERT_TRUE(session.put(k, to_bytes(k)));
  }
  fake.clear_log();
  ASSERT_TRUE(session.remove_prefix_secure("disks/x/"));
  // One listing, then one delete for each key found. With no match, as at the end of this test,
  // the listing is the only request.
  EXPECT_EQ(log_for("/v1/blobs").size(), 1u);
  EXPECT_EQ(log_for("/v1/blob").size(), 3u);
  for (const char* gone : {"disks/x/dk", "disks/x/state", "disks/x/jrnl/1"}) {
    EXPECT_EQ(session.get(gone).error().kind(), StorageErrorKind::NotFound);
  }
  EXPECT_EQ(session.get("disks/xy/state").value(), to_bytes("disks/xy/state"));
  fake.clear_log();
  ASSERT_TRUE(session.remove_prefix("nothing/"));
  EXPECT_EQ(fake.requests().size(), 1u);
}

// ---- performance lines ----

std::atomic<int> g_clock_reads{0};
// Counts its calls so that the test can prove the clock is not even read while the switch is off.
PerfInstant counting_now() {
  ++g_clock_reads;
  return PerfClock::now();
}
// These have the shape of getenv and ignore the name asked for: "1" turns the log on, null leaves
// it off.
const char* perf_on(const char*) { return "1"; }
const char* perf_off(const char*) { return nullptr; }

// Rewinds first, because the log's writes go through the same descriptor and leave its offset at
// the end.
std::string read_all(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(ManagedStorePerf, LinesOnlyWhileTheSwitchIsOn) {
  VendorServer fake;
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    const int fd = ::memfd_create("perf", 0);
    ASSERT_GE(fd, 0);
    PerfLog log(on ? &perf_on : &perf_off, fd);
    CpOptions options;
    options.perf = PerfHooks{&log, &counting_now};
    CpSession s = session_on(fake, "perf@example.com", options);
    RestChunkStore store(s);
    // Reset after the session and store are built, so that only the calls below are counted.
    g_clock_reads = 0;
    const std::string long_key =
        "disks/0123456789abcdef/obj/0123456789";  // shown as its last 10 bytes
    ASSERT_TRUE(store.put(long_key, to_bytes("abc")));
    ASSERT_TRUE(store.get(long_key));
    // At 12 bytes this key is logged whole, while the 37-byte one above is cut to an ellipsis and
    // its last 10 bytes.
    EXPECT_FALSE(store.get("twelve_chars"));
    ASSERT_TRUE(store.list("disks/"));
    ASSERT_TRUE(store.remove(long_key));
    ASSERT_TRUE(s.put("catalog", to_bytes("12345")));
    ASSERT_TRUE(s.get("catalog"));
    EXPECT_FALSE(s.get("nope"));
    ASSERT_TRUE(s.put_checkpoint("catalog", to_bytes("x")));  // writes no line
    const std::string text = read_all(fd);
    ::close(fd);
    if (!on) {
      EXPECT_EQ(text, "");
      EXPECT_EQ(g_clock_reads.load(), 0);
      continue;
    }
    // Chunk and blob calls share one numbering, which starts at 0 and follows the order of the
    // calls above. A failed lookup logs "miss" in place of a byte count. Only the milliseconds
    // vary between runs, so they alone are matched loosely.
    const std::string patterns[] = {
        R"(VMPERF 0 rest\.chunk\.put key=…0123456789 bytes=3 ms=\d+)",
        R"(VMPERF 1 rest\.chunk\.get key=…0123456789 bytes=3 ms=\d+)",
        R"(VMPERF 2 rest\.chunk\.get key=twelve_chars miss ms=\d+)",
        R"(VMPERF 3 rest\.chunk\.list prefix=disks/ keys=1 ms=\d+)",
        R"(VMPERF 4 rest\.chunk\.delete key=…0123456789 ms=\d+)",
        R"(VMPERF 5 rest\.blob\.put key=catalog bytes=5 ms=\d+)",
        R"(VMPERF 6 rest\.blob\.get key=catalog bytes=5 ms=\d+)",
        R"(VMPERF 7 rest\.blob\.get key=nope miss ms=\d+)",
    };
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t nl = text.find('\n', start);
      ASSERT_NE(nl, std::string::npos) << "every line ends with a line feed";
      lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    // Must be fatal: the loop below uses the same index for lines and patterns.
    ASSERT_EQ(lines.size(), std::size(patterns)) << text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << lines[i];
    }
  }
}

}  // namespace
}  // namespace velmora::cloud
