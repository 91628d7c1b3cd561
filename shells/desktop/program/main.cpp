// velmora: the desktop program. Without a desktop layer plugged in it runs
// headless: settings, the local data space and the command dispatcher, with
// no window.

#include <memory>
#include <string>
#include <vector>

#include "shells/desktop/headless_framework.hpp"
#include "shells/desktop/startup.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  velmora::shell::HeadlessFramework framework(std::make_shared<velmora::shell::NoOpener>(),
                                             /*announce=*/true);
  return velmora::shell::velmora_main(framework, velmora::shell::DesktopHooks{}, std::move(args));
}
