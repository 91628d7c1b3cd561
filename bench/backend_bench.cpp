// Network stores on loopback: put and get of 1 MiB and 4 MiB objects with 16 requests in
// flight, against Apache WebDAV and s3rver, beside the same transfers made by the curl tool
// in parallel in the same run; then a listing of 10,000 keys. Prints MB/s, requests/s and
// the connections the store opened.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "backends/s3/s3_store.hpp"
#include "backends/s3/sigv4.hpp"
#include "backends/webdav/webdav_store.hpp"
#include "tests/fakes/loopback_server.hpp"

using namespace velmora;
using WallClock = std::chrono::steady_clock;

namespace {

constexpr int kInFlight = 16;
constexpr int kObjects = 64;

double run_parallel(int count, const std::function<bool(int)>& op) {
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  const auto start = WallClock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kInFlight; ++t) {
    threads.emplace_back([&] {
      for (int i; (i = next++) < count;) {
        if (!op(i)) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed) std::printf("  (%d failed)\n", failed.load());
  return std::chrono::duration<double>(WallClock::now() - start).count();
}

double mbps(double seconds, int count, std::size_t size) {
  return static_cast<double>(count) * static_cast<double>(size) / seconds / 1e6;
}

void report(const std::string& what, double seconds, int count, std::size_t size) {
  std::printf("  %-34s %8.1f MB/s %8.1f req/s\n", what.c_str(), mbps(seconds, count, size),
              count / seconds);
}

double run_curl(const std::string& args_file) {
  const auto start = WallClock::now();
  const std::string cmd = "curl -sS --no-progress-meter -f -Z --parallel-max " +
                          std::to_string(kInFlight) + " --parallel-immediate -K " + args_file +
                          " > /dev/null 2> " + args_file + ".err";
  if (std::system(cmd.c_str()) != 0) {
    std::string first;
    std::getline(std::ifstream(args_file + ".err"), first);
    std::printf("  (curl reported a failure: %s)\n", first.c_str());
  }
  return std::chrono::duration<double>(WallClock::now() - start).count();
}

// Each measure is taken kRounds times, the store's and curl's taking turns, and the best
// round counts: the servers start more workers under load, and whichever ran first would pay
// for that ramp.
constexpr int kRounds = 3;

void bench_store(const char* label, ObjectStore& store, const http::HttpClient& client,
                 const std::string& object_url_prefix,
                 const std::function<std::string(const Bytes&)>& curl_options,
                 const std::string& tmp) {
  std::printf("%s\n", label);
  for (std::size_t size : {std::size_t{1} << 20, std::size_t{4} << 20}) {
    const Bytes data(size, 0x5a);
    const std::string tag = std::to_string(size >> 20) + "MiB";

    // The same transfers by the curl tool, 16 at once, beside the store's objects: WebDAV
    // answers 409 to a PUT into a folder that does not exist, and the store makes this one.
    const std::string file = tmp + "/payload-" + tag;
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(size));
    std::ofstream puts(tmp + "/puts.cfg");
    std::ofstream gets(tmp + "/gets.cfg");
    puts << curl_options(data);
    gets << curl_options(Bytes{});
    for (int i = 0; i < kObjects; ++i) {
      const std::string url = object_url_prefix + tag + "/obj/curl-" + std::to_string(i);
      puts << "upload-file = \"" << file << "\"\nurl = \"" << url << "\"\n";
      gets << "output = \"/dev/null\"\nurl = \"" << url << "\"\n";
    }
    puts.close();
    gets.close();

    double best[4] = {1e30, 1e30, 1e30, 1e30};  // store put, curl put, store get, curl get
    for (int round = 0; round < kRounds; ++round) {
      best[0] = std::min(
          best[0], run_parallel(kObjects, [&](int i) {
            return store.put("bench/" + tag + "/obj/" + std::to_string(i), data).has_value();
          }));
      best[1] = std::min(best[1], run_curl(tmp + "/puts.cfg"));
      best[2] = std::min(best[2], run_parallel(kObjects, [&](int i) {
                           auto r = store.get("bench/" + tag + "/obj/" + std::to_string(i));
                           return r && r->size() == size;
                         }));
      best[3] = std::min(best[3], run_curl(tmp + "/gets.cfg"));
    }
    report("store put " + tag, best[0], kObjects, size);
    report("curl put " + tag, best[1], kObjects, size);
    report("store get " + tag, best[2], kObjects, size);
    report("curl get " + tag, best[3], kObjects, size);
    std::printf("  store / curl, %s: put %.2f, get %.2f (target >= 0.80)\n", tag.c_str(),
                best[1] / best[0], best[3] / best[2]);
  }
  std::printf("  connections opened by the store: %llu (in flight: %d)\n",
              static_cast<unsigned long long>(client.connections_opened()), kInFlight);

  constexpr int kKeys = 10000;
  run_parallel(kKeys, [&](int i) {
    char key[64];
    std::snprintf(key, sizeof key, "list/obj/%05d", i);
    return store.put(key, to_bytes("x")).has_value();
  });
  const auto start = WallClock::now();
  auto keys = store.list("list/");
  const double secs = std::chrono::duration<double>(WallClock::now() - start).count();
  std::printf("  list of %zu keys: %.3f s (%.0f keys/s)\n", keys ? keys->size() : 0, secs,
              (keys ? keys->size() : 0) / secs);
}

}  // namespace

// "backend_bench webdav" or "backend_bench s3" runs one of the two.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const std::string tmp = "/tmp/velmora-backend-bench";
  std::system(("mkdir -p " + tmp).c_str());

  if (only.empty() || only == "webdav") {
    auto dav = testing::ApacheDav::start("bench", "bench-pw");
    if (!dav->running()) {
      std::printf("Apache did not start: %s\n", dav->error().c_str());
      return 1;
    }
    auto webdav = WebDavStore::create("webdav:bench", dav->base_url(), "bench", "bench-pw");
    if (!webdav) return 1;
    bench_store(
        "WebDAV (Apache mod_dav)", **webdav, (*webdav)->client(), dav->base_url() + "bench/",
        [](const Bytes&) { return std::string("user = \"bench:bench-pw\"\n"); }, tmp);
    dav.reset();
  }

  if (only.empty() || only == "s3") {
    auto s3 = testing::S3rver::start({"bench"});
    if (!s3->running()) {
      std::printf("s3rver did not start: %s\n", s3->error().c_str());
      return 1;
    }
    auto store =
        S3Store::create("s3:bench", "bench", s3->endpoint(), "us-east-1", "S3RVER", "S3RVER");
    if (!store) return 1;
    // curl signs its requests as the store does, with the payload's hash in its header (s3rver
    // wants that header; this curl does not add it on its own).
    bench_store(
        "S3 (s3rver)", **store, (*store)->client(), s3->endpoint() + "/bench/",
        [](const Bytes& payload) {
          return "aws-sigv4 = \"aws:amz:us-east-1:s3\"\nuser = \"S3RVER:S3RVER\"\n"
                 "header = \"x-amz-content-sha256: " +
                 sigv4::sha256_hex(payload) + "\"\n";
        },
        tmp);
  }
  std::system(("rm -rf " + tmp).c_str());
  return 0;
}
