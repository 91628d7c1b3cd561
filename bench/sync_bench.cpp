// Cloud disks through the fake vendor service with 5 ms per chunk request:
// pinning a whole disk (pin_disk) against pinning it one chunk at a time.
// Run: sync_bench [MiB] (default 1024). Prints MB/s and the ratio (target
// >= 12x the one-at-a-time rate).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "shells/desktop/commands/account.hpp"
#include "shells/desktop/commands/cloud_commands.hpp"
#include "shells/desktop/commands/cloud_disks.hpp"
#include "shells/desktop/commands/disk_cache.hpp"
#include "shells/desktop/commands/space_dir.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/vendor/vendor_server.hpp"

namespace {

using namespace velmora;
using namespace velmora::commands;
using Clock = std::chrono::steady_clock;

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

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  return run_pin_disk(mib);
}
