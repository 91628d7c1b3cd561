// A mock logind (python3-dbusmock) on a private bus standing for the system
// bus: PrepareForSleep(true) locks the session before sleep when asked to,
// the delay inhibitor is held while awake and let go once the drops are done.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/power/power.hpp"
#include "shells/desktop/host/window_control.hpp"
#include "tests/webview/child.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Members are destroyed in reverse order after the destructor body has dropped conn: first the
// mock process, then the bus it is connected to. Keep bus declared first. If the bus or the
// connection fails, conn stays null, and ready() is the one place that reports it.
struct MockLogind {
  testing::PrivateBus bus;
  std::unique_ptr<testing::Child> mock;
  GDBusConnection* conn = nullptr;

  MockLogind() {
    if (bus.address.empty()) return;
    mock = std::make_unique<testing::Child>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"},
        std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", bus.address}});
    conn = g_dbus_connection_new_for_address_sync(
        bus.address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  ~MockLogind() {
    if (conn) g_object_unref(conn);
  }
  bool ready() {
    auto end = std::chrono::steady_clock::now() + 60s;
    // The mock starts as a separate process, so its name appears on the bus some time after the
    // constructor returns. A null conn skips the loop and gives false at once.
    while (conn && std::chrono::steady_clock::now() < end) {
      GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.freedesktop.login1"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      // A failed call leaves this FALSE and counts as "not yet": the loop tries again after 50 ms.
      gboolean has = FALSE;
      if (r) {
        g_variant_get(r, "(b)", &has);
        g_variant_unref(r);
      }
      if (has) return true;
      g_usleep(50000);
    }
    return false;
  }
  // Has the mock emit PrepareForSleep with one boolean, true before sleep and false on waking. The
  // ASSERT returns from this method only; the calling test goes on and has to notice by its own
  // waits.
  void sleep_signal(bool going) {
    GVariantBuilder b;
    // EmitSignal takes the signal's arguments as an array of variants, with their types given
    // apart as "b". Building the call's tuple consumes the builder, so it needs no clearing.
    g_variant_builder_init(&b, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&b, "v", g_variant_new_boolean(going));
    GVariant* r = g_dbus_connection_call_sync(
        conn, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "EmitSignal",
        g_variant_new("(sssav)", "org.freedesktop.login1.Manager", "PrepareForSleep", "b", &b), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
  }
  int delay_inhibitors() {
    GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.login1", "/org/freedesktop/login1",
                                              "org.freedesktop.login1.Manager", "ListInhibitors", nullptr,
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    // -1 equals neither the 0 nor the 1 the test waits for, so a failed call is simply polled
    // again.
    if (!r) return -1;
    GVariant* list = g_variant_get_child_value(r, 0);
    int n = 0;
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
      const char *what, *who, *why, *mode;
      guint32 uid, pid;
      // The &s strings point into list's own data: compare them before list is released.
      g_variant_get_child(list, i, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid);
      if (std::string(what) == "sleep" && std::string(mode) == "delay" && std::string(who) == "Velmora") ++n;
    }
    g_variant_unref(list);
    g_variant_unref(r);
    return n;
  }
};

// Sleeps without running a GLib main context, so the condition has to be made true by another
// thread or process. It is tested before the clock, hence at least once.
bool eventually(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + 60s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Plays the program behind WindowControl: the ports write what they are asked to do into log, in
// order. mu guards log, unlocked, disks and drops while the ports may run on other threads.
struct Session {
  std::mutex mu;
  std::vector<std::string> log;
  bool on_suspend = true;
  bool unlocked = true;
  std::vector<std::shared_ptr<void>> disks;
  // The drops run off the power layer's thread, as the program's do.
  std::vector<std::thread> drops;
  // A drop thread may still be writing to log through note(), so it must end before the members
  // go; destroying a joinable thread would also terminate the process.
  ~Session() {
    for (auto& t : drops) t.join();
  }
  void note(std::string s) {
    std::lock_guard lk(mu);
    log.push_back(std::move(s));
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return log;
  }
  shell::WindowPorts ports() {
    shell::WindowPorts p;
    p.lock_on_suspend = [this] { return on_suspend; };
    p.clear_keys = [this] {
      std::lock_guard lk(mu);
      // Succeeds once: the first call on an unlocked session locks it, later ones return false and
      // log nothing.
      if (!unlocked) return false;
      unlocked = false;
      log.push_back("keys cleared");
      return true;
    };
    p.drop_disks = [this] {
      auto done = std::make_shared<std::promise<void>>();
      std::shared_future<void> dropped = done->get_future().share();
      std::lock_guard lk(mu);
      // The disks are moved out and released on a new thread because a disk's deleter calls
      // note(), which takes mu: clearing them here, with mu held, would deadlock.
      drops.emplace_back([taken = std::exchange(disks, {}), done]() mutable {
        // Clear first, then set the promise, so that a ready future means the deleters have
        // finished.
        taken.clear();
        done->set_value();
      });
      return dropped;
    };
    p.emit = [this](std::string_view e, const nlohmann::ordered_json&) { note(std::string(e)); };
    p.timing_log = [this](const std::string& l) { note("log " + l); };
    return p;
  }
};

TEST(Suspend, MockLogindSleepLocksOnlyWhenAskedAndUnlocked) {
  struct Case {
    bool on_suspend, unlocked;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {true, true,
       {"keys cleared", "log sospensione: chiavi azzerate prima dell'immagine di ibernazione", "disk dropped",
        "sessione-bloccata"}},
      {false, true, {}},
      {true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.on_suspend) + std::to_string(c.unlocked));
    MockLogind logind;
    ASSERT_TRUE(logind.ready()) << "the mock logind did not come up";
    Session s;
    s.on_suspend = c.on_suspend;
    s.unlocked = c.unlocked;
    // The disk's drop waits for the test, as an unmount and save take time:
    // sleep must wait for it.
    std::promise<void> gate;
    // gate is declared after s and so is destroyed before it. If an ASSERT leaves early, the
    // abandoned promise ends the deleter's wait and ~Session can join.
    auto open_gate = gate.get_future().share();
    s.disks.push_back(std::shared_ptr<void>(new int(0), [&s, open_gate](void* p) {
      open_gate.wait();
      s.note("disk dropped");
      delete static_cast<int*>(p);
    }));
    auto control = std::make_shared<shell::WindowControl>(s.ports());
    std::string error;
    platform::power::LogindOptions opt;
    opt.bus_address = logind.bus.address;
    opt.drop_bound = 30s;
    // The lambda's copy of control keeps it alive for as long as the watch holds the handler.
    auto watch = platform::power::watch_logind([control] { return control->lock_before_suspend(); }, opt, &error);
    ASSERT_TRUE(watch) << error;
    // Wait for the inhibitor before sending the signal; sleep must not be announced to a watch
    // still starting up.
    ASSERT_TRUE(eventually([&] { return logind.delay_inhibitors() == 1; }));

    logind.sleep_signal(true);
    if (!c.expected.empty()) {
      // With the gate closed the log stops at three entries: keys cleared, the log line and the
      // event. The fourth comes from the deleter, which is still waiting.
      ASSERT_TRUE(eventually([&] { return s.seen().size() >= 3; }));
      // Locked, but the drop runs: the inhibitor is still held.
      EXPECT_EQ(logind.delay_inhibitors(), 1);
      gate.set_value();
      ASSERT_TRUE(eventually([&] { return s.seen().size() == 4; }));
      std::vector<std::string> got = s.seen();
      EXPECT_EQ(got[0], c.expected[0]);
      EXPECT_EQ(got[1], c.expected[1]);
      // The event is sent before the drop ends.
      EXPECT_EQ(got[2], "sessione-bloccata");
      EXPECT_EQ(got[3], "disk dropped");
    } else {
      // Nothing was locked, so the disk is still in s.disks. Without an open gate the clear() at
      // the end would wait for ever on this very thread.
      gate.set_value();
    }
    // Sleep may go on once the work is done: the inhibitor is let go, and
    // taken again on waking.
    ASSERT_TRUE(eventually([&] { return logind.delay_inhibitors() == 0; }));
    logind.sleep_signal(false);
    ASSERT_TRUE(eventually([&] { return logind.delay_inhibitors() == 1; }));
    if (c.expected.empty()) {
      EXPECT_TRUE(s.seen().empty());
    }
    // Stop the watch first: its handler reaches s through the ports, and the clear() below touches
    // disks without the lock.
    watch.reset();
    s.disks.clear();
  }
}

TEST(Suspend, NoBusIsReportedAndNothingWatches) {
  std::string error;
  platform::power::LogindOptions opt;
  // No socket exists at this path, so connecting must fail: the result is an empty watch and a
  // filled error text.
  opt.bus_address = "unix:path=/nonexistent/velmora-bus";
  auto watch = platform::power::watch_logind([] { return std::shared_future<void>(); }, opt, &error);
  EXPECT_FALSE(watch);
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace velmora
