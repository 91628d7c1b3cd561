// The vendor cloud client against the fake vendor service on loopback:
// sign-in (ours beside the npm client of the same OPAQUE package, each in a
// fresh process: wall time and peak memory), fragment puts and gets with
// many in flight (MB/s, p99, connections opened) and a listing of 100,000
// keys (time, memory).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud/managed_stores.hpp"
#include "tests/vendor/vendor_server.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

// The server starts on the first call and is then shared by the benchmarks in this process. Child
// processes reach it through its base_url, so it has to be running before they are started.
testing::VendorServer& fake() {
  static testing::VendorServer f;
  return f;
}

const char* kEmail = "bench@example.com";
const char* kPassword = "una password di prova";

// The static initializer registers the account once per process, however often BM_SignIn is
// entered, and keeps the result. A failure is printed again on later calls but does not stop the
// run.
void ensure_account() {
  static bool done = [] {
    return cloud::cp_register(fake().base_url(), kEmail, kPassword).has_value();
  }();
  if (!done) std::fprintf(stderr, "registration failed\n");
}

// Runs a command in a fresh process; its stdout's "ms <x>" and its peak RSS.
struct ChildRun {
  // Stays negative when the child printed no "ms" line, which is how BM_SignIn recognises a failed
  // sign-in.
  double ms = -1;
  long max_rss_kib = 0;
};

// argv is taken by value because execvp needs writable char pointers, which point into these
// strings. A null dir keeps the current directory.
ChildRun run_child(std::vector<std::string> argv, const char* dir) {
  int out[2];
  if (::pipe(out) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    if (dir != nullptr && ::chdir(dir) != 0) ::_exit(126);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // Read to end of file before waiting: a child that filled the pipe would otherwise block while
  // the parent waited for it. End of file comes only because the parent has closed its own copy of
  // the write end.
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  // wait4 gives the usage of this one child, so its peak is not mixed with that of earlier
  // children. The exit status is not looked at; a failure shows through r.ms.
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  ChildRun r;
  r.max_rss_kib = ru.ru_maxrss;
  std::sscanf(text.c_str(), "ms %lf", &r.ms);
  return r;
}

std::string g_self;

void BM_SignIn(benchmark::State& state, bool npm) {
  ensure_account();
  std::vector<double> ms;
  long rss = 0;
  for (auto _ : state) {
    ChildRun r =
        npm ? run_child({"node", "bench_client.mjs", fake().base_url(), kEmail, kPassword},
                        VELMORA_OPAQUE_SERVER_DIR)
            : run_child({g_self, "--sign-in-child", fake().base_url(), kEmail, kPassword}, nullptr);
    if (r.ms < 0) {
      state.SkipWithError("sign-in failed");
      return;
    }
    // The child's own figure is used, not the time around run_child, so fork, exec and pipe
    // reading stay out of it. Manual time is in seconds.
    state.SetIterationTime(r.ms / 1000.0);
    ms.push_back(r.ms);
    rss = std::max(rss, r.max_rss_kib);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["peak_rss_MiB"] = static_cast<double>(rss) / 1024.0;
}

void BM_Fragments(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) * 1024;
  const int in_flight = static_cast<int>(state.range(1));
  const bool get = state.range(2) == 1;
  auto s = cloud::CpSession::create(fake().base_url(),
                                    fake().service().open_session("frag@example.com"));
  cloud::RestChunkStore store(*s);
  const Bytes payload(size, 0x5a);
  constexpr int kPerThread = 8;
  // Gets need their objects in place first. These are the same keys the threads compute below,
  // stored outside the timed loop.
  if (get) {
    for (int i = 0; i < in_flight * kPerThread; ++i)
      (void)store.put("f/" + std::to_string(i), payload);
  }
  // Taken after the preload, so connections opened by those puts are not counted.
  const auto conns_before = s->http()->connections_opened();
  std::vector<double> lat;
  std::size_t moved = 0;
  for (auto _ : state) {
    // One latency list per thread, so the threads can append without a lock; they are merged after
    // the join.
    std::vector<std::vector<double>> per(in_flight);
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < in_flight; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // Threads work on disjoint key ranges: with 8 per thread, thread 2 covers f/16 to f/23.
          const std::string key = "f/" + std::to_string(t * kPerThread + i);
          const auto t0 = Clock::now();
          bool ok = get ? store.get(key).has_value() : store.put(key, payload).has_value();
          if (!ok) failed = true;
          per[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
      });
    }
    for (auto& th : threads) th.join();
    if (failed) {
      state.SkipWithError("a request failed");
      return;
    }
    for (auto& v : per) lat.insert(lat.end(), v.begin(), v.end());
    moved += size * static_cast<std::size_t>(in_flight * kPerThread);
  }
  std::sort(lat.begin(), lat.end());
  state.SetBytesProcessed(static_cast<std::int64_t>(moved));
  // Index into the sorted latencies, rounded down: 6 in flight over 3 iterations gives 144 values,
  // and 143 * 0.99 = 141.57 picks index 141, the third largest.
  state.counters["p99_ms"] =
      lat[static_cast<std::size_t>(static_cast<double>(lat.size() - 1) * 0.99)];
  state.counters["connections"] =
      static_cast<double>(s->http()->connections_opened() - conns_before);
}

void BM_List100k(benchmark::State& state) {
  const std::string email = "list@example.com";
  fake().service().preload_chunks(email, "disks/d/obj/", 100'000);
  auto s = cloud::CpSession::create(fake().base_url(), fake().service().open_session(email));
  cloud::RestChunkStore store(*s);
  // ru_maxrss is a high-water mark, so the difference shows only growth beyond the peak already
  // reached, preloading included.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  std::size_t n = 0;
  for (auto _ : state) {
    auto keys = store.list("disks/d/");
    if (!keys) {
      state.SkipWithError("listing failed");
      return;
    }
    n = keys->size();
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  state.counters["keys"] = static_cast<double>(n);
  state.counters["rss_growth_MiB"] =
      static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  // The child of the sign-in measure: one sign-in, its wall time on stdout.
  if (argc == 5 && std::strcmp(argv[1], "--sign-in-child") == 0) {
    // The clock starts inside the child, which leaves process start out of the measure. A failed
    // sign-in exits without printing.
    const auto t0 = Clock::now();
    auto r = cloud::cp_login(argv[2], argv[3], argv[4], std::nullopt);
    if (!r || !r->session) return 1;
    std::printf("ms %.1f\n", std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    return 0;
  }
  g_self = "/proc/self/exe";
  char path[4096];
  // readlink does not terminate the string, so its length is used. If it fails, the /proc path
  // still names this binary in the forked child.
  ssize_t len = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (len > 0) g_self.assign(path, static_cast<std::size_t>(len));

  benchmark::RegisterBenchmark("SignIn/ours", BM_SignIn, false)
      ->UseManualTime()
      ->Iterations(5)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("SignIn/npm", BM_SignIn, true)
      ->UseManualTime()
      ->Iterations(5)
      ->Unit(benchmark::kMillisecond);
  // Twelve runs, puts before gets. The order in Args must match the state.range indexes read in
  // BM_Fragments.
  for (int get : {0, 1}) {
    for (int kib : {256, 1024}) {
      for (int n : {6, 16, 96}) {
        benchmark::RegisterBenchmark(get ? "Fragments/get" : "Fragments/put", BM_Fragments)
            ->Args({kib, n, get})
            ->ArgNames({"KiB", "in_flight", "get"})
            ->UseRealTime()
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  benchmark::RegisterBenchmark("List100k", BM_List100k)
      ->UseRealTime()
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
