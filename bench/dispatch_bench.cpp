// Command dispatch: a synchronous command's round trip (name match, binding,
// call, JSON answer) and an asynchronous command's submit-to-answer latency,
// alone and with 200 page polls per second running; and the allocations that
// name matching and binding make per call.
//
// Targets: synchronous p99 < 50 us, asynchronous p99 < 1 ms on an idle pool,
// no allocation per call in name matching and binding beyond the arguments'
// own (short texts need none).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <thread>
#include <vector>

#include "shells/desktop/state/app_state.hpp"
#include "shells/desktop/dispatch/dispatcher.hpp"
#include "shells/desktop/host/headless_framework.hpp"
#include "storage/executor.hpp"

// The counting allocator below hands out malloc memory and frees it again;
// GCC cannot see that both halves belong together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace velmora::shell {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct Harness {
  Harness()
      : state(std::make_shared<AppState>(std::filesystem::temp_directory_path() /
                                             "velmora-dispatch-bench-config.json")),
        pool(8),
        dispatcher(CommandContext{*state, framework}, pool) {
    framework.manage(state);
    // Bodies shaped like the polled status commands: a lookup and a record.
    dispatcher.add("upload_status", [](CommandContext&, std::string name,
                                       std::string space) -> CommandResult {
      nlohmann::ordered_json dto;
      dto["pending"] = name.size() + space.size();
      dto["closing"] = false;
      dto["kbps"] = 0;
      return dto;
    });
    dispatcher.add("pending_status", [](CommandContext&, std::string name) -> CommandResult {
      nlohmann::ordered_json dto;
      dto["has_pending"] = !name.empty();
      dto["files"] = 1;
      dto["chunks"] = 2;
      return dto;
    });
  }
  std::shared_ptr<AppState> state;
  HeadlessFramework framework;
  Executor pool;
  Dispatcher dispatcher;
};

Harness& harness() {
  static Harness* h = new Harness();  // lives for the whole run
  return *h;
}

// 200 synchronous polls per second from another thread while it lives.
class Polls {
 public:
  explicit Polls(bool on) {
    if (!on) return;
    thread_ = std::thread([this] {
      auto next = Clock::now();
      while (!stop_.load()) {
        InvokeCall c;
        c.name = "upload_status";
        c.args = json{{"name", "disco"}, {"space", "local"}};
        c.responder = Responder([](Answer) {});
        harness().dispatcher.dispatch(c);
        next += std::chrono::milliseconds(5);
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~Polls() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = us.back();
}

void BM_SyncRoundTrip(benchmark::State& state) {
  Harness& h = harness();
  Polls polls(state.range(0) != 0);
  const json args = json{{"name", "disco"}, {"space", "local"}};
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    InvokeCall c;
    c.name = "upload_status";
    c.args = args;
    std::size_t size = 0;
    c.responder = Responder([&size](Answer a) { size = a.json.size(); });
    const auto t0 = Clock::now();
    h.dispatcher.dispatch(c);
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(size);
    if (us.size() < us.capacity()) {
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  report(state, us);
}
BENCHMARK(BM_SyncRoundTrip)->Arg(0)->Arg(1)->ArgName("polls")->UseRealTime();

void BM_AsyncRoundTrip(benchmark::State& state) {
  Harness& h = harness();
  Polls polls(state.range(0) != 0);
  const json args = json{{"name", "disco"}};
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    InvokeCall c;
    c.name = "pending_status";
    c.args = args;
    std::atomic<bool> answered{false};
    Clock::time_point done;
    c.responder = Responder([&](Answer) {
      done = Clock::now();
      answered.store(true, std::memory_order_release);
    });
    const auto t0 = Clock::now();
    h.dispatcher.dispatch(c);
    while (!answered.load(std::memory_order_acquire)) {
    }
    if (us.size() < us.capacity()) {
      us.push_back(std::chrono::duration<double, std::micro>(done - t0).count());
    }
  }
  report(state, us);
}
BENCHMARK(BM_AsyncRoundTrip)->Arg(0)->Arg(1)->ArgName("polls")->UseRealTime();

// Name matching and binding alone, with the allocations they make.
void BM_MatchAndBind(benchmark::State& state) {
  InvokeCall c;
  c.name = "upload_status";
  c.args = json{{"name", "disco"}, {"space", "local"}};
  std::uint64_t allocations = 0;
  std::uint64_t calls = 0;
  for (auto _ : state) {
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    const int index = find_command(c.name);
    std::string name, space, error;
    const bool ok = binding::bind(name, c, "name", error) && binding::bind(space, c, "space", error);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    ++calls;
    benchmark::DoNotOptimize(index);
    benchmark::DoNotOptimize(ok);
  }
  state.counters["allocs_per_call"] = static_cast<double>(allocations) / static_cast<double>(calls);
}
BENCHMARK(BM_MatchAndBind);

// The last name of the table: the longest scan.
void BM_MatchLastName(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(find_command("debug_simulate_offline"));
}
BENCHMARK(BM_MatchLastName);

}  // namespace
}  // namespace velmora::shell

BENCHMARK_MAIN();
