#pragma once
// The framework on a Linux desktop: the GTK window with the page in
// WebKitGTK when a display exists, else (or with "--loopback") the page on
// the loopback host for a browser; GTK (for the tray) runs wherever a display
// exists. One instance per user through a socket in the runtime folder. The
// main thread runs the default GLib loop in both.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/single_instance/single_instance.hpp"
#include "platform/webview/page_files.hpp"
#include "platform/webview/page_host.hpp"
#include "shells/desktop/dispatch/framework.hpp"
#include "shells/desktop/state/opener.hpp"
#include "types/result.hpp"

typedef struct _GMainLoop GMainLoop;

namespace velmora::platform::webview {
class WindowHost;
class LoopbackHost;
}  // namespace velmora::platform::webview

namespace velmora::shell {

inline constexpr std::string_view kLoopbackSwitch = "--loopback";

class DesktopFramework final : public Framework, public App {
 public:
  DesktopFramework();
  ~DesktopFramework() override;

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
  Window* main_window() override;
  AppState& state() override { return *state_; }
  SystemOpener& opener() override { return *opener_; }

  // Builds the application context: the table of embedded page files and
  // the page's script hash (its content security policy). Start-up runs it
  // on a thread of its own with a large stack; `run` builds it itself when
  // no one did.
  Result<void, std::string> build_context();

  // Events whose members must keep their order (records in field order).
  void emit_ordered(std::string_view event, const nlohmann::ordered_json& payload);
  // True when the page is in the GTK window.
  bool windowed() const { return window_ != nullptr; }
  // True when GTK runs on a display, with or without the window: a tray can
  // be built.
  bool desktop() const { return desktop_; }
  // Destroys the window (exit_app).
  void destroy_window();
  // Runs on the loopback host before it starts, when the page goes to a
  // browser. Set before run.
  void set_loopback_setup(std::function<void(platform::webview::LoopbackHost&)> fn) { loopback_setup_ = std::move(fn); }
  // The loopback host once run made it; null for the window.
  platform::webview::LoopbackHost* loopback() const { return loopback_.get(); }

 private:
  class WindowAdapter;
  void deliver(const std::string& name, const std::string& args, platform::webview::Responder reply);

  std::shared_ptr<SystemOpener> opener_;
  std::shared_ptr<AppState> state_;
  SecondInstanceHandler second_;
  SetupHook setup_;
  WindowEventHandler window_handler_;
  InvokeHandler invoke_handler_;
  std::unique_ptr<platform::webview::EmbeddedPages> pages_;
  std::unique_ptr<platform::webview::WindowHost> window_;
  std::unique_ptr<WindowAdapter> window_adapter_;
  std::unique_ptr<platform::webview::LoopbackHost> loopback_;
  std::function<void(platform::webview::LoopbackHost&)> loopback_setup_;
  std::unique_ptr<platform::single_instance::SocketInstance> instance_;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  int exit_code_ = 0;
  bool desktop_ = false;
};

}  // namespace velmora::shell
