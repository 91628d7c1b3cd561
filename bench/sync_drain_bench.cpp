// Pending uploads of a cloud disk and the disk listing.
//
// Drain: 1 GiB (SYNC_BENCH_MB) written while the store was unreachable sits
// staged in the disk's on-disk cache; then the store answers again, each
// upload taking 5 ms, and the disk's worker drains the backlog (the same
// drain a mounted disk runs, in batches of 64). Printed: chunks, seconds,
// chunks per second and the ratio to a one-at-a-time drain at 5 ms per
// request (target: at least 12).
//
// Listing: list_disks over 200 disks of which 20 are held open by the drive
// host (stand-ins answering at once). Printed: milliseconds per call
// (target: under 50).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/catalog/lifecycle.hpp"
#include "mount/mount_handle.hpp"
#include "shells/desktop/commands/disks.hpp"
#include "shells/desktop/commands/state.hpp"
#include "tests/support/fake_blob_store.hpp"
#include "tests/support/fake_object_store.hpp"
#include "tests/support/temp_dir.hpp"
#include "types/result.hpp"

namespace {

using namespace std::chrono_literals;
using velmora::testing::FakeBlobStore;
using velmora::testing::FakeObjectStore;
using velmora::testing::FakeOp;

constexpr auto kLatency = 5ms;

// Uses the steady clock, so a change of the system time during a run cannot bend the figures.
double secs_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Fills n bytes from a xorshift generator, taking the low byte of the state after each step. The
// same seed gives the same bytes, so runs write equal data. The + 1 keeps seed 0 from producing a
// zero state, which xorshift could never leave.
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

void drain_after_offline_writes() {
  const char* env = std::getenv("SYNC_BENCH_MB");
  // Text that is not a number parses as 0, and the write loop then creates no file.
  const std::size_t mb = env ? std::strtoull(env, nullptr, 10) : 1024;
  velmora::testing::TempDir dir("velmora-sync-bench");
  auto meta = FakeBlobStore::create();
  auto chunks = FakeObjectStore::create("cloud");
  velmora::Core core = velmora::Core::from_user_key(velmora::SecretBytes::generate(), meta, chunks);
  core.set_default_ec(1, 0);
  // 8 << 30 is eight times the default 1024 MiB of written data.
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
  // The rule is set after the disk was created and opened, so those steps meet a working store and
  // the writes below meet an offline one.
  chunks->script().fail_always(FakeOp::Put, "", velmora::StorageError::offline());
  const std::size_t file_mb = 64;
  for (std::size_t i = 0; i * file_mb < mb; ++i) {
    // The last file takes what is left: with mb = 100, i = 0 writes 64 MiB, i = 1 writes 36 MiB,
    // and i = 2 ends the loop since 128 is not below 100. The shift by 20 turns MiB into bytes.
    const std::size_t n = std::min(file_mb, mb - i * file_mb) << 20;
    if (auto w = engine->write_file("/f" + std::to_string(i), varied(n, static_cast<std::uint32_t>(i + 1))); !w) {
      std::printf("drain: write failed: %s\n", w.error().display().c_str());
      return;
    }
  }
  (void)engine->commit();
  // Read before the engine is moved into the worker; this count is the numerator of the rate.
  const std::uint64_t pending = engine->pending_count();
  chunks->script().clear_rules();
  chunks->script().set_latency(kLatency, FakeOp::Put);
  // The engine is told apart from the store: clearing the store's rules alone does not change what
  // was set on the engine.
  engine->set_space_offline(false);

  velmora::WorkerPeriods periods;
  periods.tick = 10ms;
  // The clock starts before the worker does, so its start-up counts as drain time.
  const auto t0 = std::chrono::steady_clock::now();
  velmora::MountHandle handle = velmora::start_mount_worker(std::move(*engine), std::nullopt, periods);
  while (handle.pending_uploads_reported() > 0 && secs_since(t0) < 600) std::this_thread::sleep_for(1ms);
  const double s = secs_since(t0);
  const double rate = static_cast<double>(pending) / s;
  // One request at a time at 5 ms gives 1 / 0.005 = 200 chunks per second, so a ratio of 12 needs
  // 2400.
  const double serial = 1.0 / std::chrono::duration<double>(kLatency).count();
  std::printf("drain: %zu MiB, %llu chunks in %.2f s: %.0f chunks/s, %.1f MB/s; one at a time %.0f chunks/s; "
              "ratio %.1f (target >= 12); peak in flight %d\n",
              mb, static_cast<unsigned long long>(pending), s, rate, static_cast<double>(mb) / s, serial,
              rate / serial, chunks->script().max_in_flight());
}

// Answers from constants and one stored string, without I/O or locks, so the time measured in
// listing() is not spent inside the open disks.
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

void listing() {
  using namespace velmora::commands;
  ShellState state;
  auto key = std::make_shared<const velmora::SecretBytes>(velmora::SecretBytes::generate());
  state.session.user_key = key;
  state.session.local.emplace(open_local_space(key, FakeBlobStore::create(), FakeObjectStore::create("local")));
  for (int i = 0; i < 200; ++i) (void)velmora::open_or_create_disk(*state.session.local, "disco" + std::to_string(i));
  // The keys repeat the names disco0 to disco19 created above, so these entries match listed
  // disks. Drive letters run from E: (i = 0) to X: (i = 19); more than 22 entries would run past
  // Z.
  for (int i = 0; i < 20; ++i)
    state.open_disks.emplace(DiskKey{"local", "disco" + std::to_string(i)},
                             std::make_unique<Held>(std::string(1, static_cast<char>('E' + i)) + ":"));
  (void)list_disks(state);
  const int calls = 50;
  // The call just above is left out of the timing, so one-off first-call work does not weigh on
  // the mean of the 50.
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t listed = 0;
  for (int i = 0; i < calls; ++i) listed = list_disks(state)->size();
  std::printf("list_disks: %zu disks (20 open): %.2f ms per call (target < 50)\n", listed,
              secs_since(t0) * 1000 / calls);
}

}  // namespace

int main() {
  drain_after_offline_writes();
  listing();
  return 0;
}
