// The application state: locking the session, the lock order, the open-disk
// table and the cancel signals.

#include "shells/desktop/app_state.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace velmora {
// Stands in for the drive host's handle: the table only stores and drops it.
// It has no members of its own: the program links the real class too, and a
// member of the same name (its destructor, or make_shared's control block for
// it) would be one symbol for both, so that an unoptimised build ran the real
// destructor on the stand-in. The count of drops lives in the deleter instead.
class MountHandle {};
}  // namespace velmora

namespace velmora::shell {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<MountHandle> counted_handle(int* drops) {
  return std::shared_ptr<MountHandle>(new MountHandle, [drops](MountHandle* h) {
    ++*drops;
    delete h;
  });
}

TEST(AppState, LockingEmptiesExactlyTheSignInSlots) {
  SessionState s;
  s.space_dir = "/spazio";
  s.dropbox_token = "d";
  s.gdrive_token = "g";
  s.onedrive_token = "o";
  s.user_key = std::make_shared<const SecretBytes>(SecretBytes::generate());
  EXPECT_FALSE(s.locked());
  auto dropped = s.lock_session();
  EXPECT_TRUE(s.locked());
  EXPECT_TRUE(dropped.user_key);
  EXPECT_EQ(s.space_dir, "/spazio");
  EXPECT_EQ(s.dropbox_token, "d");
  EXPECT_EQ(s.gdrive_token, "g");
  EXPECT_EQ(s.onedrive_token, "o");
}

TEST(AppState, TakingTheOpenDisksLeavesTheDroppingToTheCaller) {
  AppState state("/x/config.json", SessionState{});
  int drops = 0;
  {
    auto disks = state.lock_open_disks();
    (*disks)[DiskKey{"local", "a"}] = counted_handle(&drops);
    (*disks)[DiskKey{"snap-view", "a"}] = counted_handle(&drops);
  }
  auto taken = state.take_open_disks();
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_TRUE(state.lock_open_disks()->empty());
  EXPECT_EQ(drops, 0);
  // The session lock can be taken now: the table's lock is released.
  EXPECT_TRUE(state.lock_session()->locked());
  taken.clear();
  EXPECT_EQ(drops, 2);
}

TEST(AppStateDeathTest, TheSignInLockAfterTheOpenDisksAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AppState state("/x/config.json", SessionState{});
  EXPECT_DEATH(
      {
        auto disks = state.lock_open_disks();
        auto session = state.lock_session();
      },
      "sign-in lock taken while holding the open-disk table");
  // The order of the rule is allowed.
  auto session = state.lock_session();
  auto disks = state.lock_open_disks();
  EXPECT_TRUE(disks->empty());
}

TEST(AppState, CancelWakesTheWaitersOfThatMomentOnly) {
  Notify n;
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
}

}  // namespace
}  // namespace velmora::shell
