/*
 * Runs the shell on a Linux desktop, with the page either in a GTK window or on a loopback host
 * for a browser. run first settles the single instance, then builds the pages and one of the two
 * hosts, calls the set-up hook and stays in the GLib loop until exit or a stop signal. Page
 * commands go from the host through deliver to the invoke handler, and events go back through emit
 * to whichever host exists. Work from elsewhere reaches the loop by posting, and the exit code is
 * shared under a mutex.
 */
#include "shells/desktop/host/desktop_framework.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/opener/opener.hpp"
#include "platform/webview/loopback_host.hpp"
#include "platform/webview/window_host.hpp"
#include "shells/desktop/shell_log.hpp"
#include "shells/desktop/text_format.hpp"
#include "types/result.hpp"

namespace velmora::shell {

namespace wv = platform::webview;

namespace {

// Fits the platform's opener, a different class of the same name, to the interface the shell's
// commands use.
class GioOpener final : public SystemOpener {
 public:
  Result<void, std::string> open_path(const std::filesystem::path& path) override {
    return impl_.open_path(path.string());
  }
  Result<void, std::string> open_url(const std::string& url) override { return impl_.open_url(url); }

 private:
  platform::opener::SystemOpener impl_;
};

}  // namespace

class DesktopFramework::WindowAdapter final : public Window {
 public:
  explicit WindowAdapter(wv::WindowHost& host) : host_(host) {}
  void show() override { host_.show(); }
  void hide() override { host_.hide(); }
  void set_focus() override {
    // The host can be without a GTK window, so the pointer is tested before the cast; the request
    // is then dropped.
    if (host_.window()) gtk_window_present(GTK_WINDOW(host_.window()));
  }
  void unminimize() override {
    if (host_.window()) gtk_window_deiconify(GTK_WINDOW(host_.window()));
  }
  bool is_visible() const override { return host_.visible(); }
  Result<void, std::string> set_icon(const std::vector<std::uint8_t>& rgba, std::uint32_t w,
                                            std::uint32_t h) override {
    // Widening w first keeps the product out of 32-bit arithmetic. A 150 x 150 icon has to bring
    // 150 * 150 * 4 = 90000 bytes, since GdkPixbuf would read past a shorter buffer.
    if (!host_.window() || rgba.size() != std::size_t{w} * h * 4) return std::unexpected(std::string("icona non valida"));
    // g_bytes_new copies the samples, so the pixbuf does not depend on the caller's vector. The
    // two unrefs below drop only this function's own references.
    GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(w),
                                              static_cast<int>(h), static_cast<int>(w * 4));
    gtk_window_set_icon(GTK_WINDOW(host_.window()), pb);
    g_object_unref(pb);
    g_bytes_unref(bytes);
    return {};
  }

 private:
  wv::WindowHost& host_;
};

DesktopFramework::DesktopFramework() : opener_(std::make_shared<GioOpener>()) {}

// The adapter holds a reference to the window host and so goes before it. The page table, which
// both hosts were built on, is a member and outlives this body.
DesktopFramework::~DesktopFramework() {
  loopback_.reset();
  window_adapter_.reset();
  window_.reset();
  instance_.reset();
  if (loop_) g_main_loop_unref(loop_);
}

void DesktopFramework::register_single_instance(SecondInstanceHandler handler) { second_ = std::move(handler); }
void DesktopFramework::manage(std::shared_ptr<AppState> state) { state_ = std::move(state); }
void DesktopFramework::set_setup(SetupHook hook) { setup_ = std::move(hook); }
void DesktopFramework::set_window_event_handler(WindowEventHandler handler) { window_handler_ = std::move(handler); }
void DesktopFramework::set_invoke_handler(InvokeHandler handler) { invoke_handler_ = std::move(handler); }

void DesktopFramework::deliver(const std::string& name, const std::string& args, wv::Responder reply) {
  InvokeCall call;
  call.name = name;
  // Parsing without exceptions marks bad text as discarded; such a call goes on with an empty
  // object instead of failing here.
  call.args = nlohmann::json::parse(args, nullptr, false);
  if (call.args.is_discarded()) call.args = nlohmann::json::object();
  // The shell answers with JSON; a rejection is a JSON string whose text the
  // page receives as it is.
  call.responder = Responder([reply](Answer a) {
    if (a.ok) {
      reply.resolve(std::move(a.json));
      return;
    }
    auto v = nlohmann::json::parse(a.json, nullptr, false);
    // A JSON string is unwrapped, so "\"no disk\"" reaches the page as no disk without the quotes.
    // Any other rejection is passed on as its raw text.
    reply.reject(v.is_string() ? v.get<std::string>() : a.json);
  });
  deliver_invoke(invoke_handler_, std::move(call));
}

Result<int, std::string> DesktopFramework::run(std::vector<std::string> args) {
  if (!state_) return std::unexpected(std::string("stato dell'applicazione mancante"));

  // One instance per user: a later start hands its arguments over and ends.
  auto folder = platform::single_instance::runtime_folder();
  if (folder) {
    instance_ = std::make_unique<platform::single_instance::SocketInstance>(*folder);
    // Three outcomes: a hand-over ends this process before any loop or window exists, a claimed
    // role continues, and a failure is only reported, so the program still starts without the
    // single-instance guard.
    auto role = instance_->claim(args);
    if (role && *role == platform::single_instance::Role::HandedOver) return 0;
    if (!role) std::fprintf(stderr, "velmora: istanza singola non disponibile: %s\n", role.error().c_str());
  }

  loop_ = g_main_loop_new(nullptr, FALSE);
  // Start-up may already have called build_context; the hosts below need the table in either case.
  if (!pages_) {
    if (auto built = build_context(); !built) return std::unexpected(built.error());
  }
  const bool want_loopback = std::find(args.begin(), args.end(), std::string(kLoopbackSwitch)) != args.end();
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as no display, and GTK is then not initialised at all.
  const bool has_display = (display && *display) || (wayland && *wayland);
  // GTK comes up wherever a display exists, also when a browser shows the
  // page: the tray is how the user finds the program again and quits it.
  desktop_ = has_display && gtk_init_check(nullptr, nullptr);
  wv::PageHost* host = nullptr;
  if (!want_loopback && desktop_) {
    window_ = std::make_unique<wv::WindowHost>(*pages_);
    window_adapter_ = std::make_unique<WindowAdapter>(*window_);
    window_->set_close_handler([this] {
      WindowEvent ev;
      ev.kind = WindowEvent::Kind::CloseRequested;
      // Closing is prevented by default: the window goes only if the handler clears the flag, and
      // without a handler the request has no effect.
      ev.prevent_close = true;
      if (window_handler_) window_handler_(*this, ev);
      if (!ev.prevent_close) exit(0);
    });
    host = window_.get();
  } else {
    loopback_ = std::make_unique<wv::LoopbackHost>(*pages_);
    // The hook has to come before start so that its settings are in place when the host begins to
    // serve.
    if (loopback_setup_) loopback_setup_(*loopback_);
    if (!loopback_->start()) return std::unexpected(std::string("nessuna porta libera su 127.0.0.1"));
    host = loopback_.get();
  }
  host->set_command_handler(
      [this](const std::string& name, const std::string& a, wv::Responder r) { deliver(name, a, std::move(r)); });

  if (instance_ && second_) {
    instance_->on_hand_over([this](platform::single_instance::HandOver h) {
      // The hand-over is carried into the event loop by value, so the handler runs on the main
      // thread with its own copy of the arguments.
      run_on_main([this, h = std::move(h)] { second_(*this, h.args, h.cwd); });
    });
  }
  if (window_) {
    window_->load();
    window_->show();
  }
  if (setup_) {
    if (auto ok = setup_(*this); !ok) return std::unexpected(ok.error());
  }
  // Stop signals are caught before the address is printed, so whoever acts on
  // the address (a person, a script, a test) can also stop the program cleanly.
  g_unix_signal_add(SIGINT, [](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop_);
  // GLib dispatches these from the loop rather than inside the signal handler, so quitting there
  // is allowed. The exit code stays 0 unless exit has set another.
  g_unix_signal_add(SIGTERM, [](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop_);
  if (loopback_) {
    std::printf("Velmora: apri %s\n", loopback_->address().c_str());
    // Standard output is block-buffered when piped; without the flush a script would not see the
    // address while the loop runs.
    std::fflush(stdout);
  }
  g_main_loop_run(loop_);
  // The loop does not run again: nothing may wait for it, and the window
  // goes from the screen while the program's close saves the disks.
  wv::stop_posting_to_main();
  if (window_) window_->hide();
  // exit may store the code from another thread, so it is read under the same mutex.
  std::lock_guard lk(mu_);
  return exit_code_;
}

Result<void, std::string> DesktopFramework::build_context() {
  const auto files = wv::embedded_page_files();
  if (files.empty() || wv::embedded_script_hash().empty())
    return std::unexpected(std::string("file della pagina mancanti nel programma"));
  pages_ = std::make_unique<wv::EmbeddedPages>(files);
  std::size_t stack = 0;
  pthread_attr_t attr;
  // The stack size is only for the log line; it stays 0 when the attributes cannot be read.
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }
  // On Linux the first thread's id equals the process id, which tells the main thread from one
  // made for this work.
  const bool on_main = ::getpid() == ::gettid();
  debug_log(str_format("avvio.contesto stack={} thread={}", std::to_string(stack), on_main ? "principale" : "proprio"));
  return {};
}

// With neither host built yet, the event is dropped.
void DesktopFramework::emit(std::string_view event, const nlohmann::json& payload) {
  if (window_) window_->emit(std::string(event), payload.dump());
  else if (loopback_) loopback_->emit(std::string(event), payload.dump());
}

// nlohmann::json sorts its members by key, while ordered_json keeps them as inserted, hence a
// separate path to the same hosts.
void DesktopFramework::emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) {
  if (window_) window_->emit(std::string(event), payload.dump());
  else if (loopback_) loopback_->emit(std::string(event), payload.dump());
}

void DesktopFramework::run_on_main(std::function<void()> fn) { wv::post_to_main(std::move(fn)); }

// The code is stored before the quit is posted, so run finds it once the loop ends. The call
// returns at once and the loop stops later. Before run has made the loop, the posted work does
// nothing.
void DesktopFramework::exit(int code) {
  {
    std::lock_guard lk(mu_);
    exit_code_ = code;
  }
  GMainLoop* loop = loop_;
  wv::post_to_main([loop] {
    if (loop) g_main_loop_quit(loop);
  });
}

Window* DesktopFramework::main_window() { return window_adapter_.get(); }

// The host object stays after this, so windowed() still reports true.
void DesktopFramework::destroy_window() {
  if (window_) window_->destroy();
}

}  // namespace velmora::shell
