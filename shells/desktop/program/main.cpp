// velmora: the desktop program. With a display, the page shows in its window
// with a tray icon; without one (or with "--loopback") the page is served on
// 127.0.0.1 and the address to open is printed (the tray icon still shows
// when a display exists).

#include <string>
#include <vector>

#include "shells/desktop/commands/register.hpp"
#include "shells/desktop/desktop_framework.hpp"
#include "shells/desktop/desktop_main.hpp"
#include "shells/desktop/startup.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  velmora::shell::DesktopFramework framework;
  auto hooks = velmora::shell::desktop_hooks(
      framework, velmora::shell::DesktopExtras{
                     .copies_in_progress =
                         [](velmora::shell::AppState&) {
                           return static_cast<std::uint64_t>(velmora::commands::registered_copies_in_progress());
                         },
                     .resolve_mounted_path = [](velmora::shell::AppState&, const std::string& path)
                         -> std::optional<velmora::shell::ResolvedFile> {
                       auto found = velmora::commands::registered_resolve_mounted_path(path);
                       if (!found) return std::nullopt;
                       return velmora::shell::ResolvedFile{found->space, found->name, found->path};
                     }});
  return velmora::shell::velmora_main(framework, hooks, std::move(args));
}
