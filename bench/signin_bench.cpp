// Sign-in against the fake vendor service on loopback, with the product's
// Argon2id costs: `login` in three modes (service online, connection
// refused, service blackholed) split into its timing lines, and
// `cloud_connect` with and without a second factor. The online sign-in is
// set against the Argon2id and OPAQUE work it contains, measured in the same
// run; the blackholed one against the 12 s limit.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "cloud/cp_client.hpp"
#include "shells/desktop/commands/account/account.hpp"
#include "shells/desktop/commands/account/cloud_commands.hpp"
#include "shells/desktop/commands/disks/space_dir.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/vendor/vendor_server.hpp"
#include "types/result.hpp"

using namespace velmora;
using namespace velmora::commands;
using Steady = std::chrono::steady_clock;

namespace {

double ms_since(Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); }

struct Machine {
  explicit Machine(std::string* url) : dir("velmora-signin-bench") {
    auto backend = open_local_backend(dir.path() / "space");
    state.session.space_dir = dir.path() / "space";
    state.session.chunks = backend->first;
    state.session.meta = backend->second;
    state.product_dir = dir.path() / "product";
    state.config_file = state.product_dir / "config.json";
    const auto log = dir.path() / "diag.log";
    state.shell_env = [url, log](const char* name) -> std::optional<std::string> {
      const std::string_view n(name);
      if (n == "VELMORA_CP_URL") return *url;
      if (n == "VELMORA_DIAG_FILE") return log.string();
      return std::nullopt;
    };
    state.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    state.passkey_assertion = [](const Json&) -> Result<Json, std::string> {
      return Json::parse(testing::VendorService::kGoodAssertion);
    };
  }
  // The last value of a timing line "<name> ms=<n>" (a line the run did not
  // reach keeps the value of an earlier run).
  long last(const std::string& name) {
    std::ifstream in(dir.path() / "diag.log");
    std::string line;
    long v = -1;
    while (std::getline(in, line)) {
      const auto at = line.find(name + " ms=");
      if (at != std::string::npos) v = std::stol(line.substr(at + name.size() + 4));
    }
    return v;
  }
  testing::TempDir dir;
  ShellState state;
};

void print_login(Machine& m, const char* mode, double wall) {
  std::printf("%-12s login %8.1f ms  (login.local %ld, login.establish %ld, establish.cp_login %ld, "
              "establish.identity %ld, establish.total %ld, login.total %ld)\n",
              mode, wall, m.last("login.local"), m.last("login.establish"), m.last("establish.cp_login"),
              m.last("establish.identity"), m.last("establish.total"), m.last("login.total"));
}

}  // namespace

int main() {
  testing::VendorServer fake;
  std::string url = fake.base_url();
  const std::string email = "bench@example.com", password = "password-di-prova";
  Machine m(&url);
  if (!create_account_cmd(m.state, password) || !cloud_connect(m.state, email, password)) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }

  // The work an online sign-in contains, measured alone: one Argon2id
  // derivation (local record, and the cloud record's again) and one OPAQUE
  // sign-in.
  auto t = Steady::now();
  (void)unlock_user_key(*m.state.session.meta, password, m.state.account_options);
  const double argon = ms_since(t);
  t = Steady::now();
  auto opaque = cloud::cp_login(url, email, password, std::nullopt);
  const double opaque_ms = ms_since(t);
  if (!opaque) return 1;
  const double work = 2 * argon + opaque_ms;
  std::printf("Argon2id %.1f ms, OPAQUE sign-in %.1f ms: work of an online sign-in %.1f ms\n", argon, opaque_ms, work);

  (void)logout(m.state);
  t = Steady::now();
  (void)login(m.state, password);
  const double online = ms_since(t);
  print_login(m, "online", online);
  std::printf("  online / work = %.2f (target <= 1.30)\n", online / work);

  (void)logout(m.state);
  url = "http://127.0.0.1:" + std::to_string(testing::FakeHttpServer::unused_port());
  t = Steady::now();
  (void)login(m.state, password);
  print_login(m, "refused", ms_since(t));

  (void)logout(m.state);
  url = fake.base_url();
  fake.http().fail_always("*", "/v1/login", testing::FakeFault::blackhole());
  t = Steady::now();
  (void)login(m.state, password);
  const double black = ms_since(t);
  print_login(m, "blackholed", black);
  std::printf("  cloud step answered from the cache after %ld ms (target <= 12500); whole login %.0f ms\n",
              m.last("login.establish"), black);
  fake.http().clear_faults();
  fake.http().release_held();

  t = Steady::now();
  (void)cloud_connect(m.state, email, password);
  std::printf("cloud_connect without a second factor %8.1f ms\n", ms_since(t));
  fake.service().require_second_factor(email, true);
  t = Steady::now();
  auto with = cloud_connect(m.state, email, password);
  std::printf("cloud_connect with a second factor    %8.1f ms%s\n", ms_since(t), with ? "" : " (failed)");
  return 0;
}
