// Reclaim of a purged disk's objects: 10,000 objects in a fake store whose
// every deletion takes 5 ms, deleted 16 at a time. The bound is
// ceil(10,000 / 16) × 5 ms ≈ 3.13 s; the run prints its seconds, objects per
// second and its ratio to that bound (target: at most 1.3).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "core/catalog/lifecycle.hpp"
#include "core/catalog/reclaim.hpp"
#include "tests/support/fake_object_store.hpp"

namespace {

using velmora::DiskId;
using velmora::testing::FakeObjectStore;
using velmora::testing::FakeOp;

// The printf at the end of the benchmark spells out 5 ms in its text, so the two must change
// together.
constexpr auto kDeleteLatency = std::chrono::milliseconds(5);

void BM_ReclaimObjects(benchmark::State& state) {
  const auto objects = static_cast<std::uint64_t>(state.range(0));
  DiskId id;
  id.bytes.fill(0x5c);
  const std::string prefix = velmora::disk_prefix(id) + "obj/";
  // The integer division rounds up before the cast, because a partly filled last batch still costs
  // a full delay: at 16 in flight, 10,000 objects make 625 batches and 3.125 s, and 10,001 make
  // 626.
  const double bound_s =
      static_cast<double>((objects + velmora::kReclaimInFlight - 1) / velmora::kReclaimInFlight) *
      std::chrono::duration<double>(kDeleteLatency).count();

  double seconds = 0;
  int max_in_flight = 0;
  for (auto _ : state) {
    // Reclaiming empties the store, so each pass fills a new one, with the clock stopped.
    state.PauseTiming();
    auto store = FakeObjectStore::create("bench");
    for (std::uint64_t i = 0; i < objects; ++i) store->insert(prefix + std::to_string(i), {1});
    store->script().set_latency(kDeleteLatency, FakeOp::Delete);
    std::uint64_t reports = 0;
    state.ResumeTiming();

    const auto t0 = std::chrono::steady_clock::now();
    auto r = velmora::reclaim_disk_objects({store}, id,
                                           [&](std::uint64_t, std::uint64_t) { ++reports; });
    // Assigned rather than summed: the figures after the loop describe the last pass, which
    // matches the single iteration registered below.
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    state.PauseTiming();
    // An error result and a leftover object both fail the run, so a fast but incomplete reclaim
    // cannot pass as a good figure.
    if (!r || store->object_count() != 0) state.SkipWithError("reclaim left objects behind");
    max_in_flight = store->script().max_in_flight();
    state.counters["reports"] = static_cast<double>(reports);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(objects));
  state.counters["seconds"] = seconds;
  state.counters["objects_per_s"] = static_cast<double>(objects) / seconds;
  state.counters["bound_s"] = bound_s;
  // A ratio of 1 means the slots stayed full throughout; 3.75 s against 3.125 s gives 1.2.
  state.counters["ratio"] = seconds / bound_s;
  state.counters["max_in_flight"] = max_in_flight;
  std::printf(
      "reclaim %llu objects at 5 ms/delete: %.3f s, %.0f objects/s, %.2f x the %.3f s bound\n",
      static_cast<unsigned long long>(objects), seconds, static_cast<double>(objects) / seconds,
      seconds / bound_s, bound_s);
}
// Real time is reported because the bound is made of delays, which CPU time would not reflect.
BENCHMARK(BM_ReclaimObjects)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
