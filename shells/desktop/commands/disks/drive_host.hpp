#pragma once

// The commands' drive host over the real one: each open disk is a
// MountHandle serving its drive through FUSE.

#include <memory>

#include "shells/desktop/state/app_state.hpp"

namespace velmora::commands {

std::shared_ptr<DriveHost> make_fuse_drive_host();
// The same with an automatic-snapshot policy for every disk it mounts, so
// drives keep live file versions (the disks of a connected cloud space).
std::shared_ptr<DriveHost> make_fuse_drive_host(std::optional<AutoSnapshotPolicy> policy,
                                                WorkerPeriods periods = {});

}  // namespace velmora::commands
