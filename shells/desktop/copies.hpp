#pragma once

// The count of copies still running: over the open disks whose drive is
// still mounted, the open file handles that received a write. Quit, lock on
// close and sign-out look at it.

#include <cstdint>

#include "shells/desktop/app_state.hpp"

namespace velmora::shell {

// Any table of (key, shared handle) whose handles answer is_mounted() and
// writing_handle_count().
template <class Table>
std::uint64_t sum_copies(const Table& table) {
  std::uint64_t copies = 0;
  for (const auto& [key, handle] : table) {
    if (handle && handle->is_mounted()) copies += handle->writing_handle_count();
  }
  return copies;
}

// Holds the open-disk table's lock for the whole sum. A template so that it
// compiles only where the drive host's MountHandle is known.
template <class Handle = MountHandle>
std::uint64_t copies_in_progress(AppState& state) {
  auto disks = state.lock_open_disks();
  std::uint64_t copies = 0;
  for (const auto& [key, ptr] : *disks) {
    if (!ptr) continue;
    Handle& handle = *ptr;
    if (handle.is_mounted()) copies += handle.writing_handle_count();
  }
  return copies;
}

}  // namespace velmora::shell
