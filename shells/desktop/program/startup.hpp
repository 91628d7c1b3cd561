#pragma once

// The program's start: settings, the local data space, the application
// state, the framework's configuration and its run.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "core/space/paths.hpp"
#include "shells/desktop/dispatch/framework.hpp"
#include "types/result.hpp"

namespace velmora::shell {

class Dispatcher;

// What the desktop layer plugs into start-up. Every member may stay empty:
// the headless run leaves them all out.
struct DesktopHooks {
  // A second start handed its arguments to this one.
  SecondInstanceHandler on_second_instance;
  // Events of the main window (close, focus).
  WindowEventHandler on_main_window_event;
  // Builds the application context (window, page files); runs on a thread
  // of its own with an 8 MiB stack. A failure ends the start.
  std::function<Result<void, std::string>()> build_context;
  // Set-up steps, in the hook's order. Only build_tray may fail the start.
  std::function<Result<void, std::string>(App&)> build_tray;
  std::function<void(App&)> register_explorer_verbs;
  std::function<void(App&)> start_incident_watcher;
  std::function<void(App&)> register_suspend_notification;
  // The command-line switches, with the program path first.
  std::function<void(App&, const std::vector<std::string>&)> handle_switches;
};

// The close after the loop: within it every disk is saved and unmounted and
// every task joined, so that the process is gone within 5 s of a quit.
inline constexpr std::chrono::milliseconds kCloseLimit{4500};

// Exit codes of a failed start.
inline constexpr int kExitLocalBackend = 2;
inline constexpr int kExitStartFailure = 3;

// Runs the whole program on `framework` and returns its exit code. A start
// that fails prints "backend locale: {}" or "errore di avvio di Velmora: {}"
// on the standard error stream.
int velmora_main(Framework& framework, const DesktopHooks& hooks, std::vector<std::string> args,
                 const EnvLookup& env = process_env);

// Runs `fn` on a new thread with an 8 MiB stack and waits for it; false when
// the thread cannot be created.
bool run_on_big_stack(const std::function<void()>& fn);

}  // namespace velmora::shell
