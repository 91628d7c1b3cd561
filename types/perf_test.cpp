/*
 * Checks the switch, the line format, the numbering, the id shortening and the millisecond
 * arithmetic of the timing log. Most log tests build their own PerfSwitch or PerfLog over a fake
 * environment held in two globals, and read the output back from a temporary file. The
 * process-wide log keeps its first answer for the life of the process, so it is tested in child
 * processes that set the real variable before the first question.
 */
#include "types/perf.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

namespace velmora {
namespace {

// A fake environment for PerfSwitch: one value for VELMORA_PERF and a count
// of how often it was asked.
const char* g_env_value = nullptr;
int g_env_reads = 0;
const char* fake_env(const char* name) {
  if (std::string_view(name) == "VELMORA_PERF") ++g_env_reads;
  return g_env_value;
}

// The fake environment lives in globals, so each test resets it and inherits neither a value nor a
// read count from the one before.
struct FakeEnv : testing::Test {
  void SetUp() override {
    g_env_value = nullptr;
    g_env_reads = 0;
  }
};

// Everything written to a temporary file.
struct Capture {
  // tmpfile() gives a file that disappears when closed, so the destructor is the whole cleanup.
  std::FILE* file = std::tmpfile();
  ~Capture() { std::fclose(file); }
  int fd() const { return fileno(file); }
  std::string text() const {
    std::string out;
    char buf[4096];
    std::size_t n;
    // The log writes through the descriptor, which shares its offset with this stream; without the
    // rewind, reading would start after the last line and find nothing.
    std::rewind(file);
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) out.append(buf, n);
    return out;
  }
};

using PerfSwitchTest = FakeEnv;

TEST_F(PerfSwitchTest, ValuesThatTurnItOn) {
  struct Case {
    const char* value;
    bool on;
  };
  // Of these values only unset, empty and exactly "0" mean off; "00", "false" and a single space
  // all count as on.
  const Case cases[] = {{nullptr, false}, {"", false},   {"0", false},    {"1", true},
                        {"00", true},     {"yes", true}, {"false", true}, {" ", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    g_env_value = c.value;
    // A new switch for each case, because one that has answered keeps its answer.
    PerfSwitch sw(&fake_env);
    EXPECT_EQ(sw.enabled(), c.on);
  }
}

TEST_F(PerfSwitchTest, ReadsTheVariableOnce) {
  // Both answers are tried because off must be remembered as well: it is stored as 2, distinct
  // from the 0 that means not yet read.
  for (const char* first : {"1", "0"}) {
    g_env_reads = 0;
    g_env_value = first;
    PerfSwitch sw(&fake_env);
    bool answer = sw.enabled();
    g_env_value = answer ? "0" : "1";  // changed while running: no effect
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sw.enabled(), answer);
    EXPECT_EQ(g_env_reads, 1);
  }
}

using PerfLogTest = FakeEnv;

TEST_F(PerfLogTest, LinesOfTheSystemForm) {
  g_env_value = "yes";
  Capture out;
  PerfLog log(&fake_env, out.fd());
  log.line("router.put",
           {{"frags", 6}, {"backends", 2u}, {"ct_len", std::uint64_t{1048592}}, {"ms", 12}});
  log.line("core.fetch_chunk", {{"plain", 100}, {"ct", 116}, PerfField::word("hit"), {"ms", 0}});
  // The shortened key is a temporary string that the field only views; it lives until the end of
  // this full expression, by which time line() has written it.
  log.line("rest.chunk.get",
           {{"key", perf_short_id("disks/0123456789abcdef0123456789abcdef/obj/x")},
            PerfField::word("miss"),
            {"ms", 3}});
  log.line("rest.chunk.list", {{"prefix", perf_short_id("disks/")}, {"keys", 0}, {"ms", 1}});
  // The literal is split after \xA6 because the following "cdef" are hexadecimal digits and would
  // be read as part of the escape.
  EXPECT_EQ(out.text(),
            "VMPERF 0 router.put frags=6 backends=2 ct_len=1048592 ms=12\n"
            "VMPERF 1 core.fetch_chunk plain=100 ct=116 hit ms=0\n"
            "VMPERF 2 rest.chunk.get key=\xE2\x80\xA6"
            "cdef/obj/x miss ms=3\n"
            "VMPERF 3 rest.chunk.list prefix=disks/ keys=0 ms=1\n");
  // The four lines took 0 to 3, so the counter stands at 4; this call itself moves it on to 5.
  EXPECT_EQ(log.count(), 4u);
}

TEST_F(PerfLogTest, OffWritesNothingAndCountsNothing) {
  // The cast gives the list a single element type; a bare nullptr beside string literals would not
  // deduce.
  for (const char* value : {static_cast<const char*>(nullptr), "", "0"}) {
    g_env_value = value;
    Capture out;
    PerfLog log(&fake_env, out.fd());
    for (int i = 0; i < 3; ++i) log.line("mount.read", {{"off", 0}, {"len", 4096}});
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(log.count(), 0u);
  }
}

// Lines of many threads: each whole, each with a number of its own.
TEST_F(PerfLogTest, ConcurrentLinesStayWholeAndNumbered) {
  g_env_value = "1";
  Capture out;
  PerfLog log(&fake_env, out.fd());
  constexpr int kThreads = 8, kLines = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i)
        log.line("mount.write", {{"off", t}, {"len", i}, {"wait_ms", 0}, {"lock_ms", 1}});
    });
  for (auto& th : threads) th.join();

  std::istringstream lines(out.text());
  std::string line;
  std::vector<std::uint64_t> seqs;
  while (std::getline(lines, line)) {
    unsigned long long seq;
    int off, len, consumed = 0;
    // %n stores how many characters were matched but does not add to the return value, hence 3. If
    // the fixed tail differs, %n is never reached and `consumed` stays 0, so the length check
    // below fails.
    ASSERT_EQ(
        std::sscanf(line.c_str(), "VMPERF %llu mount.write off=%d len=%d wait_ms=0 lock_ms=1%n",
                    &seq, &off, &len, &consumed),
        3)
        << line;
    ASSERT_EQ(static_cast<std::size_t>(consumed), line.size()) << line;
    seqs.push_back(seq);
  }
  ASSERT_EQ(seqs.size(), std::size_t{kThreads * kLines});
  // A thread takes its number before it writes, so lines may land out of order. Once sorted, the
  // 2000 numbers must be exactly 0 to 1999, which rules out gaps and duplicates.
  std::sort(seqs.begin(), seqs.end());
  for (std::size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], i);
}

TEST(PerfShortId, CutsLongIdsToTheirLastTenBytes) {
  struct Case {
    std::string in, out;
  };
  const std::string ell = "\xE2\x80\xA6";
  // The first "è" case has 16 bytes, so the cut falls at index 6, the second byte of "è", and
  // moves on to 7, leaving nine bytes. The next has 15, so the cut falls at 5, the lead byte, and
  // the character stays whole.
  const Case cases[] = {
      {"", ""},
      {"abcdefghijkl", "abcdefghijkl"},
      {"abcdefghijklm", ell + "defghijklm"},
      {"0123456789abcdef0123456789abcdef", ell + "6789abcdef"},
      // "è" is two bytes; the last ten bytes would start inside it.
      {"abcde\xC3\xA8"
       "123456789",
       ell + "123456789"},
      {"abcde\xC3\xA8"
       "12345678",
       ell + "\xC3\xA8"
             "12345678"},
  };
  for (const auto& c : cases) EXPECT_EQ(perf_short_id(c.in), c.out) << c.in;
}

TEST(PerfMs, WholeMillisecondsTruncated) {
  using namespace std::chrono;
  // Fixed instants keep the results independent of the real clock.
  PerfInstant t0{};
  EXPECT_EQ(perf_ms_between(t0, t0 + microseconds(999)), 0u);
  EXPECT_EQ(perf_ms_between(t0, t0 + microseconds(1000)), 1u);
  EXPECT_EQ(perf_ms_between(t0, t0 + microseconds(2999)), 2u);
  // An end before the start gives 0 instead of a negative count wrapped to a huge unsigned one.
  EXPECT_EQ(perf_ms_between(t0 + seconds(1), t0), 0u);
  EXPECT_EQ(perf_ms(std::nullopt), 0u);
}

TEST(PerfFormat, NegativeAndTextValues) {
  // The bool goes through the integral constructor and so prints as 1, not as a word.
  EXPECT_EQ(perf_format_line(7, "x", {{"a", -3}, {"b", "t"}, {"c", true}}),
            "VMPERF 7 x a=-3 b=t c=1\n");
}

// The process-wide switch, in a fresh child process each: it reads the real
// environment once and numbers the lines on standard error from 0.
TEST(PerfProcessDeathTest, SwitchOnNumbersLinesFromZero) {
  // The threadsafe style runs the test binary anew for the child, so its switch is still unread
  // and its counter is at 0.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 2 means the switch gave the wrong answer and 3 that the count was wrong. _Exit skips
  // exit handlers and stream flushing, which loses no lines because they go straight to the
  // descriptor.
  EXPECT_EXIT(
      {
        setenv("VELMORA_PERF", "00", 1);
        if (!perf_now()) std::_Exit(2);
        perf_line("router.get", {{"k", 4}, {"got", 6}, {"rtt", 6}, {"ct_len", 10}, {"ms", 0}});
        setenv("VELMORA_PERF", "0", 1);  // read once: still on
        perf_line("core.read_range", {{"off", 0}, {"len", 5}, {"fetched", 1}, {"ms", 2}});
        std::_Exit(perf_count() == 2 ? 0 : 3);
      },
      testing::ExitedWithCode(0),
      "^VMPERF 0 router.get k=4 got=6 rtt=6 ct_len=10 ms=0\n"
      "VMPERF 1 core.read_range off=0 len=5 fetched=1 ms=2\n$");
}

TEST(PerfProcessDeathTest, SwitchOffWritesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern "^$" demands an empty standard error stream, and the count of 0 shows that the
  // suppressed line took no number.
  EXPECT_EXIT(
      {
        unsetenv("VELMORA_PERF");
        if (perf_now() || perf_enabled()) std::_Exit(2);
        setenv("VELMORA_PERF", "1", 1);  // read once: still off
        perf_line("core.write_file", {{"bytes", 1}, {"chunks", 1}, {"new", 1}, {"ms", 0}});
        std::_Exit(perf_count() == 0 ? 0 : 3);
      },
      testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace velmora
