// The WebKitGTK window under Xvfb with a private session bus: its size, the
// page bridge and its refusals, the page's policy, close requests and the
// tray with the shell's close/quit logic behind them.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/tray/tray.hpp"
#include "platform/webview/window_host.hpp"
#include "shells/desktop/host/window_control.hpp"
#include "tests/webview/child.hpp"
#include "tests/webview/test_commands.hpp"
#include "tests/webview/test_pages.hpp"

namespace velmora {
namespace {

using nlohmann::json;
namespace wv = platform::webview;

// Runs the default main context on this thread while waiting, which is what lets GTK and WebKit
// callbacks happen in these tests. Iterations don't block, so the limit is checked even when no
// event comes; the 2 ms pause applies only when nothing is pending. A condition already true
// returns without running the loop.
bool spin_until(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(2000);
  }
  return true;
}

// Keys carry the leading slash that MapPages::load looks up ("/" becomes "/index.html"). A file
// that can't be opened is stored empty, and shows up later as a page that never reports.
testing::MapPages test_page() {
  testing::MapPages pages;
  for (const char* name : {"index.html", "app.js"}) {
    std::ifstream f(std::string(VELMORA_TEST_PAGE_DIR) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    pages.files[std::string("/") + name] = s.str();
  }
  return pages;
}

// Runs an async function body in the page and returns its JSON result.
std::optional<json> run_js(WebKitWebView* view, const std::string& body) {
  // The callback fills this from inside spin_until, on the same thread, so it needs no lock.
  struct Out {
    bool done = false;
    std::optional<json> value;
  } out;
  // The null world name runs the body in the page's own script world, so it sees what the page
  // sees, such as window.__VELMORA__. A promise the body awaits is settled before the callback
  // comes.
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (v) {
          char* text = jsc_value_to_json(v, 0);
          // Parsing without exceptions gives a discarded value on bad text; a throw here would
          // have to pass through GLib's C frames.
          if (text) o->value = json::parse(text, nullptr, false);
          g_free(text);
          g_object_unref(v);
        } else {
          ADD_FAILURE() << (err ? err->message : "script failed");
          if (err) g_error_free(err);
        }
        // Set after a script error too, so the wait ends at once and run_js returns nullopt beside
        // the recorded failure.
        o->done = true;
      },
      &out);
  if (!spin_until([&] { return out.done; })) return std::nullopt;
  return out.value;
}

// Gives each test a new window with the test page loading in it. pages is declared before host so
// that it outlives the window it serves.
struct WindowFixture : ::testing::Test {
  testing::MapPages pages = test_page();
  std::unique_ptr<wv::WindowHost> host;
  std::optional<json> report;
  int handled = 0;

  void SetUp() override {
    host = std::make_unique<wv::WindowHost>(pages);
    auto inner = testing::test_commands(*host, [this](json r) { report = std::move(r); });
    // Counts a call before passing it on, so handled tells whether a message got as far as the
    // commands, whatever the answer was.
    host->set_command_handler([this, inner](const std::string& n, const std::string& a, wv::Responder r) {
      ++handled;
      inner(n, a, r);
    });
    host->emit("early-event", R"({"prima":true})");  // before the page exists
    host->load();
    host->show();
  }
  void TearDown() override {
    // The window goes first, then the loop runs up to 5 s for the work its destruction queued, so
    // that it doesn't spill into the next test.
    host.reset();
    spin_until([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(5));
  }
};

TEST_F(WindowFixture, OpensAtItsSizeAndKeepsItsMinimum) {
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(host->window()); }));
  int w = 0, h = 0;
  // The size settles through events, so it is polled; w and h keep the last value for the failure
  // text.
  ASSERT_TRUE(spin_until([&] {
    gtk_window_get_size(GTK_WINDOW(host->window()), &w, &h);
    return w == 980 && h == 660;
  })) << w << "x" << h;
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(host->window())), "Velmora");
  // Asks for less than the minimum in both directions: 300x200 must end as 720x480.
  gtk_window_resize(GTK_WINDOW(host->window()), 300, 200);
  // Waits for any change of width, not for 720, so that a wrong minimum fails the comparisons
  // below with its real value.
  ASSERT_TRUE(spin_until([&] {
    gtk_window_get_size(GTK_WINDOW(host->window()), &w, &h);
    return w != 980;
  })) << w << "x" << h;
  EXPECT_EQ(w, 720);
  EXPECT_EQ(h, 480);
}

TEST_F(WindowFixture, BridgeAnswersEachCallOnceAndDeliversEvents) {
  // The page runs its calls by itself and sends the results through the "report" command;
  // everything below reads that one object.
  ASSERT_TRUE(spin_until([&] { return report.has_value(); })) << "the page reported nothing";
  const json& r = *report;
  EXPECT_EQ(r["hasBridge"], true);
  EXPECT_EQ(r["echo"], (json{{"ok", true}, {"v", {{"a", 1}, {"b", "è"}}}}));
  // A call made without arguments reaches the command as {}, which echo sends back.
  EXPECT_EQ(r["noArgs"], (json{{"ok", true}, {"v", json::object()}}));
  EXPECT_EQ(r["fail"], (json{{"ok", false}, {"type", "string"}, {"e", "Disco non trovato."}}));
  // "nessuno" matches no name in test_commands and falls through to its last reject.
  EXPECT_EQ(r["unknown"], (json{{"ok", false}, {"type", "string"}, {"e", "Command nessuno not found"}}));
  EXPECT_EQ(r["later"], (json{{"ok", true}, {"v", "più tardi"}}));
  // The event emitted in SetUp, before load(), must be kept for the page and delivered exactly
  // once.
  EXPECT_EQ(r["early"], json::parse(R"([{"prima":true}])"));
  // emit-in-order sends 2 from a thread it joins and only then sends 3 itself, so the array must
  // hold them in that order.
  EXPECT_EQ(r["live"], json::parse(R"([{"n":1,"t":"ciao"},{"n":2},{"n":3}])"));
  // The policy came with the page: no inline script, no image from
  // elsewhere; data images and inline styles work.
  EXPECT_EQ(r["inlineRan"], false);
  EXPECT_EQ(r["externalImage"], "refused");
  EXPECT_EQ(r["dataImage"], "loaded");
  EXPECT_EQ(r["inlineStyle"], "rgb(1, 2, 3)");
  // Joined into one string because the order of the violations doesn't matter, and a longer name
  // such as script-src-elem also matches.
  std::string directives;
  for (auto& v : r["violations"]) directives += v["directive"].get<std::string>() + " ";
  EXPECT_NE(directives.find("script-src"), std::string::npos) << directives;
  EXPECT_NE(directives.find("img-src"), std::string::npos) << directives;
}

TEST_F(WindowFixture, RefusesMessagesWithoutTheBridgeSecretAndNavigationAway) {
  ASSERT_TRUE(spin_until([&] { return report.has_value(); }));
  // Read after the report, when the calls that led to it are already counted.
  int before = handled;
  // Posts straight to the message handler with a wrong s value, going round the page's own bridge
  // object. The answer must be a refusal and handled must not move.
  auto forged = run_js(host->view(), R"(
    const r = await window.webkit.messageHandlers.velmora.postMessage(
        JSON.stringify({ s: 'indovinato', k: 'invoke', cmd: 'echo', args: {} }));
    return JSON.parse(r);)");
  ASSERT_TRUE(forged);
  EXPECT_EQ(*forged, (json{{"ok", false}, {"error", "Richiesta rifiutata."}}));
  EXPECT_EQ(handled, before);

  // Navigation away and new windows are refused; the page stays ours.
  auto away = run_js(host->view(), R"(
    window.open('https://example.com/');
    location.href = 'http://127.0.0.1:9/';
    await new Promise((r) => setTimeout(r, 300));
    return await window.__VELMORA__.invoke('echo', { still: location.href });)");
  // Had the page been left, its script would have died with it and no answer would come. An echo
  // after 300 ms shows that both the page and its bridge still work.
  ASSERT_TRUE(away);
  EXPECT_EQ(*away, (json{{"still", "velmora://app/index.html"}}));
  EXPECT_STREQ(webkit_web_view_get_uri(host->view()), "velmora://app/index.html");
}

// The tray and close requests driving the shell's close/quit logic.
TEST_F(WindowFixture, CloseHidesAndTrayShowsAndQuits) {
  // The delete event below needs the GdkWindow, which exists only once the widget is realized.
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(host->window()); }));
  std::vector<std::string> done;
  shell::WindowPorts ports;
  // With "keep", a close request must hide the window rather than end the program; quitting from
  // the tray must still end it.
  ports.close_action = [] { return std::string("keep"); };
  ports.copies_in_progress = [] { return std::uint64_t{0}; };
  ports.show_window = [&] { host->show(); };
  ports.hide_window = [&] { host->hide(); };
  // Destroy and exit are only recorded: the test process has to go on, and TearDown releases the
  // window.
  ports.destroy_window = [&] { done.push_back("destroy"); };
  ports.exit = [&](int c) { done.push_back("exit " + std::to_string(c)); };
  auto control = std::make_shared<shell::WindowControl>(ports);
  host->set_close_handler([control] { control->on_close_request(); });

  platform::tray::IndicatorTray tray;
  std::string error;
  ASSERT_TRUE(tray.build({"velmora-test", "Velmora", "", {{"show", "Apri Velmora"}, {"quit", "Esci"}}}, &error))
      << error;
  tray.on_menu([control](const std::string& id) { control->on_tray_menu(id); });

  GdkEvent* ev = gdk_event_new(GDK_DELETE);
  // gdk_event_free releases the event's window, so the event needs a reference of its own.
  ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(host->window())));
  gtk_main_do_event(ev);
  gdk_event_free(ev);
  ASSERT_TRUE(spin_until([&] { return !host->visible(); }));
  ASSERT_NE(host->window(), nullptr);  // hidden, not closed

  // The item standing in for the left click is "Apri Velmora".
  GList* items = gtk_container_get_children(GTK_CONTAINER(tray.menu()));
  ASSERT_EQ(g_list_length(items), 2u);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items->data)), "Apri Velmora");
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items->next->data)), "Esci");
  EXPECT_EQ(tray.activation_item(), items->data);
  gtk_menu_item_activate(GTK_MENU_ITEM(tray.activation_item()));
  ASSERT_TRUE(spin_until([&] { return host->visible(); }));
  // Activation runs the handler before it returns, so done can be compared without spinning. The
  // order counts: destroy, then exit 0.
  gtk_menu_item_activate(GTK_MENU_ITEM(items->next->data));
  // Frees only the list; the items belong to the menu. Both uses of items->next come before it.
  g_list_free(items);
  EXPECT_EQ(done, (std::vector<std::string>{"destroy", "exit 0"}));
}

}  // namespace
}  // namespace velmora

// A private display and session bus for the whole binary, gone in every path
// (also when the binary dies: the children die with it).
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  velmora::testing::VirtualDisplay display;
  velmora::testing::PrivateBus bus;
  if (display.display.empty() || bus.address.empty()) {
    std::fprintf(stderr, "Xvfb or dbus-daemon could not be started\n");
    return 1;
  }
  // A writable array, since mkdtemp puts the real name in place of the X's.
  char runtime[] = "/tmp/velmora-window-test-XXXXXX";
  if (!mkdtemp(runtime)) return 1;
  // The environment must be complete before gtk_init_check, which opens the display named here.
  setenv("DISPLAY", display.display.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", runtime, 1);
  setenv("GDK_BACKEND", "x11", 1);
  // No accessibility bus: it would start services beside the test.
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GTK_A11Y", "none", 1);
  // Keeps a developer's own Wayland session out of the test.
  unsetenv("WAYLAND_DISPLAY");
  // Software rendering in a container without a GPU.
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  // WebKit's sandbox is turned off only when running as root; other users keep it.
  if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "GTK could not open the display %s\n", display.display.c_str());
    return 1;
  }
  // The result is held so that the runtime directory can be removed before returning.
  int rc = RUN_ALL_TESTS();
  std::filesystem::remove_all(runtime);
  return rc;
}
