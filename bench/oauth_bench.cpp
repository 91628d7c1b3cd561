// The OAuth stores (OneDrive, Google Drive, Dropbox) against their fakes on loopback: put and
// get of 64 KiB, 4 MiB, 4 MiB + 1 and 25 MiB objects with 16 requests in flight, beside the
// same object transfers made by the curl tool in parallel in the same run (MB/s, requests per
// object, connections opened), with the processor time and page faults per object that each
// side and the fake serving it spent, to tell a client's own cost from the fake's; the refresh
// requests that 16 concurrent cold requests cause;
// the peak memory of one 25 MiB OneDrive upload (a child process of its own).
//
// Each fake runs as a program of its own (velmora_fake_drive_server), as curl does, so the
// store's process holds only the store.
//
// curl moves the same bytes over the same routes with one request per object (a plain PUT or
// POST of the content, a GET or POST of the download); where the store needs more requests
// for an object (an upload session, a search by name), that cost is part of what is compared.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "backends/dropbox/dropbox_protocol.hpp"
#include "backends/dropbox/dropbox_store.hpp"
#include "backends/gdrive/gdrive_protocol.hpp"
#include "backends/gdrive/gdrive_store.hpp"
#include "backends/onedrive/onedrive_protocol.hpp"
#include "backends/onedrive/onedrive_store.hpp"
#include "backends/http/http_client.hpp"
#include "backends/oauth/oauth.hpp"

extern char** environ;

using namespace velmora;
using WallClock = std::chrono::steady_clock;

namespace {

constexpr int kInFlight = 16;
// Each measure is the best of kRounds, the store's and curl's taking turns.
constexpr int kRounds = 2;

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

double run_curl(const std::string& args_file) {
  const auto start = WallClock::now();
  const std::string cmd = "curl -sS --no-progress-meter -Z --parallel-max " +
                          std::to_string(kInFlight) + " --parallel-immediate -K " + args_file +
                          " > /dev/null 2> " + args_file + ".err";
  if (std::system(cmd.c_str()) != 0) {
    std::string first;
    std::getline(std::ifstream(args_file + ".err"), first);
    std::printf("  (curl reported a failure: %s)\n", first.c_str());
  }
  return std::chrono::duration<double>(WallClock::now() - start).count();
}

// Processor time (user and system, s) and page faults.
struct Cost {
  double cpu = 0;
  double faults = 0;
  Cost operator-(const Cost& o) const { return {cpu - o.cpu, faults - o.faults}; }
  Cost& operator+=(const Cost& o) {
    cpu += o.cpu;
    faults += o.faults;
    return *this;
  }
};

// RUSAGE_SELF: this process, the store's threads; RUSAGE_CHILDREN: the curl runs finished.
Cost rusage_cost(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return {seconds(u.ru_utime) + seconds(u.ru_stime),
          static_cast<double>(u.ru_minflt + u.ru_majflt)};
}

// Another process's, from /proc/<pid>/stat.
Cost process_cost(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the program's name (in parentheses) from the third, the state, on.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 1));
  const std::vector<std::string> f{std::istream_iterator<std::string>(rest),
                                   std::istream_iterator<std::string>()};
  if (f.size() < 13) return {};
  // Fields 10 and 12: minor and major faults; 14 and 15: user and system time in ticks.
  auto field = [&](std::size_t n) { return std::strtod(f[n - 3].c_str(), nullptr); };
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {(field(14) + field(15)) / tick, field(10) + field(12)};
}

double mbps(double seconds, int count, std::size_t size) {
  return static_cast<double>(count) * static_cast<double>(size) / seconds / 1e6;
}

std::string size_tag(std::size_t size) {
  if (size < (std::size_t{1} << 20)) return std::to_string(size >> 10) + "KiB";
  const std::size_t mib = size >> 20;
  const std::size_t rest = size - (mib << 20);
  return std::to_string(mib) + "MiB" + (rest ? "+" + std::to_string(rest) : "");
}

void write_file(const std::string& path, ByteView data) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A curl config group: one transfer, its own options ("next" separates groups).
std::string group(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out + "next\n";
}

// A config of groups; nothing may follow the last "next".
void write_config(const std::string& path, std::string config) {
  if (config.ends_with("next\n")) config.resize(config.size() - 5);
  std::ofstream(path) << config;
}

std::string quoted(const std::string& key, const std::string& value) {
  std::string v;
  for (char c : value) {
    if (c == '"' || c == '\\') v.push_back('\\');
    v.push_back(c);
  }
  return key + " = \"" + v + "\"";
}

// A provider fake in a process of its own: started on 127.0.0.1 port 0, asked through its
// input and output, stopped by its pid.
class RemoteFake {
 public:
  explicit RemoteFake(const std::string& provider) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::string program = VELMORA_FAKE_DRIVE_SERVER;
    std::string arg = provider;
    char* argv[] = {program.data(), arg.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
    const std::string first = read_line();
    if (first.starts_with("base ")) base_ = first.substr(5);
  }
  ~RemoteFake() {
    if (in_ != nullptr) std::fclose(in_);
    if (out_ != nullptr) std::fclose(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  RemoteFake(const RemoteFake&) = delete;
  RemoteFake& operator=(const RemoteFake&) = delete;

  bool ok() const { return !base_.empty(); }
  pid_t pid() const { return pid_; }
  const std::string& base_url() const { return base_; }
  void accept_refresh_token(const std::string& token) { (void)ask("accept " + token); }
  std::uint64_t refreshes() { return number("refreshes"); }
  void clear_log() { (void)ask("clear"); }
  std::size_t count() { return number("count"); }
  std::size_t connections_accepted() { return number("accepted"); }
  // Drive: name → id of the newest file of that name.
  std::map<std::string, std::string> newest_ids() {
    std::map<std::string, std::string> ids;
    std::fprintf(in_, "files\n");
    std::fflush(in_);
    for (std::string line; (line = read_line()) != "end" && !line.empty();) {
      const auto space = line.rfind(' ');
      if (space != std::string::npos) ids[line.substr(0, space)] = line.substr(space + 1);
    }
    return ids;
  }

 private:
  std::string read_line() {
    std::string line;
    if (out_ == nullptr) return line;
    for (int c; (c = std::fgetc(out_)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
    return line;
  }
  std::string ask(const std::string& command) {
    if (in_ == nullptr) return {};
    std::fprintf(in_, "%s\n", command.c_str());
    std::fflush(in_);
    return read_line();
  }
  std::size_t number(const std::string& command) { return std::strtoull(ask(command).c_str(), nullptr, 10); }

  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  std::string base_;
};

struct Provider {
  std::string label;
  RemoteFake* fake;
  std::function<std::shared_ptr<ObjectStore>(const std::string& refresh_token)> make_store;
  std::string token_url;
  std::function<oauth::FormFields(const std::string& refresh_token)> refresh_form;
  // What curl sends for one put of `data` under `key`: `plain` holds the object's bytes, and
  // `own` is a file of this transfer's own where the body differs per key.
  std::function<std::string(const std::string& key, ByteView data, const std::string& plain,
                            const std::string& own, const std::string& access_token)>
      curl_put;
  // curl's gets of the keys.
  std::function<std::string(const std::vector<std::string>& keys, const std::string& access_token)>
      curl_gets;
};

// An access token for curl, from the fake's token endpoint.
std::string access_token_for(const Provider& p, const std::string& refresh_token) {
  auto client = http::HttpClient::create();
  if (!client) return {};
  const std::string form = oauth::form_encode(p.refresh_form(refresh_token));
  auto r = (*client)->send(
      {"POST", p.token_url, {{"Content-Type", "application/x-www-form-urlencoded"}}, as_bytes(form)});
  if (!r || !http::is_success(r->status)) return {};
  auto j = nlohmann::json::parse(r->body_text(), nullptr, false);
  if (!j.is_object() || !j.contains("access_token")) return {};
  return j["access_token"].get<std::string>();
}

// Only the rows of this size tag ("25MiB"), when not empty.
std::string g_only_size;

void bench_provider(const Provider& p, const std::string& tmp) {
  std::printf("%s\n", p.label.c_str());
  const std::string rt = "rt-bench";
  p.fake->accept_refresh_token(rt);

  // Cold start: 16 requests at once on a store that has no access token yet.
  {
    auto store = p.make_store(rt);
    (void)store->put("cold/k", to_bytes("x"));
    auto cold = p.make_store(rt);
    const auto before = p.fake->refreshes();
    std::latch go(kInFlight);
    std::vector<std::thread> threads;
    for (int t = 0; t < kInFlight; ++t) {
      threads.emplace_back([&] {
        go.arrive_and_wait();
        (void)cold->get("cold/k");
      });
    }
    for (auto& t : threads) t.join();
    std::printf("  refresh requests caused by %d concurrent cold requests: %llu\n", kInFlight,
                static_cast<unsigned long long>(p.fake->refreshes() - before));
  }

  auto store = p.make_store(rt);
  const std::string at = access_token_for(p, rt);
  if (at.empty()) std::printf("  (no access token for curl)\n");
  std::size_t store_connections = 0;
  // The store's connections sit idle while curl runs; libcurl does not reuse one idle for more
  // than 118 s (its CURLOPT_MAXAGE_CONN), so a gap that long reopens them: printed beside the
  // count to tell that apart from connections lost to the store or the fake.
  auto last_use = WallClock::now();
  double longest_idle = 0;
  auto store_phase = [&](const std::function<void()>& phase) {
    longest_idle = std::max(longest_idle,
                            std::chrono::duration<double>(WallClock::now() - last_use).count());
    phase();
    last_use = WallClock::now();
  };
  for (const std::size_t size : {std::size_t{64} << 10, std::size_t{4} << 20,
                                 (std::size_t{4} << 20) + 1, std::size_t{25} << 20}) {
    const int objects = size <= (std::size_t{64} << 10) ? 256 : size <= (std::size_t{4} << 20) + 1 ? 32 : 16;
    const std::string tag = size_tag(size);
    if (!g_only_size.empty() && tag != g_only_size) continue;
    const Bytes data(size, 0x5a);
    auto key = [&](int i) { return "bench/" + tag + "/" + std::to_string(i); };

    double best[4] = {1e30, 1e30, 1e30, 1e30};  // store put, curl put, store get, curl get
    // What each of those phases cost its client side and the fake, summed over the rounds.
    Cost client_cost[4];
    Cost fake_cost[4];
    auto costed = [&](int phase, int who, const std::function<double()>& run) {
      const Cost client = rusage_cost(who);
      const Cost fake = process_cost(p.fake->pid());
      const double seconds = run();
      client_cost[phase] += rusage_cost(who) - client;
      fake_cost[phase] += process_cost(p.fake->pid()) - fake;
      best[phase] = std::min(best[phase], seconds);
    };
    double put_requests = 0;
    double get_requests = 0;
    std::size_t put_connections = 0;
    std::size_t get_connections = 0;
    const std::string file = tmp + "/payload";
    write_file(file, data);
    std::string puts;
    for (int i = 0; i < objects; ++i) {
      puts += p.curl_put("curl/" + tag + "/" + std::to_string(i), data, file,
                         file + "-" + std::to_string(i), at);
    }
    write_config(tmp + "/puts.cfg", std::move(puts));
    std::vector<std::string> keys;
    for (int i = 0; i < objects; ++i) keys.push_back(key(i));
    for (int round = 0; round < kRounds; ++round) {
      auto store_puts = [&] {
        p.fake->clear_log();
        const std::size_t accepted = p.fake->connections_accepted();
        store_phase([&] {
          costed(0, RUSAGE_SELF, [&] {
            return run_parallel(objects,
                                [&](int i) { return store->put(key(i), data).has_value(); });
          });
        });
        put_connections += p.fake->connections_accepted() - accepted;
        put_requests = static_cast<double>(p.fake->count()) / objects;
      };
      auto curl_puts = [&] {
        p.fake->clear_log();
        costed(1, RUSAGE_CHILDREN, [&] { return run_curl(tmp + "/puts.cfg"); });
      };
      // The puts take turns going first, as the gets do, so neither side always meets the
      // fake in the state the other left: the first puts make the fake map fresh memory for
      // every body it keeps, and on this machine the first touch of a page costs more than
      // moving its bytes. Round 0 starts with the store's, so curl's gets read objects that
      // exist.
      if (round % 2 == 0) {
        store_puts();
        curl_puts();
      } else {
        curl_puts();
        store_puts();
      }
      // curl's gets read the store's objects (written after they exist: Drive reads by id).
      write_config(tmp + "/gets.cfg", p.curl_gets(keys, at));
      auto store_gets = [&] {
        p.fake->clear_log();
        const std::size_t before = p.fake->connections_accepted();
        store_phase([&] {
          costed(2, RUSAGE_SELF, [&] {
            return run_parallel(objects, [&](int i) {
              auto r = store->get(key(i));
              return r && r->size() == size;
            });
          });
        });
        get_connections += p.fake->connections_accepted() - before;
        get_requests = static_cast<double>(p.fake->count()) / objects;
      };
      auto curl_gets = [&] {
        p.fake->clear_log();
        costed(3, RUSAGE_CHILDREN, [&] { return run_curl(tmp + "/gets.cfg"); });
      };
      // The gets take turns going first: the first after the puts meets the server's
      // memory just handed back by them.
      if (round % 2 == 0) {
        store_gets();
        curl_gets();
      } else {
        curl_gets();
        store_gets();
      }
      p.fake->clear_log();
    }
    // Per object, averaged over the rounds: the processor time and page faults of the store's
    // process and of curl, then of the fake serving each of them.
    const double per_object = 1.0 / (kRounds * objects);
    auto costs = [&](int phase) {
      auto ms = [&](const Cost& c) { return c.cpu * per_object * 1e3; };
      auto faults = [&](const Cost& c) { return c.faults * per_object; };
      std::printf("  %-10s      per object: store %.1f ms %.0f faults, curl %.1f ms %.0f faults; "
                  "the fake serving them %.1f ms %.0f faults / %.1f ms %.0f faults\n",
                  "", ms(client_cost[phase]), faults(client_cost[phase]),
                  ms(client_cost[phase + 1]), faults(client_cost[phase + 1]),
                  ms(fake_cost[phase]), faults(fake_cost[phase]), ms(fake_cost[phase + 1]),
                  faults(fake_cost[phase + 1]));
    };
    std::printf("  %-10s put: store %7.1f MB/s (%.1f req/object, %zu conn), curl %7.1f MB/s -> %.2f\n",
                tag.c_str(), mbps(best[0], objects, size), put_requests, put_connections,
                mbps(best[1], objects, size), best[1] / best[0]);
    costs(0);
    std::printf("  %-10s get: store %7.1f MB/s (%.1f req/object, %zu conn), curl %7.1f MB/s -> %.2f\n",
                tag.c_str(), mbps(best[2], objects, size), get_requests, get_connections,
                mbps(best[3], objects, size), best[3] / best[2]);
    costs(2);
    store_connections += put_connections + get_connections;
    const std::size_t before_cleanup = p.fake->connections_accepted();
    store_phase([&] { (void)store->remove_prefix("bench/"); });
    store_connections += p.fake->connections_accepted() - before_cleanup;
    std::system(("rm -f " + file + "*").c_str());
  }
  std::printf("  (store / curl: target >= 0.80)\n");
  // Counted by the server while only the store was sending, its clean-up between the sizes
  // included (its pooled connections stay open while curl runs).
  std::printf("  connections opened by the store: %zu (in flight: %d; longest idle between its "
              "phases: %.0f s)\n",
              store_connections, kInFlight, longest_idle);
}

std::size_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::strtoull(line.c_str() + n, nullptr, 10);
  }
  return 0;
}

OneDriveConfig onedrive_config(const std::string& base) { return {base, base, "app-id"}; }

std::shared_ptr<ObjectStore> onedrive_store(const std::string& base, const std::string& rt) {
  oauth::StoreSettings s;
  s.refresh_token = rt;
  auto store = OneDriveStore::create(onedrive_config(base), std::move(s));
  if (!store) return nullptr;
  return *store;
}

// The child of the memory measure: one 25 MiB upload; prints the growth of its peak resident
// memory over what it had before the object was made.
int upload_child(const std::string& base, const std::string& rt) {
  const std::size_t before = status_kib("VmRSS:");
  auto store = onedrive_store(base, rt);
  if (!store) return 1;
  const Bytes data(std::size_t{25} << 20, 0x5a);
  if (!store->put("memory/one", data)) return 1;
  std::printf("%zu\n", status_kib("VmHWM:") - before);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--upload-child") == 0) return upload_child(argv[2], argv[3]);
  // oauth_bench [onedrive|gdrive|dropbox [size tag, e.g. 25MiB]]
  const std::string only = argc > 1 ? argv[1] : "";
  if (argc > 2) g_only_size = argv[2];
  const std::string tmp = "/tmp/velmora-oauth-bench-" + std::to_string(::getpid());
  std::system(("mkdir -p " + tmp).c_str());

  if (only.empty() || only == "onedrive") {
    RemoteFake fake("onedrive");
    if (!fake.ok()) return 1;
    const std::string base = fake.base_url();
    const std::string graph = onedrive_config(base).graph_base();
    Provider p{
        "OneDrive (fake Graph)", &fake,
        [base](const std::string& rt) { return onedrive_store(base, rt); },
        onedrive_config(base).token_url(),
        [](const std::string& rt) { return onedrive_refresh_form(rt, "app-id"); },
        [graph](const std::string& key, ByteView, const std::string& plain, const std::string&,
                const std::string& at) {
          return group({quoted("url", onedrive_item_url(graph, key, "content") +
                                          "?@microsoft.graph.conflictBehavior=replace"),
                        quoted("upload-file", plain), quoted("header", "Authorization: Bearer " + at),
                        quoted("header", "Content-Type: application/octet-stream"), "fail",
                        quoted("output", "/dev/null")});
        },
        [graph](const std::vector<std::string>& keys, const std::string& at) {
          std::string out;
          for (const auto& key : keys) {
            out += group({quoted("url", onedrive_item_url(graph, key, "content")),
                          quoted("header", "Authorization: Bearer " + at), "fail",
                          quoted("output", "/dev/null")});
          }
          return out;
        }};
    bench_provider(p, tmp);

    // Peak memory of one 25 MiB upload, in a process of its own.
    fake.accept_refresh_token("rt-memory");
    std::string self(4096, '\0');
    const ssize_t len = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    self.resize(len > 0 ? static_cast<std::size_t>(len) : 0);
    FILE* child = ::popen((self + " --upload-child " + base + " rt-memory").c_str(), "r");
    char line[64] = {0};
    if (child != nullptr && std::fgets(line, sizeof line, child) != nullptr) {
      const double mib = static_cast<double>(std::strtoull(line, nullptr, 10)) / 1024.0;
      std::printf("  peak memory of one 25 MiB upload: %.1f MiB over the process before it "
                  "(target <= 2 x the object = 50 MiB)\n",
                  mib);
    } else {
      std::printf("  (the memory measure failed)\n");
    }
    if (child != nullptr) ::pclose(child);
  }

  if (only.empty() || only == "gdrive") {
    RemoteFake fake("gdrive");
    if (!fake.ok()) return 1;
    const std::string base = fake.base_url();
    const GdriveConfig config{base, base, base, "client-id", "client-secret"};
    RemoteFake* drive = &fake;
    Provider p{
        "Google Drive (fake Drive v3)", &fake,
        [config](const std::string& rt) -> std::shared_ptr<ObjectStore> {
          oauth::StoreSettings s;
          s.refresh_token = rt;
          auto store = GdriveStore::create(config, std::move(s));
          if (!store) return nullptr;
          return *store;
        },
        config.token_url(),
        [](const std::string& rt) { return gdrive_refresh_form(rt, "client-id", "client-secret"); },
        [config](const std::string& key, ByteView data, const std::string&, const std::string& own,
                 const std::string& at) {
          write_file(own, gdrive_multipart_body(gdrive_metadata(key), data));
          return group({quoted("url", config.upload_url() + "?" +
                                          oauth::form_encode({{"uploadType", "multipart"}, {"fields", "id"}})),
                        quoted("upload-file", own), quoted("request", "POST"),
                        quoted("header", "Authorization: Bearer " + at),
                        quoted("header", "Content-Type: " + gdrive_multipart_content_type()), "fail",
                        quoted("output", "/dev/null")});
        },
        [config, drive](const std::vector<std::string>& keys, const std::string& at) {
          const auto ids = drive->newest_ids();
          std::string out;
          for (const auto& key : keys) {
            out += group({quoted("url", config.files_url() + "/" + ids.at(key) + "?alt=media"),
                          quoted("header", "Authorization: Bearer " + at), "fail",
                          quoted("output", "/dev/null")});
          }
          return out;
        }};
    bench_provider(p, tmp);
  }

  if (only.empty() || only == "dropbox") {
    RemoteFake fake("dropbox");
    if (!fake.ok()) return 1;
    const std::string base = fake.base_url();
    const DropboxConfig config{base, base, base, "appkey123456789"};
    Provider p{
        "Dropbox (fake API and content hosts)", &fake,
        [config](const std::string& rt) -> std::shared_ptr<ObjectStore> {
          oauth::StoreSettings s;
          s.refresh_token = rt;
          auto store = DropboxStore::create(config, std::move(s));
          if (!store) return nullptr;
          return *store;
        },
        config.token_url(),
        [](const std::string& rt) { return dropbox_refresh_form(rt, "appkey123456789"); },
        [config](const std::string& key, ByteView, const std::string& plain, const std::string&,
                 const std::string& at) {
          return group({quoted("url", config.content_base + "/2/files/upload"),
                        quoted("upload-file", plain), quoted("request", "POST"),
                        quoted("header", "Authorization: Bearer " + at),
                        quoted("header", "Dropbox-API-Arg: " + dropbox_upload_arg(dropbox_path(key))),
                        quoted("header", "Content-Type: application/octet-stream"), "fail",
                        quoted("output", "/dev/null")});
        },
        [config](const std::vector<std::string>& keys, const std::string& at) {
          std::string out;
          for (const auto& key : keys) {
            out += group({quoted("url", config.content_base + "/2/files/download"),
                          quoted("request", "POST"),
                          quoted("header", "Authorization: Bearer " + at),
                          quoted("header", "Dropbox-API-Arg: " + dropbox_path_arg(dropbox_path(key))),
                          "fail", quoted("output", "/dev/null")});
          }
          return out;
        }};
    bench_provider(p, tmp);
  }
  std::system(("rm -rf " + tmp).c_str());
  return 0;
}
