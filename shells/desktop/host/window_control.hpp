#pragma once
// What a close request, the tray, quitting and the two locks do. The
// application's pieces are reached through Ports, so the same logic runs in
// the window, behind the loopback host and in tests.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "types/result.hpp"

namespace velmora::shell {

inline constexpr std::string_view kEventQuitWithCopies = "quit-copia-in-corso";
inline constexpr std::string_view kEventSessionLocked = "sessione-bloccata";

struct WindowPorts {
  // read_close_action on the settings file: "keep", "lock" or "quit".
  std::function<std::string()> close_action;
  std::function<std::uint64_t()> copies_in_progress;
  // Empties the session's keys and drops every open disk, waiting for it.
  std::function<Result<void, std::string>()> close_session;
  // lock_on_suspend as the settings file says now.
  std::function<bool()> lock_on_suspend;
  // Under the blocking sign-in lock: false when nothing is unlocked, else
  // empties local, user_key and cloud and returns true.
  std::function<bool()> clear_keys;
  // Takes every entry out of the open-disk table and drops them off the
  // caller's thread (a drop unmounts, drains and saves); the future is ready
  // once all are dropped.
  std::function<std::shared_future<void>()> drop_disks;
  std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit;
  std::function<void()> show_window;  // shows and focuses
  std::function<void()> hide_window;
  std::function<void()> destroy_window;
  std::function<void(int code)> exit;
  std::function<void(const std::string& line)> timing_log;
  // Runs a task on a thread the application state owns and joins.
  std::function<void(std::function<void()>)> spawn;
  // The lock after close waits between passes through this.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The application state's flag; a flag of its own when null.
  std::atomic<bool>* lock_pending = nullptr;
};

class WindowControl : public std::enable_shared_from_this<WindowControl> {
 public:
  explicit WindowControl(WindowPorts ports)
      : p_(std::move(ports)), lock_pending_(p_.lock_pending ? *p_.lock_pending : own_flag_) {}

  // Main thread. The window stays open; the close action decides.
  void on_close_request();
  void on_tray_menu(const std::string& id);
  void show_main_window();
  void request_quit();
  // Ends the event loop; the program's close then saves and unmounts every
  // disk under its deadline.
  void exit_app();
  void lock_after_close();
  // Before sleep, on the power layer's thread: the keys go at once, the
  // disks are dropped off this thread. The result is that dropping (ready at
  // once when there was none), which the power layer waits for up to its
  // own bound.
  std::shared_future<void> lock_before_suspend();

  bool lock_pending() const { return lock_pending_.load(std::memory_order_relaxed); }
  WindowPorts& ports() { return p_; }

 private:
  void lock_session();
  WindowPorts p_;
  std::atomic<bool> own_flag_{false};
  std::atomic<bool>& lock_pending_;
};

inline constexpr std::chrono::milliseconds kLockRecheck{2000};

}  // namespace velmora::shell
