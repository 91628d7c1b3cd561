/*
 * Replaces the global operator new and delete so that a block can be copied before free() takes
 * it. The delete forms here end in watch_free, which shows the block to the watch active on the
 * current thread, if any, and then frees it.
 */
#include "tests/support/freed_memory.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace velmora::testing {

namespace {
thread_local FreedMemoryWatch* active = nullptr;
// Set while a block is being copied: the copy's own allocations are not watched.
thread_local bool recording = false;

void watch_free(void* p, std::size_t n) {
  if (p && active && !recording) {
    // record() grows blocks_, which frees the old array through this same operator delete; without
    // the flag that free would re-enter record() in the middle of emplace_back.
    recording = true;
    // Unsized deletes pass 0; malloc_usable_size may then give more bytes than were requested.
    active->record(p, n ? n : malloc_usable_size(p));
    recording = false;
  }
  std::free(p);
}
}  // namespace

FreedMemoryWatch::FreedMemoryWatch() { active = this; }
FreedMemoryWatch::~FreedMemoryWatch() { stop(); }

void FreedMemoryWatch::stop() {
  // Stopping twice, or after another watch took over, changes nothing.
  if (active == this) active = nullptr;
}

void FreedMemoryWatch::record(const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  blocks_.emplace_back(b, b + n);
}

bool FreedMemoryWatch::saw(ByteView needle) const {
  // A needle spread over two blocks is not found.
  return std::any_of(blocks_.begin(), blocks_.end(), [&](const Bytes& block) {
    return std::search(block.begin(), block.end(), needle.begin(), needle.end()) != block.end();
  });
}

}  // namespace velmora::testing

// Plain malloc and free underneath, so sanitizers still see every block.
void* operator new(std::size_t n) {
  // malloc(0) may return null, which would look like exhausted memory.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { velmora::testing::watch_free(p, 0); }
void operator delete[](void* p) noexcept { velmora::testing::watch_free(p, 0); }
void operator delete(void* p, std::size_t n) noexcept { velmora::testing::watch_free(p, n); }
void operator delete[](void* p, std::size_t n) noexcept { velmora::testing::watch_free(p, n); }
void operator delete(void* p, const std::nothrow_t&) noexcept {
  velmora::testing::watch_free(p, 0);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  velmora::testing::watch_free(p, 0);
}
