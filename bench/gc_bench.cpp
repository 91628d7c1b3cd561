// Garbage collection over a disk of 100,000 placements: 89,300 live files in
// 94 folders, 4,750 files in 5 trash entries, 950 kept only by a snapshot,
// 2,000 old contents kept only as file versions, and 3,000 placements that
// nothing reaches.
//   BM_GcMark     the mark and the selection of the dead placements
//   BM_PendingChunks  the chunks waiting for upload, 64 of the live tree's
//   BM_GcCollect  the whole collection: mark, sweep, the full save of the
//                 state without the dead placements, and the deletion of
//                 their 6 fragments each through an in-memory store
// Each prints the seconds per run and the placements handled per second.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "core/engine/engine.hpp"
#include "core/engine/engine_test_access.hpp"
#include "tests/support/fake_blob_store.hpp"
#include "tests/support/fake_object_store.hpp"

namespace velmora {
namespace {

constexpr std::uint64_t kPlacements = 100'000;
constexpr std::uint64_t kFolders = 100;
constexpr std::uint64_t kFilesPerFolder = 950;
constexpr std::uint64_t kTrashedFolders = 5;  // folders 0-4 go to the trash
constexpr std::uint64_t kSnapshotFolder = 5;  // folder 5: only the snapshot keeps it
constexpr std::uint64_t kVersions = 2'000;    // replaced contents kept as versions

ChunkId chunk_id(std::uint64_t i) {
  ChunkId id;
  for (int b = 0; b < 8; ++b)
    id.hash.bytes[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
  id.hash.bytes[31] = 0xC7;
  return id;
}

FileNode file_with(const ChunkId& id) {
  ChunkRef c;
  c.id = id;
  c.plain_len = 1 << 20;
  c.ct_len = (1 << 20) + 16;
  return FileNode{{c}, 1 << 20};
}

PlacementEntry placement_for(std::uint64_t i) {
  PlacementEntry p;
  p.ec = EcParams{4, 2};
  p.ct_len = (1 << 20) + 16;
  for (std::uint16_t f = 0; f < 6; ++f) {
    p.fragments.push_back(FragmentLoc{
        f, "bench", "disks/bench/obj/" + std::to_string(i) + "-" + std::to_string(f), {}, {}});
  }
  return p;
}

std::string file_path(std::uint64_t folder, std::uint64_t i) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "/d%03llu/f%05llu", static_cast<unsigned long long>(folder),
                static_cast<unsigned long long>(i));
  return buf;
}

// The disk described at the top, with every chunk placed.
Engine build_disk(std::shared_ptr<testing::FakeBlobStore> meta,
                  std::shared_ptr<testing::FakeObjectStore> store) {
  DiskId id;
  id.bytes.fill(0x6C);
  Engine e(SecretBytes::generate(), id, std::move(meta), {std::move(store)}, 4, 2);
  std::uint64_t next = 0;
  for (std::uint64_t d = 0; d < kFolders; ++d) {
    (void)EngineTestAccess::fat(e).create("/d" + std::to_string(1000 + d).substr(1));
    for (std::uint64_t i = 0; i < kFilesPerFolder; ++i) {
      const ChunkId c = chunk_id(next);
      EngineTestAccess::placement(e).emplace(c, placement_for(next));
      ++next;
      (void)EngineTestAccess::fat(e).put_file(file_path(d, i), file_with(c));
    }
  }
  // Replaced contents whose old node stays as a version.
  for (std::uint64_t v = 0; v < kVersions; ++v) {
    const std::string path = file_path(kFolders - 1 - v % 50, v / 50);
    const InodeId inode = *EngineTestAccess::fat(e).resolve(path);
    EngineTestAccess::inode_versions(e)[inode].push_back(
        FileVersion{*EngineTestAccess::fat(e).node_id_of(inode), v});
    const ChunkId c = chunk_id(next);
    EngineTestAccess::placement(e).emplace(c, placement_for(next));
    ++next;
    (void)EngineTestAccess::fat(e).put_file(path, file_with(c));
  }
  for (std::uint64_t d = 0; d < kTrashedFolders; ++d) {
    (void)e.move_to_trash("/d" + std::to_string(1000 + d).substr(1), d);
  }
  SnapshotRecord snap;
  snap.snapshot = EngineTestAccess::fat(e).tree_hash();
  snap.seq = e.take_snapshot_seq();
  EngineTestAccess::snapshots(e).push_back(std::move(snap));
  (void)e.remove_path("/d" + std::to_string(1000 + kSnapshotFolder).substr(1));
  while (next < kPlacements) {
    EngineTestAccess::placement(e).emplace(chunk_id(next), placement_for(next));
    ++next;
  }
  EngineTestAccess::fat(e).clear_dirty();
  return e;
}

void report(benchmark::State& state, double seconds) {
  state.counters["seconds"] = benchmark::Counter(seconds, benchmark::Counter::kAvgIterations);
  state.counters["placements_per_second"] = benchmark::Counter(
      static_cast<double>(kPlacements) * static_cast<double>(state.iterations()) / seconds);
}

void BM_GcMark(benchmark::State& state) {
  Engine e =
      build_disk(testing::FakeBlobStore::create(), testing::FakeObjectStore::create("bench"));
  double seconds = 0;
  std::size_t dead = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<ChunkId> garbage = e.garbage_chunks();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    dead = garbage.size();
    benchmark::DoNotOptimize(garbage);
  }
  report(state, seconds);
  state.counters["dead"] = static_cast<double>(dead);
}

void BM_GcCollect(benchmark::State& state) {
  double seconds = 0;
  std::uint64_t removed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = testing::FakeObjectStore::create("bench");
    Engine e = build_disk(testing::FakeBlobStore::create(), store);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto stats = e.collect_garbage();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!stats) {
      state.SkipWithError("collection failed");
      break;
    }
    removed = stats->chunks_removed;
    state.PauseTiming();
    { Engine drop = std::move(e); }
    state.ResumeTiming();
  }
  report(state, seconds);
  state.counters["removed"] = static_cast<double>(removed);
}

// The chunks waiting for upload on the same disk with 64 staged live chunks:
// the live tree's walk plus the scan that spares walking the holders.
void BM_PendingChunks(benchmark::State& state) {
  Engine e =
      build_disk(testing::FakeBlobStore::create(), testing::FakeObjectStore::create("bench"));
  for (std::uint64_t i = 0; i < 64; ++i)
    EngineTestAccess::placement(e).erase(chunk_id(kPlacements - 1 - i - 3000));
  double seconds = 0;
  std::size_t pending = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<ChunkId> out = e.pending_chunks();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    pending = out.size();
    benchmark::DoNotOptimize(out);
  }
  report(state, seconds);
  state.counters["pending"] = static_cast<double>(pending);
}

BENCHMARK(BM_GcMark)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PendingChunks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GcCollect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
