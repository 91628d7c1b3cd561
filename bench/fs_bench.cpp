// The file engine and the file-system layer end to end, in one run:
//   (a) write_file and read_range of one large file (text-like and
//       incompressible, generated deterministically) on 4 + 2 over six
//       LocalStores in /dev/shm, reads cold (from the stores) and warm (from
//       the RAM cache);
//   (b) a real tree: every regular file under /usr/include and
//       /usr/share/doc, written one after another with write_file on 1 + 0
//       over one LocalStore and on 4 + 2 over six, read back and compared,
//       then written a second time (the unchanged case);
//   (c) 10,000 files of 4 KiB through create -> write -> close -> stat ->
//       open -> read -> close in the file-system layer over a cached disk;
//   (d) only when asked for: the fragment puts of a lone chunk at 4 + 2, and
//       how long a task handed to the I/O pool waits for an idle worker.
// Next to each, zstd level 3 alone over the same data (per file for the tree).
//
//   fs_bench [size_mib] [parts]   (default 1024 and "abc"; VELMORA_BENCH_MIB works too)
//
// FS_BENCH_LAYOUT=4+2 (or 1+0) writes the tree of (b) on that layout alone,
// so that a profile of the run shows only its writes.
//
// Figures are MB/s (10^6 bytes per second) of plaintext, or operations/s.

#include <stdlib.h>
#include <zstd.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/engine/engine_test_access.hpp"
#include "crypto/kdf.hpp"
#include "fs/file_system.hpp"
#include "storage/executor.hpp"
#include "storage/local_store.hpp"
#include "storage/router.hpp"
#include "tests/support/fake_blob_store.hpp"

namespace velmora {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secs_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}
double mbps(std::uint64_t bytes, double secs) { return secs > 0 ? bytes / secs / 1e6 : 0; }
// CPU seconds of the whole process (every thread). On a machine shared with
// other work the wall figures follow the load; the CPU ones much less so.
double cpu_now() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Page faults of the process so far. On a virtual machine a first touch of a
// page can cost tens of microseconds, so fresh memory per operation is a
// figure of its own.
long minor_faults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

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
  return out;
}

// Words of a skewed 4096-word vocabulary with punctuation and line breaks.
Bytes make_text(std::size_t n) {
  std::uint64_t s = 2;
  std::vector<std::string> vocab;
  const char* letters = "etaoinshrdlcumwfgypbvkjxqz";
  for (int i = 0; i < 4096; ++i) {
    const std::size_t len = 2 + splitmix(s) % 9;
    std::string w;
    for (std::size_t j = 0; j < len; ++j) {
      const std::uint64_t r = splitmix(s) % 100;
      w += letters[r < 60 ? r % 8 : r % 26];
    }
    vocab.push_back(std::move(w));
  }
  Bytes out;
  out.reserve(n + 64);
  while (out.size() < n) {
    const std::uint64_t r = splitmix(s);
    const std::size_t rank = ((r & 0xfff) * ((r >> 12) & 0xfff)) >> 12;
    const std::string& w = vocab[rank % vocab.size()];
    out.insert(out.end(), w.begin(), w.end());
    const std::uint64_t p = (r >> 24) % 100;
    out.push_back(p < 10 ? '.' : p < 16 ? ',' : ' ');
    if (p < 3) out.push_back('\n');
  }
  out.resize(n);
  return out;
}

// zstd-3 over the pieces, one thread, with one reused context and buffer;
// the CPU seconds it took go to *cpu when asked.
double zstd_secs(const std::vector<ByteView>& pieces, double* cpu = nullptr) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  Bytes dst;
  const double c0 = cpu_now();
  const auto t0 = Clock::now();
  for (ByteView p : pieces) {
    const std::size_t bound = ZSTD_compressBound(p.size());
    if (dst.size() < bound) dst.resize(bound);
    ZSTD_compressCCtx(cctx, dst.data(), dst.size(), p.data(), p.size(), 3);
  }
  const double s = secs_since(t0);
  if (cpu) *cpu = cpu_now() - c0;
  ZSTD_freeCCtx(cctx);
  return s;
}

// Fresh stores in a folder under /dev/shm, removed when done.
class ShmDir {
 public:
  ShmDir() {
    std::string tmpl = "/dev/shm/velmora-fs-bench-XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ShmDir() {
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  std::vector<ObjectStorePtr> stores(int n) const {
    std::vector<ObjectStorePtr> out;
    for (int i = 0; i < n; ++i) {
      const std::string name = "s" + std::to_string(i);
      out.push_back(*LocalStore::open(name, path_ / name));
    }
    return out;
  }
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

Engine make_engine(const std::vector<ObjectStorePtr>& stores, std::uint8_t data,
                   std::uint8_t parity) {
  DiskId id;
  id.bytes.fill(0x42);
  return Engine(SecretBytes::generate(), id, testing::FakeBlobStore::create(), stores, data,
                parity);
}

bool check(bool ok, const char* what) {
  if (!ok) std::fprintf(stderr, "fs_bench: %s failed\n", what);
  return ok;
}

// ---- (a) one large file ---------------------------------------------------------------------

void large_file(std::size_t size) {
  std::printf("(a) one file of %zu MiB, 4 + 2 over six LocalStores in /dev/shm\n", size >> 20);
  for (int kind = 0; kind < 2; ++kind) {
    const Bytes data = kind == 0 ? make_text(size) : make_random(size);
    const char* name = kind == 0 ? "text" : "incompressible";
    ShmDir dir;
    Engine e = make_engine(dir.stores(6), 4, 2);

    auto t0 = Clock::now();
    if (!check(e.write_file("/grande", data).has_value(), "write_file")) return;
    const double w = secs_since(t0);
    const FileNode node = **EngineTestAccess::fat(e).lookup("/grande");

    // Cold: every chunk from the stores, in 64 MiB requests.
    std::uint64_t read = 0;
    t0 = Clock::now();
    for (std::uint64_t off = 0; off < size; off += 64u << 20) {
      auto got = e.read_range(node, off, 64u << 20);
      if (!check(got.has_value(), "cold read_range")) return;
      read += got->size();
    }
    const double cold = secs_since(t0);

    // Warm: the last 128 MiB again (held by the RAM cache), in 1 MiB
    // requests as a drive sends them.
    const std::uint64_t warm_from = size > (128u << 20) ? size - (128u << 20) : 0;
    std::uint64_t warm_bytes = 0;
    t0 = Clock::now();
    for (std::uint64_t off = warm_from; off < size; off += 1u << 20) {
      auto got = e.read_range(node, off, 1u << 20);
      if (!check(got.has_value(), "warm read_range")) return;
      warm_bytes += got->size();
    }
    const double warm = secs_since(t0);

    std::vector<ByteView> chunks;
    for (std::size_t off = 0; off < size; off += 1u << 20)
      chunks.push_back(ByteView(data).subspan(off, std::min<std::size_t>(1u << 20, size - off)));
    const double z = zstd_secs(chunks);
    std::printf(
        "  %-15s write %8.1f MB/s   read cold %8.1f MB/s   read warm %8.1f MB/s   zstd-3 alone "
        "%8.1f MB/s\n",
        name, mbps(size, w), mbps(read, cold), mbps(warm_bytes, warm), mbps(size, z));
  }
}

// ---- (b) a real tree ----------------------------------------------------------------------------

struct TreeFile {
  std::string path;
  Bytes content;
};

std::vector<TreeFile> read_tree() {
  std::vector<TreeFile> out;
  for (const char* root : {"/usr/include", "/usr/share/doc"}) {
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(root, ec);
         it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      out.push_back({it->path().string(), std::move(content)});
    }
  }
  return out;
}

// Folders first, so that every write finds its parent.
void make_parents(Engine& e, const std::vector<TreeFile>& files) {
  for (const TreeFile& f : files) {
    std::size_t pos = 1;
    while ((pos = f.path.find('/', pos)) != std::string::npos) {
      (void)e.mkdir(f.path.substr(0, pos));
      ++pos;
    }
  }
}

void tree() {
  const std::vector<TreeFile> files = read_tree();
  std::uint64_t total = 0;
  std::vector<ByteView> pieces;
  for (const TreeFile& f : files) {
    total += f.content.size();
    pieces.push_back(f.content);
  }
  double z_cpu = 0;
  const double z = zstd_secs(pieces, &z_cpu);
  std::printf(
      "(b) %zu files, %.1f MB, of /usr/include and /usr/share/doc; zstd-3 alone per file "
      "%.1f MB/s (%.2f s of CPU)\n",
      files.size(), total / 1e6, mbps(total, z), z_cpu);
  const char* only = std::getenv("FS_BENCH_LAYOUT");
  for (const auto& [data, parity] : {std::pair<int, int>{1, 0}, std::pair<int, int>{4, 2}}) {
    if (only && std::string(only) != std::to_string(data) + "+" + std::to_string(parity)) continue;
    ShmDir dir;
    Engine e = make_engine(dir.stores(data + parity), static_cast<std::uint8_t>(data),
                           static_cast<std::uint8_t>(parity));
    make_parents(e, files);
    const long f0 = minor_faults();
    const double c0 = cpu_now();
    auto t0 = Clock::now();
    for (const TreeFile& f : files)
      if (!check(e.write_file(f.path, f.content).has_value(), "tree write_file")) return;
    const double first = secs_since(t0);
    const double first_cpu = cpu_now() - c0;
    const long first_faults = minor_faults() - f0;

    t0 = Clock::now();
    for (const TreeFile& f : files) {
      auto back = e.read_file(f.path);
      if (!check(back && *back == f.content, "tree read back")) return;
    }
    const double read = secs_since(t0);

    t0 = Clock::now();
    for (const TreeFile& f : files)
      if (!check(e.write_file(f.path, f.content).has_value(), "tree second write")) return;
    const double second = secs_since(t0);
    std::printf(
        "  %d + %d  first write %7.1f MB/s (%.2f x zstd-3)   read %7.1f MB/s   unchanged write "
        "%7.1f MB/s (%.1f x the first)\n"
        "         first write %.2f s of CPU (zstd-3 alone over it: %.2f x), %.2f page faults "
        "per file\n",
        data, parity, mbps(total, first), z / first, mbps(total, read), mbps(total, second),
        first / second, first_cpu, z_cpu / first_cpu,
        static_cast<double>(first_faults) / static_cast<double>(files.size()));
  }
}

// ---- (c) small files through the layer
// ------------------------------------------------------------

void small_files() {
  constexpr int kFiles = 10'000;
  ShmDir dir;
  Engine e = make_engine(dir.stores(1), 1, 0);
  auto l2 = ChunkL2::open(dir.path() / "cache", std::uint64_t{1} << 30);
  if (!check(l2.has_value(), "cache open")) return;
  e.set_l2(std::make_shared<ChunkL2>(*l2));
  FileSystem fs(std::move(e));
  (void)fs.mkdir("/piccoli");
  std::vector<Bytes> contents;
  for (int i = 0; i < kFiles; ++i) {
    Bytes b = make_random(4096);
    std::memcpy(b.data(), &i, sizeof i);
    contents.push_back(std::move(b));
  }
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) paths.push_back("/piccoli/f" + std::to_string(i) + ".bin");

  const long f0 = minor_faults();
  const double c0 = cpu_now();
  auto t0 = Clock::now();
  for (int i = 0; i < kFiles; ++i) {
    auto h = fs.create(paths[i]);
    if (!check(h.has_value(), "create")) return;
    if (!check(fs.write(*h, 0, contents[i]).has_value(), "write")) return;
    if (!check(fs.close(*h).has_value(), "close")) return;
  }
  const double created = secs_since(t0);
  const double created_cpu = cpu_now() - c0;
  const long created_faults = minor_faults() - f0;

  t0 = Clock::now();
  for (int i = 0; i < kFiles; ++i) {
    auto st = fs.stat(paths[i]);
    auto h = fs.open(paths[i]);
    if (!check(st && h, "stat/open")) return;
    auto got = fs.read(*h, 0, 4096);
    if (!check(got && *got == contents[i], "read")) return;
    (void)fs.close(*h);
  }
  const double read = secs_since(t0);
  std::printf(
      "(c) %d files of 4 KiB in the layer (cached disk, 1 + 0): create+write+close "
      "%.0f files/s (%.0f per CPU second, %.2f page faults per file), stat+open+read+close "
      "%.0f files/s\n",
      kFiles, kFiles / created, kFiles / created_cpu,
      static_cast<double>(created_faults) / kFiles, kFiles / read);
}

// ---- (d) the puts of a lone chunk ------------------------------------------------------------

// What a file of one chunk pays at 4 + 2 beyond sealing: one Router::put of a
// sealed chunk of a few sizes over six LocalStores in /dev/shm, next to one
// LocalStore put of a fragment's size, and the time from handing a task to the
// I/O pool to its start on a worker that was idle (what writing fragments on
// other threads would first have to win back).
void lone_chunk_puts() {
  std::printf("(d) puts of a lone chunk, 4 + 2 over six LocalStores in /dev/shm\n");
  constexpr int kPuts = 4000;
  for (std::size_t len : {std::size_t{2000}, std::size_t{17000}, std::size_t{60000}}) {
    ShmDir dir;
    const std::vector<ObjectStorePtr> stores = dir.stores(6);
    Router router(stores, 4, 2);
    const Bytes sealed = make_random(len);
    const double c0 = cpu_now();
    auto t0 = Clock::now();
    for (int i = 0; i < kPuts; ++i) {
      Bytes raw(32, 1);
      std::memcpy(raw.data(), &i, sizeof i);
      if (!check(router.put("0011223344556677", ChunkId::from(raw), sealed).has_value(),
                 "router put"))
        return;
    }
    const double put = secs_since(t0) / kPuts;
    const double put_cpu = (cpu_now() - c0) / kPuts;
    const ByteView fragment = ByteView(sealed).first(len / 4);
    t0 = Clock::now();
    for (int i = 0; i < kPuts; ++i)
      if (!check(stores[0]
                     ->put_located("disks/0011223344556677/obj/" + new_object_id(), fragment)
                     .has_value(),
                 "store put"))
        return;
    const double one = secs_since(t0) / kPuts;
    std::printf(
        "  sealed %6zu B: put %6.1f us (%6.1f us of CPU)   one store put of %5zu B %5.1f us\n", len,
        put * 1e6, put_cpu * 1e6, fragment.size(), one * 1e6);
  }
  // Each task handed over after a pause long enough for the workers to sleep.
  std::vector<double> waits;
  for (int i = 0; i < 2000; ++i) {
    const auto ns = [](Clock::time_point t) {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    };
    auto started = std::make_shared<std::atomic<std::int64_t>>(0);
    const std::int64_t posted = ns(Clock::now());
    Executor::io().post([started, ns] { started->store(ns(Clock::now())); });
    while (started->load() == 0) std::this_thread::yield();
    waits.push_back(static_cast<double>(started->load() - posted) / 1e3);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::sort(waits.begin(), waits.end());
  std::printf(
      "  a task handed to an idle I/O pool starts after %.1f us (median), %.1f us (9 in 10)\n",
      waits[waits.size() / 2], waits[waits.size() * 9 / 10]);
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  std::size_t mib = 1024;
  if (const char* env = std::getenv("VELMORA_BENCH_MIB")) mib = std::strtoull(env, nullptr, 10);
  if (argc > 1) mib = std::strtoull(argv[1], nullptr, 10);
  if (mib == 0) mib = 1024;
  const std::string parts = argc > 2 ? argv[2] : "abc";
  if (parts.find('a') != std::string::npos) velmora::large_file(mib << 20);
  if (parts.find('b') != std::string::npos) velmora::tree();
  if (parts.find('c') != std::string::npos) velmora::small_files();
  if (parts.find('d') != std::string::npos) velmora::lone_chunk_puts();
  return 0;
}
