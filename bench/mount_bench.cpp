// The drive host through the real kernel: sequential and small-file work on a
// mounted disk (4 + 2 over six LocalStores in /dev/shm, and 1 + 0 over one),
// the same work on a bindfs passthrough of a /dev/shm folder in the same run
// (the cost of crossing the kernel without any encryption), the wait for the
// first MiB of a cold file, mount and unmount latency, the time from a 1 MiB
// write to its chunks being stored, and the CPU of an idle worker pass at 100
// and 100,000 files.
//
// MOUNT_BENCH_MB sets the size of the sequential file in MiB (256 by default;
// 1024 is the size the memory goal is set for). MOUNT_BENCH_LAYOUT=4+2 (or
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

// Clean pages only: a global sync would also wait on every other FUSE
// mount of the machine.
void drop_caches() { std::ofstream("/proc/sys/vm/drop_caches") << "3"; }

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
};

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
    drop_caches();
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
      drop_caches();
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
  fs::remove(root / "big");
  for (int i = 1; i < cold_reads; ++i) fs::remove(root / ("big" + std::to_string(i)));

  fs::create_directory(root / "many");
  std::mt19937_64 rng(7);
  std::string block(4096, '\0');
  t = BClock::now();
  cpu = process_cpu_ms();
  const int files = small_file_count();
  for (int i = 0; i < files; ++i) {
    for (auto& c : block) c = static_cast<char>(rng());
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

void print_row(const char* name, const Figures& f, const Figures& pass) {
  std::printf("%-14s write %8.1f MB/s (%.2fx)  read cold %8.1f MB/s (%.2fx)  warm %8.1f MB/s (%.2fx)\n",
              name, f.write_mbs, f.write_mbs / pass.write_mbs, f.read_cold_mbs,
              f.read_cold_mbs / pass.read_cold_mbs, f.read_warm_mbs,
              f.read_warm_mbs / pass.read_warm_mbs);
  std::printf("%-14s creates %8.0f /s (%.2fx)  reads %8.0f /s (%.2fx)  ls -l 10k %.3f s\n", "",
              f.creates_s, f.creates_s / pass.creates_s, f.reads_s, f.reads_s / pass.reads_s,
              f.ls_s);
  std::printf("%-14s first MiB of a cold file %.2f ms (bindfs %.2f ms)\n", "", f.first_mib_ms,
              pass.first_mib_ms);
  std::printf("%-14s processor per MiB: write %.2f ms  read cold %.2f ms  warm %.2f ms\n", "",
              f.write_cpu_ms, f.read_cold_cpu_ms, f.read_warm_cpu_ms);
  std::printf("%-14s processor per small file created: %.0f us (the creating side alone on "
              "bindfs: %.0f us)\n",
              "", f.create_cpu_us, pass.create_cpu_us);
  std::printf("%-14s page faults per MiB: write %.0f  read cold %.0f  warm %.0f\n", "",
              f.write_faults, f.read_cold_faults, f.read_warm_faults);
}

// A disk mounted on a letter; remount() unmounts and mounts the same engine state again.
Figures disk_work(const char* label, std::uint8_t data, std::uint8_t parity, const fs::path& shm,
                  const fs::path& source, std::uint64_t mb, const Figures* pass) {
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
  if (pass) print_row(label, f, *pass);
  return f;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (auto reason = winfsp::host_unavailable_reason()) {
    std::fprintf(stderr, "FUSE not usable: %s\n", reason->c_str());
    return 1;
  }
  const std::uint64_t mb = std::getenv("MOUNT_BENCH_MB") ? std::strtoull(std::getenv("MOUNT_BENCH_MB"), nullptr, 10) : 256;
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
  auto bind = [&] { return run({"bindfs", pass_src.string(), pass_mnt.string()}); };
  auto unbind = [&] { run({"fusermount3", "-u", pass_mnt.string()}); };
  if (bind() != 0) return 1;
  Figures pass = work(pass_mnt, source, mb, [&] { unbind(); bind(); });
  unbind();
  std::printf("bindfs: write %.1f MB/s read cold %.1f warm %.1f MB/s creates %.0f/s reads %.0f/s ls %.3f s\n",
              pass.write_mbs, pass.read_cold_mbs, pass.read_warm_mbs, pass.creates_s, pass.reads_s,
              pass.ls_s);

  const char* only = std::getenv("MOUNT_BENCH_LAYOUT");
  if (!only || std::string(only) == "4+2") disk_work("4+2", 4, 2, shm, source, mb, &pass);
  if (!only || std::string(only) == "1+0") disk_work("1+0", 1, 0, shm, source, mb, &pass);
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
