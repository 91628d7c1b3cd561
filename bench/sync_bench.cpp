// Cloud disks and their uploads, three halves in one program:
//
// Pin: pin_disk of a whole disk through the fake vendor service with 5 ms per
// chunk request, against pinning it one chunk at a time (target >= 12x).
//
// Drain: the same amount written while the store was unreachable sits staged
// in the disk's on-disk cache; then the store answers again, each upload
// taking 5 ms, and the disk's worker drains the backlog (the same drain a
// mounted disk runs, in batches of 64). Printed: chunks, seconds, chunks per
// second and the ratio to a one-at-a-time drain (target >= 12), measured on
// a sample of the same chunks (each read from the cache and put on its own),
// and to the rate the latency alone would allow; then when the uploaded
// chunks' staged copies were all deleted from the cache (this may follow the
// last upload, and is not part of the rate).
//
// Listing: list_disks over 200 disks of which 20 are mounted cloud disks
// (target: under 50 ms per call).
//
// The pin and the drain run twice: with the disk's cache in the system's
// temporary folder (on the disk, as a user's is) and in /dev/shm (memory),
// so that what the device's write speed bounds shows apart from what the
// code does against the latency.
//
// Run: sync_bench [MiB] [pin|drain|list] (default 1024 MiB, all three).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sys/resource.h>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/catalog/lifecycle.hpp"
#include "core/engine/engine_test_access.hpp"
#include "mount/mount_handle.hpp"
#include "shells/desktop/commands/account/account.hpp"
#include "shells/desktop/commands/account/cloud_commands.hpp"
#include "shells/desktop/commands/disks/cloud_disks.hpp"
#include "shells/desktop/commands/disks/disk_cache.hpp"
#include "shells/desktop/commands/disks/disks.hpp"
#include "shells/desktop/commands/disks/space_dir.hpp"
#include "shells/desktop/state/app_state.hpp"
#include "tests/support/fake_blob_store.hpp"
#include "tests/support/fake_object_store.hpp"
#include "tests/vendor/vendor_server.hpp"
#include "types/result.hpp"

namespace {

using namespace std::chrono_literals;
using namespace velmora;
using namespace velmora::commands;
using Clock = std::chrono::steady_clock;
using velmora::testing::FakeBlobStore;
using velmora::testing::FakeObjectStore;
using velmora::testing::FakeOp;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Processor seconds of the whole process so far (fake service included):
// against the wall time they tell whether a phase waited or computed.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// With VELMORA_BENCH_PERF_CTL naming the control fifo of a
// `perf record -D -1 --control fifo:...`, the profile covers only the
// measured parallel phases, not the writing that sets them up.
void perf_control(const char* command) {
  const char* fifo = std::getenv("VELMORA_BENCH_PERF_CTL");
  if (fifo == nullptr || *fifo == '\0') return;
  if (std::FILE* f = std::fopen(fifo, "w")) {
    std::fprintf(f, "%s\n", command);
    std::fclose(f);
  }
}

// Minor page faults of the whole process so far: first touches of fresh
// memory, which on this kind of machine cost more than the copies they serve.
long minor_faults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// A folder of the session's own (its disks' caches live in it) under `base`,
// removed with everything in it at the end.
class BenchDir {
 public:
  explicit BenchDir(const std::filesystem::path& base) {
    std::string tmpl = (base / "velmora-sync-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A signed-in session of the fake vendor service with one cloud disk.
struct CloudSession {
  explicit CloudSession(const std::filesystem::path& base) : dir(base) {}
  testing::VendorServer fake;
  BenchDir dir;
  ShellState state;
  std::string url;
};

bool sign_in(CloudSession& s, const std::string& disk) {
  if (s.dir.path().empty()) return std::fprintf(stderr, "no folder for the session\n"), false;
  auto backend = open_local_backend(s.dir.path() / "space");
  if (!backend) return std::fprintf(stderr, "%s\n", backend.error().c_str()), false;
  ShellState& state = s.state;
  state.session.space_dir = s.dir.path() / "space";
  state.session.chunks = backend->first;
  state.session.meta = backend->second;
  state.account_options.kdf = KdfParams{16, 1, 1};
  state.product_dir = s.dir.path() / "product";
  state.config_file = state.product_dir / "config.json";
  s.url = s.fake.base_url();
  state.shell_env = [&s](const char* n) -> std::optional<std::string> {
    if (std::string_view(n) == "VELMORA_CP_URL") return s.url;
    return std::nullopt;
  };
  state.resume_pending_sync = [](ShellState&) {};
  if (!create_account_cmd(state, "password1")) return false;
  if (auto c = cloud_connect(state, "bench@example.com", "password1"); !c)
    return std::fprintf(stderr, "%s\n", c.error().c_str()), false;
  if (auto c = create_velmora_disk(state, disk, false); !c) return false;
  return true;
}

// Files of 16 MiB of incompressible bytes, each file's bytes new (the
// generator runs on), so every chunk of the disk is distinct.
bool write_distinct_files(Engine& engine, std::uint64_t mib) {
  std::mt19937_64 rng(1);
  std::string buf(16u << 20, '\0');
  for (std::uint64_t i = 0; i < std::max<std::uint64_t>(1, mib / 16); ++i) {
    for (std::size_t k = 0; k + 8 <= buf.size(); k += 8) {
      const std::uint64_t v = rng();
      std::memcpy(buf.data() + k, &v, 8);
    }
    auto w = engine.write_file("f" + std::to_string(i),
                               ByteView(reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size()));
    if (!w) return std::fprintf(stderr, "write: %s\n", w.error().display().c_str()), false;
  }
  return true;
}

// Chunk ids of the whole disk: references, and distinct ones.
std::pair<std::size_t, std::size_t> chunk_figures(const Engine& engine) {
  std::size_t refs = 0;
  std::unordered_set<ChunkId> ids;
  for (const std::string& path : engine.subtree_paths("")) {
    auto file = EngineTestAccess::fat(engine).lookup(path);
    if (!file) continue;
    for (const ChunkRef& c : (*file)->chunks) {
      ++refs;
      ids.insert(c.id);
    }
  }
  return {refs, ids.size()};
}

int run_pin_disk(std::uint64_t mib, const std::filesystem::path& base) {
  CloudSession s(base);
  if (!sign_in(s, "Bench")) return 1;
  testing::VendorServer& fake = s.fake;
  ShellState& state = s.state;
  std::size_t distinct = 0;
  // Uploaded before the latency is on; nothing of it stays in the cache.
  {
    auto engine = open_cloud_disk(state, "Bench");
    if (!engine) return 1;
    if (!write_distinct_files(*engine, mib)) return 1;
    if (auto p = engine->publish(1, "sync", "sync"); !p)
      return std::fprintf(stderr, "publish: %s\n", p.error().display().c_str()), 1;
    engine->clear_l2();
    const auto [refs, ids] = chunk_figures(*engine);
    distinct = ids;
    std::printf("pin_disk %llu MiB: %zu chunk references, %zu distinct chunks, cache after clearing: %llu bytes\n",
                static_cast<unsigned long long>(mib), refs, ids,
                static_cast<unsigned long long>(engine->l2_stats() ? engine->l2_stats()->bytes : 0));
  }
  fake.set_chunk_delay(std::chrono::milliseconds(5));
  // The uploads' bodies are not kept in the request log while the pins run.
  fake.clear_log();
  const double bytes = static_cast<double>(std::max<std::uint64_t>(1, mib / 16) * (16u << 20));
  const auto gets = [&] { return fake.http().count("GET", "/v1/chunk"); };
  // What one pin left in the cache, taken out again for the next.
  const auto empty_cache = [&](Engine& engine) {
    (void)engine.unpin_subtree("");
    engine.clear_l2();
    const auto left = engine.l2_stats();
    if (left && left->bytes != 0)
      std::printf("  (the cache still holds %llu bytes)\n", static_cast<unsigned long long>(left->bytes));
  };

  // One chunk at a time, as the sequential pin does it.
  double seq_s = 0;
  double seq_cpu = 0;
  long seq_faults = 0;
  std::uint64_t seq_gets = 0;
  {
    auto engine = open_cloud_disk(state, "Bench");
    if (!engine) return 1;
    const std::uint64_t g0 = gets();
    const double c0 = cpu_seconds();
    const long f0 = minor_faults();
    const auto t0 = Clock::now();
    if (auto p = engine->pin_paths(engine->subtree_paths("")); !p) return 1;
    seq_s = seconds_since(t0);
    seq_cpu = cpu_seconds() - c0;
    seq_faults = minor_faults() - f0;
    seq_gets = gets() - g0;
    empty_cache(*engine);
  }
  // The same pin on an engine already open, so the opening is not counted.
  double files_s = 0;
  std::uint64_t files_gets = 0;
  {
    auto engine = open_cloud_disk(state, "Bench");
    if (!engine) return 1;
    const std::uint64_t g0 = gets();
    const auto t0 = Clock::now();
    if (auto p = engine->pin_files(engine->subtree_paths("")); !p || !p->empty()) return 1;
    files_s = seconds_since(t0);
    files_gets = gets() - g0;
    empty_cache(*engine);
  }
  const std::uint64_t g0 = gets();
  const double c0 = cpu_seconds();
  const long f0 = minor_faults();
  const auto t0 = Clock::now();
  perf_control("enable");
  if (auto p = pin_disk(state, "Bench"); !p) return std::fprintf(stderr, "pin_disk: %s\n", p.error().c_str()), 1;
  perf_control("disable");
  const double par_s = seconds_since(t0);
  const double par_cpu = cpu_seconds() - c0;
  const long par_faults = minor_faults() - f0;
  const std::uint64_t par_gets = gets() - g0;
  std::uint64_t pinned = 0;
  if (auto engine = open_cloud_disk(state, "Bench"); engine && engine->l2_stats()) pinned = engine->l2_stats()->pinned_bytes;
  std::printf("  5 ms per request; chunk fetches: one at a time %llu, pin_files %llu, pin_disk %llu (of %zu)\n",
              static_cast<unsigned long long>(seq_gets), static_cast<unsigned long long>(files_gets),
              static_cast<unsigned long long>(par_gets), distinct);
  std::printf("  one at a time: %.2f s  %.1f MB/s  (%.2f processor s, %.0f minor faults per chunk)\n", seq_s,
              bytes / seq_s / 1e6, seq_cpu, static_cast<double>(seq_faults) / static_cast<double>(std::max<std::size_t>(1, distinct)));
  std::printf("  pin_files:     %.2f s  %.1f MB/s (engine open)\n", files_s, bytes / files_s / 1e6);
  std::printf("  pin_disk:      %.2f s  %.1f MB/s  (%.2f processor s, %.0f minor faults per chunk; command, opening included); %.1f MiB pinned\n",
              par_s, bytes / par_s / 1e6, par_cpu,
              static_cast<double>(par_faults) / static_cast<double>(std::max<std::size_t>(1, distinct)),
              static_cast<double>(pinned) / (1 << 20));
  std::printf("  ratio: %.1fx (target >= 12x)\n", seq_s / par_s);
  if (seq_gets != distinct || par_gets != distinct) std::printf("  NOT every chunk was fetched once\n");
  (void)logout(state);
  return 0;
}

constexpr auto kLatency = 5ms;

double secs_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A mounted cloud disk of the fake vendor service drains what was written
// while it was offline.
int drain_after_offline_writes(std::uint64_t mib, const std::filesystem::path& base) {
  CloudSession s(base);
  if (!sign_in(s, "Drain")) return 1;
  testing::VendorServer& fake = s.fake;
  auto engine = open_cloud_disk(s.state, "Drain");
  if (!engine) return std::fprintf(stderr, "drain: %s\n", engine.error().c_str()), 1;
  engine->set_space_offline(true);
  if (!write_distinct_files(*engine, mib)) return 1;
  (void)engine->commit();
  const std::uint64_t pending = engine->pending_count();
  const auto [refs, distinct] = chunk_figures(*engine);
  engine->set_space_offline(false);
  fake.set_chunk_delay(kLatency);
  fake.clear_log();
  const auto puts = [&] { return fake.http().count("PUT", "/v1/chunk"); };

  // One at a time, measured: the same drain code given one chunk per call,
  // each read from the on-disk cache and put with the same latency (the
  // copies land on keys of their own; their placements are not recorded).
  const std::size_t sample = std::min<std::size_t>(32, pending);
  const velmora::UploadTarget target = engine->upload_target();
  const std::atomic<bool> stay{false};
  const std::uint64_t p0 = puts();
  const double c0 = cpu_seconds();
  const long f0 = minor_faults();
  const auto s0 = std::chrono::steady_clock::now();
  const std::shared_ptr<velmora::ChunkL2> l2 = engine->l2_cache();
  for (const ChunkId& id : engine->staged_batch(sample)) {
    (void)velmora::drain_staged_uploads({id}, [l2](const ChunkId& c) { return l2->get(c); }, target.router,
                                        target.disk_hex, stay, [](velmora::UploadedBatch) {}, 8);
  }
  const double serial_s = secs_since(s0);
  const double serial_cpu = cpu_seconds() - c0;
  const long serial_faults = minor_faults() - f0;
  const double measured_serial = static_cast<double>(puts() - p0) / serial_s;
  fake.clear_log();

  velmora::WorkerPeriods periods;
  periods.tick = 10ms;
  const double c1 = cpu_seconds();
  const long f1 = minor_faults();
  const auto t0 = std::chrono::steady_clock::now();
  perf_control("enable");
  velmora::MountHandle handle = velmora::start_mount_worker(std::move(*engine), std::nullopt, periods);
  while (handle.pending_uploads_reported() > 0 && secs_since(t0) < 600) std::this_thread::sleep_for(1ms);
  const double secs = secs_since(t0);
  perf_control("disable");
  // The uploaded chunks' cache files may still be being deleted: when the
  // last of them went, for the record (not part of the rate).
  while (l2->stats().staging_bytes > 0 && secs_since(t0) < 600) std::this_thread::sleep_for(2ms);
  const double released_s = secs_since(t0);
  const double drain_cpu = cpu_seconds() - c1;
  const long drain_faults = minor_faults() - f1;
  const std::uint64_t uploads = puts();
  const double rate = static_cast<double>(pending) / secs;
  const double serial = 1.0 / std::chrono::duration<double>(kLatency).count();
  std::printf("drain: %llu MiB, %llu chunks pending (%zu distinct of %zu), %llu uploads in %.2f s: %.0f chunks/s, %.1f MB/s\n",
              static_cast<unsigned long long>(mib), static_cast<unsigned long long>(pending), distinct, refs,
              static_cast<unsigned long long>(uploads), secs, rate, static_cast<double>(mib) * 1.048576 / secs);
  std::printf("  processor time: %.2f s in %.2f s (%.1f cores busy, %.1f ms and %.0f minor faults per chunk); connections accepted by the fake so far: %zu\n",
              drain_cpu, secs, drain_cpu / secs, drain_cpu * 1e3 / static_cast<double>(std::max<std::uint64_t>(1, pending)),
              static_cast<double>(drain_faults) / static_cast<double>(std::max<std::uint64_t>(1, pending)),
              fake.http().connections_accepted());
  std::printf("  one at a time, measured (%zu chunks): %.0f chunks/s, %.1f ms of processor and %.0f minor faults per chunk; ratio %.1f (target >= 12)\n",
              sample, measured_serial, serial_cpu * 1e3 / static_cast<double>(sample),
              static_cast<double>(serial_faults) / static_cast<double>(std::max<std::size_t>(1, sample)), rate / measured_serial);
  std::printf("  latency alone (%.0f chunks/s): ratio %.2f; staged copies all released after %.2f s\n", serial,
              rate / serial, released_s);
  return 0;
}

class Held final : public velmora::commands::OpenDisk {
 public:
  explicit Held(std::string drive) : drive_(std::move(drive)) {}
  std::string drive() const override { return drive_; }
  bool holds_drive() const override { return true; }
  std::size_t writing_handle_count() const override { return 0; }
  std::uint64_t pending_uploads() override { return 0; }
  std::uint64_t pending_uploads_cached() const override { return 0; }
  bool worker_finished() const override { return false; }
  velmora::Result<void, std::string> detach() override { return {}; }
  velmora::Result<void, std::string> reattach(const std::string&, const std::filesystem::path&) override { return {}; }
  void abandon() override {}

 private:
  std::string drive_;
};

// 200 disks: 180 local and 20 cloud, the cloud ones held open as mounted
// (stand-ins answering at once), as the window's list sees them.
void listing() {
  using namespace velmora::commands;
  ShellState state;
  auto key = std::make_shared<const velmora::SecretBytes>(velmora::SecretBytes::generate());
  state.session.user_key = key;
  state.session.local.emplace(open_local_space(key, FakeBlobStore::create(), FakeObjectStore::create("local")));
  auto cloud = std::make_shared<velmora::Core>(velmora::Core::from_user_key(
      velmora::SecretBytes::generate(), FakeBlobStore::create(), FakeObjectStore::create("cloud")));
  cloud->set_default_ec(1, 0);
  state.session.cloud = CloudConnection{"bench@example.com", cloud, nullptr, true};
  for (int i = 0; i < 180; ++i) (void)velmora::open_or_create_disk(*state.session.local, "disco" + std::to_string(i));
  for (int i = 0; i < 20; ++i) {
    const std::string name = "nuvola" + std::to_string(i);
    (void)velmora::open_or_create_disk(*cloud, name);
    state.open_disks.emplace(DiskKey{"cloud", name},
                             std::make_unique<Held>(std::string(1, static_cast<char>('E' + i)) + ":"));
  }
  (void)list_disks(state);
  const int calls = 50;
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t listed = 0;
  for (int i = 0; i < calls; ++i) listed = list_disks(state)->size();
  std::printf("list_disks: %zu disks (20 cloud, mounted): %.2f ms per call (target < 50)\n", listed,
              secs_since(t0) * 1000 / calls);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::string_view only = argc > 2 ? argv[2] : "";
  // Each cloud half twice: with the cache on the disk a user's lives on
  // (the system's temporary folder, on this kind of machine the same disk),
  // where flushing 1 GiB is bounded by the device's write speed, and with it
  // in memory (/dev/shm), which shows what the code does against the
  // latency apart from the device.
  std::vector<std::pair<const char*, std::filesystem::path>> places = {{"on disk", std::filesystem::temp_directory_path()}};
  if (std::error_code ec; std::filesystem::is_directory("/dev/shm", ec)) places.emplace_back("in /dev/shm", "/dev/shm");
  int rc = 0;
  for (const auto& [where, base] : places) {
    if (!only.empty() && only != "pin" && only != "drain") break;
    std::printf("-- cache %s (%s)\n", where, base.c_str());
    if (only.empty() || only == "pin") rc |= run_pin_disk(mib, base);
    if (only.empty() || only == "drain") rc |= drain_after_offline_writes(mib, base);
  }
  if (only.empty() || only == "list") listing();
  return rc;
}
