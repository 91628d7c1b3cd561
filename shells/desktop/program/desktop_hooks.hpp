#pragma once
// The desktop layer's hooks for start-up: close, tray, quit and lock, the
// file-manager actions, the sleep watch, the switches and quit_force.
#include <memory>

#include "shells/desktop/program/startup.hpp"
#include "shells/desktop/host/switches.hpp"

namespace velmora::shell {

class DesktopFramework;

// Hooks bound to framework, which must outlive them. Every one reaches the
// application state the framework manages.
DesktopHooks desktop_hooks(DesktopFramework& framework);

}  // namespace velmora::shell
