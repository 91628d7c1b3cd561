// The on-disk chunk cache at ~10,000 entries (full, so every put evicts): puts/s of
// fetched chunks and of staged chunks (flushed to the device), reads/s, and for
// comparison what one pass that lists and stats the whole folder costs (the work a
// put would do without the in-memory view). Also the RAM cache's get/put rate.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/cache/chunk_cache.hpp"
#include "core/cache/chunk_l2.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::Bytes;
using velmora::ChunkCache;
using velmora::ChunkId;
using velmora::ChunkL2;

constexpr std::size_t kChunk = 4096;

ChunkId id_of(std::uint64_t n) {
  ChunkId id;
  for (int i = 0; i < 8; ++i) id.hash.bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  id.hash.bytes[31] = 0xc4;
  return id;
}

// A full cache of `entries` chunks; n continues the id sequence.
struct Filled {
  fs::path root;
  std::optional<ChunkL2> l2;
  std::uint64_t n = 0;
  Bytes data = Bytes(kChunk, 0x5a);

  explicit Filled(std::int64_t entries) {
    root = fs::temp_directory_path() / ("velmora-cache-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    l2 = *ChunkL2::open(root, static_cast<std::uint64_t>(entries) * kChunk);
    for (; n < static_cast<std::uint64_t>(entries); ++n) l2->put(id_of(n), data);
  }
  ~Filled() {
    l2.reset();
    fs::remove_all(root);
  }
};

void BM_L2Put(benchmark::State& state) {
  Filled f(state.range(0));
  for (auto _ : state) f.l2->put(id_of(f.n++), f.data);
  state.SetItemsProcessed(state.iterations());
  state.counters["entries"] = static_cast<double>(f.l2->stats().entries);
  state.SetLabel("puts/s, each evicting one");
}
BENCHMARK(BM_L2Put)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_L2PutStaged(benchmark::State& state) {
  Filled f(state.range(0));
  for (auto _ : state) {
    const ChunkId id = id_of(f.n++);
    if (!f.l2->put_staged(id, f.data)) {
      state.SkipWithError("staged put failed");
      break;
    }
    f.l2->unstage(id);  // keep the cache at its size
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("staged puts/s (file and folders flushed)");
}
BENCHMARK(BM_L2PutStaged)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(300)
    ->UseRealTime();

void BM_L2Get(benchmark::State& state) {
  Filled f(state.range(0));
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto got = f.l2->get(id_of(i++ % f.n));
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("gets/s");
}
BENCHMARK(BM_L2Get)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One eviction pass without the in-memory view: list the folder, stat every entry and
// test its two markers.
void BM_FolderRescan(benchmark::State& state) {
  Filled f(state.range(0));
  for (auto _ : state) {
    std::uint64_t total = 0;
    for (const auto& e : fs::directory_iterator(f.root)) {
      const std::string name = e.path().filename();
      struct stat st {};
      if (name.front() == '.' || ::stat(e.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        continue;
      total += static_cast<std::uint64_t>(st.st_size);
      benchmark::DoNotOptimize(::stat((f.root / "pins" / name).c_str(), &st));
      benchmark::DoNotOptimize(::stat((f.root / "staging" / name).c_str(), &st));
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("full rescans/s (what each put would cost without the in-memory view)");
}
BENCHMARK(BM_FolderRescan)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RamCachePutGet(benchmark::State& state) {
  ChunkCache cache(64ull << 20);
  const std::size_t size = 64 * 1024;
  std::uint64_t n = 0;
  for (auto _ : state) {
    cache.put(id_of(n), Bytes(size, 0x11));
    auto got = cache.get(id_of(n / 2));
    benchmark::DoNotOptimize(got);
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
  state.SetLabel("64 KiB put + get pairs/s, full 64 MiB cache");
}
BENCHMARK(BM_RamCachePutGet);

}  // namespace

BENCHMARK_MAIN();
