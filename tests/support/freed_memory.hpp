#pragma once

// Watches what this thread hands back to the heap: while a watch is active,
// every block freed through operator delete is copied before it goes, so a
// test can check that no secret outlived the buffer that held it. Linking
// this file replaces the global operator new and delete of the test binary.

#include <cstddef>
#include <vector>

#include "types/bytes.hpp"

namespace velmora::testing {

class FreedMemoryWatch {
 public:
  // Starts watching this thread's frees; watches do not nest.
  FreedMemoryWatch();
  ~FreedMemoryWatch();
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  // Stops watching; later frees are not recorded.
  void stop();
  // Blocks freed while watching.
  std::size_t blocks() const { return blocks_.size(); }
  // True when a block freed while watching held these bytes.
  bool saw(ByteView needle) const;

  // Called by the replaced operator delete.
  void record(const void* p, std::size_t n);

 private:
  std::vector<Bytes> blocks_;
};

}  // namespace velmora::testing
