// The chunk write and read paths end to end: cdc_split -> encrypt_chunk ->
// rs_encode 4 + 2 -> Router::put into six LocalStores under /dev/shm, and
// back through Router::get (0 or 2 fragments missing) -> decrypt_chunk; next
// to zstd level 3 alone on the same chunks. Two data sets, generated
// deterministically: incompressible bytes and text-like content.
//
//   pipeline_bench [--size_mib=N]   (default 256; VELMORA_BENCH_MIB works too)
//
// Each figure is MB/s (10^6 bytes per second) of plaintext. A summary with the
// ratios the write and read paths are held to follows the benchmark table.

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage/cdc.hpp"
#include "storage/chunk_seal.hpp"
#include "storage/executor.hpp"
#include "storage/local_store.hpp"
#include "storage/router.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::size_t g_size = std::size_t{256} << 20;

enum DataKind { kRandom = 0, kText = 1 };
const char* kind_name(int k) { return k == kRandom ? "incompressible" : "text"; }

std::uint64_t splitmix(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

Bytes make_random(std::size_t n) {
  Bytes out(n);
  std::uint64_t s = 1;
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = splitmix(s);
    std::memcpy(&out[i], &v, 8);
  }
  for (std::size_t i = n - n % 8; i < n; ++i) out[i] = static_cast<std::uint8_t>(splitmix(s));
  return out;
}

// Prose-like text: words of a 4096-word vocabulary drawn with a skewed
// distribution, sentences, numbers and line breaks; zstd-3 shrinks it about
// as much as ordinary documents.
Bytes make_text(std::size_t n) {
  std::uint64_t s = 2;
  std::vector<std::string> vocab;
  const char* letters = "etaoinshrdlcumwfgypbvkjxqz";
  for (int i = 0; i < 4096; ++i) {
    const std::size_t len = 2 + splitmix(s) % 9;
    std::string w;
    for (std::size_t j = 0; j < len; ++j) {
      // Frequent letters more often.
      const std::uint64_t r = splitmix(s) % 100;
      w += letters[r < 60 ? r % 8 : r % 26];
    }
    vocab.push_back(std::move(w));
  }
  Bytes out;
  out.reserve(n + 64);
  bool sentence_start = true;
  while (out.size() < n) {
    const std::uint64_t r = splitmix(s);
    // Skewed rank: the product of two uniforms favours low ranks.
    const std::size_t rank = ((r & 0xfff) * ((r >> 12) & 0xfff)) >> 12;
    std::string w = vocab[rank % vocab.size()];
    if (sentence_start) w[0] = static_cast<char>(w[0] - 32);
    sentence_start = false;
    out.insert(out.end(), w.begin(), w.end());
    const std::uint64_t p = (r >> 24) % 100;
    if (p < 8) {
      const std::string num = " " + std::to_string((r >> 32) % 10000);
      out.insert(out.end(), num.begin(), num.end());
    }
    if (p < 10) {
      out.push_back('.');
      sentence_start = true;
      if (p < 3) out.push_back('\n');
    } else if (p < 16) {
      out.push_back(',');
    }
    out.push_back(' ');
  }
  out.resize(n);
  return out;
}

const Bytes& data_set(int kind) {
  static std::map<int, Bytes> sets;
  auto it = sets.find(kind);
  if (it == sets.end())
    it = sets.emplace(kind, kind == kRandom ? make_random(g_size) : make_text(g_size)).first;
  return it->second;
}

const SymKey kSecret = SymKey::from(Bytes(32, 0x5a));
const std::string kDisk = "0123456789abcdef0123456789abcdef";

// Six fresh LocalStores under /dev/shm, removed again when done.
struct Stores {
  fs::path root;
  std::vector<std::shared_ptr<LocalStore>> stores;
  Router router;

  static std::vector<ObjectStorePtr> open_all(const fs::path& root,
                                              std::vector<std::shared_ptr<LocalStore>>& out) {
    std::vector<ObjectStorePtr> base;
    for (int i = 0; i < 6; ++i) {
      auto s = LocalStore::open("shm" + std::to_string(i), root / ("s" + std::to_string(i)));
      if (!s) {
        std::fprintf(stderr, "cannot open store: %s\n", s.error().display().c_str());
        std::exit(1);
      }
      out.push_back(*s);
      base.push_back(*s);
    }
    return base;
  }

  Stores()
      : root(fs::path("/dev/shm") / ("velmora-pipeline-bench-" + std::to_string(::getpid()))),
        router(open_all(root, stores), 4, 2) {}
  ~Stores() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // What a save does before it writes a state that references the fragments.
  void make_durable() {
    for (auto& s : stores) (void)s->flush_durable();
  }
};

// What a reader keeps of each chunk: its key, the sealed blob's header and
// where its fragments went.
struct StoredChunk {
  SymKey key;
  SealedBlob header;  // ciphertext left empty
  PlacementEntry placement;
};

void die(const StorageError& e) {
  std::fprintf(stderr, "pipeline error: %s\n", e.display().c_str());
  std::exit(1);
}

StoredChunk keep(SealedChunk&& c, PlacementEntry&& p) {
  StoredChunk out{c.key, SealedBlob{c.sealed.alg, c.sealed.nonce, c.sealed.commitment, {}},
                  std::move(p)};
  return out;
}

// Seconds spent in the phases of the last write.
double g_chunk_s = 0, g_seal_s = 0, g_durable_s = 0;

// As the file engine writes one file: cut the whole content, seal every
// chunk (one after another, or in parallel on all cores while the cutting
// goes on), then put them with
// 16 in flight; at the end make the fragments durable, as a save does before
// it writes a state that references them.
std::vector<StoredChunk> write_all(Stores& st, const Bytes& data, bool parallel) {
  const auto t0 = Clock::now();
  std::vector<SealedChunk> sealed;
  auto t1 = t0;
  if (parallel) {
    // Cutting overlaps sealing here, so its time is not told apart.
    sealed = split_and_seal(kSecret.view(), data).chunks;
  } else {
    const auto spans = cdc_split(data);
    t1 = Clock::now();
    sealed.reserve(spans.size());
    for (const auto& span : spans)
      sealed.push_back(
          encrypt_chunk(kSecret.view(), ByteView(data).subspan(span.offset, span.length)));
  }
  g_chunk_s = std::chrono::duration<double>(t1 - t0).count();
  g_seal_s = std::chrono::duration<double>(Clock::now() - t1).count();

  std::vector<StoredChunk> out(sealed.size());
  TaskSet<StorageResult<PlacementEntry>> puts(Executor::io());
  std::size_t next = 0;
  auto start_one = [&] {
    const SealedChunk* c = &sealed[next++];
    const Router* router = &st.router;
    // Every put is waited for below, so the borrowed chunk outlives it.
    puts.spawn([c, router] { return router->put(kDisk, c->id, c->sealed.ciphertext); });
  };
  while (next < sealed.size() && next < 16) start_one();
  while (auto done = puts.next()) {
    if (!done->second) die(done->second.error());
    out[done->first] = keep(std::move(sealed[done->first]), std::move(*done->second));
    if (next < sealed.size()) start_one();
  }
  const auto t2 = Clock::now();
  st.make_durable();
  g_durable_s = std::chrono::duration<double>(Clock::now() - t2).count();
  return out;
}

// Deletes two data fragments of every chunk, so each read rebuilds.
void drop_two_fragments(Stores& st, const std::vector<StoredChunk>& chunks) {
  for (const auto& c : chunks)
    for (std::size_t i : {0u, 2u}) {
      const auto& f = c.placement.fragments[i];
      (void)st.router.store_by_name(f.backend)->remove(f.object_key);
    }
}

std::size_t read_all(Stores& st, const std::vector<StoredChunk>& chunks, Bytes& sink) {
  std::size_t total = 0;
  for (const auto& c : chunks) {
    auto sealed = st.router.get(c.placement);
    if (!sealed) die(sealed.error());
    SealedBlob blob = c.header;
    blob.ciphertext = std::move(*sealed);
    auto plain = decrypt_chunk(c.key, blob);
    if (!plain) die(plain.error());
    std::memcpy(sink.data() + total, plain->data(), plain->size());
    total += plain->size();
  }
  return total;
}

// MB/s of every figure, for the summary.
std::map<std::string, double> g_results;

void record(benchmark::State& state, const std::string& name, double seconds) {
  state.SetIterationTime(seconds);
  state.SetBytesProcessed(static_cast<std::int64_t>(g_size));
  g_results[name] = static_cast<double>(g_size) / seconds / 1e6;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_Zstd3Alone(benchmark::State& state, int kind) {
  const Bytes& data = data_set(kind);
  const auto spans = cdc_split(data);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  Bytes out(ZSTD_compressBound(4u << 20));
  for (auto _ : state) {
    std::size_t compressed = 0;
    const auto t0 = Clock::now();
    for (const auto& s : spans) {
      const std::size_t n =
          ZSTD_compressCCtx(cctx, out.data(), out.size(), data.data() + s.offset, s.length, 3);
      compressed += ZSTD_isError(n) ? s.length : std::min<std::size_t>(n, s.length);
    }
    record(state, std::string("zstd3/") + kind_name(kind), seconds_since(t0));
    state.counters["ratio"] = static_cast<double>(data.size()) / static_cast<double>(compressed);
  }
  ZSTD_freeCCtx(cctx);
}

void BM_Write(benchmark::State& state, int kind, bool parallel) {
  const Bytes& data = data_set(kind);
  for (auto _ : state) {
    Stores st;
    const auto t0 = Clock::now();
    auto chunks = write_all(st, data, parallel);
    const double secs = seconds_since(t0);
    record(state, std::string(parallel ? "write-parallel/" : "write-single/") + kind_name(kind),
           secs);
    state.counters["chunks"] = static_cast<double>(chunks.size());
    state.counters["cdc_ms"] = g_chunk_s * 1e3;
    state.counters["seal_ms"] = g_seal_s * 1e3;
    state.counters["durable_ms"] = g_durable_s * 1e3;
  }
}

void BM_Read(benchmark::State& state, int kind, int missing) {
  const Bytes& data = data_set(kind);
  Bytes sink(data.size());
  for (auto _ : state) {
    Stores st;
    auto chunks = write_all(st, data, true);
    if (missing) drop_two_fragments(st, chunks);
    const auto t0 = Clock::now();
    const std::size_t n = read_all(st, chunks, sink);
    const double secs = seconds_since(t0);
    if (n != data.size() || std::memcmp(sink.data(), data.data(), n) != 0) {
      std::fprintf(stderr, "read back differs\n");
      std::exit(1);
    }
    record(state, std::string(missing ? "read-2-missing/" : "read/") + kind_name(kind), secs);
  }
}

void register_all() {
  for (int kind : {kRandom, kText}) {
    const std::string k = kind_name(kind);
    // One timed pass each: a pass moves the whole data set.
    for (auto* b : {
             benchmark::RegisterBenchmark(("zstd3_alone/" + k).c_str(), BM_Zstd3Alone, kind),
             benchmark::RegisterBenchmark(("write_single/" + k).c_str(), BM_Write, kind, false),
             benchmark::RegisterBenchmark(("write_parallel/" + k).c_str(), BM_Write, kind, true),
             benchmark::RegisterBenchmark(("read_0_missing/" + k).c_str(), BM_Read, kind, 0),
             benchmark::RegisterBenchmark(("read_2_missing/" + k).c_str(), BM_Read, kind, 1),
         })
      b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  }
}

void print_summary() {
  if (g_results.empty()) return;
  std::printf("\nPipeline over %zu MiB, %u cores (MB/s of plaintext):\n", g_size >> 20,
              std::thread::hardware_concurrency());
  for (int kind : {kRandom, kText}) {
    const std::string k = kind_name(kind);
    auto get = [&](const std::string& n) {
      auto it = g_results.find(n + "/" + k);
      return it == g_results.end() ? 0.0 : it->second;
    };
    const double z = get("zstd3"), ws = get("write-single"), wp = get("write-parallel"),
                 r0 = get("read"), r2 = get("read-2-missing");
    std::printf(
        "  %-15s zstd-3 alone %8.0f | write single %8.0f  parallel %8.0f | read %8.0f  "
        "2 missing %8.0f\n",
        k.c_str(), z, ws, wp, r0, r2);
    if (z > 0 && ws > 0)
      std::printf(
          "  %-15s write single / zstd-3 = %.2f (target >= 0.75); parallel / single = "
          "%.2f (target >= 4 on 8 cores); read / write single = %.2f, 2 missing %.2f "
          "(target >= 2)\n",
          "", ws / z, wp / ws, r0 / ws, r2 / ws);
  }
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  if (const char* env = std::getenv("VELMORA_BENCH_MIB"))
    velmora::g_size = std::size_t(std::atoi(env)) << 20;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--size_mib=", 11) == 0) {
      velmora::g_size = std::size_t(std::atoi(argv[i] + 11)) << 20;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (velmora::g_size == 0) velmora::g_size = std::size_t{1} << 20;
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  velmora::register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  velmora::print_summary();
  return 0;
}
