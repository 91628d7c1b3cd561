// The WebKitGTK half of the bridge benchmark: page → shell → page round trip
// of a synchronous command and event delivery latency in the real window
// under Xvfb (a private display and session bus), with the page's polling
// (10 pollers every 600 ms) running, as bench/bridge_bench.js measures
// through the loopback host.
//   bridge_window [rounds]   (run by scripts/bench)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/webview/window_host.hpp"
#include "tests/webview/child.hpp"
#include "tests/webview/test_pages.hpp"

namespace {

using json = nlohmann::json;
namespace wv = velmora::platform::webview;

// Takes its own copy because it sorts. The index is p percent of the count, held to the last
// element: 2000 samples give index 1980 for p = 99, and p = 100 would give 2000, cut to 1999. The
// list must not be empty, since size() - 1 would wrap around.
double pct(std::vector<double> xs, double p) {
  std::sort(xs.begin(), xs.end());
  return xs[std::min(xs.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(xs.size())))];
}

// Returning early on an empty list keeps pct and max_element, which need at least one sample, from
// being reached, and avoids dividing by zero.
void line(const char* name, const std::vector<double>& xs) {
  if (xs.empty()) return;
  // WebKit's clock steps by 1 ms: the mean is the finer figure.
  double sum = 0;
  for (double x : xs) sum += x;
  std::printf("%s: n=%zu mean=%.3f ms p50=%.3f ms p99=%.3f ms max=%.3f ms\n", name, xs.size(),
              sum / static_cast<double>(xs.size()), pct(xs, 50), pct(xs, 99), *std::max_element(xs.begin(), xs.end()));
}

// Runs as the body of an async function, hence the bare await and return; main puts the rounds
// constant in front. The first 50 echoes are warm-up and not recorded. An event sample carries its
// start time in the payload, so it covers the emit command's way to the shell plus the event's way
// back, read on the page's one clock. The resolver is stored before emit is invoked, so an early
// event still finds it. With 2000 rounds, 500 events are sent, one after another.
const char* kBody = R"JS(
const b = window.__VELMORA__;
const n = rounds;
const polls = [];
for (let i = 0; i < 10; i++) polls.push(setInterval(() => { b.invoke('echo', { card: i }); }, 600));
const rtt = [];
const ev = [];
let pending = null;
await b.listen('bench-event', (e) => { ev.push(performance.now() - e.payload.t); if (pending) pending(); });
for (let i = 0; i < 50; i++) await b.invoke('echo', {});
for (let i = 0; i < n; i++) {
  const t0 = performance.now();
  await b.invoke('echo', { i });
  rtt.push(performance.now() - t0);
}
for (let i = 0; i < n / 4; i++) {
  const got = new Promise((ok) => { pending = ok; });
  b.invoke('emit', { event: 'bench-event', payload: { t: performance.now() } });
  await got;
}
polls.forEach(clearInterval);
return { rtt, ev };
)JS";

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  velmora::testing::VirtualDisplay display;
  velmora::testing::PrivateBus bus;
  if (display.display.empty() || bus.address.empty()) {
    std::fprintf(stderr, "Xvfb or dbus-daemon could not be started\n");
    return 1;
  }
  // mkdtemp overwrites the six X's in place, so this must be a writable array and not a pointer to
  // a literal.
  char runtime[] = "/tmp/velmora-window-bench-XXXXXX";
  if (!mkdtemp(runtime)) return 1;
  // The environment has to be complete before gtk_init_check, which picks the display, and before
  // WebKit starts child processes that inherit it.
  setenv("DISPLAY", display.display.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", runtime, 1);
  // Forcing x11, together with removing WAYLAND_DISPLAY below, keeps the window on the private
  // Xvfb display even when the caller sits in a Wayland session.
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GTK_A11Y", "none", 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  if (!gtk_init_check(&argc, &argv)) return 1;

  // Declared outside the host's block, so the pages outlive the host that was given them.
  velmora::testing::MapPages pages;
  pages.files["/index.html"] = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>banco</body></html>";
  int rc = 1;
  {
    wv::WindowHost host(pages);
    // Each path answers the responder once. Echo returns its arguments untouched, so the round
    // trip carries no JSON work in this handler. Capturing host by reference holds as long as the
    // handler is not called after the host's block ends.
    host.set_command_handler([&host](const std::string& name, const std::string& args, wv::Responder r) {
      if (name == "echo") return r.resolve(args);
      if (name == "emit") {
        json a = json::parse(args, nullptr, false);
        // The event goes out before the command is answered; the page waits for the event, not for
        // this answer.
        host.emit(a.value("event", ""), a.contains("payload") ? a["payload"].dump() : "null");
        return r.resolve("null");
      }
      r.reject("Command " + name + " not found");
    });
    host.load();
    host.show();

    // Filled by the completion callback through its user data pointer. It lives on this stack
    // frame, so it must stay in scope while the script can still finish.
    struct Out {
      bool done = false;
      std::optional<json> value;
      std::string error;
    } out;
    const std::string body = "const rounds = " + std::to_string(rounds) + ";\n" + kBody;
    // One deadline covers both waits, the page load and the run, instead of ten minutes for each.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    // The page must be up (its bridge injected) before the run starts.
    bool loaded = false;
    // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can cast; it
    // can capture nothing, so the flag travels as user data.
    g_signal_connect(host.view(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                       if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
                     }),
                     &loaded);
    while (!loaded && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    webkit_web_view_call_async_javascript_function(
        host.view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          auto* o = static_cast<Out*>(data);
          GError* err = nullptr;
          // Gives either a value, owned here and released below, or null with err set, as when the
          // script throws.
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (v) {
            char* text = jsc_value_to_json(v, 0);
            // Parsing without exceptions matters here: throwing through GLib's C frames would be
            // undefined. Bad text gives a discarded value, which fails the is_object test later.
            if (text) o->value = json::parse(text, nullptr, false);
            g_free(text);
            g_object_unref(v);
          } else {
            o->error = err ? err->message : "script failed";
          }
          if (err) g_error_free(err);
          // Set last, after value or error is in place, because the wait loop ends on it.
          o->done = true;
        },
        &out);
    while (!out.done && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    // A failed script or a passed deadline leaves no object here, so rc stays 1.
    if (out.value && out.value->is_object()) {
      line("window invoke round trip", (*out.value)["rtt"].get<std::vector<double>>());
      line("window event delivery", (*out.value)["ev"].get<std::vector<double>>());
      rc = 0;
    } else {
      std::fprintf(stderr, "the bench page failed: %s\n", out.error.c_str());
    }
    host.destroy();
  }
  // Printed beside the timings because a busy machine inflates them; skipped unless all three
  // averages are available.
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) std::printf("load average: %.1f %.1f %.1f\n", load[0], load[1], load[2]);
  // Comes after the host's block, so the runtime directory is still there while the window is torn
  // down.
  std::filesystem::remove_all(runtime);
  return rc;
}
