/*
 * Runs WindowControl against Rig, a fake application whose ports append lines to one log, so a
 * test can compare the order of effects as a list of strings. Locks run on real threads: spawn and
 * drop_disks store them in the rig, sleep holds them until the test calls tick, and join waits for
 * their end. Tests with a waiting lock first wait for the sleeps count, then change the copies and
 * tick. mu guards the log and the counters, and cv wakes both sides.
 */
#include "shells/desktop/host/window_control.hpp"
#include "types/result.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace velmora::shell {
namespace {

using namespace std::chrono_literals;

// The application around WindowControl: records what was done, in order.
// The lock's 2-second wait is a gate the test opens, never a real sleep.
struct Rig {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> log;
  std::string action = "keep";
  std::atomic<std::uint64_t> copies{0};
  bool on_suspend = true;
  bool unlocked = true;
  // Declared after mu, cv and log, so disks still held when the rig goes are destroyed before them
  // and can still write their line.
  std::vector<std::shared_ptr<void>> disks;
  Result<void, std::string> close_result{};
  int sleeps = 0;
  // A count, not a flag: a tick given before a task sleeps is kept for it, and two ticks free two
  // sleepers.
  int ticks_allowed = 0;
  std::vector<std::thread> tasks;

  void note(std::string s) {
    std::lock_guard lk(mu);
    log.push_back(std::move(s));
    cv.notify_all();
  }
  // cond runs with mu held, so it must not call note or tick, which would lock mu again. The 60
  // seconds only bound a failing test; otherwise the wait ends once a notify finds the condition
  // true.
  bool wait_for(const std::function<bool()>& cond) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 60s, cond);
  }
  // Takes no lock, since wait_for conditions call it with mu already held.
  bool has(const std::string& s) {
    return std::find(log.begin(), log.end(), s) != log.end();
  }
  void tick() {
    std::lock_guard lk(mu);
    ++ticks_allowed;
    cv.notify_all();
  }

  WindowPorts ports() {
    WindowPorts p;
    p.close_action = [this] { return action; };
    p.copies_in_progress = [this] { return copies.load(); };
    p.close_session = [this]() -> Result<void, std::string> {
      note("close_session");
      return close_result;
    };
    p.lock_on_suspend = [this] { return on_suspend; };
    p.clear_keys = [this] {
      if (!unlocked) return false;
      unlocked = false;
      note("clear_keys");
      return true;
    };
    p.drop_disks = [this] {
      note("take_disks");
      auto done = std::make_shared<std::promise<void>>();
      std::shared_future<void> dropped = done->get_future().share();
      std::lock_guard lk(mu);
      tasks.emplace_back([taken = std::exchange(disks, {}), done]() mutable {
        // The disks go before the promise is set, so a ready future means their "dropped" lines
        // are already in the log.
        taken.clear();
        done->set_value();
      });
      return dropped;
    };
    p.emit = [this](std::string_view e, const nlohmann::ordered_json& v) {
      note("emit " + std::string(e) + " " + v.dump());
    };
    p.show_window = [this] { note("show"); };
    p.hide_window = [this] { note("hide"); };
    p.destroy_window = [this] { note("destroy"); };
    p.exit = [this](int code) { note("exit " + std::to_string(code)); };
    p.timing_log = [this](const std::string& l) { note("log " + l); };
    p.spawn = [this](std::function<void()> fn) {
      std::lock_guard lk(mu);
      tasks.emplace_back(std::move(fn));
    };
    p.sleep = [this](std::chrono::milliseconds d) {
      std::unique_lock lk(mu);
      EXPECT_EQ(d, 2000ms);
      // Counted before the wait, so a test that sees sleeps == 1 knows the first pass has found
      // copies running.
      ++sleeps;
      cv.notify_all();
      cv.wait(lk, [&] { return ticks_allowed > 0; });
      --ticks_allowed;
    };
    return p;
  }
  void join() {
    std::vector<std::thread> ts;
    {
      // The threads are taken out under the lock but joined without it, because a task still
      // running needs mu to write its line.
      std::lock_guard lk(mu);
      ts.swap(tasks);
    }
    for (auto& t : ts) t.join();
  }
  ~Rig() { join(); }
};

// A disk whose drop is recorded, as dropping a mount handle unmounts it.
std::shared_ptr<void> disk(Rig& rig, std::string name) {
  // The int is only something to own; the deleter is the part that matters. It holds a reference
  // to the rig, so the disk must not outlive it.
  return std::shared_ptr<void>(new int(0), [&rig, name](void* p) {
    rig.note("dropped " + name);
    delete static_cast<int*>(p);
  });
}

TEST(CloseRequest, EachActionDoesWhatItsTableSays) {
  struct Case {
    std::string action;
    std::uint64_t copies;
    std::vector<std::string> expected;
  };
  // The empty and the unknown action fall to the last branch and hide the window; the 3 running
  // copies change nothing there.
  const std::vector<Case> cases = {
      {"keep", 0, {"hide"}},
      {"", 0, {"hide"}},
      {"sconosciuta", 3, {"hide"}},
      {"quit", 0, {"destroy", "exit 0"}},
      // The window is not hidden first: it is shown, and the page asks.
      {"quit", 2, {"show", "emit quit-copia-in-corso 2"}},
      {"lock", 0, {"hide", "close_session", "emit sessione-bloccata null"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + "/" + std::to_string(c.copies));
    Rig rig;
    rig.action = c.action;
    rig.copies = c.copies;
    auto wc = std::make_shared<WindowControl>(rig.ports());
    wc->on_close_request();
    rig.join();
    EXPECT_EQ(rig.log, c.expected);
    EXPECT_EQ(rig.sleeps, 0);  // a lock with no copy happens at once
  }
}

TEST(CloseRequest, LockWaitsForCopiesRecheckingEveryTwoSeconds) {
  Rig rig;
  rig.action = "lock";
  rig.copies = 2;
  auto wc = std::make_shared<WindowControl>(rig.ports());
  wc->on_close_request();
  ASSERT_TRUE(rig.wait_for([&] { return rig.sleeps == 1; }));
  EXPECT_TRUE(wc->lock_pending());
  rig.tick();  // copies still running
  ASSERT_TRUE(rig.wait_for([&] { return rig.sleeps == 2; }));
  EXPECT_FALSE(rig.has("close_session"));
  // Set before the tick, so the pass that wakes reads 0 and locks instead of sleeping a third
  // time.
  rig.copies = 0;
  rig.tick();
  ASSERT_TRUE(rig.wait_for([&] { return rig.has("emit sessione-bloccata null"); }));
  rig.join();
  EXPECT_FALSE(wc->lock_pending());
  EXPECT_EQ(rig.log, (std::vector<std::string>{"hide", "close_session", "emit sessione-bloccata null"}));
}

TEST(CloseRequest, ShowingTheWindowCancelsAPendingLock) {
  Rig rig;
  rig.action = "lock";
  rig.copies = 1;
  auto wc = std::make_shared<WindowControl>(rig.ports());
  wc->on_close_request();
  ASSERT_TRUE(rig.wait_for([&] { return rig.sleeps == 1; }));
  // This clears the flag while the task is held in its sleep. The next pass notices and returns
  // before looking at the copies.
  wc->on_tray_menu("show");
  rig.copies = 0;
  rig.tick();
  rig.join();
  EXPECT_FALSE(rig.has("close_session"));
  EXPECT_FALSE(wc->lock_pending());
  EXPECT_EQ(rig.log, (std::vector<std::string>{"hide", "show"}));
}

TEST(CloseRequest, TwoLocksWaitingTogetherLockOnce) {
  Rig rig;
  rig.action = "lock";
  rig.copies = 1;
  auto wc = std::make_shared<WindowControl>(rig.ports());
  wc->on_close_request();
  wc->on_close_request();
  // Neither task can sleep twice without a tick, so two sleeps mean both are waiting with the flag
  // set. After the ticks both may find no copies, but just one takes the flag.
  ASSERT_TRUE(rig.wait_for([&] { return rig.sleeps == 2; }));
  rig.copies = 0;
  rig.tick();
  rig.tick();
  rig.join();
  EXPECT_EQ(std::count(rig.log.begin(), rig.log.end(), "close_session"), 1);
  EXPECT_EQ(std::count(rig.log.begin(), rig.log.end(), "emit sessione-bloccata null"), 1);
}

TEST(CloseRequest, FailedLockWritesItsLineAndSendsNothing) {
  Rig rig;
  rig.action = "lock";
  rig.close_result = std::unexpected("disco occupato");
  auto wc = std::make_shared<WindowControl>(rig.ports());
  wc->on_close_request();
  rig.join();
  EXPECT_EQ(rig.log, (std::vector<std::string>{"hide", "close_session", "log chiusura.blocco fallito (disco occupato)"}));
  EXPECT_FALSE(wc->lock_pending());
}

TEST(Tray, QuitEndsTheLoopAndLeavesTheDisksToTheCloseAndUnknownIdsDoNothing) {
  Rig rig;
  rig.disks = {disk(rig, "a"), disk(rig, "b")};
  auto wc = std::make_shared<WindowControl>(rig.ports());
  wc->on_tray_menu("altro");
  EXPECT_TRUE(rig.log.empty());
  wc->on_tray_menu("quit");
  // The disks are the program's close's, after the loop has ended.
  EXPECT_EQ(rig.log, (std::vector<std::string>{"destroy", "exit 0"}));
  rig.disks.clear();
}

TEST(Suspend, LocksOnlyWhenAskedAndSomethingIsUnlocked) {
  struct Case {
    bool on_suspend, unlocked;
    bool locks;
  };
  for (auto c : {Case{true, true, true}, Case{false, true, false}, Case{true, false, false}}) {
    SCOPED_TRACE(std::to_string(c.on_suspend) + std::to_string(c.unlocked));
    Rig rig;
    rig.on_suspend = c.on_suspend;
    rig.unlocked = c.unlocked;
    rig.disks = {disk(rig, "a")};
    auto wc = std::make_shared<WindowControl>(rig.ports());
    auto dropped = wc->lock_before_suspend();
    ASSERT_EQ(dropped.wait_for(60s), std::future_status::ready);
    if (c.locks) {
      EXPECT_TRUE(rig.has("clear_keys"));
      EXPECT_TRUE(rig.has("log sospensione: chiavi azzerate prima dell'immagine di ibernazione"));
      EXPECT_TRUE(rig.has("dropped a"));
      EXPECT_TRUE(rig.has("emit sessione-bloccata null"));
    } else {
      // The message is built only on failure, when the log has at least one line, so front is
      // valid.
      EXPECT_TRUE(rig.log.empty()) << rig.log.front();
      rig.disks.clear();
    }
  }
}

TEST(Suspend, ReturnsTheDropsStillRunningSoSleepCanWaitForThem) {
  Rig rig;
  std::promise<void> release;
  auto gate = release.get_future().share();
  // This disk's drop blocks until release is set, as a slow unmount would, so the 0 ms check finds
  // it unfinished.
  rig.disks = {std::shared_ptr<void>(new int(0), [gate](void* p) {
    gate.wait();
    delete static_cast<int*>(p);
  })};
  auto wc = std::make_shared<WindowControl>(rig.ports());
  auto dropped = wc->lock_before_suspend();
  EXPECT_TRUE(rig.has("emit sessione-bloccata null"));  // sent without waiting
  EXPECT_EQ(dropped.wait_for(0ms), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(dropped.wait_for(60s), std::future_status::ready);
}

}  // namespace
}  // namespace velmora::shell
