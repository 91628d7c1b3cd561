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
// and to the rate the latency alone would allow.
//
// Listing: list_disks over 200 disks of which 20 are mounted cloud disks
// (target: under 50 ms per call).
//
// Run: sync_bench [MiB] [pin|drain|list] (default 1024 MiB, all three).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/catalog/lifecycle.hpp"
#include "mount/mount_handle.hpp"
#include "shells/desktop/commands/account.hpp"
#include "shells/desktop/commands/cloud_commands.hpp"
#include "shells/desktop/commands/cloud_disks.hpp"
#include "shells/desktop/commands/disk_cache.hpp"
#include "shells/desktop/commands/disks.hpp"
#include "shells/desktop/commands/space_dir.hpp"
#include "shells/desktop/commands/state.hpp"
#include "tests/support/fake_blob_store.hpp"
#include "tests/support/fake_object_store.hpp"
#include "tests/support/temp_dir.hpp"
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

int run_pin_disk(std::uint64_t mib) {
  testing::VendorServer fake;
  testing::TempDir dir("velmora-sync-bench");
  ShellState state;
  auto backend = open_local_backend(dir.path() / "space");
  if (!backend) return std::fprintf(stderr, "%s\n", backend.error().c_str()), 1;
  state.session.space_dir = dir.path() / "space";
  state.session.chunks = backend->first;
  state.session.meta = backend->second;
  state.account_options.kdf = KdfParams{16, 1, 1};
  state.product_dir = dir.path() / "product";
  state.config_file = state.product_dir / "config.json";
  const std::string url = fake.base_url();
  state.shell_env = [&](const char* n) -> std::optional<std::string> {
    if (std::string_view(n) == "VELMORA_CP_URL") return url;
    return std::nullopt;
  };
  state.resume_pending_sync = [](ShellState&) {};
  if (!create_account_cmd(state, "password1")) return 1;
  if (auto c = cloud_connect(state, "bench@example.com", "password1"); !c)
    return std::fprintf(stderr, "%s\n", c.error().c_str()), 1;
  if (auto c = create_velmora_disk(state, "Bench", false); !c) return 1;

  // Files of 16 MiB of incompressible bytes, uploaded before the latency is on.
  {
    auto engine = open_cloud_disk(state, "Bench");
    if (!engine) return 1;
    std::mt19937_64 rng(1);
    std::string buf(16u << 20, '\0');
    for (std::uint64_t i = 0; i < std::max<std::uint64_t>(1, mib / 16); ++i) {
      for (std::size_t k = 0; k + 8 <= buf.size(); k += 8) {
        const std::uint64_t v = rng();
        std::memcpy(buf.data() + k, &v, 8);
      }
      auto w = engine->write_file("f" + std::to_string(i),
                                  ByteView(reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size()));
      if (!w) return std::fprintf(stderr, "write: %s\n", w.error().display().c_str()), 1;
    }
    if (auto p = engine->publish(1, "sync", "sync"); !p)
      return std::fprintf(stderr, "publish: %s\n", p.error().display().c_str()), 1;
    engine->clear_l2();
  }
  fake.set_chunk_delay(std::chrono::milliseconds(5));
  const double bytes = static_cast<double>(std::max<std::uint64_t>(1, mib / 16) * (16u << 20));

  // One chunk at a time, as the sequential pin does it.
  double seq_s = 0;
  {
    auto engine = open_cloud_disk(state, "Bench");
    if (!engine) return 1;
    const auto t0 = Clock::now();
    if (auto p = engine->pin_paths(engine->subtree_paths("")); !p) return 1;
    seq_s = seconds_since(t0);
    (void)engine->unpin_subtree("");
    engine->clear_l2();
  }
  // The same pin on an engine already open, so the opening is not counted.
  double files_s = 0;
  {
    auto engine = open_cloud_disk(state, "Bench");
    if (!engine) return 1;
    const auto t0 = Clock::now();
    if (auto p = engine->pin_files(engine->subtree_paths("")); !p) return 1;
    files_s = seconds_since(t0);
    (void)engine->unpin_subtree("");
    engine->clear_l2();
  }
  const std::uint64_t gets_before = fake.http().count("GET", "/v1/chunk");
  const auto t0 = Clock::now();
  if (auto p = pin_disk(state, "Bench"); !p) return std::fprintf(stderr, "pin_disk: %s\n", p.error().c_str()), 1;
  const double par_s = seconds_since(t0);
  const std::uint64_t gets = fake.http().count("GET", "/v1/chunk") - gets_before;
  std::printf("pin_disk %llu MiB, 5 ms per request, %llu chunk fetches\n", static_cast<unsigned long long>(mib),
              static_cast<unsigned long long>(gets));
  std::printf("  one at a time: %.2f s  %.1f MB/s\n", seq_s, bytes / seq_s / 1e6);
  std::printf("  pin_files:     %.2f s  %.1f MB/s (engine open)\n", files_s, bytes / files_s / 1e6);
  std::printf("  pin_disk:      %.2f s  %.1f MB/s (command, opening included)\n", par_s, bytes / par_s / 1e6);
  std::printf("  ratio: %.1fx (target >= 12x)\n", seq_s / par_s);
  (void)logout(state);
  return 0;
}

constexpr auto kLatency = 5ms;

double secs_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

velmora::Bytes varied(std::size_t n, std::uint32_t seed) {
  velmora::Bytes b(n);
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (auto& c : b) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<std::uint8_t>(x);
  }
  return b;
}

void drain_after_offline_writes(std::size_t mb) {
  velmora::testing::TempDir dir("velmora-sync-bench");
  auto meta = FakeBlobStore::create();
  auto chunks = FakeObjectStore::create("cloud");
  velmora::Core core = velmora::Core::from_user_key(velmora::SecretBytes::generate(), meta, chunks);
  core.set_default_ec(1, 0);
  core.set_l2_cache(dir.path() / "chunks", 8ull << 30);
  core.set_pending_root(dir.path() / "pending");
  if (!velmora::open_or_create_disk(core, "d")) {
    std::printf("drain: the disk could not be created\n");
    return;
  }
  auto engine = velmora::open_disk(core, "d");
  if (!engine) {
    std::printf("drain: %s\n", engine.error().display().c_str());
    return;
  }
  chunks->script().fail_always(FakeOp::Put, "", velmora::StorageError::offline());
  const std::size_t file_mb = 64;
  for (std::size_t i = 0; i * file_mb < mb; ++i) {
    const std::size_t n = std::min(file_mb, mb - i * file_mb) << 20;
    if (auto w = engine->write_file("/f" + std::to_string(i), varied(n, static_cast<std::uint32_t>(i + 1))); !w) {
      std::printf("drain: write failed: %s\n", w.error().display().c_str());
      return;
    }
  }
  (void)engine->commit();
  const std::uint64_t pending = engine->pending_count();
  chunks->script().clear_rules();
  chunks->script().set_latency(kLatency, FakeOp::Put);
  engine->set_space_offline(false);

  // One at a time, measured: the same drain code given one chunk per call,
  // each read from the on-disk cache and put with the same latency (the
  // copies land on the same keys; their placements are not recorded).
  const std::size_t sample = std::min<std::size_t>(32, pending);
  const velmora::UploadTarget target = engine->upload_target();
  const std::atomic<bool> stay{false};
  const auto s0 = std::chrono::steady_clock::now();
  velmora::StagedUploads read = engine->staged_uploads(sample);
  for (auto& chunk : read.list) {
    velmora::UploadList list;
    list.push_back(std::move(chunk));
    (void)velmora::drain_pending_uploads(std::move(list), target.router, target.disk_hex, stay,
                                         [](velmora::UploadedBatch) {}, 8);
  }
  const double measured_serial = static_cast<double>(sample) / secs_since(s0);
  chunks->script().reset_max_in_flight();

  velmora::WorkerPeriods periods;
  periods.tick = 10ms;
  const auto t0 = std::chrono::steady_clock::now();
  velmora::MountHandle handle = velmora::start_mount_worker(std::move(*engine), std::nullopt, periods);
  while (handle.pending_uploads_reported() > 0 && secs_since(t0) < 600) std::this_thread::sleep_for(1ms);
  const double s = secs_since(t0);
  const double rate = static_cast<double>(pending) / s;
  const double serial = 1.0 / std::chrono::duration<double>(kLatency).count();
  std::printf("drain: %zu MiB, %llu chunks in %.2f s: %.0f chunks/s, %.1f MB/s; peak in flight %d\n", mb,
              static_cast<unsigned long long>(pending), s, rate, static_cast<double>(mb) / s,
              chunks->script().max_in_flight());
  std::printf("  one at a time, measured (%zu chunks): %.0f chunks/s; ratio %.1f (target >= 12)\n", sample,
              measured_serial, rate / measured_serial);
  std::printf("  latency alone (%.0f chunks/s): ratio %.2f\n", serial, rate / serial);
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
  int rc = 0;
  if (only.empty() || only == "pin") rc |= run_pin_disk(mib);
  if (only.empty() || only == "drain") drain_after_offline_writes(mib);
  if (only.empty() || only == "list") listing();
  return rc;
}
