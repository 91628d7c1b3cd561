// The whole program in its WebKitGTK window under Xvfb with a private session
// bus and a fresh product folder: the first start's account creation and a
// local disk driven through the page's own elements; then the page's look as
// this window computes it (the drawer, section titles, chips, the font stack
// and the chooser's icons drawn by a real font), with a screenshot of the
// window after the first start and one with the drawer open kept as test
// artifacts. The program runs in this process, exactly as its main runs it;
// a step list on the main loop drives the page.
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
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
// result; the step repeats until the check holds. A step with a screenshot
// file instead writes the window's picture there.
struct Step {
  // Names the step in the failure text when the deadline passes while it is still the current one.
  std::string what;
  // Runs again from its start each time the step repeats. An exception in it, for example from an
  // element not yet on the page, gives no result and so another try.
  std::string script;
  // Has to cope with a JSON null, which is what it gets when the script failed. It may also store
  // what it read, as the recovery key step does. Left null in screenshot steps, which never call
  // it.
  std::function<bool(const json&)> done;
  // A path that is not empty makes tick() take the picture and ignore the script.
  std::string screenshot = {};
};

// The state of the run, passed by address as user data to the timer and to the WebKit callbacks,
// so it must not be moved while the loop runs. These all run on the main loop's thread, so no
// field needs a lock.
struct Driver {
  velmora::shell::DesktopFramework* framework = nullptr;
  std::vector<Step> steps;
  // Index of the current step. It only moves forward, and equals steps.size() once the last step
  // has passed.
  std::size_t next = 0;
  // True from the start of a script or snapshot until its callback has dealt with the answer. A
  // failed snapshot leaves it true, so no further step starts while the loop winds down.
  bool running = false;
  bool failed = false;
  std::string failure;
  // Taken from the page by a step; main checks its form after the loop has ended.
  std::string recovery_key;
  std::vector<std::string> screenshots;
  // Style values that differ from the expected ones, one line each.
  std::vector<std::string> mismatches;
  // In microseconds on the monotonic clock. It is one limit for the whole run, not one per step.
  gint64 deadline = 0;

  // Looks the window up afresh at each call, so no pointer to a closed window is kept. Returns
  // null until there is a window titled "Velmora" whose direct child is a web view; tick() then
  // just waits.
  WebKitWebView* view() const {
    GList* tops = gtk_window_list_toplevels();
    WebKitWebView* found = nullptr;
    for (GList* l = tops; l && !found; l = l->next) {
      if (!GTK_IS_WINDOW(l->data)) continue;
      const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
      // An untitled window gives a null title, which must be ruled out before the std::string is
      // built.
      if (title && std::string(title) == "Velmora" && child && WEBKIT_IS_WEB_VIEW(child)) {
        found = WEBKIT_WEB_VIEW(child);
      }
    }
    // Frees the list alone; the windows in it belong to GTK.
    g_list_free(tops);
    return found;
  }

  // Keeps the reason for main to print and asks the framework to end with code 1. It does not stop
  // the timer itself: tick() does so by its return value, or main after the loop.
  void fail(std::string why) {
    failed = true;
    failure = std::move(why);
    framework->exit(1);
  }

  // Called every 100 ms on the main loop; one script in flight at a time.
  bool tick() {
    // Comes before the test of running, so a script whose answer never arrives still ends the run.
    if (g_get_monotonic_time() > deadline) {
      // The deadline can also pass after the last step, when steps[next] would lie outside the
      // vector.
      fail(next < steps.size() ? "never came true: " + steps[next].what : "the steps never ended");
      return G_SOURCE_REMOVE;
    }
    if (running) return G_SOURCE_CONTINUE;
    WebKitWebView* v = view();
    if (!v) return G_SOURCE_CONTINUE;
    // The end is noticed on the tick after the last step passed, not in that step's callback.
    if (next == steps.size()) {
      framework->exit(0);
      return G_SOURCE_REMOVE;
    }
    running = true;
    if (!steps[next].screenshot.empty()) {
      snap(v);
      return G_SOURCE_CONTINUE;
    }
    // The -1 says the script is NUL-terminated. The null pointers mean no arguments, the page's
    // default script world, no source name and no cancellable.
    webkit_web_view_call_async_javascript_function(
        v, steps[next].script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          auto* d = static_cast<Driver*>(data);
          GError* err = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
          json result;
          if (value) {
            char* text = jsc_value_to_json(value, 0);
            // The false turns parse exceptions off, since one must not unwind through WebKit's C
            // code. Text that cannot be parsed gives a discarded value instead.
            if (text) result = json::parse(text, nullptr, false);
            g_free(text);
            g_object_unref(value);
          }
          if (err) g_error_free(err);  // the page may still be loading: the step repeats
          // Only a check that holds moves on. Otherwise next stays as it is and a later tick runs
          // the same script again, which makes the 100 ms timer the retry interval.
          if (d->next < d->steps.size() && d->steps[d->next].done(result)) ++d->next;
          d->running = false;
        },
        this);
    return G_SOURCE_CONTINUE;
  }

  // Takes the visible part of the page, not its full scroll height. As a screenshot step has no
  // check, the callback itself moves on to the next step, and only once the file is written.
  void snap(WebKitWebView* v) {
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
          const std::string& file = d->steps[d->next].screenshot;
          cairo_status_t st = cairo_surface_write_to_png(s, file.c_str());
          // Released before the status is looked at, so that both outcomes free the surface.
          cairo_surface_destroy(s);
          if (st != CAIRO_STATUS_SUCCESS) {
            d->fail("the screenshot could not be written: " + file);
            return;
          }
          d->screenshots.push_back(file);
          ++d->next;
          d->running = false;
        },
        this);
  }
};

// The id goes into the script unescaped, so it must hold no quote. If the element is missing the
// script throws, and the step is tried again.
std::string click(const std::string& id) {
  return "document.getElementById('" + id + "').click(); return true;";
}

// The steps depend on their order, as each starts from the page the one before left behind. The
// recovery key check holds a reference to d, so d must outlive the returned list.
std::vector<Step> first_start_steps(Driver& d) {
  // Passes on a JSON true alone; a null from a failed script, or a string, makes the step repeat.
  auto yes = [](const json& r) { return r == true; };
  // Defines v(id) for the scripts it is put in front of. The test for client rects also catches an
  // element without the hidden class that lies inside an undisplayed parent.
  const std::string vis = "const v = (id) => { const e = document.getElementById(id); "
                          "return !!e && !e.classList.contains('hidden') && e.getClientRects().length > 0; };";
  // Setting a field's value from a script fires no event, so the scripts send "input" themselves
  // for the page to notice the text. Buttons are clicked only once enabled: while disabled, the
  // script returns false and the step repeats.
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
         // The script answers an empty string until the overlay is visible, so an empty key means
         // "not yet" and not a result.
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

// Compares the values a page script read with the expected ones; a value
// written "~..." is a pattern. Every difference is kept, named by its path.
void compare(const json& got, const json& want, const std::string& where, std::vector<std::string>& out) {
  // Walks the expected value, so keys found only in the page's answer are ignored. With "style" as
  // the start, a scrim at 60 instead of 61 gives the line: style.scrim.z-index: "60", expected
  // "61".
  if (want.is_object()) {
    for (auto& [k, v] : want.items()) {
      // A missing key is compared as null, so an element that was not found yields one line per
      // expected property. The contains() test must come first, as operator[] on a const object
      // may not be asked for an absent key.
      compare(got.is_object() && got.contains(k) ? got[k] : json(), v, where + "." + k, out);
    }
    return;
  }
  // The "~" is cut off before the rest is used as a regular expression. The search accepts a match
  // anywhere, so a pattern for the whole value needs its own ^ and $. A pattern that does not
  // match falls through to the report below.
  if (want.is_string() && want.get<std::string>().starts_with("~")) {
    if (got.is_string() && std::regex_search(got.get<std::string>(), std::regex(want.get<std::string>().substr(1)))) return;
  } else if (got == want) {
    return;
  }
  out.push_back(where + ": " + got.dump() + ", expected " + want.dump());
}

// A file that cannot be opened gives an empty string, with no error.
std::string read_text(const std::string& file) {
  std::ifstream f(file, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The page's look as the window computes it, taken when the first start has
// drawn the disk list.
const char* const kReadStyle = R"(
  const px = (el, props) => {
    if (!el) return null;
    const s = getComputedStyle(el);
    const o = {};
    for (const p of props) o[p] = s.getPropertyValue(p);
    return o;
  };
  const q = (sel) => document.querySelector(sel);
  const shown = (sel) => [...document.querySelectorAll(sel)].find((e) => e.getClientRects().length > 0) || null;
  const d = q('#account-drawer');
  if (!d.classList.contains('open')) {
    openAccountDrawer();
    return null;
  }
  const r = d.getBoundingClientRect();
  if (Math.abs(r.right - innerWidth) > 0.5 || getComputedStyle(q('#drawer-scrim')).opacity !== '1') return null;
  const chip = q('#local-logout');
  const probe = chip.cloneNode(true);
  probe.removeAttribute('id');
  probe.classList.add('connected');
  chip.parentElement.append(probe);
  const colours = ['border-top-color', 'background-color', 'color'];
  const connected = px(probe, colours);
  probe.classList.add('unverified');
  const unverified = px(probe, colours);
  probe.remove();
  return {
    body: px(document.body, ['font-family', 'background-color', 'color']),
    chip: px(chip, ['border-top-left-radius', 'background-color', 'padding-top', 'padding-left', 'font-size',
                    'font-weight', 'white-space', 'border-top-color']),
    connected, unverified,
    space_head: px(shown('.space-head'), ['font-weight', 'color', 'font-size']),
    local_card: px(shown('#disk-list .disk-local'), ['border-left-width', 'border-left-color', 'background-color',
                                                    'border-top-left-radius', 'padding-top']),
    badge_local: px(shown('#disk-list .badge-local'), ['background-color', 'color', 'font-size']),
    drawer: px(d, ['position', 'z-index', 'width', 'background-color', 'border-left-width', 'border-left-color',
                   'box-shadow', 'visibility']),
    drawer_left: Math.round(innerWidth - r.left),
    focus: document.activeElement ? document.activeElement.id : null,
    scrim: px(q('#drawer-scrim'), ['background-color', 'z-index']),
    drawer_head: px(q('#account-drawer .drawer-head'), ['padding-top', 'padding-left', 'border-bottom-width']),
    drawer_title: px(q('#drawer-title'), ['font-size']),
    section_title: px(shown('#account-drawer .drawer-h3'), ['font-size', 'text-transform', 'letter-spacing', 'color']),
    section: px(shown('#account-drawer .drawer-sec'), ['background-color', 'border-top-left-radius', 'border-top-width']),
    section_summary: px(shown('#account-drawer .drawer-sec > summary'), ['font-weight', 'font-size', 'padding-top',
                                                                       'padding-left']),
  };)";

// The values of the page's style sheet. The drawer's scrim and panel lie at
// 61 and 62, above the page header (60), which otherwise covers the drawer's
// close button.
json expected_style() {
  const std::string muted = "rgb(139, 144, 154)", border = "rgb(42, 46, 55)";
  // The keys must match those of the object kReadStyle returns. Values are in computed form:
  // colours as rgb(), lengths in px, and all of them strings except drawer_left, a rounded number.
  // A braced list of pairs that each begin with a string becomes a JSON object, so {{"font-size",
  // "16px"}} is {"font-size": "16px"}.
  return {
      {"body", {{"font-family", "~^\"Segoe UI\", system-ui, sans-serif, \"Noto Color Emoji\"$"},
                {"background-color", "rgb(15, 17, 21)"}, {"color", "rgb(230, 232, 236)"}}},
      {"chip", {{"border-top-left-radius", "999px"}, {"background-color", "rgb(27, 36, 48)"}, {"padding-top", "5px"},
                {"padding-left", "12px"}, {"font-size", "13px"}, {"font-weight", "400"}, {"white-space", "nowrap"},
                {"border-top-color", border}}},
      {"connected", {{"border-top-color", "rgb(45, 74, 122)"}, {"background-color", "rgb(33, 52, 79)"},
                     {"color", "rgb(207, 224, 255)"}}},
      {"unverified", {{"border-top-color", "rgb(210, 153, 34)"}, {"background-color", "rgb(58, 47, 18)"},
                      {"color", "rgb(240, 198, 116)"}}},
      {"space_head", {{"font-weight", "700"}, {"color", muted}, {"font-size", "14.72px"}}},
      {"local_card", {{"border-left-width", "3px"}, {"border-left-color", "rgb(124, 133, 149)"},
                      {"background-color", "rgb(22, 24, 29)"}, {"border-top-left-radius", "10px"},
                      {"padding-top", "18px"}}},
      {"badge_local", {{"background-color", "rgb(91, 100, 112)"}, {"color", "rgb(255, 255, 255)"},
                       {"font-size", "11.5px"}}},
      {"drawer", {{"position", "fixed"}, {"z-index", "62"}, {"width", "460px"}, {"background-color", "rgb(26, 29, 36)"},
                  {"border-left-width", "1px"}, {"border-left-color", border},
                  {"box-shadow", "rgba(0, 0, 0, 0.35) -8px 0px 24px 0px"}, {"visibility", "visible"}}},
      {"drawer_left", 460},
      {"focus", "drawer-close"},
      {"scrim", {{"background-color", "rgba(0, 0, 0, 0.55)"}, {"z-index", "61"}}},
      {"drawer_head", {{"padding-top", "14px"}, {"padding-left", "18px"}, {"border-bottom-width", "1px"}}},
      {"drawer_title", {{"font-size", "16px"}}},
      {"section_title", {{"font-size", "13px"}, {"text-transform", "uppercase"}, {"letter-spacing", "0.6px"},
                         {"color", muted}}},
      {"section", {{"background-color", "rgb(17, 20, 26)"}, {"border-top-left-radius", "8px"},
                   {"border-top-width", "1px"}}},
      {"section_summary", {{"font-weight", "700"}, {"font-size", "14px"}, {"padding-top", "10px"},
                           {"padding-left", "12px"}}},
  };
}

// After the first start: the chooser's characters drawn by a font in this
// window, then the look of the page with the drawer open, and its picture.
std::vector<Step> style_steps(Driver& d, const std::string& artifacts) {
  // Read once, while the list is built, and put in front of the script that calls chooserGlyphs().
  const std::string glyphs = read_text(VELMORA_PAGE_GLYPHS);
  // The chooser has to be open while its characters are examined, and is closed again before the
  // drawer is opened and pictured.
  return {
      {"the type chooser opens",
       "if (document.getElementById('create-overlay').classList.contains('hidden'))"
       "  document.getElementById('create-btn').click();"
       "return !!document.querySelector('#create-types .type-card .type-icon');",
       [](const json& r) { return r == true; }},
      {"the chooser's characters are drawn by a font", glyphs + "\nreturn chooserGlyphs();",
       [&d](const json& r) {
         // Only a missing result repeats the step. Once there is an object the step passes
         // whatever it holds, and faults go to mismatches, so one run reports them all.
         if (!r.is_object()) return false;
         // These keys must all be present, because r is const and operator[] cannot add a missing
         // one. The icons are compared in order as well as by content.
         if (!r["family"].is_string() || r["family"].get<std::string>().find("Noto Color Emoji") == std::string::npos ||
             r["missingShared"] != true || !(r["missingInk"].is_number() && r["missingInk"].get<int>() > 0) ||
             r["icons"] != json::array({"☁", "💻", "🔧"})) {
           d.mismatches.push_back("glyph check: " + r.dump());
         }
         // A glyph passes with box false and ink above 0; one with box false and ink 0 is
         // reported.
         for (auto& g : r["shown"]) {
           if (g["box"] != false || !(g["ink"].get<int>() > 0)) d.mismatches.push_back("missing glyph: " + g.dump());
         }
         return true;
       }},
      {"the chooser closes",
       "document.getElementById('create-close').click();"
       "return document.getElementById('create-overlay').classList.contains('hidden');",
       [](const json& r) { return r == true; }},
      {"the page's look with the drawer open", kReadStyle,
       [&d](const json& r) {
         // The script returns null on the call that opens the drawer, and again until the drawer's
         // right edge is within 0.5 px of the window's and the scrim's opacity is 1. The styles
         // are thus read after the opening movement has ended.
         if (!r.is_object()) return false;
         compare(r, expected_style(), "style", d.mismatches);
         return true;
       }},
      {"the window with the drawer", "", nullptr, (fs::path(artifacts) / "window-drawer.png").string()},
  };
}

}  // namespace

int main(int argc, char** argv) {
  const std::string artifacts = argc > 1 ? argv[1] : ".";
  fs::create_directories(artifacts);
  // Declared before the framework, so that display and bus are destroyed after it and the program
  // never loses them while running.
  velmora::testing::VirtualDisplay display;
  velmora::testing::PrivateBus bus;
  if (display.display.empty() || bus.address.empty()) {
    std::fprintf(stderr, "Xvfb or dbus-daemon could not be started\n");
    return 1;
  }
  // A writable array, because mkdtemp replaces the six X in place.
  char root[] = "/tmp/velmora-e2e-window-XXXXXX";
  if (!mkdtemp(root)) return 1;
  const fs::path home = fs::path(root) / "home", run = fs::path(root) / "run";
  fs::create_directories(home);
  fs::create_directory(run);
  // The XDG rules want the runtime folder open to its owner alone, while create_directory leaves
  // the mode to the umask.
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  // Inherited XDG folders would take precedence over the new HOME, and an inherited Wayland
  // display would point at the caller's session.
  for (const char* v : {"LOCALAPPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "WAYLAND_DISPLAY"}) unsetenv(v);
  setenv("DISPLAY", display.display.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
  // Has to be set, like DISPLAY, before GTK opens its display; hence the whole environment is
  // prepared before the framework is built.
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GTK_A11Y", "none", 1);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  // Only a run as root switches WebKit's sandbox off; for other users the variable is left as it
  // was.
  if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);

  int rc = 1;
  // Lives outside the block so that its results can be read once the framework is gone. Its
  // framework pointer is not valid after the block.
  Driver driver;
  {
    velmora::shell::DesktopFramework framework;
    driver.framework = &framework;
    driver.steps = first_start_steps(driver);
    // Placed between the two lists, so this picture is taken before the chooser and the drawer are
    // opened by the style steps.
    driver.steps.push_back({"the window after the first start", "", nullptr,
                            (fs::path(artifacts) / "window-first-start.png").string()});
    for (auto& step : style_steps(driver, artifacts)) driver.steps.push_back(std::move(step));
    for (auto& step : driver.steps) {
      // Removes pictures of an earlier run, which could otherwise pass for this run's. A file that
      // does not exist is no error here.
      if (!step.screenshot.empty()) fs::remove(step.screenshot);
    }
    // Must be set before the timer runs, as the initial 0 would fail the first tick. The 240
    // seconds include the program's own start.
    driver.deadline = g_get_monotonic_time() + 240 * G_USEC_PER_SEC;
    auto hooks = velmora::shell::desktop_hooks(framework);
    // Added before the program starts its loop; until the window exists, a tick only watches the
    // deadline.
    g_timeout_add(100, [](gpointer d) -> gboolean { return static_cast<Driver*>(d)->tick(); }, &driver);
    rc = velmora::shell::velmora_main(framework, hooks, {"velmora"});
    // Each call removes one source and returns false when none is left. The timer is still there
    // if the program ended before the steps did, and it must not outlive the framework and driver
    // it points to.
    while (g_source_remove_by_user_data(&driver)) {
    }
  }
  bool ok = !driver.failed && rc == 0;
  if (driver.failed) std::fprintf(stderr, "window run failed: %s\n", driver.failure.c_str());
  // One group, then exactly seven more that each follow a hyphen, makes eight. A key that was
  // never read is empty and fails too.
  if (ok && !std::regex_match(driver.recovery_key, std::regex(R"([0-9A-Za-z]+(-[0-9A-Za-z]+){7})"))) {
    std::fprintf(stderr, "recovery key not in eight groups: %s\n", driver.recovery_key.c_str());
    ok = false;
  }
  // Printed even when the run has already failed, so that style differences found before the
  // failure are not lost.
  for (const auto& m : driver.mismatches) std::fprintf(stderr, "%s\n", m.c_str());
  if (!driver.mismatches.empty()) ok = false;
  std::error_code ec;
  for (const auto& shot : driver.screenshots) {
    if (fs::file_size(shot, ec) < 1000) {
      std::fprintf(stderr, "screenshot missing or empty: %s\n", shot.c_str());
      ok = false;
    } else {
      std::printf("screenshot: %s\n", shot.c_str());
    }
  }
  // Runs after success and failure alike. With the error code passed in, a folder that cannot be
  // removed neither throws nor changes the result.
  fs::remove_all(root, ec);
  return ok ? 0 : 1;
}
