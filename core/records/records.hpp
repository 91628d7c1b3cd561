#pragma once

// Every persisted record of a data space and of its disks, in one include.

#include "core/records/account_records.hpp"  // IWYU pragma: export
#include "core/records/disk_state.hpp"       // IWYU pragma: export
