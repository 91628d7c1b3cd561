// The cloud account's commands against the fake vendor service: linking
// (registration, a second device joining, keys kept apart), sign-in with the
// cloud step and its limit, opening from the account cache, the service's
// address and the probes.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/catalog/catalog.hpp"
#include "cloud/cp_client.hpp"
#include "core/catalog/lifecycle.hpp"
#include "crypto/siphash.hpp"
#include "shells/desktop/commands/account/account.hpp"
#include "shells/desktop/commands/account/cloud_commands.hpp"
#include "shells/desktop/commands/account/cloud_mfa.hpp"
#include "shells/desktop/commands/account/cloud_passkeys.hpp"
#include "platform/passkeys/software_authenticator.hpp"
#include "core/space/device_secret.hpp"
#include "shells/desktop/commands/disks/disk_edit.hpp"
#include "shells/desktop/commands/disks/disks.hpp"
#include "shells/desktop/commands/disks/space_dir.hpp"
#include "shells/desktop/state/settings.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/vendor/vendor_server.hpp"
#include "types/result.hpp"

namespace velmora::commands {
namespace {

using namespace std::chrono_literals;
using testing::FakeFault;
using testing::FakeHttpServer;
using testing::VendorServer;

constexpr const char* kEmail = "ada@example.com";
constexpr const char* kPassword = "password1";

// Polls a condition that another thread will make true, every 5 ms for up to 60 s of real time.
// The condition is evaluated once more after the deadline, so a change during the last sleep still
// counts. It may be called many times and should only observe.
template <class F>
bool eventually(F&& f) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A metadata store whose catalog can be made unreadable and whose account
// record can be made unwritable.
class CatalogFailingMeta final : public BlobStore {
 public:
  explicit CatalogFailingMeta(BlobStorePtr inner) : inner_(std::move(inner)) {}
  StorageResult<Bytes> get(std::string_view k) override {
    // Only the catalog key fails. The account record stays readable, so a test can tell an
    // unreadable catalog from a space that cannot be unlocked or holds no disks.
    if (fail_catalog && k == "catalog") return std::unexpected(StorageError::backend("disco illeggibile"));
    return inner_->get(k);
  }
  StorageResult<void> put(std::string_view k, ByteView b) override {
    // Fails before the inner store is touched, so the previous account record remains intact and
    // still opens with the old password.
    if (fail_put_account && k == "account") return std::unexpected(StorageError::backend("disco pieno"));
    return inner_->put(k, b);
  }
  StorageResult<void> remove(std::string_view k) override { return inner_->remove(k); }
  StorageResult<void> remove_prefix(std::string_view p) override { return inner_->remove_prefix(p); }
  // Atomic because a test flips the switches while a command may be reading the store on another
  // thread.
  std::atomic<bool> fail_catalog{false};
  std::atomic<bool> fail_put_account{false};

 private:
  BlobStorePtr inner_;
};

// A steady clock that moves only when the test says so.
struct ManualClock {
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_ms{0};
  // The base is fixed at construction and only the offset moves: after advance(12s) the offset is
  // 12000 ms and now() is 12 s past the base, however long the test has really taken.
  std::chrono::steady_clock::time_point now() const { return base + std::chrono::milliseconds(offset_ms.load()); }
  void advance(std::chrono::milliseconds d) { offset_ms += d.count(); }
};

// Every file under a folder with its bytes, the diagnostic log left out.
std::map<std::string, std::string> files_under(const std::filesystem::path& root) {
  // Keyed by path relative to the root, for example "space/catalog". Comparing two of these maps
  // with == reveals added and removed files as well as changed bytes. The log has to be left out
  // because commands keep appending to it.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.path().filename() == "diag.log") continue;
    out[std::filesystem::relative(e.path(), root).string()] = read_file(e.path());
  }
  return out;
}

// The service answers the requests whose path starts with `prefix` (or that
// `hold` picks) only once released, or when this goes away.
class LateAnswers {
 public:
  LateAnswers(VendorServer& fake, std::string prefix)
      : LateAnswers(fake, [prefix](const testing::FakeRequest& r) { return r.path.starts_with(prefix); }) {}
  LateAnswers(VendorServer& fake, std::function<bool(const testing::FakeRequest&)> hold) : fake_(fake) {
    // The gate runs on the service's side for each request and captures this object, which is why
    // the destructor must take it out again. The counter rises before the wait, so a test that
    // sees held > 0 knows the request has arrived and is being kept back.
    fake_.set_gate([this, hold = std::move(hold)](const testing::FakeRequest& r) {
      if (!hold(r)) return;
      ++held;
      std::unique_lock lock(mutex_);
      // The flag is never reset: once released, later matching requests pass without waiting.
      cv_.wait(lock, [&] { return open_; });
    });
  }
  ~LateAnswers() {
    // Release comes first, so a request already waiting can finish; only then is the gate replaced
    // by an empty one.
    release();
    fake_.set_gate({});
  }
  void release() {
    {
      // The flag changes under the same mutex the waiter checks it with; otherwise the
      // notification could fall between its check and its sleep and be lost.
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  std::atomic<int> held{0};

 private:
  VendorServer& fake_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Gives entries such as "cloud:Foto" and "local:Lavoro", sorted so that tests do not depend on the
// listing order. A failed listing records a test failure and yields an empty vector, so the caller
// carries on.
std::vector<std::string> disk_names(ShellState& state) {
  auto listed = list_disks(state);
  EXPECT_TRUE(listed) << listed.error();
  std::vector<std::string> names;
  if (listed)
    for (const auto& d : *listed) names.push_back(d["space"].get<std::string>() + ":" + d["name"].get<std::string>());
  std::sort(names.begin(), names.end());
  return names;
}

// One machine: its data space, product folder, settings and command state.
struct Device {
  // The address comes as a function and not as a string: it is asked again whenever the setting is
  // looked up, so a test can move an existing device to another address by assigning the fixture's
  // url.
  Device(const std::string& tag, std::function<std::string()> cp_url) : dir("velmora-" + tag) {
    auto backend = open_local_backend(dir.path() / "space");
    EXPECT_TRUE(backend) << backend.error();
    // The commands see only this wrapper, so a failure switched on through meta reaches both the
    // session and the code under test.
    meta = std::make_shared<CatalogFailingMeta>(backend->second);
    state.session.space_dir = dir.path() / "space";
    state.session.chunks = backend->first;
    state.session.meta = meta;
    state.account_options.kdf = KdfParams{16, 1, 1};
    state.product_dir = dir.path() / "product";
    state.config_file = state.product_dir / "config.json";
    // The callbacks capture this, so a device must stay at one address. The fixture therefore
    // hands it out through a unique_ptr.
    state.shell_env = [this, cp_url](const char* name) -> std::optional<std::string> {
      const std::string_view n(name);
      if (n == "VELMORA_CP_URL") return cp_url();
      if (n == "VELMORA_DIAG_FILE") return (dir.path() / "diag.log").string();
      if (n == "VELMORA_DBG_LOG") return std::string("1");
      if (n == "HOME") return dir.path().string();
      return std::nullopt;
    };
    // This second lookup finds nothing, which keeps the variables of the machine running the tests
    // out of the results.
    state.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    state.is_mounted = [](const std::filesystem::path&) { return false; };
    state.resume_pending_sync = [this](ShellState&) { ++resumes; };
    // Time limits measured through this hook follow the manual clock and expire only when a test
    // advances it.
    state.steady_now = [this] { return clock.now(); };
  }

  std::string diag() const { return read_file(dir.path() / "diag.log"); }
  shell::Config config() const { return shell::load_config(state.config_file, state.shell_env); }
  Json status() { return *cloud_status(state); }
  // Returns a shared reference taken under the session mutex. A test can keep it across a logout
  // and compare it with the key of the next session.
  std::shared_ptr<const SecretBytes> key() {
    std::lock_guard lock(state.session_mutex);
    return state.session.user_key;
  }
  // Null while no cloud session is open. Otherwise the returned reference keeps the core alive
  // after the lock is dropped.
  std::shared_ptr<Core> cloud_core() {
    std::lock_guard lock(state.session_mutex);
    return state.session.cloud ? state.session.cloud->core : nullptr;
  }

  // Members are destroyed in reverse order: the state goes first, while the folder, the clock and
  // the counter its callbacks use still exist. Keep the state last when adding members.
  velmora::testing::TempDir dir;
  std::shared_ptr<CatalogFailingMeta> meta;
  ManualClock clock;
  std::atomic<int> resumes{0};
  ShellState state;
};

class CloudCommands : public ::testing::Test {
 protected:
  // Returns a machine that is already signed in locally under kPassword, with its own user key.
  // Tests that need a machine without an account construct Device directly.
  std::unique_ptr<Device> device(const std::string& tag) {
    auto d = std::make_unique<Device>(tag, [this] { return url; });
    EXPECT_TRUE(create_account_cmd(d->state, kPassword));
    return d;
  }
  // Both helpers give the complete object, so comparing with them also fails on an extra or a
  // missing field. Being offline still counts as connected here; only the online flag differs.
  Json online_status() { return Json{{"connected", true}, {"email", kEmail}, {"online", true}}; }
  Json offline_status() { return Json{{"connected", true}, {"email", kEmail}, {"online", false}}; }
  // The cloud space's catalog exists on the service and in the account cache.
  void store_catalog(Device& d) {
    // An ASSERT in this helper leaves the helper only, not the calling test. Tests that later go
    // offline call this first, because opening from the cache is refused when it holds no catalog.
    auto core = d.cloud_core();
    ASSERT_TRUE(core);
    auto saved = save_catalog(*core, DiskCatalog{});
    ASSERT_TRUE(saved) << saved.error().display();
  }
  // A port nobody listens on refuses at once. That makes it the quick kind of outage, unlike a
  // service that accepts a request and never answers.
  std::string refused_url() const { return "http://127.0.0.1:" + std::to_string(FakeHttpServer::unused_port()); }

  // The fake is destroyed first: a call held by it ends, and the devices'
  // background work can be joined.
  std::vector<std::unique_ptr<Device>> keep;
  VendorServer fake;
  // Initialised from the fake, so it has to be declared after it. Devices read it on each lookup,
  // and tests overwrite it to simulate an outage.
  std::string url = fake.base_url();
};

TEST_F(CloudCommands, FirstConnectionRegistersAndDepositsTheLocalKey) {
  auto a = device("a");
  // Before any link the e-mail is null rather than an empty string, and all three fields are
  // present.
  EXPECT_EQ(*cloud_status(a->state), (Json{{"connected", false}, {"email", nullptr}, {"online", false}}));
  auto done = cloud_connect(a->state, kEmail, kPassword);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(fake.service().has_account(kEmail));
  EXPECT_EQ(a->status(), online_status());
  EXPECT_EQ(a->config().cloud, (shell::CloudLink{url, kEmail}));
  EXPECT_EQ(a->resumes, 1);
  // The cloud space uses the local key.
  EXPECT_TRUE(a->cloud_core()->user_key() == *a->key());
  // The unverified e-mail got its code.
  EXPECT_TRUE(fake.service().email_code(kEmail).has_value());
  // The cache folder is owner-only; the log names the phases, never the password.
  const auto cache = account_cache_dir(a->state.product_dir, kEmail);
  // The mask keeps the permission bits only; equality then proves that the owner has full access
  // and that group and others have none.
  EXPECT_EQ(std::filesystem::status(cache).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  const std::string diag = a->diag();
  EXPECT_NE(diag.find("[timing] establish.cp_login ms="), std::string::npos);
  EXPECT_NE(diag.find("online=true"), std::string::npos);
  EXPECT_EQ(diag.find(kPassword), std::string::npos);

  // Locking drops the connection and keeps the link; the next sign-in reconnects.
  ASSERT_TRUE(logout(a->state));
  EXPECT_FALSE(a->status()["connected"]);
  ASSERT_TRUE(login(a->state, kPassword));
  EXPECT_EQ(a->status(), online_status());
  // One resume per successful online connection: the first came from cloud_connect, the second
  // from this sign-in.
  EXPECT_EQ(a->resumes, 2);
  EXPECT_NE(a->diag().find("timed_out=false"), std::string::npos);
}

TEST_F(CloudCommands, ASecondDeviceWithNothingLocalJoinsTheAccount) {
  auto a = device("a");
  ASSERT_TRUE(cloud_connect(a->state, kEmail, kPassword));
  {
    // A disk in the cloud space gives the second device something to find, which shows that it
    // opened the same space and did not start an empty one.
    auto disk = open_or_create_disk(*a->cloud_core(), "Foto");
    ASSERT_TRUE(disk) << disk.error().display();
  }

  auto b = device("b");
  // Without this check the equality further down would prove nothing, since two equal keys could
  // not show a replacement. Device b has created no disk, and that is what allows its key to give
  // way.
  ASSERT_FALSE(*a->key() == *b->key());
  auto done = cloud_connect(b->state, kEmail, kPassword);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(*b->key() == *a->key());
  EXPECT_TRUE(b->cloud_core()->user_key() == *a->key());
  // The local record was replaced: the next sign-in unlocks the cloud key.
  ASSERT_TRUE(logout(b->state));
  ASSERT_TRUE(login(b->state, kPassword));
  EXPECT_TRUE(*b->key() == *a->key());
  auto disks = active_disks(*b->cloud_core());
  ASSERT_TRUE(disks) << disks.error().display();
  ASSERT_EQ(disks->size(), 1u);
  EXPECT_EQ(disks->front().name, "Foto");
}

TEST_F(CloudCommands, ALocalKeyThatProtectsSomethingIsNeverReplaced) {
  auto a = device("a");
  ASSERT_TRUE(cloud_connect(a->state, kEmail, kPassword));

  struct Case {
    const char* name;
    bool trash_it;
  };
  // A disk in the trash protects the key just as an active one does, because it could still be
  // restored and read. Both cases expect the local key to stay while the cloud core uses the
  // account's key.
  for (const Case& c : {Case{"active disk", false}, Case{"disk in the disk trash", true}}) {
    SCOPED_TRACE(c.name);
    auto b = device(std::string("b") + (c.trash_it ? "t" : "a"));
    ASSERT_TRUE(create_disk(b->state, "Lavoro"));
    if (c.trash_it) {
      ASSERT_TRUE(delete_disk(b->state, "Lavoro", "local"));
    }
    auto own = b->key();
    auto done = cloud_connect(b->state, kEmail, kPassword);
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(*b->key() == *own);
    EXPECT_TRUE(b->cloud_core()->user_key() == *a->key());
    // The local space still opens with its own key.
    ASSERT_TRUE(logout(b->state));
    ASSERT_TRUE(login(b->state, kPassword));
    EXPECT_TRUE(*b->key() == *own);
    keep.push_back(std::move(b));
  }

  // A local catalog that cannot be read stops the connection with its error.
  auto c = device("c");
  // Switched on after the account was created. An unreadable catalog must not pass for an empty
  // one, or the join would replace a key that may still protect disks; so the key, the status and
  // the settings are all checked for no change.
  c->meta->fail_catalog = true;
  auto own = c->key();
  auto refused = cloud_connect(c->state, kEmail, kPassword);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("disco illeggibile"), std::string::npos) << refused.error();
  EXPECT_TRUE(*c->key() == *own);
  EXPECT_FALSE(c->status()["connected"]);
  EXPECT_FALSE(c->config().cloud);
}

TEST_F(CloudCommands, WrongPasswordAndUnreachableService) {
  auto a = device("a");
  ASSERT_TRUE(cloud_connect(a->state, kEmail, kPassword));
  store_catalog(*a);

  auto b = device("b");
  // Here the service answers and rejects the password, so no cache is consulted and no link is
  // saved.
  auto wrong = cloud_connect(b->state, kEmail, "sbagliata");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), kWrongCloudPasswordText);
  EXPECT_FALSE(b->config().cloud);

  // Refused connections: the machine that was online opens from its cache.
  url = refused_url();
  ASSERT_TRUE(logout(a->state));
  ASSERT_TRUE(login(a->state, kPassword));
  EXPECT_EQ(a->status(), offline_status());
  {
    std::lock_guard lock(a->state.session_mutex);
    // Offline the cloud space is present but has no session with the service, which is how the two
    // states differ inside the command state.
    EXPECT_FALSE(a->state.session.cloud->session);
  }
  EXPECT_FALSE(*cloud_probe(a->state));
  // cloud_connect links all the same, offline.
  ASSERT_TRUE(cloud_connect(a->state, kEmail, kPassword));
  EXPECT_EQ(a->status(), offline_status());
  // The link records the address in use now, although no connection to it has succeeded.
  EXPECT_EQ(a->config().cloud, (shell::CloudLink{url, kEmail}));

  // Without a cached catalog there is nothing to open, and nothing is saved.
  auto refused = cloud_connect(b->state, kEmail, kPassword);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kOfflineNoCacheText);
  EXPECT_FALSE(b->config().cloud);
}

TEST_F(CloudCommands, ABlackholedServiceAtSignInFallsBackToTheCacheWhenTheLimitRunsOut) {
  auto a = device("a");
  ASSERT_TRUE(cloud_connect(a->state, kEmail, kPassword));
  store_catalog(*a);
  ASSERT_TRUE(logout(a->state));
  const int resumes = a->resumes;

  // The request is accepted and never answered. Only the sign-in's own limit can end the wait,
  // unlike the refused connection above.
  fake.http().fail_always("*", "/v1/login", FakeFault::blackhole());
  fake.clear_log();
  auto signing_in = std::async(std::launch::async, [&] { return login(a->state, kPassword); });
  // The clock may only move once the request is out. Advanced earlier, the limit could be measured
  // from the later time and never run out.
  ASSERT_TRUE(eventually([&] { return fake.http().count("POST", "/v1/login/start") > 0; }));
  a->clock.advance(12s);
  // These 120 s are real time and only guard against a hang; the limit under test is the 12 s on
  // the manual clock.
  ASSERT_EQ(signing_in.wait_for(120s), std::future_status::ready);
  auto r = signing_in.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(a->status(), offline_status());
  // An offline opening must not restart pending synchronisation, so the counter keeps the value it
  // had before the sign-in.
  EXPECT_EQ(a->resumes, resumes);
  const std::string diag = a->diag();
  EXPECT_NE(diag.find("timed_out=true"), std::string::npos);
  EXPECT_NE(diag.find("[shell] login establish_cloud: timeout -> spazio cloud dalla cache L1 (offline)"),
            std::string::npos);
  // Lets the request that is still held come to an end, so the abandoned attempt does not outlast
  // the test.
  fake.http().release_held();
}

TEST(SignInDeadlineTest, TheClockStopsWhileTheUserIsAsked) {
  ManualClock clock;
  // Real time plays no part. With the pause counted the attempt would stand at 5 + 60 + 6 = 71 s
  // and be abandoned; without it the total is 11 s.
  SignInDeadline d(12s, [&] { return clock.now(); });
  clock.advance(5s);
  d.pause();
  clock.advance(60s);  // the PIN dialog is open
  d.resume();
  clock.advance(6s);
  // 11 s of the 12 have run: a finished attempt is in time.
  d.finish();
  EXPECT_TRUE(d.wait());
  EXPECT_FALSE(d.abandoned());

  // The limit itself is already too late: exactly 12 s have run and nothing finished, so the wait
  // reports failure and the attempt is marked abandoned.
  SignInDeadline late(12s, [&] { return clock.now(); });
  clock.advance(12s);
  EXPECT_FALSE(late.wait());
  EXPECT_TRUE(late.abandoned());
}

TEST(AccountCacheDir, SipHashOfTheExactEmail) {
  const std::filesystem::path root = "/p";
  // Differs from the next address only in its capital letter. The two must get separate folders,
  // since the e-mail is hashed as given and not folded to lower case.
  const auto a = account_cache_dir(root, "Ada@example.com");
  const auto b = account_cache_dir(root, "ada@example.com");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), root / "cache" / "cloud");
  EXPECT_EQ(a.filename().string().size(), 16u);
  EXPECT_EQ(a.filename().string().find_first_not_of("0123456789abcdef"), std::string::npos);
  // The e-mail's bytes and one 0xFF byte, zero keys (the hash itself is
  // checked against its reference vectors in crypto/).
  const std::uint8_t bytes[] = {'a', '@', 'b', 0xFF};
  char hex[17];
  // Zero padding keeps the name at 16 digits even when the hash begins with zeros; the buffer has
  // one more place for the terminator.
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(siphash13(0, 0, bytes)));
  EXPECT_EQ(account_cache_dir(root, "a@b").filename(), hex);
}

TEST_F(CloudCommands, ServiceAddressCommands) {
  auto a = device("a");
  struct Case {
    std::string url;
    // Three outcomes share this field: a value is what gets stored, an empty string means the
    // override is removed, and nullopt means refusal.
    std::optional<std::string> stored;  // nullopt: refused
  };
  const Case cases[] = {
      {"  https://cp.example.com  ", "https://cp.example.com"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"   ", std::string()},
      {"HTTPS://cp.example.com", std::nullopt},
      {"ftp://cp.example.com", std::nullopt},
      // Plain http only on this machine.
      {"http://cp.example.com", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // A known address is put in place before each case, so a refusal can be shown to leave the
    // previous setting alone and a blank entry to clear it.
    ASSERT_TRUE(cloud_server_set(a->state, "https://before.example"));
    auto r = cloud_server_set(a->state, c.url);
    if (!c.stored) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), kLoopbackOrHttpsText);
      EXPECT_EQ(a->config().cp_url_override, "https://before.example");
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    if (c.stored->empty()) {
      EXPECT_FALSE(a->config().cp_url_override);
      // With the override gone the lookup falls through to the environment, which here supplies
      // the fake's address.
      EXPECT_EQ(*cloud_server_get(a->state), url);  // the configured address
    } else {
      EXPECT_EQ(a->config().cp_url_override, c.stored);
      EXPECT_EQ(*cloud_server_get(a->state), *c.stored);
    }
  }
  ASSERT_TRUE(cloud_server_set(a->state, ""));

  // Reachability: nothing is asked without a link; any answer counts.
  fake.clear_log();
  EXPECT_FALSE(*cloud_server_reachable(a->state));
  EXPECT_EQ(fake.http().count(), 0u);
  ASSERT_TRUE(cloud_connect(a->state, kEmail, kPassword));
  store_catalog(*a);
  // Reachability asks only whether something answers. A 500 and, further down, revoked sessions
  // both count as reachable, because a reply came back.
  fake.http().fail("GET", "/v1/health", FakeFault::with_status(500));
  EXPECT_TRUE(*cloud_server_reachable(a->state));
  EXPECT_TRUE(*cloud_probe(a->state));
  fake.service().revoke_sessions();
  EXPECT_TRUE(*cloud_probe(a->state));  // an error status is an answer

  // Connected, online or from the cache: the address stays.
  auto refused = cloud_server_set(a->state, "https://other.example");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Disconnettiti dal cloud prima di cambiare l'indirizzo del server.");
  // Keeps the cloud space open from the cache but drops the service. The address is still locked,
  // since a connection in this state counts as connected.
  ASSERT_TRUE(debug_simulate_offline(a->state));
  EXPECT_EQ(a->status(), offline_status());
  EXPECT_FALSE(*cloud_probe(a->state));
  EXPECT_FALSE(cloud_server_set(a->state, "https://other.example"));

  // Disconnecting clears the link, also without a connection.
  ASSERT_TRUE(cloud_disconnect(a->state));
  EXPECT_FALSE(a->status()["connected"]);
  EXPECT_FALSE(a->config().cloud);
  // Disconnecting twice is no error; the second call finds nothing to clear.
  ASSERT_TRUE(cloud_disconnect(a->state));
  auto none = debug_simulate_offline(a->state);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Nessuna sessione cloud attiva da mettere offline.");
  EXPECT_TRUE(cloud_server_set(a->state, "https://other.example"));
  url = refused_url();
  EXPECT_FALSE(*cloud_server_reachable(a->state));  // no link
}

TEST_F(CloudCommands, ConnectingWhileLockedChangesNothing) {
  // Built directly, so no account has been created and nothing is unlocked. The refusal has to
  // come before the settings file is written and before a single request goes out.
  Device d("locked", [this] { return url; });
  auto r = cloud_connect(d.state, kEmail, kPassword);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kSignInLocalFirstText);
  EXPECT_FALSE(std::filesystem::exists(d.state.config_file));
  EXPECT_EQ(fake.http().count(), 0u);
}

// Whether the service takes the password and the cloud record opens with it
// (to the expected key when one is given).
bool cloud_opens(const std::string& base, const std::string& email, const std::string& password,
                 const SecretBytes* expect = nullptr) {
  auto out = cloud::cp_login(base, email, password, std::nullopt);
  if (!out || !out->session) return false;
  auto key = unlock_user_key(*out->session, password, AccountOptions{KdfParams{16, 1, 1}});
  // With an expected key the record must also yield that same key; a record rewritten around a
  // different one would lose the data.
  return key && (!expect || *key == *expect);
}

TEST_F(CloudCommands, APasswordChangeNeverLocksTheUserOut) {
  const std::string next = "nuova-password";
  struct Case {
    // The cases fail at successive stages of the change: the cloud record, the service's password,
    // the local record. Whatever was already changed has to be put back each time.
    const char* name;
    std::function<void(Device&)> inject;
    std::string text_start;  // empty: success
  };
  const Case cases[] = {
      {"cloud record not written", [this](Device&) { fake.http().fail("PUT", "/v1/blob", FakeFault::with_status(500)); },
       "Aggiornamento identità cloud non riuscito: "},
      {"service refuses the new password",
       [this](Device&) { fake.http().fail("POST", "/v1/password/start", FakeFault::with_status(500)); },
       "Cambio password cloud non riuscito: "},
      {"local record not written", [](Device& d) { d.meta->fail_put_account = true; }, "disco pieno"},
      {"no failure", [](Device&) {}, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fake service, so each needs an account no earlier case has touched: pw0,
    // pw1 and so on.
    const std::string email = "pw" + std::to_string(n++) + "@example.com";
    auto d = device("pw");
    ASSERT_TRUE(cloud_connect(d->state, email, kPassword));
    auto key = d->key();
    c.inject(*d);
    auto r = change_password(d->state, kPassword, next);
    // Lifted before the checks, so that what follows sees an ordinary store whichever case ran.
    d->meta->fail_put_account = false;
    const bool ok = c.text_start.empty();
    // After a failure the current password is still password1 and the new one must open nothing;
    // after a success it is the reverse. The four checks below read the same either way.
    const std::string now = ok ? next : std::string(kPassword);
    const std::string old = ok ? std::string(kPassword) : next;
    if (ok) {
      ASSERT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.text_start), std::string::npos) << r.error();
    }
    // Service, cloud record and local record all on one password.
    EXPECT_TRUE(cloud_opens(url, email, now, key.get()));
    EXPECT_FALSE(cloud_opens(url, email, old));
    EXPECT_TRUE(unlock_user_key(*d->meta, now, d->state.account_options));
    EXPECT_FALSE(unlock_user_key(*d->meta, old, d->state.account_options));
    keep.push_back(std::move(d));
  }
}

TEST_F(CloudCommands, AChangeWhoseUndoFailedTooIsRepairedAtTheNextSignInWithEitherPassword) {
  const std::string next = "nuova-password";
  for (const std::string& typed : {std::string(kPassword), next}) {
    SCOPED_TRACE("signed in again with " + typed);
    // The typed passwords are 9 and 14 bytes long, which gives the two rounds the separate
    // accounts split-9 and split-14.
    const std::string email = "split-" + std::to_string(typed.size()) + "@example.com";
    auto d = device("split");
    ASSERT_TRUE(cloud_connect(d->state, email, kPassword));
    auto key = d->key();
    // The service takes the new password, the local record cannot be
    // written, and putting the service back fails as well.
    d->meta->fail_put_account = true;
    // The last argument lets one matching request through. The first call sets the new password
    // and succeeds; the second, which should put the old one back, gets the 500.
    fake.service().answer_once("/v1/password/start", {500, {}, {}}, 1);
    ASSERT_FALSE(change_password(d->state, kPassword, next));
    d->meta->fail_put_account = false;
    // These checks pin down the split the test is about: the service on the new password, the
    // local record on the old. Without them the repair below could pass with nothing to repair.
    ASSERT_TRUE(cloud_opens(url, email, next)) << "the service stayed on the new password";
    ASSERT_TRUE(unlock_user_key(*d->meta, kPassword, d->state.account_options));
    auto journal = d->meta->get(kPasswordChangeKey);
    ASSERT_TRUE(journal) << "the change is journaled";
    // The journal lies in the ordinary metadata store, so neither password may appear in it as
    // readable text.
    const std::string raw(journal->begin(), journal->end());
    EXPECT_EQ(raw.find(next), std::string::npos);
    EXPECT_EQ(raw.find(kPassword), std::string::npos);

    ASSERT_TRUE(logout(d->state));
    auto r = login(d->state, typed);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(d->status(), Json({{"connected", true}, {"email", email}, {"online", true}}));
    // Whichever password the user typed wins everywhere, and the other must stop working in all
    // three places.
    const std::string other = typed == next ? std::string(kPassword) : next;
    EXPECT_TRUE(cloud_opens(url, email, typed, key.get()));
    EXPECT_FALSE(cloud_opens(url, email, other));
    EXPECT_TRUE(unlock_user_key(*d->meta, typed, d->state.account_options));
    EXPECT_FALSE(unlock_user_key(*d->meta, other, d->state.account_options));
    EXPECT_FALSE(d->meta->get(kPasswordChangeKey)) << "the journal goes once all three agree";
    keep.push_back(std::move(d));
  }
}

TEST_F(CloudCommands, ARefusedChangeWhoseCloudRecordStayedNewIsRepairedAtTheNextSignIn) {
  const std::string next = "nuova-password";
  // A first device shows which request puts the cloud record back after the
  // service refused the new password.
  auto probe = device("probe");
  // A trial run on an account of its own. Reading the request order from the log avoids writing
  // down a position that would break when the command sends one request more or less.
  ASSERT_TRUE(cloud_connect(probe->state, "probe@example.com", kPassword));
  fake.clear_log();
  fake.http().fail("POST", "/v1/password/start", FakeFault::with_status(500));
  ASSERT_FALSE(change_password(probe->state, kPassword, next));
  const auto log = fake.requests();
  // The log's size stands for "not found". If the refused request were missing, both searches
  // would end there and the assertion on undo would fail.
  std::size_t refused = log.size();
  for (std::size_t i = 0; i < log.size() && refused == log.size(); ++i)
    if (log[i].path.starts_with("/v1/password/start")) refused = i;
  std::size_t undo = log.size();
  // The search starts at the refusal because earlier PUT requests belong to the change itself; the
  // first one after it is the undo.
  for (std::size_t i = refused; i < log.size() && undo == log.size(); ++i)
    if (log[i].method == "PUT") undo = i;
  ASSERT_LT(undo, log.size()) << "the cloud record is put back";
  int skip = 0;
  // Counts the requests to the same path before the undo. With two of them skip is 2, so in the
  // real run those two pass and the third, the undo, is the one that fails.
  for (std::size_t i = 0; i < undo; ++i) skip += log[i].path == log[undo].path ? 1 : 0;

  // The same again, with putting the cloud record back failing too: the
  // service stays on the current password, the cloud record on the new one.
  const std::string email = "refused@example.com";
  auto d = device("refused");
  ASSERT_TRUE(cloud_connect(d->state, email, kPassword));
  auto key = d->key();
  fake.http().fail("POST", "/v1/password/start", FakeFault::with_status(500));
  fake.service().answer_once(log[undo].path, {500, {}, {}}, skip);
  ASSERT_FALSE(change_password(d->state, kPassword, next));
  // The service accepts this password, but the record behind it is sealed under the new one, so
  // the combined check is false.
  EXPECT_FALSE(cloud_opens(url, email, kPassword)) << "split: the cloud record does not open";
  ASSERT_TRUE(d->meta->get(kPasswordChangeKey));

  ASSERT_TRUE(logout(d->state));
  // The current password is still valid at the service. The sign-in gets in with it and uses the
  // journal to bring the cloud record back into step.
  auto r = login(d->state, kPassword);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(cloud_opens(url, email, kPassword, key.get()));
  EXPECT_FALSE(cloud_opens(url, email, next));
  EXPECT_TRUE(unlock_user_key(*d->meta, kPassword, d->state.account_options));
  EXPECT_FALSE(d->meta->get(kPasswordChangeKey));
  keep.push_back(std::move(probe));
  keep.push_back(std::move(d));
}

TEST_F(CloudCommands, PasswordChangeRefusals) {
  auto a = device("a");
  // Bytes, not characters: four two-byte letters are enough.
  EXPECT_EQ(change_password(a->state, kPassword, "1234567").error(), kShortPasswordText);
  // The recovery key "00" would not open anything either; getting the password message shows that
  // the length is checked first.
  EXPECT_EQ(recover(a->state, "00", "1234567").error(), kShortPasswordText);
  // Four letters of two bytes each make 8 bytes and pass, while the seven digits above make 7 and
  // do not.
  ASSERT_TRUE(change_password(a->state, kPassword, "àèìò"));
  ASSERT_TRUE(change_password(a->state, "àèìò", kPassword));

  ASSERT_TRUE(cloud_connect(a->state, kEmail, kPassword));
  fake.clear_log();
  EXPECT_EQ(change_password(a->state, "sbagliata", "nuova-password").error(), "Password attuale non corretta.");
  // The current password is verified before the service is asked for a change, so a typing mistake
  // costs no request to these endpoints.
  EXPECT_EQ(fake.http().count("*", "/v1/password"), 0u);
  // Linked in the settings but not connected: the cloud would stay behind.
  ASSERT_TRUE(logout(a->state));
  url = refused_url();
  ASSERT_TRUE(login(a->state, kPassword));
  // Here the device is open from nothing but its settings and local record. Changing the local
  // password alone would leave the cloud on the old one.
  EXPECT_EQ(change_password(a->state, kPassword, "nuova-password").error(), kConnectToChangePasswordText);
}

TEST_F(CloudCommands, RecoveryKeysAndTheirWrittenForms) {
  auto a = device("a");
  auto shown = generate_recovery(a->state, kPassword);
  ASSERT_TRUE(shown) << shown.error();
  const std::string key = shown->get<std::string>();
  // 64 digits and 7 hyphens. The cases below strip, replace or recase these and then try one digit
  // fewer and one more.
  ASSERT_EQ(key.size(), 71u);
  std::string digits;
  for (char ch : key)
    if (ch != '-') digits += ch;
  auto upper = key;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto spaced = key;
  for (char& ch : spaced)
    if (ch == '-') ch = ' ';
  struct Case {
    std::string text;
    bool opens;
  };
  const Case cases[] = {
      {key, true},
      {upper, true},
      {spaced, true},
      {"\n" + digits + "\n", true},
      {digits.substr(1), false},  // 63 digits
      {digits + "0", false},      // 65 digits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A successful recovery sets a new password but does not use the key up, so the same key can
    // serve the following cases.
    auto r = recover(a->state, c.text, "dopo-il-recupero");
    if (c.opens) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(unlock_user_key(*a->meta, "dopo-il-recupero", a->state.account_options));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "autenticazione: password errata o record corrotto");
    }
  }
  EXPECT_TRUE(*has_recovery(a->state));
  ASSERT_TRUE(generate_recovery(a->state, "dopo-il-recupero"));
  // A newly generated key replaces the earlier one, which stops opening the record from then on.
  EXPECT_FALSE(recover(a->state, key, "ancora-un-altra"));

  Device empty("empty", [this] { return url; });
  // No account record at all is answered with false, not with an error.
  EXPECT_FALSE(*has_recovery(empty.state));
}

TEST_F(CloudCommands, ARecoveryKeyNeverTakesTheCloudSpaceAway) {
  auto a = device("a");
  ASSERT_TRUE(cloud_connect(a->state, kEmail, kPassword));
  auto cloud_key = a->key();

  // Same key on both sides: the cloud copy is the local record.
  auto key_a = generate_recovery(a->state, kPassword);
  ASSERT_TRUE(key_a);
  auto session = cloud::cp_login(url, kEmail, kPassword, std::nullopt);
  ASSERT_TRUE(session && session->session);
  // Compares the stored bytes. The cloud copy is the same record written to both places, not a
  // second one sealed separately.
  EXPECT_EQ(*session->session->get("account"), *a->meta->get("account"));

  // Keys kept apart: the cloud record keeps its own key and opens with the
  // new recovery key too.
  auto b = device("b");
  // The disk keeps b's own key in use, so b now holds two keys: its own for the local space and
  // the account's for the cloud.
  ASSERT_TRUE(create_disk(b->state, "Lavoro"));
  ASSERT_TRUE(cloud_connect(b->state, kEmail, kPassword));
  auto key_b = generate_recovery(b->state, kPassword);
  ASSERT_TRUE(key_b) << key_b.error();
  // Works on the cloud record directly, through a session opened before the key was made. The
  // recovery key from device b has to open it, and the key inside must still be the account's, not
  // b's.
  ASSERT_TRUE(recover_account(*session->session, key_b->get<std::string>(), "recuperata-nel-cloud",
                              AccountOptions{KdfParams{16, 1, 1}}));
  auto opened = unlock_user_key(*session->session, "recuperata-nel-cloud", AccountOptions{KdfParams{16, 1, 1}});
  ASSERT_TRUE(opened);
  EXPECT_TRUE(*opened == *cloud_key);
}

TEST_F(CloudCommands, EmailVerification) {
  auto a = device("a");
  EXPECT_EQ(request_email_verification(a->state).error(), "Connettiti a un account Velmora.");
  EXPECT_EQ(email_verified(a->state).error(), "Connettiti a un account Velmora.");
  ASSERT_TRUE(cloud_connect(a->state, kEmail, kPassword));
  store_catalog(*a);
  // Connecting has already sent a code, but only confirming it marks the address as verified.
  EXPECT_FALSE(*email_verified(a->state));
  ASSERT_TRUE(request_email_verification(a->state));
  const auto code = fake.service().email_code(kEmail);
  ASSERT_TRUE(code);

  // The code goes out as typed: spaces around it make it another code.
  fake.clear_log();
  EXPECT_EQ(confirm_email(a->state, " " + *code + " ").error(), "Codice non valido o scaduto.");
  ASSERT_EQ(fake.http().count("POST", "/v1/verify/confirm"), 1u);
  // Looks for the code with its spaces inside the JSON quotes, which proves that it was not
  // trimmed on the way out.
  EXPECT_NE(fake.requests().back().body.find("\" " + *code + " \""), std::string::npos);
  EXPECT_FALSE(*email_verified(a->state));
  ASSERT_TRUE(confirm_email(a->state, *code));
  EXPECT_TRUE(*email_verified(a->state));
  // A network failure is still "not valid" for the page.
  fake.http().fail("POST", "/v1/verify/confirm", FakeFault::reset(), 5);
  EXPECT_EQ(confirm_email(a->state, *code).error(), "Codice non valido o scaduto.");

  ASSERT_TRUE(debug_simulate_offline(a->state));
  fake.clear_log();
  EXPECT_EQ(email_verified(a->state).error(), "Sei offline.");
  EXPECT_EQ(request_email_verification(a->state).error(), "Sei offline: connettiti per verificare l'email.");
  EXPECT_EQ(confirm_email(a->state, *code).error(), "Sei offline: connettiti per verificare l'email.");
  // All three commands were answered from the session's state; none of them tried the network
  // first.
  EXPECT_EQ(fake.http().count(), 0u);
}

// A passkey for the tests of the commands: the answer the fake accepts, or a
// scripted failure text.
struct ScriptedPasskey {
  // Counts both kinds of request, cancelled ones included, so tests compare it with a running
  // total.
  std::atomic<int> asked{0};
  std::optional<std::string> failure;
  // The hooks refer back to this object and read the failure text on each call. A test can
  // therefore switch between success and cancellation without installing them again, but the
  // object must exist whenever a command may ask.
  void install(ShellState& state) {
    state.passkey_assertion = [this](const Json&) -> Result<Json, std::string> {
      ++asked;
      if (failure) return std::unexpected(*failure);
      return Json::parse(testing::VendorService::kGoodAssertion);
    };
    state.passkey_register = [this](const Json&) -> Result<Json, std::string> {
      ++asked;
      if (failure) return std::unexpected(*failure);
      return Json{{"id", "cred"}, {"type", "public-key"}};
    };
  }
};

// A body without a ticket gives an empty string instead of an exception; a body that is not JSON
// still throws.
std::string ticket_of(const testing::FakeRequest& r) { return Json::parse(r.body).value("ticket", std::string()); }

TEST_F(CloudCommands, SecondFactorAtSignInAndTheTrustedDeviceSecret) {
  auto a = device("a");
  ScriptedPasskey passkey;
  passkey.install(a->state);
  ASSERT_TRUE(cloud_connect(a->state, kEmail, kPassword));
  store_catalog(*a);
  // Turned on only after the first connection, so that one and the cached catalog are in place
  // without a passkey having been asked for.
  fake.service().require_second_factor(kEmail, true);
  const auto file = trusted_device_path(a->state.product_dir, kEmail);

  // Cancelled on the device: no finish, the connection fails with its text.
  passkey.failure = "operazione annullata sull'autenticatore";
  fake.clear_log();
  auto cancelled = cloud_connect(a->state, kEmail, kPassword);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Verifica con la passkey non riuscita: operazione annullata sull'autenticatore");
  EXPECT_EQ(fake.http().count("POST", "/v1/mfa/assert/finish"), 0u);
  passkey.failure.reset();

  // The second factor: the ticket of the start replaces the sign-in's, and
  // the secret the service hands out is kept sealed, owner-only.
  fake.clear_log();
  ASSERT_TRUE(logout(a->state));
  ASSERT_TRUE(login(a->state, kPassword));
  EXPECT_EQ(a->status(), online_status());
  // One for the cancelled attempt, one for this sign-in.
  EXPECT_EQ(passkey.asked, 2);
  std::vector<testing::FakeRequest> starts, finishes;
  for (auto& r : fake.requests()) {
    if (r.path == "/v1/mfa/assert/start") starts.push_back(r);
    if (r.path == "/v1/mfa/assert/finish") finishes.push_back(r);
  }
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(finishes.size(), 1u);
  EXPECT_NE(ticket_of(starts[0]), ticket_of(finishes[0]));
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto secret = read_device_secret(a->state.product_dir, kEmail, *a->key());
  ASSERT_TRUE(secret);
  // Sealing adds a fixed 78 bytes whatever the secret's length: a secret of 23 bytes makes a file
  // of 101.
  EXPECT_EQ(std::filesystem::file_size(file), secret->size() + 78);
  EXPECT_EQ(read_file(file).find(*secret), std::string::npos);
  EXPECT_EQ(a->diag().find(*secret), std::string::npos);

  // The next sign-in offers it and is spared the second factor.
  ASSERT_TRUE(logout(a->state));
  ASSERT_TRUE(login(a->state, kPassword));
  EXPECT_EQ(a->status(), online_status());
  // Still 2: the stored secret stood in for the passkey this time.
  EXPECT_EQ(passkey.asked, 2);

  // Policy "Mai": the file goes, and a finish without a secret leaves none.
  ASSERT_TRUE(mfa_politica(a->state, 4));
  EXPECT_FALSE(std::filesystem::exists(file));
  // A secret the service never issued. It is offered and not accepted, so the passkey is asked for
  // a third time; as the service hands out no new one, the useless file has to go as well.
  write_device_secret(a->state, kEmail, *a->key(), "dev-vecchio");
  ASSERT_TRUE(logout(a->state));
  ASSERT_TRUE(login(a->state, kPassword));
  EXPECT_EQ(passkey.asked, 3);
  EXPECT_EQ(a->status(), online_status());
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(CloudCommands, DamagedTrustedDeviceFilesReadAsNothing) {
  auto a = device("a");
  const auto key = a->key();
  const auto file = trusted_device_path(a->state.product_dir, kEmail);
  const std::string secret = "segreto-del-dispositivo";
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    bool reads;
  };
  const Case cases[] = {
      {"intact", [](Bytes&) {}, true},
      {"truncated to 5 bytes", [](Bytes& b) { b.resize(5); }, false},
      {"sealed under another key",
       [&](Bytes& b) {
         b = seal_device_secret(SecretBytes::generate(),
                                ByteView(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
       },
       false},
      {"a newer version", [](Bytes& b) { b[4] = 2; }, false},
      {"one byte changed", [](Bytes& b) { b.back() ^= 1; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written afresh for each case, because the previous one left a damaged file behind.
    write_device_secret(a->state, kEmail, *key, secret);
    ASSERT_EQ(std::filesystem::file_size(file), secret.size() + 78);
    std::string raw = read_file(file);
    Bytes bytes(raw.begin(), raw.end());
    c.damage(bytes);
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                   static_cast<std::streamsize>(bytes.size()));
    // Damage of any kind reads as no secret, not as an error, so the worst result is that the
    // second factor is asked for again. The intact case shows that the refusals come from the
    // damage and not from the setup.
    auto read = read_device_secret(a->state.product_dir, kEmail, *key);
    if (c.reads)
      EXPECT_EQ(read, secret);
    else
      EXPECT_FALSE(read);
  }
  forget_trusted_device(a->state.product_dir, kEmail);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(read_device_secret(a->state.product_dir, kEmail, *key));

  // The device's name.
  struct Name {
    std::optional<std::string> env;
    std::string name;
  };
  // A missing or blank variable falls back to the fixed name. A name with visible characters is
  // kept as it is, with the spaces around it.
  for (const Name& n : {Name{std::nullopt, "Questo PC"}, Name{"   ", "Questo PC"}, Name{" Studio ", " Studio "}}) {
    EXPECT_EQ(device_name([&](const char* v) -> std::optional<std::string> {
                return std::string_view(v) == "COMPUTERNAME" ? n.env : std::nullopt;
              }),
              n.name);
  }
}

TEST_F(CloudCommands, GuardedChangesStepUpOnceAndPasskeysComeAndGo) {
  auto a = device("a");
  ScriptedPasskey passkey;
  passkey.install(a->state);
  EXPECT_EQ(mfa_stato(a->state).error(), kMfaConnectText);
  ASSERT_TRUE(cloud_connect(a->state, kEmail, kPassword));
  store_catalog(*a);
  auto stato = mfa_stato(a->state);
  ASSERT_TRUE(stato) << stato.error();
  EXPECT_EQ(*stato, (Json{{"disponibile", true}, {"passkey", Json::array()}, {"politica", 0}, {"dispositivi", Json::array()}}));

  // An index past the table is refused before anything is sent.
  fake.clear_log();
  // Seven is beyond the last policy, and the check is local, as the request count below confirms.
  EXPECT_EQ(mfa_politica(a->state, 7).error(), kBadPolicyText);
  EXPECT_EQ(fake.http().count(), 0u);

  // 403: one step-up, one more try.
  fake.service().require_step_up(true);
  ASSERT_TRUE(mfa_politica(a->state, 2));
  // Two requests: the one answered with 403 and the repeat after the step-up.
  EXPECT_EQ(fake.http().count("PUT", "/v1/mfa/policy"), 2u);
  EXPECT_EQ((*mfa_stato(a->state))["politica"], 2);
  // A second 403 after the step-up is a failure.
  fake.clear_log();
  // Both tries are refused, the second after a successful step-up. The command gives up there and
  // does not ask again, so the count stops at 2.
  fake.http().fail("PUT", "/v1/mfa/policy", FakeFault::with_status(403), 2);
  EXPECT_EQ(mfa_politica(a->state, 3).error(), kStillStepUpText);
  EXPECT_EQ(fake.http().count("PUT", "/v1/mfa/policy"), 2u);
  // Cancelled during the step-up: the change is not sent again.
  fake.clear_log();
  fake.http().fail("PUT", "/v1/mfa/policy", FakeFault::with_status(403));
  passkey.failure = "operazione annullata sull'autenticatore";
  EXPECT_EQ(mfa_politica(a->state, 3).error(), "operazione annullata sull'autenticatore");
  EXPECT_EQ(fake.http().count("PUT", "/v1/mfa/policy"), 1u);
  // Adding a passkey is guarded too, so the same cancellation ends it with the same text.
  EXPECT_EQ(mfa_aggiungi_passkey(a->state, "Chiave").error(), "operazione annullata sull'autenticatore");
  passkey.failure.reset();

  // Passkeys: the trusted-device file goes with the last one only.
  ASSERT_TRUE(mfa_aggiungi_passkey(a->state, "Chiave"));
  ASSERT_TRUE(mfa_aggiungi_passkey(a->state, "Telefono"));
  stato = mfa_stato(a->state);
  ASSERT_EQ((*stato)["passkey"].size(), 2u);
  EXPECT_EQ((*stato)["passkey"][0][1], "Chiave");
  const auto file = trusted_device_path(a->state.product_dir, kEmail);
  write_device_secret(a->state, kEmail, *a->key(), "dev-1");
  // Removal is tested without a step-up, to look only at when the trusted-device file disappears.
  fake.service().require_step_up(false);
  ASSERT_TRUE(mfa_rimuovi_passkey(a->state, (*stato)["passkey"][0][0].get<std::string>()));
  EXPECT_TRUE(std::filesystem::exists(file));
  // Uses the list read before the first removal. Identifiers do not shift when another passkey
  // goes, so the second entry is still the right one.
  ASSERT_TRUE(mfa_rimuovi_passkey(a->state, (*stato)["passkey"][1][0].get<std::string>()));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE((*mfa_stato(a->state))["passkey"].empty());

  // Offline: nothing is asked of the service.
  ASSERT_TRUE(debug_simulate_offline(a->state));
  fake.clear_log();
  EXPECT_EQ(mfa_stato(a->state).error(), kMfaConnectText);
  EXPECT_EQ(mfa_politica(a->state, 1).error(), kMfaConnectText);
  EXPECT_EQ(mfa_revoca_dispositivo(a->state, "x").error(), kMfaConnectText);
  EXPECT_EQ(fake.http().count(), 0u);
}

TEST_F(CloudCommands, PasskeysEndToEndWithTheSoftwareAuthenticator) {
  const std::string origin = "https://app.velmora.example";
  // Switches the fake from its one scripted answer to checking the WebAuthn data against this
  // domain and origin.
  fake.service().use_webauthn("velmora.example", origin);
  auto a = device("a");
  auto auth = std::make_shared<passkeys::SoftwareAuthenticator>();
  install_passkeys(a->state, auth, origin);
  ASSERT_TRUE(cloud_connect(a->state, kEmail, kPassword));
  store_catalog(*a);

  // The service verifies the registration itself.
  auto added = mfa_aggiungi_passkey(a->state, "Chiave");
  ASSERT_TRUE(added) << added.error();
  ASSERT_EQ((*mfa_stato(a->state))["passkey"].size(), 1u);
  // From another origin the service refuses it.
  auto other = std::make_shared<passkeys::SoftwareAuthenticator>();
  // The name begins with the expected domain but belongs to a different one, so comparing by
  // prefix would not be enough.
  install_passkeys(a->state, other, "https://velmora.example.evil.test");
  auto refused = mfa_aggiungi_passkey(a->state, "Altra");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("sfida WebAuthn non valida: ")) << refused.error();
  // The first authenticator returns with its registered passkey; the sign-in below depends on it.
  install_passkeys(a->state, auth, origin);

  // Sign-in with the second factor: a verified assertion, a trusted device.
  fake.service().require_second_factor(kEmail, true);
  ASSERT_TRUE(logout(a->state));
  const int before = auth->ceremonies();
  ASSERT_TRUE(login(a->state, kPassword));
  EXPECT_EQ(a->status(), online_status());
  // Compared with the count just before, because registering may have used ceremonies of its own.
  EXPECT_EQ(auth->ceremonies(), before + 1);
  EXPECT_TRUE(std::filesystem::exists(trusted_device_path(a->state.product_dir, kEmail)));

  // A step-up before the policy change, also verified.
  fake.service().require_step_up(true);
  ASSERT_TRUE(mfa_politica(a->state, 4));
  EXPECT_EQ((*mfa_stato(a->state))["politica"], 4);
  EXPECT_FALSE(std::filesystem::exists(trusted_device_path(a->state.product_dir, kEmail)));

  // Without the registered passkey the sign-in stays local.
  ASSERT_TRUE(logout(a->state));
  // The right origin this time, but an authenticator whose registration the service refused, so it
  // has no passkey to offer for this account.
  install_passkeys(a->state, other, origin);
  fake.clear_log();
  ASSERT_TRUE(login(a->state, kPassword));
  // Not the same as offline: the service was reached and the second factor failed, so the cached
  // cloud space is not opened either. The local sign-in still succeeds.
  EXPECT_FALSE(a->status()["connected"]);
  EXPECT_EQ(fake.http().count("POST", "/v1/mfa/assert/finish"), 0u);
  auto again = cloud_connect(a->state, kEmail, kPassword);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with("Verifica con la passkey non riuscita: errore dell'autenticatore: "))
      << again.error();
}

}  // namespace
}  // namespace velmora::commands

namespace velmora::commands {
namespace {

// The cloud step answers after its limit, on a device whose empty local
// space would join the account: nothing on the machine changes, nothing more
// reaches the service, and the next sign-in joins without losing the space.
TEST_F(CloudCommands, ASignInThatGaveUpWritesNothingAndJoiningKeepsTheLocalSpace) {
  auto a = device("a");
  ASSERT_TRUE(cloud_connect(a->state, kEmail, kPassword));
  store_catalog(*a);

  auto b = device("b");
  {
    std::lock_guard lock(b->state.session_mutex);
    // Puts a catalog file on disk, sealed under b's own key, while the space still counts as
    // empty. A join must carry this file over to the new key, or the local space would no longer
    // open.
    auto saved = save_catalog(*b->state.session.local, DiskCatalog{});  // a catalog that holds no disk
    ASSERT_TRUE(saved) << saved.error().display();
  }
  // The link is written straight into the settings, so that the join happens during the sign-in
  // and not in cloud_connect.
  ASSERT_TRUE(shell::update_config(
      b->state.config_file, [&](shell::Config& c) { c.cloud = shell::CloudLink{url, kEmail}; }, b->state.shell_env));
  const auto own = b->key();
  ASSERT_TRUE(logout(b->state));
  // Taken after the logout, when the files are at rest; it is compared once the abandoned attempt
  // has ended.
  const auto before = files_under(b->dir.path());
  ASSERT_TRUE(before.contains("space/catalog"));
  {
    // The third read of the cloud account record (after the check that it
    // exists and its unlock) is the one a join writes to this machine.
    std::atomic<int> reads{0};
    LateAnswers late(fake, [&](const testing::FakeRequest& r) {
      // The counter stands last in the condition, so only reads of the account record raise it;
      // the first two pass and the third is held.
      return r.method == "GET" && r.path == "/v1/blob" && r.query.find("account") != std::string::npos &&
             ++reads == 3;
    });
    auto signing_in = std::async(std::launch::async, [&] { return login(b->state, kPassword); });
    ASSERT_TRUE(eventually([&] { return late.held > 0; }));
    b->clock.advance(12s);
    ASSERT_EQ(signing_in.wait_for(120s), std::future_status::ready);
    ASSERT_TRUE(signing_in.get());
    EXPECT_TRUE(*b->key() == *own);
    // Cleared while the request is still held, so what the log shows afterwards was sent after the
    // limit had passed.
    fake.clear_log();
    late.release();
    // Must follow the release: the background attempt cannot end while its request is held, and
    // joining it first would wait for ever. After it, no late write can slip past the comparison.
    b->state.tasks.join_all();
  }
  EXPECT_EQ(fake.http().count(), 0u);
  EXPECT_EQ(files_under(b->dir.path()), before);
  EXPECT_EQ(disk_names(b->state), std::vector<std::string>{});

  // In time, the device joins; its local space opens under the joined key,
  // before and after a new sign-in, and takes new disks.
  ASSERT_TRUE(logout(b->state));
  ASSERT_TRUE(login(b->state, kPassword));
  EXPECT_TRUE(*b->key() == *a->key());
  EXPECT_EQ(disk_names(b->state), std::vector<std::string>{});
  // A new disk proves that the carried-over space can also be written under the joined key, and
  // the sign-in after it that the result reads back.
  ASSERT_TRUE(create_disk(b->state, "Lavoro"));
  ASSERT_TRUE(logout(b->state));
  ASSERT_TRUE(login(b->state, kPassword));
  EXPECT_TRUE(*b->key() == *a->key());
  EXPECT_EQ(disk_names(b->state), std::vector<std::string>{"local:Lavoro"});
}

// A device that kept its own key beside the account's signs in without the
// service: its local disks and the cached cloud disks are both listed.
TEST_F(CloudCommands, OfflineTheCachedCloudSpaceOpensWithTheAccountKeyBesideTheLocalDisks) {
  auto a = device("a");
  ASSERT_TRUE(cloud_connect(a->state, kEmail, kPassword));
  {
    auto disk = open_or_create_disk(*a->cloud_core(), "Foto");
    ASSERT_TRUE(disk) << disk.error().display();
  }
  auto b = device("b");
  ASSERT_TRUE(create_disk(b->state, "Lavoro"));
  ASSERT_TRUE(cloud_connect(b->state, kEmail, kPassword));
  // The local disk kept the keys apart. The cached cloud space therefore cannot be opened with the
  // local key, and the offline sign-in has to obtain the account's key another way.
  ASSERT_FALSE(*b->key() == *a->key());
  const std::vector<std::string> both{"cloud:Foto", "local:Lavoro"};
  ASSERT_EQ(disk_names(b->state), both);
  ASSERT_TRUE(logout(b->state));

  for (const bool slow : {false, true}) {
    SCOPED_TRACE(slow ? "slow service" : "service down");
    // Empty in the first round, so that the gate exists only while the slow service is being
    // tested.
    std::optional<LateAnswers> late;
    if (slow) {
      url = fake.base_url();
      late.emplace(fake, "/v1/login");
      auto signing_in = std::async(std::launch::async, [&] { return login(b->state, kPassword); });
      ASSERT_TRUE(eventually([&] { return late->held > 0; }));
      b->clock.advance(12s);
      ASSERT_EQ(signing_in.wait_for(120s), std::future_status::ready);
      ASSERT_TRUE(signing_in.get());
    } else {
      url = refused_url();
      ASSERT_TRUE(login(b->state, kPassword));
    }
    EXPECT_EQ(b->status(), offline_status());
    EXPECT_EQ(disk_names(b->state), both);
    ASSERT_TRUE(logout(b->state));
    // Releases the held request before the join, which would otherwise wait on it. Joining also
    // keeps the abandoned attempt from running on past this round.
    late.reset();
    b->state.tasks.join_all();
  }
}

// Settings changed while cloud_connect waits on the service stay.
TEST_F(CloudCommands, SettingsChangedDuringASlowConnectionSurvive) {
  auto a = device("a");
  LateAnswers late(fake, "/v1/login");
  auto connecting = std::async(std::launch::async, [&] { return cloud_connect(a->state, kEmail, kPassword); });
  ASSERT_TRUE(eventually([&] { return late.held > 0; }));
  // Other commands answer meanwhile.
  auto status = std::async(std::launch::async, [&] { return cloud_status(a->state); });
  // One second of real time is plenty for a local answer and shows that the waiting connection
  // does not hold the lock the status needs.
  ASSERT_EQ(status.wait_for(1s), std::future_status::ready);
  EXPECT_FALSE((*status.get())["connected"]);
  // Two separate updates while the connection is in flight. The connection has to add its link to
  // the file as it stands at the end; saving a copy read at the start would undo both.
  ASSERT_TRUE(shell::update_config(
      a->state.config_file, [](shell::Config& c) { c.snapshot_interval_secs = 3600; }, a->state.shell_env));
  ASSERT_TRUE(
      shell::update_config(a->state.config_file, [](shell::Config& c) { c.lock_on_suspend = true; }, a->state.shell_env));
  late.release();
  ASSERT_EQ(connecting.wait_for(120s), std::future_status::ready);
  auto done = connecting.get();
  ASSERT_TRUE(done) << done.error();
  const auto config = a->config();
  EXPECT_EQ(config.snapshot_interval_secs, std::optional<std::uint64_t>(3600));
  EXPECT_TRUE(config.lock_on_suspend);
  EXPECT_EQ(config.cloud, (shell::CloudLink{url, kEmail}));
}

// An open disk whose format rewrite waits on a slow service.
class SlowConvertDisk final : public OpenDisk {
 public:
  // Fixed answers for an idle, mounted disk with nothing pending, so that the conversion is the
  // only part that takes time.
  std::string drive() const override { return "E:"; }
  bool holds_drive() const override { return true; }
  std::size_t writing_handle_count() const override { return 0; }
  std::uint64_t pending_uploads() override { return 0; }
  std::uint64_t pending_uploads_cached() const override { return 0; }
  bool worker_finished() const override { return false; }
  Result<void, std::string> detach() override { return {}; }
  Result<void, std::string> reattach(const std::string&, const std::filesystem::path&) override { return {}; }
  void abandon() override {}
  std::optional<std::string> convert_format() override {
    // Raised before the wait, so a test can tell that the conversion is under way.
    ++started;
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return released; });
    // No text means no error: the conversion succeeded.
    return std::nullopt;
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    cv.notify_all();
  }
  std::atomic<int> started{0};
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
};

TEST_F(CloudCommands, CommandsAnswerWhileAFormatConversionWaitsOnTheService) {
  auto a = device("a");
  ASSERT_TRUE(create_disk(a->state, "Lavoro"));
  auto disk = std::make_shared<SlowConvertDisk>();
  {
    std::lock_guard lock(a->state.disks_mutex);
    // Registered by hand as open and still in the old format, under the mutex that guards both
    // collections, because nothing is really mounted in the test.
    a->state.open_disks[{"local", "Lavoro"}] = disk;
    a->state.legacy_format_disks.insert({"local", "Lavoro"});
  }
  auto converting = std::async(std::launch::async, [&] { return convert_disk_format(a->state, "Lavoro", "local"); });
  ASSERT_TRUE(eventually([&] { return disk->started > 0; }));
  auto listed = std::async(std::launch::async, [&] { return list_disks(a->state); });
  // The result is only noted here and asserted after the release. A failed assertion at this point
  // would leave the test with the conversion still waiting, and the destructor of its future would
  // block for ever.
  const bool answered = listed.wait_for(1s) == std::future_status::ready;
  disk->release();
  ASSERT_TRUE(answered);
  ASSERT_TRUE(listed.get());
  ASSERT_EQ(converting.wait_for(120s), std::future_status::ready);
  ASSERT_TRUE(converting.get());
  std::lock_guard lock(a->state.disks_mutex);
  // A finished conversion takes the disk off the list of old formats. The open disk was put there
  // by the test and is taken out again by it.
  EXPECT_FALSE(a->state.legacy_format_disks.contains({"local", "Lavoro"}));
  a->state.open_disks.clear();
}

}  // namespace
}  // namespace velmora::commands
