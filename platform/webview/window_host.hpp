#pragma once
// The program's window: GTK 3 with a WebKitGTK view showing the page from our
// own secure scheme (velmora://app/). The bridge object window.__VELMORA__ is
// injected into the main frame only; every command message carries a per-run
// secret that only that injected script knows, so no other frame or origin
// can call commands.
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "platform/webview/page_files.hpp"
#include "platform/webview/page_host.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace velmora::platform::webview {

inline constexpr std::string_view kScheme = "velmora";
inline constexpr std::string_view kStartUri = "velmora://app/index.html";

struct WindowConfig {
  std::string title = "Velmora";
  int width = 980, height = 660;
  int min_width = 720, min_height = 480;
  std::string start_uri = std::string(kStartUri);
};

class WindowHost final : public PageHost {
 public:
  // GTK must be initialised; build and use on the main thread. pages must
  // outlive the window.
  WindowHost(const PageSource& pages, WindowConfig config = {});
  ~WindowHost() override;
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;

  void set_command_handler(CommandHandler handler) override;
  void emit(const std::string& event, const std::string& payload_json) override;

  // A close request from the window manager: the window stays; the handler
  // decides (hide, lock, quit).
  void set_close_handler(std::function<void()> handler);
  void load();  // opens the start page
  void show();  // shows and gives the focus
  void hide();
  void destroy();
  bool visible() const;
  GtkWidget* window() const;
  WebKitWebView* view() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The bridge script injected at document start (the secret is filled in).
std::string window_bridge_script(const std::string& secret);

}  // namespace velmora::platform::webview
