#pragma once
// What a page's message may be before any JSON code walks it, and how the
// buffers that carried a command's arguments are cleared once the command
// took them. nlohmann's writer, copy and comparison recurse once per level:
// a message nested 100,000 deep ends the process on the stack, so the depth
// is checked on the text, before anything recurses.
#include <string.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform::webview {

// No command takes arguments deeper than a list of storage records inside
// the arguments inside the message; this leaves ample room.
inline constexpr int kMaxMessageDepth = 16;
// The most one command call may carry (the message with its arguments): no
// command takes more than a few kilobytes, and a larger one cost its size
// several times over in memory that the allocator kept.
inline constexpr std::size_t kMaxCallBytes = std::size_t{1} << 20;

// True when the JSON text nests arrays and objects at most max_depth deep.
// Brackets inside strings do not count; the text need not be valid JSON.
bool json_depth_within(std::string_view text, int max_depth = kMaxMessageDepth);

// Overwrites every byte the string holds or held within its capacity, then
// empties it. The compiler may not drop the writes (explicit_bzero).
inline void wipe(std::string& s) {
  if (s.capacity() > 0) {
    s.resize(s.capacity());
    ::explicit_bzero(s.data(), s.size());
  }
  s.clear();
}

// While one lives on a thread, every block that thread frees through C++'s
// delete is overwritten first. A command's arguments pass through buffers
// that no caller sees (the JSON reader's token buffers, the HTTP library's
// request body and answer): freed as they are, a password stayed readable in
// the process's memory long after the call. Scopes nest.
class WipeFreed {
 public:
  WipeFreed() noexcept;
  ~WipeFreed();
  WipeFreed(const WipeFreed&) = delete;
  WipeFreed& operator=(const WipeFreed&) = delete;
};

// Overwrites the stack below the caller: the frames of a call that just
// returned (a request's read buffers) go with it.
void scrub_stack() noexcept;

// free(p), overwriting the block first inside a WipeFreed scope.
void wipe_and_free(void* p) noexcept;

// Every string in a JSON tree (keys too where the type allows it), without
// recursion, then the tree is emptied.
template <class Json>
void wipe_json(Json& root) {
  std::vector<Json*> todo{&root};
  while (!todo.empty()) {
    Json* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      wipe(v->template get_ref<std::string&>());
    } else if (v->is_array() || v->is_object()) {
      for (auto& child : *v) todo.push_back(&child);
    }
  }
  root = nullptr;
}

}  // namespace velmora::platform::webview
