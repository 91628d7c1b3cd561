#pragma once

// Every persisted record of a data space and of its disks, in one include.

#include "core/account_records.hpp"  // IWYU pragma: export
#include "core/disk_state.hpp"       // IWYU pragma: export
