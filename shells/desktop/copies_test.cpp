/*
 * Checks the copy count on a table of fake handles, which the template accepts without any drive
 * host.
 */
#include "shells/desktop/copies.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace velmora::shell {
namespace {

struct FakeHandle {
  bool mounted = true;
  std::uint64_t writing = 0;
  bool is_mounted() const { return mounted; }
  std::uint64_t writing_handle_count() const { return writing; }
};

TEST(Copies, OnlyMountedDrivesCount) {
  std::map<std::string, std::shared_ptr<FakeHandle>> table;
  EXPECT_EQ(sum_copies(table), 0u);
  table["a"] = std::make_shared<FakeHandle>(FakeHandle{true, 2});
  table["b"] = std::make_shared<FakeHandle>(FakeHandle{true, 1});
  table["c"] = std::make_shared<FakeHandle>(FakeHandle{false, 5});  // detached, finishing
  table["d"] = std::make_shared<FakeHandle>(FakeHandle{true, 0});
  // The mounted handles give 2 + 1 + 0 = 3; the 5 writing handles of "c" are left out because it
  // is no longer mounted.
  EXPECT_EQ(sum_copies(table), 3u);
}

}  // namespace
}  // namespace velmora::shell
