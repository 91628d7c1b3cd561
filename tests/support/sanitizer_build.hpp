#pragma once

// Whether this is one of the sanitizer builds, whose instrumented code runs
// many times slower than the plain build. Tests that move much data take a
// smaller size there and keep their full size in the plain build. The
// compiler tells (GCC by macros, Clang by its feature test), so a build made
// by hand with a sanitizer gets the smaller sizes too.

namespace velmora {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif
#else
inline constexpr bool kSanitizerBuild = false;
#endif

}  // namespace velmora
