// The drive host through the real kernel: sequential, random and small-file
// work on a mounted disk (4 + 2 over six LocalStores in /dev/shm, and 1 + 0
// over one), the same work in the same run on a bindfs passthrough of a
// /dev/shm folder (the cost of crossing the kernel without any encryption)
// and on a gocryptfs cipher folder in /dev/shm (an encrypting peer, to which
// every figure is also given as a ratio), the wait for the first MiB of a
// cold file, the chunk-decode bound (one random chunk fetched and opened
// straight from an engine: the floor of a cache miss), mount and unmount
// latency, the time from a 1 MiB write to its chunks being stored, and the
// CPU of an idle worker pass at 100 and 100,000 files. Cold means after a
// remount of the file system read, never a drop of the machine's caches.
// The goals are printed as lines "target: <what>: met" (or "not met").
//
// MOUNT_BENCH_MB sets the size of the sequential file in MiB (1024 by
// default). MOUNT_BENCH_RANDOM_SECS sets how long each random-read run lasts
// (5 s by default). MOUNT_BENCH_LAYOUT=4+2 (or
// 1+0) measures that layout alone, so no memory the other one left in the
// process lowers its page faults. MOUNT_BENCH_COLD_READS=n reads n files of
// that size cold (remounted before each) and reports the median: on a shared
// machine one cold read of a small file is too short to compare.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/engine/engine_test_access.hpp"
#include "crypto/kdf.hpp"
#include "storage/buffer_pool.hpp"
#include "storage/chunk_seal.hpp"
#include "mount/host.hpp"
#include "mount/mount_handle.hpp"
#include "mount/worker.hpp"
#include "storage/local_store.hpp"
#include "tests/support/fake_blob_store.hpp"
#include "tests/support/fake_object_store.hpp"
#include "tests/support/mount_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using BClock = std::chrono::steady_clock;

namespace {

double secs_since(BClock::time_point t) {
  return std::chrono::duration<double>(BClock::now() - t).count();
}

int run(const std::vector<std::string>& args) {
  auto r = velmora::testing::run_tool(args);
  if (r.exit_code != 0) std::fprintf(stderr, "%s failed: %s\n", args[0].c_str(), r.err.c_str());
  return r.exit_code;
}

long rss_now_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10) / 1024;
  }
  return 0;
}

// MOUNT_BENCH_FILES sets the number of small files (10,000 by default).
int small_file_count() {
  const char* v = std::getenv("MOUNT_BENCH_FILES");
  return v ? std::atoi(v) : 10000;
}

// MOUNT_BENCH_COLD_READS sets the number of cold reads (one by default),
// each of a file of its own.
int cold_read_count() {
  const char* v = std::getenv("MOUNT_BENCH_COLD_READS");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 1;
}

double random_secs() {
  const char* v = std::getenv("MOUNT_BENCH_RANDOM_SECS");
  return v && std::atof(v) > 0 ? std::atof(v) : 5.0;
}

// The file of the random reads: four times the engine's RAM chunk cache.
constexpr std::uint64_t kRandomFileMib = 4 * kEngineChunkCacheBytes >> 20;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Figures {
  double write_mbs = 0, read_cold_mbs = 0, read_warm_mbs = 0;
  // Open and first 1 MiB read of a cold file, median of three (ms).
  double first_mib_ms = 0;
  double creates_s = 0, reads_s = 0, ls_s = 0;
  // This process's processor time per MiB moved (all its threads, the drive
  // host's included): steadier than the rates on a shared machine.
  double write_cpu_ms = 0, read_cold_cpu_ms = 0, read_warm_cpu_ms = 0;
  // Page faults of this process per MiB moved: on a virtual machine each
  // first touch of a fresh page costs tens of microseconds.
  double write_faults = 0, read_cold_faults = 0, read_warm_faults = 0;
  // This process's processor time per small file created (the creating
  // thread's system calls, the drive host's threads and its worker); for the
  // passthrough only the creating side, bindfs being a process of its own.
  double create_cpu_us = 0;
  // 4 KiB reads at random offsets of a file four times the RAM chunk cache,
  // by one reader and by four at once (reads a second, all readers).
  double random1_iops = 0, random4_iops = 0;
};

// Random 4 KiB reads of `file` (of `bytes`) by `readers` threads for the
// configured time, each with a descriptor of its own marked for random
// access (as fio does), so the kernel reads nothing ahead.
double random_iops(const fs::path& file, std::uint64_t bytes, int readers) {
  const double secs = random_secs();
  std::atomic<std::uint64_t> done{0};
  const auto start = BClock::now();
  const auto stop = start + std::chrono::duration_cast<BClock::duration>(
                                std::chrono::duration<double>(secs));
  std::vector<std::thread> threads;
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      int fd = ::open(file.c_str(), O_RDONLY);
      if (fd < 0) return;
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
      std::mt19937_64 rng(1000 + static_cast<std::uint64_t>(r));
      alignas(4096) static thread_local char block[4096];
      const std::uint64_t blocks = bytes / 4096;
      std::uint64_t n = 0;
      while (BClock::now() < stop) {
        const off_t at = static_cast<off_t>(rng() % blocks * 4096);
        if (::pread(fd, block, sizeof block, at) != static_cast<ssize_t>(sizeof block)) break;
        ++n;
      }
      ::close(fd);
      done += n;
    });
  }
  for (auto& t : threads) t.join();
  return static_cast<double>(done.load()) / secs_since(start);
}

double process_faults() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_minflt + ru.ru_majflt);
}

double process_cpu_ms() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// Writes `mib` MiB of bytes drawn from `seed` through the mount: a file whose
// chunks no other file shares.
void write_own_bytes(const fs::path& file, std::uint64_t mib, std::uint64_t seed) {
  std::mt19937_64 bytes_rng(seed);
  std::vector<std::uint64_t> block(131072);  // one MiB
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  for (std::uint64_t m = 0; fd >= 0 && m < mib; ++m) {
    for (auto& w : block) w = bytes_rng();
    [[maybe_unused]] auto n = ::write(fd, block.data(), block.size() * 8);
  }
  if (fd >= 0) ::close(fd);
}

// The work on a folder that some mount serves; `remount` makes the next read cold.
Figures work(const fs::path& root, const fs::path& source, std::uint64_t mb,
             const std::function<void()>& remount) {
  Figures f;
  const double bytes = static_cast<double>(mb) * 1048576.0;
  auto t = BClock::now();
  double cpu = process_cpu_ms();
  double faults = process_faults();
  run({"dd", "if=" + source.string(), "of=" + (root / "big").string(), "bs=1M",
       "conv=fsync", "status=none"});
  f.write_mbs = bytes / 1048576.0 / secs_since(t);
  f.write_cpu_ms = (process_cpu_ms() - cpu) / static_cast<double>(mb);
  f.write_faults = (process_faults() - faults) / static_cast<double>(mb);
  std::printf("  resident after the sequential write: %ld MiB\n", rss_now_mb());
  // Each further cold read has a file of its own, of other bytes: a chunk
  // read once stays in the disk's RAM cache over the remount.
  const int cold_reads = cold_read_count();
  for (int i = 1; i < cold_reads; ++i) {
    write_own_bytes(root / ("big" + std::to_string(i)), mb, 100 + static_cast<std::uint64_t>(i));
  }
  std::vector<double> cold_mbs, cold_cpu, cold_faults;
  std::string name;
  for (int i = 0; i < cold_reads; ++i) {
    name = i == 0 ? "big" : "big" + std::to_string(i);
    remount();
    t = BClock::now();
    cpu = process_cpu_ms();
    faults = process_faults();
    run({"dd", "if=" + (root / name).string(), "of=/dev/null", "bs=1M", "status=none"});
    cold_mbs.push_back(bytes / 1048576.0 / secs_since(t));
    cold_cpu.push_back((process_cpu_ms() - cpu) / static_cast<double>(mb));
    cold_faults.push_back((process_faults() - faults) / static_cast<double>(mb));
  }
  f.read_cold_mbs = median(cold_mbs);
  f.read_cold_cpu_ms = median(cold_cpu);
  f.read_cold_faults = median(cold_faults);
  t = BClock::now();
  cpu = process_cpu_ms();
  faults = process_faults();
  // The file read last, as the kernel still holds it.
  run({"dd", "if=" + (root / name).string(), "of=/dev/null", "bs=1M", "status=none"});
  f.read_warm_mbs = bytes / 1048576.0 / secs_since(t);
  f.read_warm_cpu_ms = (process_cpu_ms() - cpu) / static_cast<double>(mb);
  f.read_warm_faults = (process_faults() - faults) / static_cast<double>(mb);
  std::printf("  resident after the reads: %ld MiB\n", rss_now_mb());
  // How long a program waits for the first MiB of a file nothing holds yet
  // (what opening a large file feels like, apart from the whole read's
  // rate): three files of 8 MiB of their own bytes, each read after a remount.
  {
    std::vector<double> firsts;
    std::vector<char> first(1 << 20);
    for (int i = 0; i < 3; ++i) {
      const fs::path file = root / ("first" + std::to_string(i));
      write_own_bytes(file, 8, 200 + static_cast<std::uint64_t>(i));
      remount();
      t = BClock::now();
      int fd = ::open(file.c_str(), O_RDONLY);
      if (fd < 0) continue;
      [[maybe_unused]] auto got = ::read(fd, first.data(), first.size());
      firsts.push_back(secs_since(t) * 1e3);
      ::close(fd);
      fs::remove(file);
    }
    f.first_mib_ms = median(firsts);
  }
  {
    // A delete of the large file nothing holds open reads none of it: the
    // time and this process's resident growth stay flat whatever its size.
    remount();
    const long before = rss_now_mb();
    t = BClock::now();
    fs::remove(root / "big");
    std::printf("  delete of the %llu MiB file after a remount: %.1f ms, resident %+ld MiB\n",
                static_cast<unsigned long long>(mb), secs_since(t) * 1e3, rss_now_mb() - before);
  }
  for (int i = 1; i < cold_reads; ++i) fs::remove(root / ("big" + std::to_string(i)));

  {
    const fs::path file = root / "random";
    write_own_bytes(file, kRandomFileMib, 300);
    remount();
    f.random1_iops = random_iops(file, kRandomFileMib << 20, 1);
    remount();
    f.random4_iops = random_iops(file, kRandomFileMib << 20, 4);
    fs::remove(file);
  }

  fs::create_directory(root / "many");
  std::mt19937_64 rng(7);
  std::string block(4096, '\0');
  t = BClock::now();
  cpu = process_cpu_ms();
  const int files = small_file_count();
  for (int i = 0; i < files; ++i) {
    // Eight random bytes a draw: a draw a byte cost about a tenth of the
    // loop's time, the same for every file system, which hid part of the
    // gap between them.
    for (std::size_t at = 0; at < block.size(); at += 8) {
      const std::uint64_t w = rng();
      std::memcpy(block.data() + at, &w, 8);
    }
    int fd = ::open((root / "many" / ("f" + std::to_string(i))).c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) continue;
    [[maybe_unused]] auto n = ::write(fd, block.data(), block.size());
    ::close(fd);
  }
  f.creates_s = files / secs_since(t);
  f.create_cpu_us = (process_cpu_ms() - cpu) * 1e3 / files;
  std::printf("  resident after the small files: %ld MiB\n", rss_now_mb());
  remount();
  t = BClock::now();
  for (int i = 0; i < files; ++i) {
    int fd = ::open((root / "many" / ("f" + std::to_string(i))).c_str(), O_RDONLY);
    if (fd < 0) continue;
    [[maybe_unused]] auto n = ::read(fd, block.data(), block.size());
    ::close(fd);
  }
  f.reads_s = files / secs_since(t);
  t = BClock::now();
  auto r = velmora::testing::run_tool({"ls", "-l", (root / "many").string()});
  f.ls_s = secs_since(t);
  return f;
}

long peak_rss_mb() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

// A figure of the drive next to the passthrough's and the encrypting peer's.
void print_row(const char* name, const Figures& f, const Figures& pass, const Figures& peer) {
  const auto three = [&](const char* what, double v, double p, double g, const char* unit) {
    std::printf("%-14s %-28s %9.1f %-5s (%.2fx bindfs, %.2fx gocryptfs)\n", name, what, v, unit,
                ratio(v, p), ratio(v, g));
  };
  three("sequential write", f.write_mbs, pass.write_mbs, peer.write_mbs, "MB/s");
  three("sequential read cold", f.read_cold_mbs, pass.read_cold_mbs, peer.read_cold_mbs, "MB/s");
  three("sequential read warm", f.read_warm_mbs, pass.read_warm_mbs, peer.read_warm_mbs, "MB/s");
  three("random 4 KiB reads, 1 reader", f.random1_iops, pass.random1_iops, peer.random1_iops,
        "IOPS");
  three("random 4 KiB reads, 4", f.random4_iops, pass.random4_iops, peer.random4_iops, "IOPS");
  three("small creates", f.creates_s, pass.creates_s, peer.creates_s, "/s");
  three("small cold reads", f.reads_s, pass.reads_s, peer.reads_s, "/s");
  std::printf("%-14s ls -l 10k %.3f s (bindfs %.3f s, gocryptfs %.3f s)\n", name, f.ls_s, pass.ls_s,
              peer.ls_s);
  std::printf("%-14s first MiB of a cold file %.2f ms (bindfs %.2f ms, gocryptfs %.2f ms)\n", name,
              f.first_mib_ms, pass.first_mib_ms, peer.first_mib_ms);
  std::printf("%-14s processor per MiB: write %.2f ms  read cold %.2f ms  warm %.2f ms\n", name,
              f.write_cpu_ms, f.read_cold_cpu_ms, f.read_warm_cpu_ms);
  std::printf("%-14s processor per small file created: %.0f us (the creating side alone on "
              "bindfs: %.0f us)\n",
              name, f.create_cpu_us, pass.create_cpu_us);
  std::printf("%-14s page faults per MiB: write %.0f  read cold %.0f  warm %.0f\n", name,
              f.write_faults, f.read_cold_faults, f.read_warm_faults);
}

void print_peer(const char* name, const Figures& f) {
  std::printf("%s: write %.1f MB/s read cold %.1f warm %.1f MB/s random 4 KiB %.0f IOPS (4 readers "
              "%.0f) creates %.0f/s reads %.0f/s ls %.3f s first MiB %.2f ms\n",
              name, f.write_mbs, f.read_cold_mbs, f.read_warm_mbs, f.random1_iops, f.random4_iops,
              f.creates_s, f.reads_s, f.ls_s, f.first_mib_ms);
}

void target(const std::string& what, bool met, const std::string& figures) {
  std::printf("target: %s: %s (%s)\n", what.c_str(), met ? "met" : "not met", figures.c_str());
}

std::string fmt(const char* format, double a, double b, double c) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, a, b, c);
  return buf;
}

// The chunk-decode bound of a layout: a file of kRandomFileMib MiB written
// straight into an engine over its own LocalStores, then random chunks of
// it fetched from the stores and opened, one after another, with nothing
// else running. Returns chunks a second.
double decode_bound(const char* label, std::uint8_t data, std::uint8_t parity,
                    const fs::path& shm) {
  std::vector<ObjectStorePtr> stores;
  for (int i = 0; i < data + parity; ++i) {
    stores.push_back(
        *LocalStore::open("b" + std::to_string(i), shm / (std::string("bound-") + label) / std::to_string(i)));
  }
  auto meta = velmora::testing::FakeBlobStore::create();
  DiskId id{};
  id.bytes.fill(4);
  Engine e(SecretBytes::generate(), id, meta, stores, data, parity);
  {
    Bytes content(kRandomFileMib << 20);
    std::mt19937_64 rng(300);
    for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
      const std::uint64_t w = rng();
      std::memcpy(content.data() + i, &w, 8);
    }
    if (!e.write_file("/random", content)) {
      std::fprintf(stderr, "bound: write failed\n");
      return 0;
    }
  }
  auto file = EngineTestAccess::fat(std::as_const(e)).lookup("/random");
  if (!file) return 0;
  const std::vector<ChunkRef> refs = (*file)->chunks;
  const auto& placement = EngineTestAccess::placement(std::as_const(e));
  const Router& router = EngineTestAccess::router(std::as_const(e));
  const bool masked = EngineTestAccess::chunk_keys_masked(std::as_const(e));
  const auto& disk_key = EngineTestAccess::disk_key(std::as_const(e));
  std::mt19937_64 rng(5);
  const double secs = random_secs();
  std::uint64_t n = 0;
  double plain_bytes = 0;
  const double faults = process_faults();
  const auto start = BClock::now();
  while (secs_since(start) < secs) {
    const ChunkRef& ref = refs[rng() % refs.size()];
    // Fetched as the drive's reads fetch: the chunk's tag checks the fragments.
    auto fetched = router.get_unhashed(placement.at(ref.id));
    if (!fetched) return 0;
    SealedBlob blob;
    blob.nonce = ref.nonce;
    blob.commitment = ref.commitment;
    blob.ciphertext = std::move(*fetched);
    const SymKey key = masked ? mask_chunk_key(disk_key.expose(), ref.id, ref.key) : ref.key;
    auto plain = decrypt_chunk(key, std::move(blob));
    if (!plain) return 0;
    plain_bytes += static_cast<double>(plain->size());
    // Back for the next chunk, as a read's buffers go after the cache took them.
    give_buffer(std::move(*plain));
    ++n;
  }
  const double rate = static_cast<double>(n) / secs_since(start);
  std::printf("%s: chunk-decode bound %.0f chunks/s (%.0f us a chunk, %zu chunks, mean %.0f KiB, "
              "%.1f page faults a chunk)\n",
              label, rate, 1e6 / rate, refs.size(), plain_bytes / static_cast<double>(n) / 1024,
              (process_faults() - faults) / static_cast<double>(n));
  return rate;
}

// A disk mounted on a letter; remount() unmounts and mounts the same engine state again.
Figures disk_work(const char* label, std::uint8_t data, std::uint8_t parity, const fs::path& shm,
                  const fs::path& source, std::uint64_t mb, const Figures& pass,
                  const Figures& peer) {
  std::vector<ObjectStorePtr> stores;
  for (int i = 0; i < data + parity; ++i) {
    stores.push_back(*LocalStore::open("s" + std::to_string(i), shm / label / std::to_string(i)));
  }
  auto meta = velmora::testing::FakeBlobStore::create();
  DiskId id{};
  id.bytes.fill(3);
  std::optional<MountHandle> handle;
  auto mount = [&] {
    auto h = mount_filesystem(Engine(SecretBytes::generate(), id, meta, stores, data, parity),
                              "E:", std::nullopt);
    if (!h) {
      std::fprintf(stderr, "mount failed: %s\n", h.error().display().c_str());
      std::exit(1);
    }
    handle.emplace(std::move(*h));
  };
  mount();
  fs::path root = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "velmora" / "E";
  // The remount keeps the disk: only the drive and its kernel caches go.
  auto remount = [&] {
    handle->request_finish();
    auto host = handle->take_host();
    host.reset();
    (void)handle->reattach("E:");
  };
  Figures f = work(root, source, mb, remount);
  std::printf("%s: peak resident %ld MiB\n", label, peak_rss_mb());
  handle.reset();
  print_row(label, f, pass, peer);
  return f;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (auto reason = winfsp::host_unavailable_reason()) {
    std::fprintf(stderr, "FUSE not usable: %s\n", reason->c_str());
    return 1;
  }
  const std::uint64_t mb = std::getenv("MOUNT_BENCH_MB") ? std::strtoull(std::getenv("MOUNT_BENCH_MB"), nullptr, 10) : 1024;
  velmora::testing::TempDir shm_dir("velmora-mount-bench");
  fs::path shm = fs::path("/dev/shm") / shm_dir.path().filename();
  fs::create_directories(shm);
  fs::create_directories(shm / "run");
  ::setenv("XDG_RUNTIME_DIR", (shm / "run").c_str(), 1);
  // The source of the sequential write: incompressible bytes.
  fs::path source = shm / "source";
  {
    std::ofstream out(source, std::ios::binary);
    std::mt19937_64 rng(1);
    // One MiB a round (131,072 words of eight bytes).
    std::vector<std::uint64_t> buf(131072);
    for (std::uint64_t i = 0; i < mb; ++i) {
      for (auto& w : buf) w = rng();
      out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size() * 8));
    }
  }

  if (mb > 0) {
  // The passthrough.
  fs::path pass_src = shm / "pass-src";
  fs::path pass_mnt = shm / "pass-mnt";
  fs::create_directories(pass_src);
  fs::create_directories(pass_mnt);
  // big_writes: without it the passthrough moves 4 KiB a request and looks
  // slower than it is.
  auto bind = [&] {
    return run({"bindfs", "-o", "big_writes", pass_src.string(), pass_mnt.string()});
  };
  auto unbind = [&] { run({"fusermount3", "-u", pass_mnt.string()}); };
  if (bind() != 0) return 1;
  Figures pass = work(pass_mnt, source, mb, [&] { unbind(); bind(); });
  unbind();
  print_peer("bindfs", pass);

  // The encrypting peer: a gocryptfs cipher folder in the same file system.
  fs::path gc_cipher = shm / "gc-cipher";
  fs::path gc_mnt = shm / "gc-mnt";
  fs::path gc_pass = shm / "gc-pass";
  fs::create_directories(gc_cipher);
  fs::create_directories(gc_mnt);
  std::ofstream(gc_pass) << "mount bench\n";
  // A low scrypt cost: only the opening is faster, the content cipher is the same.
  if (run({"gocryptfs", "-init", "-q", "-scryptn", "10", "-passfile", gc_pass.string(),
           gc_cipher.string()}) != 0)
    return 1;
  auto gc_mount = [&] {
    return run({"gocryptfs", "-q", "-passfile", gc_pass.string(), gc_cipher.string(),
                gc_mnt.string()});
  };
  auto gc_unmount = [&] { run({"fusermount3", "-u", gc_mnt.string()}); };
  if (gc_mount() != 0) return 1;
  Figures peer = work(gc_mnt, source, mb, [&] { gc_unmount(); gc_mount(); });
  gc_unmount();
  print_peer("gocryptfs", peer);

  const char* only = std::getenv("MOUNT_BENCH_LAYOUT");
  struct Layout {
    const char* label;
    std::uint8_t data, parity;
  };
  for (const Layout l : {Layout{"4+2", 4, 2}, Layout{"1+0", 1, 0}}) {
    if (only && std::string(only) != l.label) continue;
    const Figures f = disk_work(l.label, l.data, l.parity, shm, source, mb, pass, peer);
    const double bound = decode_bound(l.label, l.data, l.parity, shm);
    const std::string name = l.label;
    target(name + " random 4 KiB reads past the cache, one reader >= 0.8x the chunk-decode bound",
           f.random1_iops >= 0.8 * bound,
           fmt("%.0f IOPS, bound %.0f chunks/s, %.2fx", f.random1_iops, bound,
               ratio(f.random1_iops, bound)));
    target(name + " random 4 KiB reads past the cache, four readers >= 3x one",
           f.random4_iops >= 3 * f.random1_iops,
           fmt("%.0f IOPS against %.0f, %.2fx", f.random4_iops, f.random1_iops,
               ratio(f.random4_iops, f.random1_iops)));
    if (l.data == 1 && l.parity == 0)
      target(name + " small creates >= 1.0x gocryptfs", f.creates_s >= peer.creates_s,
             fmt("%.0f/s against %.0f/s, %.2fx", f.creates_s, peer.creates_s,
                 ratio(f.creates_s, peer.creates_s)));
    target(name + " sequential write >= 1.0x gocryptfs", f.write_mbs >= peer.write_mbs,
           fmt("%.1f MB/s against %.1f MB/s, %.2fx", f.write_mbs, peer.write_mbs,
               ratio(f.write_mbs, peer.write_mbs)));
    target(name + " sequential read >= 1.0x gocryptfs", f.read_cold_mbs >= peer.read_cold_mbs,
           fmt("%.1f MB/s against %.1f MB/s, %.2fx", f.read_cold_mbs, peer.read_cold_mbs,
               ratio(f.read_cold_mbs, peer.read_cold_mbs)));
    fs::remove_all(shm / (std::string("bound-") + l.label));
    fs::remove_all(shm / l.label);
  }
  }  // MOUNT_BENCH_MB=0 measures only what follows

  // ---- latencies ----------------------------------------------------------------------
  {
    auto store = *LocalStore::open("lat", shm / "lat");
    auto meta = velmora::testing::FakeBlobStore::create();
    DiskId id{};
    id.bytes.fill(5);
    Engine e(SecretBytes::generate(), id, meta, {store}, 1, 0);
    auto t = BClock::now();
    auto h = mount_filesystem(std::move(e), "F:", std::nullopt);
    const double mount_ms = secs_since(t) * 1000;
    t = BClock::now();
    h->unmount();
    std::printf("mount %.1f ms, immediate unmount of an idle disk %.1f ms (target < 200 ms)\n",
                mount_ms, secs_since(t) * 1000);
  }
  {
    // Deferred unmount with 1,000 chunks pending on a store taking 5 ms a put.
    auto store = velmora::testing::FakeObjectStore::create("slow");
    store->script().set_latency(std::chrono::milliseconds(5), velmora::testing::FakeOp::Put);
    auto meta = velmora::testing::FakeBlobStore::create();
    DiskId id{};
    id.bytes.fill(6);
    Engine e(SecretBytes::generate(), id, meta, {store}, 1, 0);
    auto l2 = ChunkL2::open(shm / "l2", 1ULL << 32);
    e.set_l2(std::make_shared<ChunkL2>(std::move(*l2)));
    auto h = mount_filesystem(std::move(e), "G:", std::nullopt);
    fs::path root = shm / "run" / "velmora" / "G";
    std::mt19937_64 rng(9);
    std::string block(4096, '\0');
    auto t = BClock::now();
    std::string one_mib(1 << 20, '\0');
    for (auto& c : one_mib) c = static_cast<char>(rng());
    {
      int fd = ::open((root / "mib").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      [[maybe_unused]] auto n = ::write(fd, one_mib.data(), one_mib.size());
      ::close(fd);
      t = BClock::now();
      while (h->pending_uploads() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::printf("1 MiB write to its chunks stored: %.1f ms (200 ms tick)\n", secs_since(t) * 1000);
    }
    // The store refuses uploads while the chunks pile up.
    store->script().fail_always(velmora::testing::FakeOp::Put, "", StorageError::backend("later"));
    {
      for (int i = 0; i < 1000; ++i) {
        for (auto& c : block) c = static_cast<char>(rng());
        int fd = ::open((root / ("p" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        [[maybe_unused]] auto n = ::write(fd, block.data(), block.size());
        ::close(fd);
      }
    }
    const std::uint64_t pending = h->pending_uploads();
    store->script().clear_rules();
    t = BClock::now();
    h->request_finish();
    auto guard = h->checkpoint_guard();
    auto host = h->take_host();
    host.reset();
    const double host_ms = secs_since(t) * 1000;
    guard.reset();
    const double deferred_ms = secs_since(t) * 1000;
    std::printf("deferred unmount: drive gone after %.1f ms\n", host_ms);
    t = BClock::now();
    while (!h->worker_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::printf("deferred unmount with %llu chunks pending: %.1f ms to return, uploads finished %.1f s later\n",
                static_cast<unsigned long long>(pending), deferred_ms, secs_since(t));
    h->unmount();
  }

  // ---- store growth under small database transactions ------------------------------
  // A database of about 50 MB, then 300 small transactions, each by a sqlite3
  // of its own (an open of the file, and a rollback journal made and deleted
  // per transaction): on a disk mounted as a local one (no live versions) and
  // on one with live versions (as a cloud disk), where the newest hundred
  // versions keep what they name. The store of the first may grow by less
  // than three times the database.
  for (const bool versions : {false, true}) {
    const fs::path store_dir = shm / "growth";
    auto store = *LocalStore::open("growth", store_dir);
    auto meta = velmora::testing::FakeBlobStore::create();
    DiskId id{};
    id.bytes.fill(8);
    auto h = mount_filesystem(Engine(SecretBytes::generate(), id, meta, {store}, 1, 0), "H:",
                              versions ? std::optional<AutoSnapshotPolicy>(AutoSnapshotPolicy{})
                                       : std::nullopt);
    if (!h) {
      std::fprintf(stderr, "mount failed: %s\n", h.error().display().c_str());
      return 1;
    }
    const fs::path db = shm / "run" / "velmora" / "H" / "bench.db";
    auto stored_bytes = [&] {
      while (h->pending_uploads() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::uint64_t total = 0;
      for (const auto& e : fs::recursive_directory_iterator(store_dir)) {
        if (e.is_regular_file()) total += e.file_size();
      }
      return total;
    };
    auto sql = [&](const std::string& text) {
      if (run({"sqlite3", db.string(), text}) != 0) {
        std::fprintf(stderr, "sqlite3 failed\n");
        std::exit(1);
      }
    };
    sql("PRAGMA page_size=4096; CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)"
        " INSERT INTO t SELECT i, randomblob(1000) FROM n;");
    const double db_mb = static_cast<double>(fs::file_size(db)) / 1e6;
    const std::uint64_t before = stored_bytes();
    auto t = BClock::now();
    for (int i = 0; i < 300; ++i) {
      sql("UPDATE t SET v = randomblob(1000) WHERE id = " + std::to_string(1 + (i * 7919) % 50000) +
          ";");
    }
    const double secs = secs_since(t);
    // The worker's pass after the last store has looked at what it released.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double growth_mb = static_cast<double>(stored_bytes() - before) / 1e6;
    std::size_t trash = 0;
    {
      auto share = h->share();
      std::lock_guard lock(share.fs->mutex);
      trash = share.fs->fs.engine().trash_entries().size();
    }
    std::size_t kept = 0;
    if (auto v = h->share().file_versions("/bench.db")) kept = v->size();
    const char* label = versions ? "sqlite, live versions" : "sqlite";
    std::printf("%s: %.1f MB database, 300 transactions in %.1f s: store grew %.1f MB "
                "(%.2fx the database); %zu trash entries, %zu versions of the database\n",
                label, db_mb, secs, growth_mb, growth_mb / db_mb, trash, kept);
    if (!versions)
      target("sqlite: store growth of 300 small transactions < 3x the database",
             growth_mb < 3 * db_mb,
             fmt("%.1f MB against %.1f MB, %.2fx", growth_mb, db_mb, growth_mb / db_mb));
    h->unmount();
    fs::remove_all(store_dir);
  }

  // ---- idle worker pass ----------------------------------------------------------------
  for (int files : {100, 100000}) {
    auto store = velmora::testing::FakeObjectStore::create("mem");
    auto meta = velmora::testing::FakeBlobStore::create();
    DiskId id{};
    id.bytes.fill(7);
    Engine e(SecretBytes::generate(), id, meta, {store}, 1, 0);
    for (int i = 0; i < files; ++i) {
      std::string content = "file " + std::to_string(i);
      (void)e.write_file("/f" + std::to_string(i),
                         ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    }
    (void)e.commit();
    WorkerContext ctx;
    ctx.exit_now = std::make_shared<std::atomic<bool>>(false);
    ctx.fs = std::make_shared<SharedFileSystem>(FileSystem(std::move(e)));
    ctx.upload_rate = std::make_shared<std::atomic<std::uint64_t>>(0);
    ctx.dirty = std::make_shared<std::atomic<bool>>(false);
    ctx.changes = std::make_shared<std::atomic<std::uint64_t>>(0);
    ctx.finish = std::make_shared<std::atomic<bool>>(false);
    ctx.save_lock = std::make_shared<std::mutex>();
    ctx.worker_done = std::make_shared<std::atomic<bool>>(false);
    WorkerPass pass_once(ctx);
    pass_once.run_once();  // the first pass looks for staged chunks once
    timespec a{}, b{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    const int passes = 10000;
    for (int i = 0; i < passes; ++i) pass_once.run_once();
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    const double us = ((b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec)) / 1e3 / passes;
    std::printf("idle worker pass at %d files: %.2f us CPU (target < 50 us)\n", files, us);
  }
  fs::remove_all(shm);
  return 0;
}
