// The backup archive of a data space (sealed chunks: incompressible bytes,
// in files of a few MiB under "disks/", plus the small records) at 256 MiB
// and 1 GiB: export and import throughput and peak memory, each run in a
// child process of its own so its peak is its own, against `zip -1 -r` and
// `unzip` on the same tree and archive in the same run.
//
// Targets: export >= 0.8 x the throughput of `zip -1`; the peak memory of
// export and import the same at both sizes (entries are streamed).

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "shells/desktop/backup/backup_zip.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

struct ChildRun {
  double seconds = 0;
  double peak_mib = 0;
  bool ok = false;
};

// Runs `fn` in a forked child and reports its wall time and peak resident size.
ChildRun in_child(const std::function<int()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  ChildRun r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

ChildRun run_tool(const std::string& cmd) {
  return in_child([&] { return ::execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr) == 0 ? 0 : 127; });
}

void make_space(const fs::path& top, std::uint64_t bytes) {
  std::mt19937_64 rng(42);
  std::string buf(4u << 20, '\0');
  fs::create_directories(top);
  std::ofstream(top / "account", std::ios::binary) << std::string(600, 'a');
  std::ofstream(top / "catalog", std::ios::binary) << std::string(4000, 'c');
  std::uint64_t made = 0;
  for (int i = 0; made < bytes; ++i) {
    for (std::size_t k = 0; k + 8 <= buf.size(); k += 8) {
      const std::uint64_t v = rng();
      std::memcpy(buf.data() + k, &v, 8);
    }
    const fs::path dir = top / "disks" / ("disk" + std::to_string(i % 4)) / "chunks" / std::to_string(i % 64);
    fs::create_directories(dir);
    std::ofstream(dir / ("c" + std::to_string(i)), std::ios::binary) << buf;
    made += buf.size();
  }
}

void BM_Backup(benchmark::State& state) {
  const std::uint64_t bytes = static_cast<std::uint64_t>(state.range(0)) << 20;
  velmora::testing::TempDir dir("velmora-backup-bench");
  const fs::path top = dir.path() / "space";
  make_space(top, bytes);
  const double mb = static_cast<double>(bytes) / 1e6;
  const std::string q = "'" + dir.path().string() + "'";
  for (auto _ : state) {
    const fs::path ours = dir.path() / "ours.zip";
    ChildRun exp = in_child([&] { return velmora::backup::write_backup_zip(top, ours, 1'700'000'000) ? 0 : 1; });
    ChildRun zip1 = run_tool("cd " + q + "/space && zip -q -1 -r ../theirs.zip .");
    ChildRun imp = in_child(
        [&] { return velmora::backup::extract_backup_zip(ours, dir.path() / "restored") ? 0 : 1; });
    ChildRun unz = run_tool("unzip -q " + q + "/theirs.zip -d " + q + "/unzipped");
    ChildRun test_ours = run_tool("unzip -t -q " + q + "/ours.zip > /dev/null");
    ChildRun test_theirs = run_tool("unzip -t -q " + q + "/theirs.zip > /dev/null");
    if (!exp.ok || !zip1.ok || !imp.ok || !unz.ok || !test_ours.ok || !test_theirs.ok) {
      state.SkipWithError("a step failed");
      break;
    }
    state.SetIterationTime(exp.seconds);
    state.counters["export_MBps"] = mb / exp.seconds;
    state.counters["zip1_MBps"] = mb / zip1.seconds;
    state.counters["export_vs_zip1"] = zip1.seconds / exp.seconds;
    state.counters["import_MBps"] = mb / imp.seconds;
    state.counters["unzip_MBps"] = mb / unz.seconds;
    state.counters["unzip_t_ours_MBps"] = mb / test_ours.seconds;
    state.counters["unzip_t_zip1_MBps"] = mb / test_theirs.seconds;
    state.counters["export_peak_MiB"] = exp.peak_mib;
    state.counters["import_peak_MiB"] = imp.peak_mib;
    state.counters["zip1_peak_MiB"] = zip1.peak_mib;
    state.counters["archive_MB"] = static_cast<double>(fs::file_size(ours)) / 1e6;
    fs::remove_all(dir.path() / "restored");
    fs::remove_all(dir.path() / "unzipped");
    fs::remove(ours);
    fs::remove(dir.path() / "theirs.zip");
  }
}
BENCHMARK(BM_Backup)->Arg(256)->Arg(1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
