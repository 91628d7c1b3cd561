/*
 * Decides what closing, the tray and sleep do to the window, the session and the program, acting
 * only through ports that are tested before they are called. A lock after closing runs as a
 * spawned task that polls until no copy is running; lock_pending_ is set when it is asked for and
 * cleared when the window is shown or the lock begins. The lock before sleep uses neither the flag
 * nor the copy count.
 */
#include "shells/desktop/host/window_control.hpp"
#include "types/result.hpp"

#include <thread>

namespace velmora::shell {

void WindowControl::on_close_request() {
  std::string action = p_.close_action ? p_.close_action() : "keep";
  if (action == "quit") {
    request_quit();
  } else if (action == "lock") {
    if (p_.hide_window) p_.hide_window();
    lock_after_close();
  } else {
    if (p_.hide_window) p_.hide_window();
  }
}

void WindowControl::on_tray_menu(const std::string& id) {
  if (id == "show") show_main_window();
  else if (id == "quit") request_quit();
}

void WindowControl::show_main_window() {
  lock_pending_.store(false, std::memory_order_relaxed);
  if (p_.show_window) p_.show_window();
}

void WindowControl::request_quit() {
  std::uint64_t copies = p_.copies_in_progress ? p_.copies_in_progress() : 0;
  if (copies > 0) {
    show_main_window();
    if (p_.emit) p_.emit(kEventQuitWithCopies, copies);
    return;
  }
  exit_app();
}

void WindowControl::exit_app() {
  if (p_.destroy_window) p_.destroy_window();
  if (p_.exit) p_.exit(0);
}

void WindowControl::lock_after_close() {
  lock_pending_.store(true, std::memory_order_relaxed);
  // The task holds a shared_ptr, so the control outlives its wait. The control must itself be
  // owned by a shared_ptr, or shared_from_this throws.
  auto self = shared_from_this();
  if (p_.spawn) p_.spawn([self] { self->lock_session(); });
}

void WindowControl::lock_session() {
  for (;;) {
    if (!lock_pending_.load(std::memory_order_relaxed)) return;
    if ((p_.copies_in_progress ? p_.copies_in_progress() : 0) == 0) {
      // Two closes can leave two tasks waiting on one flag; the exchange lets just one find it
      // set, so the session is closed once. The flag is down before the outcome is known, so a
      // failed close is not retried.
      if (!lock_pending_.exchange(false, std::memory_order_relaxed)) return;
      auto done = p_.close_session ? p_.close_session() : Result<void, std::string>{};
      if (done) {
        if (p_.emit) p_.emit(kEventSessionLocked, nullptr);
      } else if (p_.timing_log) {
        p_.timing_log("chiusura.blocco fallito (" + done.error() + ")");
      }
      return;
    }
    if (p_.sleep) p_.sleep(kLockRecheck);
    else std::this_thread::sleep_for(kLockRecheck);
  }
}

std::shared_future<void> WindowControl::lock_before_suspend() {
  std::promise<void> ready;
  ready.set_value();
  std::shared_future<void> none = ready.get_future().share();
  if (!p_.lock_on_suspend || !p_.lock_on_suspend()) return none;
  if (!p_.clear_keys || !p_.clear_keys()) return none;
  if (p_.timing_log) p_.timing_log("sospensione: chiavi azzerate prima dell'immagine di ibernazione");
  // Not waited for here; the power layer waits a bounded time before it lets
  // the system sleep.
  std::shared_future<void> dropped = p_.drop_disks ? p_.drop_disks() : none;
  if (!dropped.valid()) dropped = none;
  if (p_.emit) p_.emit(kEventSessionLocked, nullptr);
  return dropped;
}

}  // namespace velmora::shell
