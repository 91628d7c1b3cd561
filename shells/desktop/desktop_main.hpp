#pragma once
// The desktop layer's hooks for start-up: close, tray, quit and lock, the
// file-manager actions, the sleep watch, the switches and quit_force.
#include <memory>

#include "shells/desktop/startup.hpp"
#include "shells/desktop/switches.hpp"

namespace velmora::shell {

class DesktopFramework;

struct DesktopExtras {
  // Copies running on the mounted drives (none known without the drive host).
  std::function<std::uint64_t(AppState&)> copies_in_progress = {};
  // The mounted disk holding a path, for the switches.
  std::function<std::optional<ResolvedFile>(AppState&, const std::string&)> resolve_mounted_path = {};
};

// Hooks bound to framework, which must outlive them.
DesktopHooks desktop_hooks(DesktopFramework& framework, DesktopExtras extras = {});

}  // namespace velmora::shell
