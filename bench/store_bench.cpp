// What durability costs in a LocalStore: 1 MiB fragment puts flushed one by one, flushed
// in batches by flush_durable (as a save does before writing a state), or not flushed,
// under /dev/shm (memory) and under /tmp (the machine's disk). And what one router put
// costs over two stores whose folders already hold many fragment files (each put asks
// every store for its usage).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/local_store.hpp"
#include "storage/router.hpp"
#include "types/ids.hpp"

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
  LocalStoreOptions options;
  options.defer_fragment_sync = mode != PerPut;
  auto store = LocalStore::open("bench", root, options);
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

// Router puts of 4 KiB chunks over two stores in /dev/shm that already hold
// range(0) fragment files between them.
void BM_RouterPutOverFullFolders(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const fs::path root = make_root(0) / "router";
  fs::remove_all(root);
  const Bytes small(64, 0x5A);
  for (int s = 0; s < 2; ++s) {
    const fs::path obj = root / ("s" + std::to_string(s)) / "disks" / "aa" / "obj";
    fs::create_directories(obj);
    for (int i = s; i < files; i += 2) {
      const fs::path file = obj / ("f" + std::to_string(i));
      FILE* f = std::fopen(file.c_str(), "wb");
      if (f == nullptr) {
        state.SkipWithError("cannot fill the folders");
        return;
      }
      std::fwrite(small.data(), 1, small.size(), f);
      std::fclose(f);
    }
  }
  std::vector<velmora::ObjectStorePtr> stores;
  for (int s = 0; s < 2; ++s) {
    auto store = LocalStore::open("s" + std::to_string(s), root / ("s" + std::to_string(s)));
    if (!store) {
      state.SkipWithError("cannot open the store");
      return;
    }
    stores.push_back(*store);
  }
  velmora::Router router(stores, 1, 1);
  Bytes sealed(4096, 0x33);
  std::uint64_t n = 0;
  for (auto _ : state) {
    std::uint8_t raw[32] = {};
    for (int i = 0; i < 8; ++i) raw[i] = static_cast<std::uint8_t>(n >> (8 * i));
    const auto id = velmora::ChunkId::from(velmora::ByteView(raw, sizeof raw));
    if (!router.put("bb", id, sealed)) {
      state.SkipWithError("put failed");
      break;
    }
    ++n;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  state.SetLabel(std::to_string(files) + " fragment files");
  fs::remove_all(root);
}

BENCHMARK(BM_RouterPutOverFullFolders)
    ->Arg(600)
    ->Arg(50000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
