// The loopback host with the bridge test page (or the folder given), for the
// browser tests and the benchmark: prints the address to open, then serves
// until its input closes or it is ended.
#include <glib-unix.h>
#include <glib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/webview/loopback_host.hpp"
#include "tests/webview/test_commands.hpp"
#include "tests/webview/test_pages.hpp"

int main(int argc, char** argv) {
  namespace wv = velmora::platform::webview;
  std::filesystem::path folder = argc > 1 ? argv[1] : VELMORA_TEST_PAGE_DIR;
  velmora::testing::MapPages pages;
  for (auto& e : std::filesystem::directory_iterator(folder)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    pages.files["/" + e.path().filename().string()] = s.str();
  }
  // The bridge script is the program's own.
  std::ifstream lb(VELMORA_UI_DIR "/loopback.js", std::ios::binary);
  std::stringstream lbs;
  lbs << lb.rdbuf();
  pages.files["/loopback.js"] = lbs.str();

  wv::LoopbackHost host(pages);
  host.set_command_handler(velmora::testing::test_commands(host, nullptr));
  // Sent before any page listens: it must still arrive.
  host.emit("early-event", R"({"prima":true})");
  if (!host.start()) return 1;
  std::printf("%s\n", host.address().c_str());
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, [](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop);
  g_unix_signal_add(SIGINT, [](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop);
  g_main_loop_run(loop);
  host.stop();
  g_main_loop_unref(loop);
  return 0;
}
