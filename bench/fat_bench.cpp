// Creating many files in one folder of the file table: time per new file
// (the puts plus the delta that follows them) and journal bytes per new file.
// Both should stay flat as the folder grows.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "fat/fat.hpp"

namespace velmora {
namespace {

FileNode distinct_file(std::uint64_t i) {
  ChunkRef c;
  for (int b = 0; b < 8; ++b)
    c.id.hash.bytes[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
  c.plain_len = 4096;
  c.ct_len = 4096 + 16;
  return FileNode{{c}, 4096};
}

// Names in creation order, or scattered over the name space (a bijection of
// 0..9,999,999), so that each new entry lands somewhere in the middle.
std::string file_name(std::uint64_t i, bool scattered = false) {
  if (scattered) i = (i * 7'777'777 + 12'345) % 10'000'000;
  char buf[48];
  std::snprintf(buf, sizeof buf, "/docs/file%07llu.dat", static_cast<unsigned long long>(i));
  return buf;
}

// Page faults of the process so far: on a virtual machine a first touch of a
// page costs tens of microseconds, so a table that grows into fresh memory
// pays for it per file.
long minor_faults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// n files into an empty folder, then the next delta.
void BM_CreateFilesInOneFolder(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const bool mounted = state.range(1) != 0;
  const bool scattered = state.range(2) != 0;
  std::uint64_t delta_bytes = 0;
  long faults = 0;
  for (auto _ : state) {
    state.PauseTiming();
    FatState table;
    table.set_case_insensitive(mounted);
    (void)table.create("/docs");
    (void)table.take_delta();
    const long f0 = minor_faults();
    state.ResumeTiming();

    for (std::uint64_t i = 0; i < n; ++i) {
      if (!table.put_file(file_name(i, scattered), distinct_file(i)))
        state.SkipWithError("put_file failed");
    }
    FatDelta delta = table.take_delta();
    delta_bytes = encoded_size(delta);
    benchmark::DoNotOptimize(delta);
    faults += minor_faults() - f0;

    state.PauseTiming();
    {
      FatState drop = std::move(table);
      FatDelta drop_delta = std::move(delta);
    }
    state.ResumeTiming();
  }
  state.counters["time_per_file"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
  state.counters["delta_bytes"] = static_cast<double>(delta_bytes);
  state.counters["delta_bytes_per_file"] =
      static_cast<double>(delta_bytes) / static_cast<double>(n);
  state.counters["faults_per_file"] = static_cast<double>(faults) /
                                      static_cast<double>(n) /
                                      static_cast<double>(state.iterations());
}

// The same folder grown to n files, then 1,000 more in one save interval:
// what one journal record costs in a large folder.
void BM_AddThousandToLargeFolder(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  constexpr std::uint64_t kAdded = 1000;
  std::uint64_t delta_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    FatState table;
    (void)table.create("/docs");
    for (std::uint64_t i = 0; i < n; ++i) (void)table.put_file(file_name(i), distinct_file(i));
    (void)table.take_delta();
    state.ResumeTiming();

    for (std::uint64_t i = n; i < n + kAdded; ++i) {
      if (!table.put_file(file_name(i), distinct_file(i))) state.SkipWithError("put_file failed");
    }
    FatDelta delta = table.take_delta();
    delta_bytes = encoded_size(delta);
    benchmark::DoNotOptimize(delta);

    state.PauseTiming();
    {
      FatState drop = std::move(table);
      FatDelta drop_delta = std::move(delta);
    }
    state.ResumeTiming();
  }
  state.counters["time_per_file"] = benchmark::Counter(
      static_cast<double>(kAdded),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["delta_bytes"] = static_cast<double>(delta_bytes);
}

BENCHMARK(BM_CreateFilesInOneFolder)
    ->ArgsProduct({{1'000, 10'000, 100'000}, {0, 1}, {0, 1}})
    ->ArgNames({"n", "mounted", "scattered"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddThousandToLargeFolder)
    ->Arg(10'000)
    ->Arg(100'000)
    ->ArgName("n")
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
