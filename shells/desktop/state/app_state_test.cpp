// The application state: locking the session, the lock order, the open-disk
// table, the cancel signals, the background tasks and the one close.

#include "shells/desktop/state/app_state.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace velmora::commands {
namespace {

using namespace std::chrono_literals;

// A disk whose drop is counted, and can be made to take as long as the test says.
class CountedDisk final : public OpenDisk {
 public:
  CountedDisk(std::atomic<int>& drops, std::shared_future<void> release = {})
      : drops_(drops), release_(std::move(release)) {}
  ~CountedDisk() override {
    if (release_.valid()) release_.wait();
    ++drops_;
  }
  std::string drive() const override { return "E:"; }
  bool holds_drive() const override { return true; }
  std::size_t writing_handle_count() const override { return 0; }
  std::uint64_t pending_uploads() override { return 0; }
  std::uint64_t pending_uploads_cached() const override { return 0; }
  bool worker_finished() const override { return false; }
  Result<void, std::string> detach() override { return {}; }
  Result<void, std::string> reattach(const std::string&, const std::filesystem::path&) override { return {}; }
  void abandon() override {}

 private:
  std::atomic<int>& drops_;
  std::shared_future<void> release_;
};

TEST(AppState, ClearingTheKeysEmptiesExactlyTheSignInSlots) {
  AppState state("/x/config.json");
  EXPECT_EQ(state.config_path(), "/x/config.json");
  EXPECT_EQ(state.product_dir, "/x");
  EXPECT_FALSE(state.clear_keys().was_open);
  {
    std::lock_guard lock(state.session_mutex);
    state.session.space_dir = "/spazio";
    state.session.dropbox_token = "d";
    state.session.gdrive_token = "g";
    state.session.onedrive_token = "o";
    state.session.user_key = std::make_shared<const SecretBytes>(SecretBytes::generate());
  }
  auto dropped = state.clear_keys();
  EXPECT_TRUE(dropped.was_open);
  EXPECT_TRUE(dropped.user_key);
  std::lock_guard lock(state.session_mutex);
  const Session& s = state.session;
  EXPECT_FALSE(s.user_key || s.local || s.cloud);
  EXPECT_EQ(s.space_dir, "/spazio");
  EXPECT_EQ(s.dropbox_token, "d");
  EXPECT_EQ(s.gdrive_token, "g");
  EXPECT_EQ(s.onedrive_token, "o");
}

TEST(AppState, TakingTheOpenDisksLeavesTheDroppingToTheCaller) {
  AppState state("/x/config.json");
  std::atomic<int> drops = 0;
  {
    std::lock_guard lock(state.disks_mutex);
    state.open_disks[{"local", "a"}] = std::make_shared<CountedDisk>(drops);
    state.open_disks[{"snap-view", "a"}] = std::make_shared<CountedDisk>(drops);
  }
  auto taken = state.take_open_disks();
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_EQ(drops, 0);
  // The sign-in lock can be taken now: the table's lock is released.
  EXPECT_FALSE(state.clear_keys().was_open);
  auto dropped = state.drop_disks(std::move(taken));
  ASSERT_EQ(dropped.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(drops, 2);
  EXPECT_TRUE(state.take_open_disks().empty());
}

TEST(AppStateDeathTest, TheSignInLockAfterTheOpenDisksAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AppState state("/x/config.json");
  EXPECT_DEATH(
      {
        std::lock_guard disks(state.disks_mutex);
        std::lock_guard session(state.session_mutex);
      },
      "sign-in lock taken while holding the open-disk table");
  // The order of the rule is allowed, and so is the sign-in lock once the
  // table's lock is let go.
  {
    std::lock_guard session(state.session_mutex);
    std::lock_guard disks(state.disks_mutex);
  }
  { std::unique_lock disks(state.disks_mutex); }
  std::lock_guard session(state.session_mutex);
}

TEST(AppState, CancelWakesTheWaitersOfThatMomentOnlyAndCloseWakesEveryLaterOne) {
  shell::Notify n;
  // Nobody waits: the notification is not kept for a later waiter.
  n.notify();
  EXPECT_FALSE(n.wait_for(1ms));

  std::promise<void> waiting;
  auto waiter = std::async(std::launch::async, [&] {
    waiting.set_value();
    return n.wait_for(std::chrono::seconds(120));
  });
  waiting.get_future().wait();
  // Keep notifying until the waiter, which may not be asleep yet, wakes.
  while (waiter.wait_for(1ms) != std::future_status::ready) n.notify();
  EXPECT_TRUE(waiter.get());

  // The quit's close is kept: a link that starts waiting after it ends at once.
  n.close();
  EXPECT_TRUE(n.wait_for(std::chrono::seconds(120)));
}

TEST(BackgroundTasks, JoinUntilJoinsWhatFinishedAndKeepsTheRest) {
  BackgroundTasks tasks;
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> ran = 0;
  tasks.spawn([&] { ++ran; });
  tasks.spawn([&, gate] {
    gate.wait();
    ++ran;
  });
  EXPECT_FALSE(tasks.join_until(std::chrono::steady_clock::now() + 50ms));
  release.set_value();
  EXPECT_TRUE(tasks.join_until(std::chrono::steady_clock::now() + 60s));
  EXPECT_EQ(ran, 2);
}

TEST(AppState, CloseCancelsTheWaitsRefusesCommandsAndDropsEveryDisk) {
  AppState state("/x/config.json");
  std::atomic<int> drops = 0;
  {
    std::lock_guard lock(state.disks_mutex);
    state.open_disks[{"local", "a"}] = std::make_shared<CountedDisk>(drops);
    state.open_disks[{"cloud", "b"}] = std::make_shared<CountedDisk>(drops);
  }
  {
    std::lock_guard lock(state.session_mutex);
    state.session.user_key = std::make_shared<const SecretBytes>(SecretBytes::generate());
  }
  // A command waiting on a storage link, as a link waits for the browser.
  ASSERT_TRUE(state.commands.enter());
  auto link = std::async(std::launch::async, [&] {
    const bool cancelled = state.dropbox_cancel.wait_for(std::chrono::seconds(120));
    state.commands.leave();
    return cancelled;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(state.close(start + 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(link.get());
  EXPECT_EQ(drops, 2);
  EXPECT_TRUE(state.take_open_disks().empty());
  EXPECT_FALSE(state.clear_keys().was_open);
  EXPECT_FALSE(state.commands.enter());
}

TEST(AppState, CloseGivesUpAtItsDeadline) {
  AppState state("/x/config.json");
  std::atomic<int> drops = 0;
  std::promise<void> release;
  {
    std::lock_guard lock(state.disks_mutex);
    state.open_disks[{"local", "slow"}] = std::make_shared<CountedDisk>(drops, release.get_future().share());
  }
  EXPECT_FALSE(state.close(std::chrono::steady_clock::now() + 100ms));
  EXPECT_EQ(drops, 0);
  // What outlived the deadline is still the state's, joined when it goes.
  release.set_value();
  EXPECT_TRUE(state.tasks.join_until(std::chrono::steady_clock::now() + 60s));
  EXPECT_EQ(drops, 1);
}

}  // namespace
}  // namespace velmora::commands
