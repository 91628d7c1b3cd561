#include "platform/webview/json_guard.hpp"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace velmora::platform::webview {
namespace {
thread_local int wipe_depth = 0;
}  // namespace

WipeFreed::WipeFreed() noexcept { ++wipe_depth; }
WipeFreed::~WipeFreed() { --wipe_depth; }

[[gnu::noinline]] void scrub_stack() noexcept {
  char area[64 * 1024];
  ::explicit_bzero(area, sizeof area);
  asm volatile("" : : "r"(area) : "memory");
}

void wipe_and_free(void* p) noexcept {
  if (p != nullptr && wipe_depth > 0) ::explicit_bzero(p, ::malloc_usable_size(p));
  std::free(p);
}

bool json_depth_within(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

}  // namespace velmora::platform::webview

// The program's new and delete: as the library's, on malloc and free, with
// the overwrite of a WipeFreed scope; outside one a delete costs one
// thread-local read more. Both are ours so that every block new hands out
// goes back through the same pair (the sanitizers check the pairing).
[[gnu::weak]] void* operator new(std::size_t n) {
  for (;;) {
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    std::new_handler h = std::get_new_handler();
    if (h == nullptr) throw std::bad_alloc();
    h();
  }
}
[[gnu::weak]] void* operator new[](std::size_t n) { return ::operator new(n); }
[[gnu::weak]] void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (...) {
    return nullptr;
  }
}
[[gnu::weak]] void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return ::operator new(n, std::nothrow); }
[[gnu::weak]] void operator delete(void* p) noexcept { velmora::platform::webview::wipe_and_free(p); }
[[gnu::weak]] void operator delete[](void* p) noexcept { velmora::platform::webview::wipe_and_free(p); }
[[gnu::weak]] void operator delete(void* p, std::size_t) noexcept { velmora::platform::webview::wipe_and_free(p); }
[[gnu::weak]] void operator delete[](void* p, std::size_t) noexcept { velmora::platform::webview::wipe_and_free(p); }
[[gnu::weak]] void operator delete(void* p, const std::nothrow_t&) noexcept { velmora::platform::webview::wipe_and_free(p); }
[[gnu::weak]] void operator delete[](void* p, const std::nothrow_t&) noexcept { velmora::platform::webview::wipe_and_free(p); }
