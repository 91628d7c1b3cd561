#pragma once

// The seam between the shell and the desktop application framework (window
// with its page, tray, single-instance hand-over, events to the page). The
// shell's start-up, handlers and commands speak only to these interfaces; the
// desktop layer implements them with GTK/WebKitGTK or the loopback page host,
// and HeadlessFramework runs the same shell without any display.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "types/result.hpp"

namespace velmora::commands {
struct AppState;  // shells/desktop/state/app_state.hpp
}

namespace velmora::shell {

using commands::AppState;
class SystemOpener;

// The one answer to a page call: a JSON text that resolves the call (ok) or
// rejects it (not ok). Rejections made by the shell are always JSON strings.
struct Answer {
  bool ok = false;
  std::string json;
};

// A one-shot answer channel. The first answer consumes it; later answers are
// ignored. A responder dropped without an answer rejects the call with a
// system error, so the page never waits forever for a call.
class Responder {
 public:
  using Reply = std::move_only_function<void(Answer)>;

  Responder() = default;
  explicit Responder(Reply reply) : reply_(std::move(reply)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // `json` is already serialised JSON.
  void resolve(std::string json) { send(Answer{true, std::move(json)}); }
  void reject(std::string json) { send(Answer{false, std::move(json)}); }
  // Rejects with `text` written as a JSON string.
  void reject_text(std::string_view text);
  void send(Answer answer);
  bool answered() const { return !reply_; }

 private:
  Reply reply_;
};

// A call from the page as the framework delivers it: the command's name, its
// arguments (one JSON object; any other value binds as "no members"), and the
// responder. `bytes_payload` marks a call whose arguments came as raw bytes.
struct InvokeCall {
  std::string name;
  nlohmann::json args;
  bool bytes_payload = false;
  Responder responder;
};

// The main window, as far as the shell's handlers need it.
class Window {
 public:
  virtual ~Window() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void set_focus() = 0;
  virtual void unminimize() = 0;
  virtual bool is_visible() const = 0;
  // 8-bit RGBA samples, width * height * 4 bytes.
  virtual Result<void, std::string> set_icon(const std::vector<std::uint8_t>& rgba,
                                                    std::uint32_t width,
                                                    std::uint32_t height) = 0;
};

// Events of the main window that the shell handles.
struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Focused, Unfocused };
  Kind kind = Kind::CloseRequested;
  // For CloseRequested: set to keep the window open (the shell then hides,
  // locks or quits on its own terms).
  bool prevent_close = false;
};

// The application handle: what handlers and commands may do with the running
// application. Every member may be called from any thread.
class App {
 public:
  virtual ~App() = default;
  // Sends an event with its JSON payload to the page. Events sent before the
  // page listens are kept and delivered once it does.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  // Runs `fn` on the main thread (the event loop's), after the current event.
  virtual void run_on_main(std::function<void()> fn) = 0;
  // Ends the event loop; run() then returns `code`.
  virtual void exit(int code) = 0;
  // The window "main", or null when there is none (headless).
  virtual Window* main_window() = 0;
  virtual AppState& state() = 0;
  // The system opener for files, folders and web addresses.
  virtual SystemOpener& opener() = 0;
};

// Arguments handed over by a second start of the program: its arguments (the
// program path first) and its working folder.
using SecondInstanceHandler =
    std::function<void(App& app, std::vector<std::string> args, std::string cwd)>;
using SetupHook = std::function<Result<void, std::string>(App& app)>;
using WindowEventHandler = std::function<void(App& app, WindowEvent& event)>;
// Returns false for a name it does not know; the call is then untouched and
// the framework rejects it with "Command {} not found".
using InvokeHandler = std::function<bool(InvokeCall& call)>;

// The application framework, configured in start-up's order and then run.
class Framework {
 public:
  virtual ~Framework() = default;

  // Registered first. When another instance already runs, run() hands it
  // this process's arguments and returns 0 without showing a window.
  virtual void register_single_instance(SecondInstanceHandler handler) = 0;
  // The managed state; lives until the process ends.
  virtual void manage(std::shared_ptr<AppState> state) = 0;
  virtual void set_setup(SetupHook hook) = 0;
  virtual void set_window_event_handler(WindowEventHandler handler) = 0;
  virtual void set_invoke_handler(InvokeHandler handler) = 0;
  // Builds the application, calls the set-up hook on the main thread and runs
  // the event loop until App::exit. An error is the text of a failure to build
  // or run the application, or the set-up hook's error.
  virtual Result<int, std::string> run(std::vector<std::string> args) = 0;
  virtual App& app() = 0;
};

// What the page's bridge calls for every command call: hands the call to the
// handler and answers "Command {} not found" itself when the handler does
// not know the name. Every call is answered exactly once.
void deliver_invoke(const InvokeHandler& handler, InvokeCall call);

// "Command {} not found" as a JSON string.
std::string command_not_found_json(std::string_view name);

}  // namespace velmora::shell
