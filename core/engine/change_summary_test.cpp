/*
 * Checks the change summary, the size history, the snapshot counter and the size figures, mostly
 * through tables of cases. Small helpers turn short literals into file indexes, with ids made of
 * one repeated byte, so that equal numbers mean equal inodes or nodes. Where a group holds several
 * files, the tests check counts or properties of the listed names, since the iteration order
 * decides which ones are listed. The parameterised suites take their test names from the `name`
 * field of their rows.
 */
#include "core/engine/change_summary.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "core/records/disk_keys.hpp"

namespace velmora {
namespace {

Bytes summary_filled(std::size_t n, std::uint8_t b) { return Bytes(n, b); }

// One file of an index: inode number, path, node number.
struct F {
  std::uint8_t inode;
  std::string path;
  // Stands for the file's content: the same number in both indexes means an unchanged node.
  std::uint8_t node;
};

// Keyed by inode: a number repeated in `files` would overwrite the earlier file and make the
// counts wrong.
FileIndex index_of(const std::vector<F>& files) {
  FileIndex out;
  for (const F& f : files)
    out[InodeId::from(summary_filled(16, f.inode))] = {f.path, NodeId::from(summary_filled(32, f.node))};
  return out;
}

// Counts per group (names listed + more), and whichever names must appear.
struct SummaryCase {
  const char* name;
  std::vector<F> older;
  std::vector<F> newer;
  // {listed, more} for added, modified, deleted, renamed.
  std::array<std::pair<std::size_t, std::uint32_t>, 4> counts;
  VersionSummary exact;  // compared whole when `check_exact`
  // Left false where a group has more than one name, because their order is not fixed.
  bool check_exact = false;
};
// Makes a failing row print its name instead of the raw bytes of the struct.
void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }

// Leaves the `more` counters at their default, so it can only describe groups whose names are all
// listed.
VersionSummary exact_summary(std::vector<std::string> added, std::vector<std::string> modified,
                             std::vector<std::string> deleted, std::vector<RenamePair> renamed) {
  VersionSummary s;
  s.added.names = std::move(added);
  s.modified.names = std::move(modified);
  s.deleted.names = std::move(deleted);
  s.renamed.pairs = std::move(renamed);
  return s;
}

class SummarizeChanges : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(SummarizeChanges, FollowsTheTable) {
  const SummaryCase& c = GetParam();
  const VersionSummary s = summarize_changes(index_of(c.older), index_of(c.newer));
  const std::array<std::pair<std::size_t, std::uint32_t>, 4> got = {
      std::pair{s.added.names.size(), s.added.more},
      std::pair{s.modified.names.size(), s.modified.more},
      std::pair{s.deleted.names.size(), s.deleted.more},
      std::pair{s.renamed.pairs.size(), s.renamed.more}};
  EXPECT_EQ(got, c.counts);
  if (c.check_exact) {
    EXPECT_EQ(s, c.exact);
  }
  // A value-initialised array is all zeros; `empty()` is thus checked on every row, also on those
  // without an exact summary.
  const bool all_zero = c.counts == decltype(c.counts){};
  EXPECT_EQ(s.empty(), all_zero);
}

// Inodes, path suffixes and node numbers rise together: numbered(20, 4, "s", 60) gives inodes 20
// to 23, paths "s/f0" to "s/f3" and nodes 60 to 63. Calls that are joined need separate inode
// ranges.
std::vector<F> numbered(std::uint8_t first, int n, const std::string& dir, std::uint8_t node) {
  std::vector<F> out;
  for (int i = 0; i < n; ++i)
    out.push_back(F{static_cast<std::uint8_t>(first + i), dir + "/f" + std::to_string(i),
                    static_cast<std::uint8_t>(node + i)});
  return out;
}

std::vector<F> joined(std::vector<F> a, const std::vector<F>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Counts read {listed, more} in the order added, modified, deleted, renamed. In "one_of_each"
// inode 4 changes its name and inode 5 both folder and node, hence two renames and a single
// modification. In "mixed_many" inodes 1 to 4 exist only in the older index (deleted, 3 + 1), 40
// to 46 only in the newer (added, 3 + 4), and 20 to 23 move from "r" to "s" with other nodes
// (renamed, 3 + 1, none modified).
INSTANTIATE_TEST_SUITE_P(
    Cases, SummarizeChanges,
    ::testing::Values(
        SummaryCase{"both_empty", {}, {}, {}, VersionSummary{}, true},
        SummaryCase{"unchanged",
                    {{1, "a", 1}, {2, "d/b", 2}},
                    {{1, "a", 1}, {2, "d/b", 2}},
                    {},
                    VersionSummary{},
                    true},
        SummaryCase{"one_of_each",
                    {{1, "keep", 1}, {2, "mod", 2}, {3, "gone", 3}, {4, "old", 4}, {5, "x/m", 5}},
                    {{1, "keep", 1}, {2, "mod", 9}, {4, "new", 4}, {5, "y/m", 8}, {6, "born", 6}},
                    {{{1, 0}, {1, 0}, {1, 0}, {2, 0}}},
                    VersionSummary{},
                    false},
        // Moved to another folder and changed: one rename with the flag, no
        // modification.
        SummaryCase{"moved_and_changed",
                    {{1, "a/f.txt", 1}},
                    {{1, "b/f.txt", 2}},
                    {{{0, 0}, {0, 0}, {0, 0}, {1, 0}}},
                    exact_summary({}, {}, {}, {RenamePair{"a/f.txt", "b/f.txt", true}}),
                    true},
        SummaryCase{"renamed_only",
                    {{1, "a", 1}},
                    {{1, "b", 1}},
                    {{{0, 0}, {0, 0}, {0, 0}, {1, 0}}},
                    exact_summary({}, {}, {}, {RenamePair{"a", "b", false}}),
                    true},
        // Removed and created again at the same path: a new inode.
        SummaryCase{"recreated_same_path",
                    {{1, "f", 1}},
                    {{2, "f", 1}},
                    {{{1, 0}, {0, 0}, {1, 0}, {0, 0}}},
                    exact_summary({"f"}, {}, {"f"}, {}),
                    true},
        // Paths compare as exact texts: a case change is a rename.
        SummaryCase{"case_change",
                    {{1, "File.txt", 1}},
                    {{1, "file.txt", 1}},
                    {{{0, 0}, {0, 0}, {0, 0}, {1, 0}}},
                    exact_summary({}, {}, {}, {RenamePair{"File.txt", "file.txt", false}}),
                    true},
        SummaryCase{"modified_path_kept",
                    {{1, "f", 1}},
                    {{1, "f", 2}},
                    {{{0, 0}, {1, 0}, {0, 0}, {0, 0}}},
                    exact_summary({}, {"f"}, {}, {}),
                    true},
        // Three listed, the rest counted, in every group.
        SummaryCase{"five_added",
                    {},
                    numbered(1, 5, "n", 1),
                    {{{3, 2}, {0, 0}, {0, 0}, {0, 0}}},
                    VersionSummary{},
                    false},
        SummaryCase{"four_deleted",
                    numbered(1, 4, "o", 1),
                    {},
                    {{{0, 0}, {0, 0}, {3, 1}, {0, 0}}},
                    VersionSummary{},
                    false},
        SummaryCase{"six_modified",
                    numbered(1, 6, "m", 1),
                    numbered(1, 6, "m", 101),
                    {{{0, 0}, {3, 3}, {0, 0}, {0, 0}}},
                    VersionSummary{},
                    false},
        SummaryCase{"five_renamed",
                    numbered(1, 5, "from", 1),
                    numbered(1, 5, "to", 1),
                    {{{0, 0}, {0, 0}, {0, 0}, {3, 2}}},
                    VersionSummary{},
                    false},
        SummaryCase{"exactly_three",
                    {},
                    numbered(1, 3, "n", 1),
                    {{{3, 0}, {0, 0}, {0, 0}, {0, 0}}},
                    VersionSummary{},
                    false},
        SummaryCase{"mixed_many",
                    joined(numbered(1, 4, "o", 1), numbered(20, 4, "r", 20)),
                    joined(numbered(40, 7, "n", 40), numbered(20, 4, "s", 60)),
                    {{{3, 4}, {0, 0}, {3, 1}, {3, 1}}},
                    VersionSummary{},
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SummarizeChanges, RenamePairsCarryOlderAndNewerPathsAndTheNodeFlag) {
  // Which three are listed depends on iteration order; each listed pair must
  // still be one of the inputs' own.
  const FileIndex older = index_of({{1, "a1", 1}, {2, "a2", 2}, {3, "a3", 3}, {4, "a4", 4}});
  // Inodes 2 and 4 also get another node, so two of the four renames must carry the flag.
  const FileIndex newer = index_of({{1, "b1", 1}, {2, "b2", 9}, {3, "b3", 3}, {4, "b4", 9}});
  const VersionSummary s = summarize_changes(older, newer);
  ASSERT_EQ(s.renamed.pairs.size(), 3u);
  EXPECT_EQ(s.renamed.more, 1u);
  for (const auto& [from, to, changed] : s.renamed.pairs) {
    // Fatal, because the next lines index into the string.
    ASSERT_EQ(from.size(), 2u);
    EXPECT_EQ(from[0], 'a');
    // The digit ties both paths to one inode: "a2" must pair with "b2", never with another file's
    // new path.
    EXPECT_EQ(to, "b" + from.substr(1));
    EXPECT_EQ(changed, from == "a2" || from == "a4") << from;
  }
  // A rename with a changed node is not reported a second time as a modification.
  EXPECT_TRUE(s.modified.empty());
}

// ---- size history ------------------------------------------------------------

struct PointCase {
  const char* name;
  std::vector<SizePoint> before;
  SizePoint pushed;
  bool appended;
};
void PrintTo(const PointCase& c, std::ostream* os) { *os << c.name; }

class PushSizePoint : public ::testing::TestWithParam<PointCase> {};

// A refused point must leave the history exactly as it was; an accepted one must be last, with all
// five fields intact.
TEST_P(PushSizePoint, CollapsesOnlyNonManualRepeats) {
  const PointCase& c = GetParam();
  std::vector<SizePoint> history = c.before;
  const SizePoint& p = c.pushed;
  // Kind and title are passed as copies, so `p` is still whole for the comparison below.
  EXPECT_EQ(push_size_point(history, p.at, p.bytes, p.seq, p.kind, p.title), c.appended);
  std::vector<SizePoint> expected = c.before;
  if (c.appended) expected.push_back(p);
  EXPECT_EQ(history, expected);
}

// The kind of the pushed point decides, not that of the newest one: "sync_repeat" collapses onto a
// manual point, while "manual_repeat" is kept. That sync row also has another sequence number, 2
// against 1, which shows that only time and bytes are compared.
INSTANTIATE_TEST_SUITE_P(
    Cases, PushSizePoint,
    ::testing::Values(
        PointCase{"first", {}, {10, 100, 0, "auto", ""}, true},
        PointCase{"auto_repeat", {{10, 100, 0, "auto", ""}}, {10, 100, 0, "auto", ""}, false},
        PointCase{"sync_repeat", {{10, 100, 1, "manual", "x"}}, {10, 100, 2, "sync", ""}, false},
        PointCase{
            "manual_repeat", {{10, 100, 1, "manual", "x"}}, {10, 100, 2, "manual", "x"}, true},
        // Exactly "manual": another spelling collapses like any other word.
        PointCase{"Manual_repeat", {{10, 100, 0, "auto", ""}}, {10, 100, 2, "Manual", ""}, false},
        PointCase{
            "same_time_other_bytes", {{10, 100, 0, "auto", ""}}, {10, 101, 0, "auto", ""}, true},
        PointCase{
            "same_bytes_other_time", {{10, 100, 0, "auto", ""}}, {11, 100, 0, "auto", ""}, true},
        // Only the newest point is compared.
        PointCase{"older_equal_point",
                  {{10, 100, 0, "auto", ""}, {11, 200, 0, "auto", ""}},
                  {10, 100, 0, "auto", ""},
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SizeHistory, KeepsTheNewest200) {
  std::vector<SizePoint> history;
  // The time differs on each push, so no point collapses; the 201st push drops the one at time 0.
  for (std::uint64_t i = 0; i < 201; ++i)
    EXPECT_TRUE(push_size_point(history, i, i * 10, 0, "auto", ""));
  ASSERT_EQ(history.size(), kMaxSizePoints);
  EXPECT_EQ(history.front().at, 1u);
  EXPECT_EQ(history.back().at, 200u);
  // A longer history read from a state is cut back at the next point.
  history.insert(history.begin(), 50, SizePoint{0, 0, 0, "auto", ""});
  // 50 older points before the 200 make 250, and this push 251. The 51 oldest go: the 50 inserted
  // ones and the point at time 1, which leaves time 2 in front.
  EXPECT_TRUE(push_size_point(history, 500, 5, 0, "manual", "t"));
  ASSERT_EQ(history.size(), kMaxSizePoints);
  EXPECT_EQ(history.front().at, 2u);
  EXPECT_EQ(history.back(), (SizePoint{500, 5, 0, "manual", "t"}));
}

// An empty kind still takes its place between the commas, so positions in the text match positions
// in the history.
TEST(SizeHistory, KindsJoinedOldestFirst) {
  EXPECT_EQ(size_history_kinds({}), "");
  EXPECT_EQ(size_history_kinds({{1, 0, 0, "auto", ""}}), "auto");
  EXPECT_EQ(size_history_kinds({{1, 0, 0, "auto", ""},
                                {2, 0, 0, "", ""},
                                {3, 0, 1, "manual", "x"},
                                {4, 0, 2, "sync", ""}}),
            "auto,,manual,sync");
}

TEST(SnapshotSeq, CountsUpAndStaysAtTheTop) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Start value, value returned, counter afterwards. From kMax - 1 the counter still moves to
  // kMax; from there it hands out kMax again instead of wrapping to 0.
  const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> cases = {
      {1, 1, 2}, {0, 0, 1}, {kMax - 1, kMax - 1, kMax}, {kMax, kMax, kMax}};
  for (auto [start, returned, after] : cases) {
    // A copy, since the call changes its argument.
    std::uint64_t next = start;
    EXPECT_EQ(take_snapshot_seq(next), returned) << start;
    EXPECT_EQ(next, after) << start;
  }
}

// ---- size figures ------------------------------------------------------------

TEST(DiskSizeInfo, FiguresOfAnOpenedDisk) {
  FatState fat;
  ASSERT_TRUE(fat.create("/docs").has_value());
  ASSERT_TRUE(fat.create("/docs/sub").has_value());
  FileNode a;
  a.size = 1000;
  FileNode b;
  b.size = 24;
  ASSERT_TRUE(fat.put_file("/docs/a", a).has_value());
  ASSERT_TRUE(fat.put_file("/docs/sub/b", b).has_value());
  PlacementMap placement;
  PlacementEntry e;
  // A ciphertext of 10 bytes over 4 data fragments needs 3 bytes in each; with the 2 parity
  // fragments that is 6 * 3 = 18, and 36 for the two chunks.
  e.ec = {4, 2};
  e.ct_len = 10;
  placement.emplace(ChunkId::from(summary_filled(32, 1)), e);
  placement.emplace(ChunkId::from(summary_filled(32, 2)), e);
  const std::vector<SizePoint> history = {{5, 36, 1, "sync", ""}};
  const DiskId id = DiskId::from(summary_filled(16, 3));

  // Deliberately another coding than the entries' own: 3 + 1 must appear in `data` and `parity`
  // only. Applied to the stored bytes, it would give 2 * 4 * 4 = 32 instead of 36.
  const DiskSizeInfo info = disk_size_info(id, fat, placement, EcParams{3, 1}, history);
  DiskSizeInfo expected;
  expected.size_history = history;
  expected.id = id;
  expected.files = 2;
  // "/docs" and "/docs/sub"; the root is not counted.
  expected.dirs = 2;
  expected.logical_bytes = 1024;
  expected.chunks = 2;
  expected.physical_bytes = 36;
  expected.data = 3;
  expected.parity = 1;
  // Compares whole rows, so name, description and `damaged` must have kept their defaults.
  EXPECT_EQ(info, expected);
}

TEST(DiskSizeInfo, UnavailableRowIsDamagedWithDefaultCoding) {
  const DiskId id = DiskId::from(summary_filled(16, 4));
  const DiskSizeInfo row = DiskSizeInfo::unavailable(id, "Foto");
  DiskSizeInfo expected;
  expected.name = "Foto";
  expected.id = id;
  // Written out rather than read from EcParams, so a change of the default coding shows up here.
  expected.data = 4;
  expected.parity = 2;
  expected.damaged = true;
  EXPECT_EQ(row, expected);
}

}  // namespace
}  // namespace velmora
