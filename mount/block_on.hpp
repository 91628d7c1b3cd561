#pragma once

// mount_block_on runs one operation of the file-system layer or the engine to
// its end on the calling thread and returns its result. Those operations are
// plain blocking calls here (their own concurrency runs on the shared I/O
// pool), so a dispatcher thread, the per-disk worker and a blocking thread of
// the shell all wait the same way, and the caller's locks (the FileSystem
// mutex, the save lock) stay held across the wait.

#include <functional>
#include <utility>

namespace velmora {

template <class Operation>
decltype(auto) mount_block_on(Operation&& operation) {
  return std::invoke(std::forward<Operation>(operation));
}

}  // namespace velmora
