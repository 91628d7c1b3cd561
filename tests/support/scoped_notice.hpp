#pragma once

// A process-wide notice (a flag that code raises and a reader takes, clearing
// it) cleared when a test's scope starts and again when it ends, so no test
// sees a notice another test raised and none leaks one into the next.

namespace velmora::testing {

template <auto Take>
class ScopedNotice {
 public:
  ScopedNotice() { (void)Take(); }
  ~ScopedNotice() { (void)Take(); }
  ScopedNotice(const ScopedNotice&) = delete;
  ScopedNotice& operator=(const ScopedNotice&) = delete;
};

}  // namespace velmora::testing
