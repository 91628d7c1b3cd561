// What durability costs in a LocalStore: 1 MiB fragment puts flushed one by one, flushed
// in batches by flush_durable (as a save does before writing a state), or not flushed,
// under /dev/shm (memory) and under /tmp (the machine's disk).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "storage/local_store.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::Bytes;
using velmora::LocalStore;
using velmora::LocalStoreOptions;

enum Mode { PerPut = 0, Batched = 1, Unflushed = 2 };
constexpr int kBatch = 64;      // fragments written between two flushes
constexpr int kDistinct = 256;  // keys reused so the folder stays at 256 MiB

fs::path make_root(int where) {
  fs::path base = where == 0 ? fs::path("/dev/shm") : fs::temp_directory_path();
  return base / ("velmora-store-bench-" + std::to_string(::getpid()));
}

void BM_LocalPut(benchmark::State& state) {
  const int where = static_cast<int>(state.range(0));
  const Mode mode = static_cast<Mode>(state.range(1));
  const std::size_t size = static_cast<std::size_t>(state.range(2));
  const fs::path root = make_root(where);
  fs::remove_all(root);
  auto store = LocalStore::open("bench", root, LocalStoreOptions{mode != PerPut});
  if (!store) {
    state.SkipWithError("cannot open the store");
    return;
  }
  Bytes data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  const std::string prefix = "disks/0123456789abcdef0123456789abcdef/obj/";
  std::int64_t n = 0;
  for (auto _ : state) {
    data[0] = static_cast<std::uint8_t>(n);
    if (!(*store)->put(prefix + std::to_string(n % kDistinct), data)) {
      state.SkipWithError("put failed");
      break;
    }
    ++n;
    if (mode == Batched && n % kBatch == 0 && !(*store)->flush_durable()) {
      state.SkipWithError("flush failed");
      break;
    }
  }
  if (mode == Batched) (void)(*store)->flush_durable();
  state.SetBytesProcessed(n * static_cast<std::int64_t>(size));
  state.SetItemsProcessed(n);
  state.SetLabel(std::string(where == 0 ? "/dev/shm" : "/tmp") + (mode == PerPut ? " flush per put"
                                                                  : mode == Batched
                                                                      ? " flush per 64 puts"
                                                                      : " no flush"));
  fs::remove_all(root);
}

void args(benchmark::internal::Benchmark* b) {
  for (int where : {0, 1})
    for (int mode : {PerPut, Batched, Unflushed}) b->Args({where, mode, 1 << 20});
  // Small records, as states and journal records are.
  for (int where : {0, 1}) b->Args({where, PerPut, 4096});
}

BENCHMARK(BM_LocalPut)->Apply(args)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
