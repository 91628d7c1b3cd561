// The native pickers behind the commands: a scripted fake stands for the
// toolkit, and a queue thread for the main loop.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "platform/dialogs/dialogs.hpp"
#include "shells/desktop/commands/disks/space_dir.hpp"

namespace velmora::commands {
namespace {

namespace dlg = platform::dialogs;

// Answers one folder pick and notes whether the sign-in lock was free then.
class LockProbe final : public dlg::Dialogs {
 public:
  explicit LockProbe(ShellState& s) : s_(s) {}
  bool lock_was_free = false;
  std::optional<std::string> pick_folder(const dlg::FolderRequest&) override {
    // try_lock returns at once instead of waiting, so the probe can report a busy lock; a lock it
    // did obtain is given back before the pick answers.
    lock_was_free = s_.session_mutex.try_lock();
    if (lock_was_free) s_.session_mutex.unlock();
    return "/altrove";
  }
  std::optional<std::string> pick_open_file(const dlg::OpenRequest&) override { return std::nullopt; }
  std::optional<std::string> pick_save_file(const dlg::SaveRequest&) override { return std::nullopt; }

 private:
  ShellState& s_;
};

TEST(PickSpaceDir, AsksWithTheTitleFromTheCurrentFolderAndAnswersTheChoiceOrNull) {
  struct Case {
    const char* name;
    bool with_dialogs;
    std::optional<std::string> answer;
    Json expected;
  };
  const Case cases[] = {
      {"chosen", true, "/media/chiavetta/velmora", Json("/media/chiavetta/velmora")},
      {"cancelled", true, std::nullopt, Json(nullptr)},
      {"no window of ours", false, std::nullopt, Json(nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellState state;
    // Set so that the check on the fake's record can show that the picker starts from the current
    // space folder.
    state.session.space_dir = "/home/anna/.local/share/Velmora/space";
    auto fake = std::make_shared<dlg::FakeDialogs>();
    fake->answers.push_back(c.answer);
    // In the third case the fake stays unattached, so the null result comes from having no dialogs
    // at all, not from a cancelled answer.
    if (c.with_dialogs) state.dialogs = fake;
    EXPECT_EQ(pick_space_dir(state), c.expected);
    if (c.with_dialogs) {
      // The two literals join into a single entry, so this also proves that the picker was asked
      // exactly once.
      EXPECT_EQ(fake->asked, (std::vector<std::string>{
                                 "folder:Scegli la cartella dello spazio dati Velmora:"
                                 "/home/anna/.local/share/Velmora/space"}));
    }
  }
}

TEST(PickSpaceDir, HoldsNoLockWhileThePickerIsOpen) {
  ShellState state;
  auto probe = std::make_shared<LockProbe>(state);
  state.dialogs = probe;
  EXPECT_EQ(pick_space_dir(state), Json("/altrove"));
  EXPECT_TRUE(probe->lock_was_free);
}

// A stand-in main loop: functions posted to it run on its own thread, in
// order; `drop` discards them unrun, as an ended loop would.
class MainQueue {
 public:
  explicit MainQueue(bool drop) : drop_(drop), thread_([this] { loop(); }) {}
  // Sets the flag under the mutex so the loop cannot miss it between testing its condition and
  // going to sleep, then joins before the members the thread uses are destroyed.
  ~MainQueue() {
    {
      std::lock_guard l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> fn) {
    {
      std::lock_guard l(m_);
      q_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void loop() {
    std::unique_lock l(m_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || !q_.empty(); });
      // The wait ends on a stop or on work, so an empty queue here means a stop. Functions queued
      // before the stop are still taken out first: with two left, both are run or dropped before
      // the thread ends.
      if (q_.empty()) return;
      auto fn = std::move(q_.front());
      q_.pop_front();
      // Unlocked while the function runs, so that other threads, or the function itself, can post
      // meanwhile.
      l.unlock();
      if (!drop_) fn();
      // Cleared before the lock is taken again, so destructors of whatever the function captured
      // run with the queue free. For a dropped function this destruction is the only sign its
      // poster can get.
      fn = nullptr;  // dropped here, unrun or run
      l.lock();
    }
  }
  bool drop_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stop_ = false;
  // Declared last because members are built in declaration order: the thread starts running loop()
  // at once and needs the mutex, queue and flag to exist.
  std::thread thread_;
};

// Records the thread each picker ran on.
class ThreadProbe final : public dlg::Dialogs {
 public:
  std::vector<std::thread::id> ran_on;
  std::vector<std::string> asked;
  std::optional<std::string> pick_folder(const dlg::FolderRequest& r) override { return note("folder:" + r.title); }
  std::optional<std::string> pick_open_file(const dlg::OpenRequest& r) override {
    // Without a filter the last part is empty, so a title of "Backup" alone would be noted as
    // "open:Backup:".
    return note("open:" + r.title + ":" + (r.filter ? r.filter->name + "/" + r.filter->extension : ""));
  }
  std::optional<std::string> pick_save_file(const dlg::SaveRequest& r) override {
    return note("save:" + r.title + ":" + r.suggested_name);
  }

 private:
  std::optional<std::string> note(std::string what) {
    ran_on.push_back(std::this_thread::get_id());
    asked.push_back(what);
    // The answer carries the running count, so the first pick gives "/scelto/1" and the third
    // "/scelto/3"; a swapped or repeated answer would show in the test.
    return "/scelto/" + std::to_string(asked.size());
  }
};

TEST(OnMainDialogs, RunsEachPickerOnTheMainThreadAndHandsBackItsAnswer) {
  auto inner = std::make_shared<ThreadProbe>();
  // Declared after the probe and before the dialogs, so on the way out the dialogs go first, then
  // the queue thread is joined, and the probe it calls goes last.
  MainQueue main(false);
  dlg::OnMainDialogs dialogs([&main](std::function<void()> fn) { main.post(std::move(fn)); }, inner);
  EXPECT_EQ(dialogs.pick_folder({.title = "Cartella", .start_folder = "/x"}), "/scelto/1");
  EXPECT_EQ(dialogs.pick_open_file({.title = "Backup", .filter = dlg::FileFilter{"Archivio ZIP", "zip"}}), "/scelto/2");
  EXPECT_EQ(dialogs.pick_save_file({.title = "Salva", .suggested_name = "velmora-backup.zip", .filter = std::nullopt}), "/scelto/3");
  EXPECT_EQ(inner->asked, (std::vector<std::string>{"folder:Cartella", "open:Backup:Archivio ZIP/zip",
                                                    "save:Salva:velmora-backup.zip"}));
  // The picks are made from the test's thread, so matching the queue thread's id proves that each
  // one was handed over.
  for (auto id : inner->ran_on) EXPECT_EQ(id, main.id());
}

TEST(OnMainDialogs, APickerDroppedUnrunAnswersAsCancelled) {
  auto inner = std::make_shared<ThreadProbe>();
  // This queue destroys each function without calling it. The pick must then come back empty
  // instead of waiting forever, and the probe must have noted nothing.
  MainQueue ended(true);
  dlg::OnMainDialogs dialogs([&ended](std::function<void()> fn) { ended.post(std::move(fn)); }, inner);
  EXPECT_EQ(dialogs.pick_folder({.title = "Cartella", .start_folder = ""}), std::nullopt);
  EXPECT_TRUE(inner->asked.empty());
}

}  // namespace
}  // namespace velmora::commands
