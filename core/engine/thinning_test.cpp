#include "core/engine/thinning.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace velmora {
namespace {

constexpr std::uint64_t kThinningHour = 3600;
constexpr std::uint64_t kDay = 86400;
constexpr std::uint64_t kWeek = 604800;
// Aligned on whole weeks (and so on days and hours) counted from 1970.
constexpr std::uint64_t kNow = 3000 * kWeek;

AutoSnapshotPolicy defaults() { return AutoSnapshotPolicy{}; }

// The retention the mount command sets: everything of the last 30 days.
AutoSnapshotPolicy mount_policy() {
  AutoSnapshotPolicy p;
  p.keep_all_secs = 30 * kDay;
  return p;
}

struct ThinCase {
  std::string name;
  AutoSnapshotPolicy policy;
  std::uint64_t now;
  // (seq, created_at) in list order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> autos;
  std::vector<std::uint64_t> deleted;
};
void PrintTo(const ThinCase& c, std::ostream* os) { *os << c.name; }

class Thinning : public ::testing::TestWithParam<ThinCase> {};

TEST_P(Thinning, DeletesWhatTheBucketsDoNotKeep) {
  const ThinCase& c = GetParam();
  EXPECT_EQ(thin_auto_snapshots(c.autos, c.policy, c.now), c.deleted);
}

const std::uint64_t kHourStart = kNow - 5 * kThinningHour;

INSTANTIATE_TEST_SUITE_P(
    Buckets, Thinning,
    ::testing::Values(
        ThinCase{"Empty", defaults(), kNow, {}, {}},
        ThinCase{"NewestKeptWhateverItsAge", defaults(), kNow, {{7, kNow - 2000 * kDay}}, {}},
        // B and C in one clock hour: C (older) goes.
        ThinCase{"SameHourOlderGoes",
                 defaults(),
                 kNow,
                 {{1, kHourStart + 100}, {2, kHourStart + 1800}, {3, kNow - 10}},
                 {1}},
        // The newest claims no bucket: B survives even in A's hour.
        ThinCase{"NewestClaimsNoBucket",
                 defaults(),
                 kNow,
                 {{1, kHourStart + 100}, {2, kHourStart + 1800}, {3, kHourStart + 2000}},
                 {1}},
        ThinCase{"OtherHoursKept",
                 defaults(),
                 kNow,
                 {{1, kNow - 3 * kThinningHour}, {2, kNow - 2 * kThinningHour}, {3, kNow - kThinningHour}},
                 {}},
        // Beyond the hourly window: one per day, then one per week.
        ThinCase{"SameDay",
                 defaults(),
                 kNow,
                 {{1, kNow - 3 * kDay + kThinningHour}, {2, kNow - 3 * kDay + 2 * kThinningHour}, {3, kNow}},
                 {1}},
        ThinCase{"SameWeek",
                 defaults(),
                 kNow,
                 {{1, kNow - 40 * kDay}, {2, kNow - 39 * kDay}, {3, kNow}},
                 {1}},
        ThinCase{"OlderThanEveryWindow",
                 defaults(),
                 kNow,
                 {{1, kNow - 400 * kDay}, {2, kNow - 366 * kDay}, {3, kNow}},
                 {2, 1}},
        // Mount values: the last 30 days all kept, one per week up to a year.
        ThinCase{"MountPolicy",
                 mount_policy(),
                 kNow,
                 {{1, kNow - 41 * kDay},
                  {2, kNow - 40 * kDay},
                  {3, kNow - 29 * kDay},
                  {4, kNow - 29 * kDay + 60},
                  {5, kNow - kThinningHour},
                  {6, kNow - kThinningHour + 60},
                  {7, kNow - 400 * kDay},
                  {8, kNow}},
                 {1, 7}},
        // keep_all at or above a window hides it.
        ThinCase{"KeepAllHidesTheHourlyWindow",
                 [] {
                   AutoSnapshotPolicy p;
                   p.keep_all_secs = 2 * kDay;
                   return p;
                 }(),
                 kNow,
                 {{1, kHourStart + 100}, {2, kHourStart + 200}, {3, kNow}},
                 {}},
        // A creation time after now has age 0 (no wrap to a huge age).
        ThinCase{"FutureTimesHaveAgeZero",
                 defaults(),
                 kNow,
                 {{1, kNow + 50}, {2, kNow + 100}, {3, kNow + 2 * kThinningHour}},
                 {1}},
        // Equal times keep their list order: the first listed counts as newer.
        ThinCase{"EqualTimesInListOrder",
                 defaults(),
                 kNow,
                 {{1, kNow - 10}, {2, kNow - 10}, {3, kNow - 10}},
                 {3}},
        // The visiting order is newest first, whatever the list order.
        ThinCase{"ListOrderDoesNotMatter",
                 defaults(),
                 kNow,
                 {{3, kNow - 10}, {1, kHourStart + 100}, {2, kHourStart + 1800}},
                 {1}},
        // Bucket borders are whole weeks since 1970, not weeks back from now.
        ThinCase{"WeekBordersFromTheEpoch",
                 defaults(),
                 kNow,
                 {{1, kNow - 35 * kDay - 1}, {2, kNow - 35 * kDay}, {3, kNow}},
                 {}}),
    [](const ::testing::TestParamInfo<ThinCase>& info) { return info.param.name; });

}  // namespace
}  // namespace velmora
