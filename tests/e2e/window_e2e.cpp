// The whole program in its WebKitGTK window under Xvfb with a private session
// bus and a fresh product folder: the first start's account creation and a
// local disk driven through the page's own elements, and a screenshot of the
// window kept as a test artifact. The program runs in this process, exactly
// as its main runs it; a step list on the main loop drives the page.
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shells/desktop/commands/register.hpp"
#include "shells/desktop/host/desktop_framework.hpp"
#include "shells/desktop/program/desktop_hooks.hpp"
#include "shells/desktop/program/startup.hpp"
#include "tests/webview/child.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// A step: a page script (an async function body) and a check of its JSON
// result; the step repeats until the check holds.
struct Step {
  std::string what;
  std::string script;
  std::function<bool(const json&)> done;
};

struct Driver {
  velmora::shell::DesktopFramework* framework = nullptr;
  std::vector<Step> steps;
  std::size_t next = 0;
  bool running = false;
  bool failed = false;
  std::string failure;
  std::string recovery_key;
  std::string screenshot;
  gint64 deadline = 0;
  bool snapped = false;

  WebKitWebView* view() const {
    GList* tops = gtk_window_list_toplevels();
    WebKitWebView* found = nullptr;
    for (GList* l = tops; l && !found; l = l->next) {
      if (!GTK_IS_WINDOW(l->data)) continue;
      const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
      if (title && std::string(title) == "Velmora" && child && WEBKIT_IS_WEB_VIEW(child)) {
        found = WEBKIT_WEB_VIEW(child);
      }
    }
    g_list_free(tops);
    return found;
  }

  void fail(std::string why) {
    failed = true;
    failure = std::move(why);
    framework->exit(1);
  }

  // Called every 100 ms on the main loop; one script in flight at a time.
  bool tick() {
    if (g_get_monotonic_time() > deadline) {
      fail(next < steps.size() ? "never came true: " + steps[next].what : "no screenshot");
      return G_SOURCE_REMOVE;
    }
    if (running) return G_SOURCE_CONTINUE;
    WebKitWebView* v = view();
    if (!v) return G_SOURCE_CONTINUE;
    if (next == steps.size()) {
      if (!snapped) snap(v);
      return G_SOURCE_CONTINUE;
    }
    running = true;
    webkit_web_view_call_async_javascript_function(
        v, steps[next].script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          auto* d = static_cast<Driver*>(data);
          GError* err = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
          json result;
          if (value) {
            char* text = jsc_value_to_json(value, 0);
            if (text) result = json::parse(text, nullptr, false);
            g_free(text);
            g_object_unref(value);
          }
          if (err) g_error_free(err);  // the page may still be loading: the step repeats
          if (d->next < d->steps.size() && d->steps[d->next].done(result)) ++d->next;
          d->running = false;
        },
        this);
    return G_SOURCE_CONTINUE;
  }

  void snap(WebKitWebView* v) {
    snapped = true;
    running = true;
    webkit_web_view_get_snapshot(
        v, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          auto* d = static_cast<Driver*>(data);
          GError* err = nullptr;
          cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (!s) {
            d->fail(std::string("snapshot failed: ") + (err ? err->message : "?"));
            if (err) g_error_free(err);
            return;
          }
          cairo_status_t st = cairo_surface_write_to_png(s, d->screenshot.c_str());
          cairo_surface_destroy(s);
          if (st != CAIRO_STATUS_SUCCESS) {
            d->fail("the screenshot could not be written");
            return;
          }
          d->framework->exit(0);
        },
        this);
  }
};

std::string click(const std::string& id) {
  return "document.getElementById('" + id + "').click(); return true;";
}

std::vector<Step> first_start_steps(Driver& d) {
  auto yes = [](const json& r) { return r == true; };
  const std::string vis = "const v = (id) => { const e = document.getElementById(id); "
                          "return !!e && !e.classList.contains('hidden') && e.getClientRects().length > 0; };";
  return {
      {"the first start asks to create the account",
       "return document.getElementById('auth-title').textContent;",
       [](const json& r) { return r == "Crea il tuo account"; }},
      {"a weak password keeps the button disabled",
       "const set = (id, v) => { const e = document.getElementById(id); e.value = v; "
       "e.dispatchEvent(new Event('input')); };"
       "document.getElementById('auth-cloud').click(); document.getElementById('ack').click();"
       "set('pw', 'abcdefgh'); set('pw2', 'abcdefgh');"
       "return document.getElementById('auth-btn').disabled;",
       yes},
      {"a strong confirmed password enables it and creates the account",
       "const set = (id, v) => { const e = document.getElementById(id); e.value = v; "
       "e.dispatchEvent(new Event('input')); };"
       "set('pw', 'Finestra-Verde-9'); set('pw2', 'Finestra-Verde-9');"
       "const b = document.getElementById('auth-btn'); if (b.disabled) return false; b.click(); return true;",
       yes},
      {"the recovery key is shown",
       vis + "return v('recovery-overlay') ? document.getElementById('recovery-value').textContent : '';",
       [&d](const json& r) {
         if (!r.is_string() || r.get<std::string>().empty()) return false;
         d.recovery_key = r.get<std::string>();
         return true;
       }},
      {"the key is acknowledged", click("recovery-ack") + "", yes},
      {"the disk view opens",
       vis + "document.getElementById('recovery-done').click(); return v('disks');", yes},
      {"the type chooser offers a local disk",
       vis + "if (!v('create-overlay')) document.getElementById('create-btn').click();"
             "const a = document.querySelector('#create-types .type-card[data-type=\"local\"] .type-action');"
             "return !!a;",
       yes},
      {"a local disk is created",
       "const n = document.getElementById('create-name'); n.value = 'Documenti';"
       "n.dispatchEvent(new Event('input'));"
       "const a = document.querySelector('#create-types .type-card[data-type=\"local\"] .type-action');"
       "if (a.disabled) return false; a.click(); return true;",
       yes},
      {"its card is drawn",
       "const c = document.querySelector('#disk-list .disk[data-name=\"documenti\"]');"
       "return c ? c.querySelector('strong').textContent : null;",
       [](const json& r) { return r == "Documenti"; }},
  };
}

}  // namespace

int main(int argc, char** argv) {
  const std::string artifacts = argc > 1 ? argv[1] : ".";
  fs::create_directories(artifacts);
  velmora::testing::VirtualDisplay display;
  velmora::testing::PrivateBus bus;
  if (display.display.empty() || bus.address.empty()) {
    std::fprintf(stderr, "Xvfb or dbus-daemon could not be started\n");
    return 1;
  }
  char root[] = "/tmp/velmora-e2e-window-XXXXXX";
  if (!mkdtemp(root)) return 1;
  const fs::path home = fs::path(root) / "home", run = fs::path(root) / "run";
  fs::create_directories(home);
  fs::create_directory(run);
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  for (const char* v : {"LOCALAPPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "WAYLAND_DISPLAY"}) unsetenv(v);
  setenv("DISPLAY", display.display.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GTK_A11Y", "none", 1);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);

  int rc = 1;
  Driver driver;
  driver.screenshot = (fs::path(artifacts) / "window-first-start.png").string();
  fs::remove(driver.screenshot);
  {
    velmora::shell::DesktopFramework framework;
    driver.framework = &framework;
    driver.steps = first_start_steps(driver);
    driver.deadline = g_get_monotonic_time() + 240 * G_USEC_PER_SEC;
    auto hooks = velmora::shell::desktop_hooks(framework);
    g_timeout_add(100, [](gpointer d) -> gboolean { return static_cast<Driver*>(d)->tick(); }, &driver);
    rc = velmora::shell::velmora_main(framework, hooks, {"velmora"});
    while (g_source_remove_by_user_data(&driver)) {
    }
  }
  bool ok = !driver.failed && rc == 0;
  if (driver.failed) std::fprintf(stderr, "window run failed: %s\n", driver.failure.c_str());
  if (ok && !std::regex_match(driver.recovery_key, std::regex(R"([0-9A-Za-z]+(-[0-9A-Za-z]+){7})"))) {
    std::fprintf(stderr, "recovery key not in eight groups: %s\n", driver.recovery_key.c_str());
    ok = false;
  }
  std::error_code ec;
  if (ok && fs::file_size(driver.screenshot, ec) < 1000) {
    std::fprintf(stderr, "screenshot missing or empty: %s\n", driver.screenshot.c_str());
    ok = false;
  }
  if (ok) std::printf("screenshot: %s\n", driver.screenshot.c_str());
  fs::remove_all(root, ec);
  return ok ? 0 : 1;
}
