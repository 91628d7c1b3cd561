#pragma once

// The framework without any display: no window, no tray, no page. The event
// loop is a queue of work on the thread that calls run(); SIGINT and SIGTERM
// end it. Page calls can still be delivered (invoke), and events are kept
// for whoever reads them; tests drive the shell through it.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shells/desktop/dispatch/framework.hpp"
#include "shells/desktop/state/opener.hpp"
#include "types/result.hpp"

namespace velmora::shell {

// An opener that can open nothing (no desktop session).
class NoOpener final : public SystemOpener {
 public:
  Result<void, std::string> open_path(const std::filesystem::path& path) override;
  Result<void, std::string> open_url(const std::string& url) override;
};

class HeadlessFramework final : public Framework, public App {
 public:
  // `announce`: say on the standard error stream once the loop runs.
  explicit HeadlessFramework(std::shared_ptr<SystemOpener> opener = std::make_shared<NoOpener>(),
                             bool announce = false);
  ~HeadlessFramework() override;

  // Framework
  void register_single_instance(SecondInstanceHandler handler) override;
  void manage(std::shared_ptr<AppState> state) override;
  void set_setup(SetupHook hook) override;
  void set_window_event_handler(WindowEventHandler handler) override;
  void set_invoke_handler(InvokeHandler handler) override;
  Result<int, std::string> run(std::vector<std::string> args) override;
  App& app() override { return *this; }

  // App
  void emit(std::string_view event, const nlohmann::json& payload) override;
  void run_on_main(std::function<void()> fn) override;
  void exit(int code) override;
  Window* main_window() override { return nullptr; }
  AppState& state() override { return *state_; }
  SystemOpener& opener() override { return *opener_; }

  // Delivers a page call on the main thread, as a page bridge would.
  void invoke(std::string name, nlohmann::json args, Responder::Reply reply);
  // Events emitted so far, oldest first; taking them empties the list.
  std::vector<std::pair<std::string, nlohmann::json>> take_events();
  // True once run() has called the set-up hook and entered the loop.
  bool running() const;

 private:
  std::shared_ptr<SystemOpener> opener_;
  std::shared_ptr<AppState> state_;
  SetupHook setup_;
  WindowEventHandler window_handler_;
  InvokeHandler invoke_handler_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  bool exit_requested_ = false;
  bool running_ = false;
  bool announce_ = false;
  int exit_code_ = 0;
};

}  // namespace velmora::shell
