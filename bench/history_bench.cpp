// History on a mounted disk: a user snapshot of a disk of 100,000 files (the
// whole call, and the longest time a drive callback waits for the disk's
// mutex meanwhile), listing the live versions of a 2 MiB file, reading one
// version back, and preparing 2 MiB of text for the comparison. The page's
// line comparison itself is measured in Chromium by history_diff_bench.js.
//
// HISTORY_BENCH_FILES sets the number of files (100,000 by default).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/engine/engine.hpp"
#include "mount/callbacks.hpp"
#include "mount/mount_handle.hpp"
#include "shells/desktop/commands/history/versions.hpp"
#include "tests/support/fake_blob_store.hpp"
#include "tests/support/fake_object_store.hpp"
#include "tests/support/temp_dir.hpp"

using namespace velmora;
using BClock = std::chrono::steady_clock;

namespace {

double ms_since(BClock::time_point t) { return std::chrono::duration<double, std::milli>(BClock::now() - t).count(); }

ByteView view(const std::string& s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// Runs `fn` while another thread takes the disk's mutex the way a drive
// callback does, every 0.1 ms; the longest wait for it.
double longest_mutex_wait(const MountShare& share, const std::function<void()>& fn) {
  std::atomic<bool> stop{false};
  std::atomic<double> longest{0};
  std::thread probe([&] {
    while (!stop.load()) {
      const auto t = BClock::now();
      { std::lock_guard lock(share.fs->mutex); }
      const double w = ms_since(t);
      if (w > longest.load()) longest.store(w);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  fn();
  stop.store(true);
  probe.join();
  return longest.load();
}

}  // namespace

int main() {
  const char* env_files = std::getenv("HISTORY_BENCH_FILES");
  const int files = env_files ? std::atoi(env_files) : 100000;
  velmora::testing::TempDir dir("velmora-history-bench");
  ::setenv("XDG_RUNTIME_DIR", (dir.path() / "run").c_str(), 1);

  auto store = velmora::testing::FakeObjectStore::create("mem");
  auto meta = velmora::testing::FakeBlobStore::create();
  DiskId id{};
  id.bytes.fill(3);
  Engine e(SecretBytes::generate(), id, meta, {store}, 1, 0);
  auto t = BClock::now();
  for (int d = 0; d < 100; ++d) {
    if (auto made = e.mkdir("/d" + std::to_string(d)); !made) {
      std::fprintf(stderr, "mkdir failed\n");
      return 1;
    }
  }
  for (int i = 0; i < files; ++i) {
    const std::string content = "file " + std::to_string(i);
    if (auto w = e.write_file("/d" + std::to_string(i % 100) + "/f" + std::to_string(i), view(content)); !w) {
      std::fprintf(stderr, "write failed\n");
      return 1;
    }
  }
  std::printf("%d files written in %.0f ms\n", files, ms_since(t));
  std::string text(commands::kTextPreviewLimit, 'a');
  for (std::size_t i = 80; i < text.size(); i += 81) text[i] = '\n';
  (void)e.write_file("/testo.txt", view(text));
  (void)e.commit();

  auto mounted = mount_filesystem(std::move(e), "H:", AutoSnapshotPolicy{});
  if (!mounted) {
    std::fprintf(stderr, "mount failed: %s\n", mounted.error().display().c_str());
    return 1;
  }
  MountHandle& h = *mounted;
  const MountShare share = h.share();

  for (const char* what : {"first snapshot", "snapshot of an unchanged tree", "snapshot after one change"}) {
    if (std::string(what) == "snapshot after one change") {
      std::lock_guard lock(share.fs->mutex);
      (void)share.fs->fs.engine().write_file("/d0/f0", view(std::string("changed")));
    }
    double total = 0;
    const double wait = longest_mutex_wait(share, [&] {
      const auto t0 = BClock::now();
      auto seq = MountHandle::create_snapshot(share, what);
      total = ms_since(t0);
      if (!seq) std::fprintf(stderr, "snapshot failed: %s\n", seq.error().c_str());
    });
    std::printf("%s at %d files: %.1f ms in all, longest wait for the drive's mutex %.1f ms (target < 50 ms)\n",
                what, files, total, wait);
  }

  // A 2 MiB file with a hundred versions.
  {
    std::lock_guard lock(share.fs->mutex);
    Engine& eng = share.fs->fs.engine();
    for (int v = 0; v < 100; ++v) {
      text[static_cast<std::size_t>(v)] = 'b';
      (void)eng.write_file("/testo.txt", view(text));
      (void)eng.record_version("/testo.txt", 1000 + static_cast<std::uint64_t>(v));
    }
  }
  t = BClock::now();
  auto versions = MountHandle::file_versions(share, "/testo.txt");
  const double list_ms = ms_since(t);
  if (!versions || versions->empty()) {
    std::fprintf(stderr, "no versions\n");
    return 1;
  }
  t = BClock::now();
  auto content = MountHandle::read_file_version(share, "/testo.txt", versions->back().node_hex);
  const double read_ms = ms_since(t);
  t = BClock::now();
  const auto preview = commands::text_preview(content ? ByteView(*content) : ByteView());
  const double preview_ms = ms_since(t);
  std::printf("live_file_versions of a 2 MiB file with %zu versions: %.2f ms; reading one back: %.1f ms; "
              "text_preview of 2 MiB: %.2f ms (%s)\n",
              versions->size(), list_ms, read_ms, preview_ms, preview["text"].is_string() ? "text" : "no text");
  (void)h.unmount();
  return 0;
}
