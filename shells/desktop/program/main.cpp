// velmora: the desktop program. With a display, the page shows in its window
// with a tray icon; without one (or with "--loopback") the page is served on
// 127.0.0.1 and the address to open is printed (the tray icon still shows
// when a display exists).

#include <string>
#include <vector>

#include "shells/desktop/host/desktop_framework.hpp"
#include "shells/desktop/program/desktop_hooks.hpp"
#include "shells/desktop/program/startup.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  velmora::shell::DesktopFramework framework;
  auto hooks = velmora::shell::desktop_hooks(framework);
  return velmora::shell::velmora_main(framework, hooks, std::move(args));
}
