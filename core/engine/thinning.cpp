/*
 * Picks the automatic snapshots to delete by walking a newest-first copy of the list, where a
 * snapshot's age chooses a bucket width and the first to reach a bucket keeps it.
 */
#include "core/engine/thinning.hpp"

#include <algorithm>
#include <set>

namespace velmora {

std::vector<std::uint64_t> thin_auto_snapshots(
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& autos,
    const AutoSnapshotPolicy& policy, std::uint64_t now) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> order = autos;
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });

  // (bucket width, bucket number): the width tells the kinds apart.
  std::set<std::pair<std::uint64_t, std::uint64_t>> claimed;
  std::vector<std::uint64_t> doomed;
  for (std::size_t i = 1; i < order.size(); ++i) {
    const auto [seq, created_at] = order[i];
    const std::uint64_t age = created_at > now ? 0 : now - created_at;
    if (age < policy.keep_all_secs) continue;
    std::uint64_t width = 0;
    if (age < policy.hourly_window_secs) {
      width = kHourBucketSecs;
    } else if (age < policy.daily_window_secs) {
      width = kDayBucketSecs;
    } else if (age < policy.weekly_window_secs) {
      width = kWeekBucketSecs;
    } else {
      doomed.push_back(seq);
      continue;
    }
    // Whole division numbers the buckets: with hourly width, 10700 and 7300 both give 2, so 7300,
    // visited later, is deleted. emplace reports false for a bucket already claimed.
    if (!claimed.emplace(width, created_at / width).second) doomed.push_back(seq);
  }
  return doomed;
}

}  // namespace velmora
