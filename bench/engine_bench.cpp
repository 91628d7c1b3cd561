// The disk engine's save and open paths over a local data space in /dev/shm:
// a full save (prepare: encode and seal; write; finish) and a reopen of a
// disk whose state holds 10,000 and 100,000 chunks (100 chunks per file, one
// placement of 4 + 2 fragments each), the prepare step alone as a rate of
// sealed state bytes, and an open that replays 64 journal records. Sealing
// and opening also run at 50,000 chunks: from there on the cost grows with
// the state in proportion, while a state of 10,000 chunks still fits in the
// processor's caches and runs faster per byte.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "bench/synthetic_chunks.hpp"
#include "core/catalog/disk_open.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_test_access.hpp"
#include "core/records/disk_keys.hpp"
#include "core/space/core.hpp"
#include "crypto/hash.hpp"
#include "storage/blob_stores.hpp"
#include "storage/local_store.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

fs::path bench_root() {
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string tmpl = (base / "velmora-engine-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// One data space with one disk of `chunks` chunks, stored by a full save.
struct Disk {
  fs::path root;
  std::shared_ptr<Core> core;
  DiskEntry entry;

  explicit Disk(std::uint32_t chunks) : root(bench_root()) {
    auto store = *LocalStore::open("local", root / "store");
    auto meta = ObjectBlobStore::create(store);
    core = std::make_shared<Core>(Core::from_user_key(SecretBytes::generate(), meta, store));
    core->set_default_ec(4, 2);
    core->set_l2_cache(root / "chunks", 1ull << 30);
    core->set_pending_root(root / "pending");
    entry.id = DiskId::from(Bytes(16, 0x07));
    entry.name = "bench";
    entry.ec = {4, 2};
    Bytes dk(32, 0x5A);
    (void)meta->put(dk_object_key(entry.id), dk);
    Engine e(derive_disk_key(core->user_key_ref(), dk, entry.id), entry.id, meta, {store}, 4, 2);
    fill(e, chunks, 0);
    (void)e.commit();
  }
  ~Disk() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;

  Engine open() const { return std::move(*Engine::open(*core, entry)); }

  // Adds `chunks` placed chunks in files of 100, numbered from `first`.
  static void fill(Engine& e, std::uint32_t chunks, std::uint32_t first) {
    const std::string disk = "disks/" + hex_id16(EngineTestAccess::disk_id(e)) + "/obj/";
    std::uint32_t n = first;
    const std::uint32_t end = first + chunks;
    while (n < end) {
      FileNode file;
      const std::uint32_t file_no = n / 100;
      for (int c = 0; c < 100 && n < end; ++c, ++n) {
        auto [r, entry] =
            bench::synthetic_chunk(n, disk, [](std::uint16_t) { return std::string("local"); });
        file.size += r.plain_len;
        EngineTestAccess::placement(e).emplace(r.id, std::move(entry));
        EngineTestAccess::new_placements(e).push_back(r.id);
        file.chunks.push_back(r);
      }
      (void)EngineTestAccess::fat(e).put_file("/f" + std::to_string(file_no), std::move(file));
    }
  }
};

const Disk& disk(std::uint32_t chunks) {
  static std::map<std::uint32_t, std::unique_ptr<Disk>> disks;
  auto& d = disks[chunks];
  if (!d) d = std::make_unique<Disk>(chunks);
  return *d;
}

// A whole save of the state: prepare, write to the local store, finish.
void BM_FullSave(benchmark::State& st) {
  const Disk& d = disk(static_cast<std::uint32_t>(st.range(0)));
  Engine e = d.open();
  std::size_t bytes = 0;
  for (auto _ : st) {
    EngineTestAccess::full_save_needed(e) = true;
    auto plan = e.prepare_commit(SaveMode::Compact);
    bytes = (*plan)->bytes.size();
    const CommitOutcome outcome = execute_commit_plan(**plan);
    if (!e.finish_commit(std::move(**plan), outcome)) st.SkipWithError("save failed");
  }
  st.counters["state_bytes"] = static_cast<double>(bytes);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
}

// The prepare step alone: the file index, encoding and sealing of the state.
void BM_PrepareFullSave(benchmark::State& st) {
  const Disk& d = disk(static_cast<std::uint32_t>(st.range(0)));
  Engine e = d.open();
  std::size_t bytes = 0;
  for (auto _ : st) {
    EngineTestAccess::full_save_needed(e) = true;
    auto plan = e.prepare_commit(SaveMode::Compact);
    bytes = (*plan)->bytes.size();
    benchmark::DoNotOptimize((*plan)->bytes.data());
  }
  st.counters["state_bytes"] = static_cast<double>(bytes);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
}

// Sealing alone (encoding and encryption of the engine's fields).
void BM_SealState(benchmark::State& st) {
  const Disk& d = disk(static_cast<std::uint32_t>(st.range(0)));
  Engine e = d.open();
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto sealed = e.seal_state();
    bytes = sealed->size();
    benchmark::DoNotOptimize(sealed->data());
  }
  st.counters["state_bytes"] = static_cast<double>(bytes);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
}

// Engine::open: disk key, state read, opened, decoded and built, journal
// probe, caches, pending state, stale staging.
void BM_Reopen(benchmark::State& st) {
  const Disk& d = disk(static_cast<std::uint32_t>(st.range(0)));
  std::size_t bytes = d.open().seal_state()->size();
  for (auto _ : st) {
    Engine e = d.open();
    benchmark::DoNotOptimize(EngineTestAccess::placement(e).size());
  }
  st.counters["state_bytes"] = static_cast<double>(bytes);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
}

// An open that replays 64 journal records (one file of 100 chunks each) over
// a state of 10,000 chunks.
void BM_ReplayJournal64(benchmark::State& st) {
  static std::unique_ptr<Disk> d;
  static std::size_t journal_bytes = 0;
  if (!d) {
    d = std::make_unique<Disk>(10000);
    Engine e = d->open();
    for (std::uint32_t r = 0; r < 64; ++r) {
      Disk::fill(e, 100, 10000 + r * 100);
      auto plan = e.prepare_commit(SaveMode::Incremental);
      journal_bytes += (*plan)->bytes.size();
      // Carried out before the plan is handed on: the order in which a
      // call's arguments are made is not fixed.
      const CommitOutcome outcome = execute_commit_plan(**plan);
      (void)e.finish_commit(std::move(**plan), outcome);
    }
  }
  for (auto _ : st) {
    Engine e = d->open();
    if (EngineTestAccess::journal_len(e) != 64) st.SkipWithError("journal not replayed");
    benchmark::DoNotOptimize(EngineTestAccess::placement(e).size());
  }
  st.counters["journal_bytes"] = static_cast<double>(journal_bytes);
}

BENCHMARK(BM_FullSave)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareFullSave)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SealState)->Arg(10000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reopen)->Arg(10000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplayJournal64)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
