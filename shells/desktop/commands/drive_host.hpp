#pragma once

// The commands' drive host over the real one: each open disk is a
// MountHandle serving its drive through FUSE.

#include <memory>

#include "shells/desktop/commands/state.hpp"

namespace velmora::commands {

std::shared_ptr<DriveHost> make_fuse_drive_host();

}  // namespace velmora::commands
