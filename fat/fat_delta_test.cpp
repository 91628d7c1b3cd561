/*
 * Tests deltas, snapshots and sweeps, first on small hand-made trees and then with a long random
 * run. The small tests use files whose content follows from a number, so expected node and chunk
 * ids can be computed on the spot. The random run drives two tables through the same operations,
 * one of which interns its directories after every step, and demands equal results. At each delta
 * it also rebuilds a third table from the last full save plus the journal of encoded deltas and
 * compares it with the first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "crypto/hash.hpp"
#include "fat/fat.hpp"

namespace velmora {
namespace {

// The low byte of the tag fills the whole chunk id, the next byte goes into the key, and the full
// tag is the file size. Tag 3 gives one chunk whose id is 32 bytes of 3, and size 3. Tags 1 and
// 257 would share a chunk id, so the tests stay below 256.
FileNode delta_file_of(std::uint64_t tag) {
  ChunkRef c;
  c.id = ChunkId::from(Bytes(32, static_cast<std::uint8_t>(tag)));
  c.key.bytes[0] = static_cast<std::uint8_t>(tag >> 8);
  return FileNode{{c}, tag};
}

ChunkId chunk_of(std::uint64_t tag) { return delta_file_of(tag).chunks[0].id; }

// Goes through the encoded record, so the result holds just what persistence keeps. It starts with
// nothing dirty, which the is_dirty() checks after a replay rely on.
FatState rebuilt(const FatState& t) {
  auto bytes = encode_record(t.persistent_copy());
  EXPECT_TRUE(bytes);
  auto decoded = decode_record<FatState>(*bytes);
  EXPECT_TRUE(decoded);
  return FatState::from_persisted(std::move(*decoded));
}

FatDelta through_record(const FatDelta& d) {
  auto bytes = encode_record(d);
  EXPECT_TRUE(bytes);
  auto back = decode_record<FatDelta>(*bytes);
  EXPECT_TRUE(back);
  return *back;
}

// A new table already has its empty root directory to ship. Taking that delta uses it up, so the
// second one carries only the root and the inode counter.
TEST(FatDelta, NewTableAndEmptyFollowUp) {
  FatState t;
  FatDelta first = t.take_delta();
  ASSERT_EQ(first.nodes.size(), 1u);
  EXPECT_EQ(first.nodes[0].second, Node(DirNode{}));
  ASSERT_EQ(first.inodes.size(), 1u);
  EXPECT_EQ(first.inodes[0], std::pair(t.root(), first.nodes[0].first));
  EXPECT_EQ(first.root, t.root());
  EXPECT_EQ(first.next_inode, 1u);
  EXPECT_FALSE(t.is_dirty());
  FatDelta second = t.take_delta();
  EXPECT_TRUE(second.nodes.empty());
  EXPECT_TRUE(second.inodes.empty());
  EXPECT_EQ(second.root, first.root);
  EXPECT_EQ(second.next_inode, 1u);
}

TEST(FatDelta, UnchangedContentShipsOnlyTheInode) {
  FatState t;
  auto f = t.put_file("/f", delta_file_of(1));
  t.take_delta();
  // Equal content has the same node id, so no node is new, and the root directory still names the
  // same inode. Only the file's mapping is marked again.
  ASSERT_TRUE(t.put_file("/f", delta_file_of(1)));
  FatDelta d = t.take_delta();
  EXPECT_TRUE(d.nodes.empty());
  ASSERT_EQ(d.inodes.size(), 1u);
  EXPECT_EQ(d.inodes[0].first, *f);
}

TEST(FatDelta, SweptNodeIsLeftOut) {
  FatState t;
  // Ships the empty root first, so that the last delta holds only what the two writes produced.
  t.take_delta();
  ASSERT_TRUE(t.put_file("/f", delta_file_of(1)));
  ASSERT_TRUE(t.put_file("/f", delta_file_of(2)));  // delta_file_of(1) is now unreferenced
  t.sweep({}, {}, {});
  FatDelta d = t.take_delta();
  for (const auto& [id, node] : d.nodes) EXPECT_NE(id, node_id(delta_file_of(1)));
  EXPECT_EQ(d.nodes.size(), 2u);  // the new file node and the root directory
}

TEST(FatDelta, ApplyingTwiceEqualsOnce) {
  FatState t;
  // Copied before any change, and the dirty sets are cleared right after it, so the delta taken
  // below starts exactly where base stands.
  FatState base = rebuilt(t);
  t.clear_dirty();
  ASSERT_TRUE(t.create("/d"));
  ASSERT_TRUE(t.put_file("/d/f", delta_file_of(3)));
  FatDelta d = through_record(t.take_delta());
  FatState once = rebuilt(base);
  once.apply_delta(d);
  FatState twice = rebuilt(base);
  twice.apply_delta(d);
  twice.apply_delta(d);
  EXPECT_EQ(once.tree_hash(), twice.tree_hash());
  EXPECT_EQ(once.nodes(), twice.nodes());
  EXPECT_EQ(once.next_inode(), twice.next_inode());
  EXPECT_FALSE(twice.is_dirty());
}

// Directories changed many times between two deltas are shipped once, in
// their final form, with the ids that interning after every change gives.
TEST(FatDelta, DirectoryChangesShipFinalNodeOnly) {
  // Both tables go through the same operations, but eager is made to intern its directories each
  // time while lazy may keep a working copy.
  FatState lazy, eager;
  for (FatState* t : {&lazy, &eager}) {
    ASSERT_TRUE(t->create("/d"));
    t->take_delta();
  }
  for (int i = 0; i < 50; ++i) {
    // The nodes() calls name eager even on lazy's turn, so lazy is never made to intern in
    // between.
    for (FatState* t : {&lazy, &eager}) {
      ASSERT_TRUE(t->put_file("/d/f" + std::to_string(i), delta_file_of(7)));
      (void)eager.nodes();  // interns after every operation
      ASSERT_TRUE(t->rename("/d/f" + std::to_string(i), "/d/g" + std::to_string(i), false));
      (void)eager.nodes();
    }
  }
  FatDelta d = lazy.take_delta();
  std::size_t dirs = 0;
  for (const auto& [id, node] : d.nodes) {
    EXPECT_EQ(node_id(node), id);
    dirs += std::holds_alternative<DirNode>(node);
  }
  // Only /d has changed: the root still refers to it by the same inode. With the one file node
  // that all fifty files share, that makes two nodes. The inodes are the fifty files and /d
  // itself, 51.
  EXPECT_EQ(dirs, 1u);
  EXPECT_EQ(d.nodes.size(), 2u);
  EXPECT_EQ(d.inodes.size(), 51u);
  // Each of the 50 rounds leaves two new forms of /d, one after the put and one after the rename.
  // That is 100 directories, plus the shared file node.
  FatDelta e = eager.take_delta();
  // Every intermediate directory (the one between the two steps of a rename
  // equals an earlier one).
  EXPECT_EQ(e.nodes.size(), 1u + 100);
  EXPECT_EQ(lazy.tree_hash().id, eager.tree_hash().id);
}

TEST(FatDelta, CopiesCarryPendingChangesAndDirtySets) {
  auto original = std::make_unique<FatState>();
  ASSERT_TRUE(original->create("/d"));
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(
        original->put_file("/d/f" + std::to_string(i), delta_file_of(static_cast<std::uint64_t>(i))));
  }
  FatState copy = *original;
  // Built empty and then assigned, so that assignment is tested as well as copy construction.
  FatState assigned;
  assigned = *original;
  // Taken before the original is destroyed, as the reference for both copies. The dirty set points
  // at elements of its own node table, so a copy needs pointers into its own nodes.
  FatDelta a = original->take_delta();
  original.reset();  // the copies must not point into it
  for (FatState* t : {&copy, &assigned}) {
    FatDelta b = t->take_delta();
    // Compared as sets, because the order of nodes within a delta is not fixed.
    auto as_set = [](const FatDelta& d) {
      std::unordered_set<NodeId> ids;
      for (const auto& [id, node] : d.nodes) ids.insert(id);
      return ids;
    };
    EXPECT_EQ(as_set(a), as_set(b));
    EXPECT_EQ(a.inodes.size(), b.inodes.size());
    EXPECT_EQ(a.next_inode, b.next_inode);
  }
}

TEST(FatSnapshot, TreeHash) {
  FatState t;
  ASSERT_TRUE(t.create("/d"));
  ASSERT_TRUE(t.put_file("/d/f", delta_file_of(1)));
  Snapshot s = t.tree_hash();
  EXPECT_EQ(s.root, t.root());
  EXPECT_EQ(s.inodes, t.inodes());
  // The id depends on content alone, so it survives saving and loading.
  EXPECT_EQ(rebuilt(t).tree_hash().id, s.id);
  // Hashing flushes pending directories but must not use up the dirty sets; the next delta still
  // has to ship them.
  EXPECT_FALSE(t.take_delta().nodes.empty());

  ASSERT_TRUE(t.detach("/d/f"));
  Snapshot detached = t.tree_hash();
  EXPECT_NE(detached.id, s.id);
  // The detached file's mapping was still part of the hash. The sweep removes it, which changes
  // the id and leaves two inodes, the root and /d.
  t.sweep({}, {}, {});
  EXPECT_NE(t.tree_hash().id, detached.id);
  EXPECT_EQ(t.inodes().size(), 2u);
}

// Builds the hash input by hand, so a change of field order or sorting is caught even if
// tree_hash() stays consistent with itself.
TEST(FatSnapshot, HashOfSortedPairs) {
  // The id is BLAKE3 over root, then (inode, node) pairs in inode order.
  FatState t;
  ASSERT_TRUE(t.put_file("/b", delta_file_of(2)));
  ASSERT_TRUE(t.put_file("/a", delta_file_of(1)));
  Snapshot s = t.tree_hash();
  const InodeId root = t.root();
  Bytes input(root.view().begin(), root.view().end());
  std::vector<std::pair<InodeId, NodeId>> pairs(s.inodes.begin(), s.inodes.end());
  // Inodes are unique within the table, so the node half of a pair never decides the order.
  std::sort(pairs.begin(), pairs.end());
  for (const auto& [inode, id] : pairs) {
    input.insert(input.end(), inode.view().begin(), inode.view().end());
    input.insert(input.end(), id.view().begin(), id.view().end());
  }
  EXPECT_EQ(s.id, SnapshotId(hash(input)));
}

TEST(FatSnapshot, RestoreSeesSnapshotTree) {
  FatState t;
  ASSERT_TRUE(t.put_file("/old", delta_file_of(1)));
  Snapshot s = t.tree_hash();
  ASSERT_TRUE(t.detach("/old"));
  ASSERT_TRUE(t.create("/new"));
  // Handed out but attached to nothing. It marks the highest number in use before the restore.
  auto newest = t.alloc_inode();
  // Cleared before the restore, so the next check shows that restoring itself marks nothing dirty.
  t.clear_dirty();
  t.restore_snapshot(s);
  EXPECT_FALSE(t.is_dirty());
  EXPECT_TRUE(t.resolve("/old"));
  EXPECT_EQ(t.resolve("/new").error(), FatError::NotFound);
  EXPECT_EQ(t.tree_hash().id, s.id);
  auto next = t.create("/again");
  ASSERT_TRUE(next);
  // The inode counter was not wound back to the snapshot's time; otherwise this number could
  // already belong to /new.
  EXPECT_GT(*next, newest);
  // One file, /old, with size 1, and one directory, /again. The root is not counted.
  EXPECT_EQ(t.stats(), (FatStats{1, 1, 1}));
}

TEST(FatGc, ChunkSets) {
  FatState t;
  ASSERT_TRUE(t.create("/d"));
  ASSERT_TRUE(t.put_file("/d/a", delta_file_of(1)));
  ASSERT_TRUE(t.put_file("/b", delta_file_of(2)));
  // Taken while /d is attached and /b still holds content 2, so it must keep showing chunks 1 and
  // 2 after the changes below.
  Snapshot s = t.tree_hash();
  auto d = *t.resolve("/d");
  ASSERT_TRUE(t.detach("/d"));
  ASSERT_TRUE(t.put_file("/b", delta_file_of(3)));
  EXPECT_EQ(t.live_chunks(), (ChunkSet{chunk_of(3)}));
  // /d can be walked from its own inode although no path leads to it any more.
  EXPECT_EQ(t.chunks_from_inode(d), (ChunkSet{chunk_of(1)}));
  EXPECT_EQ(t.snapshot_chunks(s), (ChunkSet{chunk_of(1), chunk_of(2)}));
  EXPECT_EQ(t.node_chunks(node_id(delta_file_of(2))), (ChunkSet{chunk_of(2)}));
  // The three empty cases: a directory node, an id the table does not have, and an inode that was
  // allocated but never given a node.
  EXPECT_TRUE(t.node_chunks(*t.node_id_of(t.root())).empty());
  EXPECT_TRUE(t.node_chunks(NodeId()).empty());
  EXPECT_TRUE(t.chunks_from_inode(t.alloc_inode()).empty());
}

// /keep and /twin share one node through two inodes. Sweeping the detached twin must remove its
// inode and still leave the node to /keep.
TEST(FatGc, SweepDropsWhatNothingReaches) {
  FatState t;
  ASSERT_TRUE(t.put_file("/keep", delta_file_of(1)));
  ASSERT_TRUE(t.put_file("/twin", delta_file_of(1)));
  ASSERT_TRUE(t.put_file("/gone", delta_file_of(2)));
  auto twin = *t.resolve("/twin");
  auto gone = *t.resolve("/gone");
  ASSERT_TRUE(t.detach("/twin"));
  ASSERT_TRUE(t.detach("/gone"));
  // nodes() is read before the sweep because the return value is checked against the difference in
  // node count, not in inodes.
  std::size_t before = t.nodes().size();
  std::uint64_t removed = t.sweep({}, {}, {});
  EXPECT_EQ(removed, before - t.nodes().size());
  EXPECT_FALSE(t.node_id_of(twin));
  EXPECT_FALSE(t.node_id_of(gone));
  EXPECT_TRUE(t.nodes().contains(node_id(delta_file_of(1))));  // still the live /keep
  EXPECT_FALSE(t.nodes().contains(node_id(delta_file_of(2))));
  // Only the root's current node and the shared file remain.
  EXPECT_EQ(t.nodes().size(), 2u);
}

TEST(FatGc, SweepKeepsTrashVersionsAndSnapshots) {
  FatState t;
  ASSERT_TRUE(t.create("/t"));
  ASSERT_TRUE(t.put_file("/t/in_trash", delta_file_of(1)));
  ASSERT_TRUE(t.put_file("/v", delta_file_of(2)));
  // Only the node id of the old content is remembered. Once /v is rewritten, no inode in the live
  // tree leads to it.
  NodeId version = *t.node_id_of(*t.resolve("/v"));
  ASSERT_TRUE(t.put_file("/v", delta_file_of(3)));
  ASSERT_TRUE(t.create("/s"));
  ASSERT_TRUE(t.put_file("/s/only_snap", delta_file_of(4)));
  auto s_inode = *t.resolve("/s");
  auto snap_file = *t.resolve("/s/only_snap");
  // Taken after /v was rewritten, so the snapshot reaches content 3 and not 2. Content 2 can
  // therefore survive the sweep only through kept_nodes.
  Snapshot snap = t.tree_hash();
  auto trash = *t.resolve("/t");
  ASSERT_TRUE(t.detach("/t"));
  ASSERT_TRUE(t.detach("/s"));
  ASSERT_TRUE(t.put_file("/unkept", delta_file_of(5)));
  // Replaces content 5, which then has no inode, snapshot or version to hold it and must go.
  ASSERT_TRUE(t.put_file("/unkept", delta_file_of(6)));

  // One way of keeping for each case: a detached inode with all below it, a whole snapshot, and a
  // single node.
  const InodeId kept_inodes[] = {trash};
  const Snapshot snaps[] = {snap};
  const NodeId kept_nodes[] = {version};
  t.sweep(kept_inodes, snaps, kept_nodes);

  EXPECT_TRUE(t.nodes().contains(node_id(delta_file_of(1))));  // trash
  EXPECT_TRUE(t.nodes().contains(version));              // file version
  EXPECT_TRUE(t.nodes().contains(node_id(delta_file_of(4))));  // snapshot
  EXPECT_FALSE(t.nodes().contains(node_id(delta_file_of(5))));
  EXPECT_TRUE(t.node_id_of(trash));
  // Inodes only the snapshot reaches leave the live table.
  EXPECT_FALSE(t.node_id_of(s_inode));
  EXPECT_FALSE(t.node_id_of(snap_file));
  EXPECT_EQ(t.snapshot_chunks(snap), (ChunkSet{chunk_of(1), chunk_of(3), chunk_of(4)}));
  // Restored on a copy, so that t keeps its swept state. The sizes equal the tags, which shows
  // that each path leads to the right content.
  FatState view = t;
  view.restore_snapshot(snap);
  EXPECT_EQ((*view.lookup("/s/only_snap"))->size, 4u);
  EXPECT_EQ((*view.lookup("/t/in_trash"))->size, 1u);
  EXPECT_EQ((*view.lookup("/v"))->size, 3u);
}

// ---- randomised model ---------------------------------------------------------

// Random operations on a table, mirrored on a second table that interns after
// every operation (as if nothing were deferred). Deltas are taken at random
// points and replayed, through their records, onto the table rebuilt from its
// last persisted form; full saves, snapshots, restores and sweeps come in
// between as the engine makes them.
class RandomTable {
 public:
  explicit RandomTable(std::uint64_t seed) : rng_(seed) {
    (void)lazy_.create("/big");
    (void)eager_.create("/big");
  }

  // Makes one random operation, chosen by weight: of 100 picks, 22 write a file, 12 take a delta
  // and 2 sweep. Random values are drawn before both() is called, because its operation runs once
  // per table.
  void step() {
    std::uint32_t pick = uniform(100);
    if (pick < 22) {
      std::string path = random_path();
      // Only 24 different contents, so files often share nodes and rewrites often meet content the
      // table already has.
      std::uint64_t tag = uniform(24);
      both([&](FatState& t) { return ok(t.put_file(path, delta_file_of(tag))); });
    } else if (pick < 32) {
      std::string path = random_path();
      both([&](FatState& t) { return ok(t.create(path)); });
    } else if (pick < 40) {
      // A large directory, so that its case-insensitive index is in play;
      // made again when a rename or the trash took it away.
      if (!lazy_.resolve("/big")) both([&](FatState& t) { return ok(t.create("/big")); });
      // The same number under n and N gives names that differ only in case, up to 600 in one
      // directory.
      std::string name = (uniform(2) ? "n" : "N") + std::to_string(uniform(300));
      name = "/big/" + name;
      std::uint64_t tag = uniform(24);
      both([&](FatState& t) { return ok(t.put_file(name, delta_file_of(tag))); });
    } else if (pick < 47) {
      rewrite_with_version();
    } else if (pick < 54) {
      trash_something();
    } else if (pick < 60) {
      restore_something();
    } else if (pick < 72) {
      std::string from = random_existing(), to = random_path();
      bool replace = uniform(2);
      both([&](FatState& t) { return ok(t.rename(from, to, replace)); });
    } else if (pick < 75) {
      restore_version();
    } else if (pick < 78) {
      bool on = uniform(2);
      lazy_.set_case_insensitive(on);
      eager_.set_case_insensitive(on);
    } else if (pick < 90) {
      take_delta();
    } else if (pick < 93) {
      full_save();
    } else if (pick < 96) {
      snapshots_.push_back(lazy_.tree_hash());
      // Compares the whole snapshot, mappings included, so a difference between the two tables
      // shows here at once.
      ASSERT_EQ(snapshots_.back(), eager_.tree_hash());
      // Old snapshots are thinned out, as the engine does.
      if (snapshots_.size() > 6) snapshots_.erase(snapshots_.begin());
    } else if (pick < 98) {
      if (!snapshots_.empty()) {
        // The index is below six, as older snapshots are dropped beyond that number, and the empty
        // case was ruled out above.
        const Snapshot& s = snapshots_[uniform(static_cast<std::uint32_t>(snapshots_.size()))];
        lazy_.restore_snapshot(s);
        eager_.restore_snapshot(s);
        // Restoring marks nothing dirty, so no delta could carry the jump. A full save gives the
        // journal a new starting point.
        full_save();
      }
    } else {
      sweep();
    }
    (void)eager_.nodes();
    most_files_ = std::max(most_files_, lazy_.stats().files);
    if (auto big = lazy_.list_dir("/big")) most_big_ = std::max(most_big_, big->size());
  }

  void take_delta() {
    // Stored in encoded form, so each replay also tests decoding. The eager table's delta is
    // thrown away; taking it only keeps its dirty sets in step.
    journal_.push_back(encode_record(lazy_.take_delta()).value());
    eager_.take_delta();
    verify_replay();
  }

  void sweep() {
    std::vector<InodeId> kept;
    for (const auto& [inode, kind] : trash_) kept.push_back(inode);
    // Worked out before the sweep, from the tables as they still stand; afterwards there would be
    // nothing to compare with.
    auto [inodes, nodes] = reachable(kept);
    lazy_.sweep(kept, snapshots_, versions_);
    eager_.sweep(kept, snapshots_, versions_);
    // A delta cannot express removals. Without a new full save a replay would still hold the swept
    // inodes, and the tree hashes would differ.
    full_save();
    // Exactly what is reachable stays; the rest is gone.
    InodeSet inodes_after;
    for (const auto& [inode, id] : lazy_.inodes()) inodes_after.insert(inode);
    std::unordered_set<NodeId> nodes_after;
    for (const auto& [id, node] : lazy_.nodes()) nodes_after.insert(id);
    ASSERT_EQ(inodes_after, inodes);
    ASSERT_EQ(nodes_after, nodes);
    for (const Snapshot& s : snapshots_) {
      // Nothing a snapshot reaches was lost.
      FatState view = lazy_;
      // The copy's live tree becomes the snapshot's tree, so its index must equal the one lazy_
      // computes for the snapshot without restoring it.
      view.restore_snapshot(s);
      ASSERT_EQ(view.file_index(), lazy_.file_index_at(s));
      for (const auto& [inode, entry] : view.file_index()) {
        ASSERT_TRUE(view.file_node(entry.second));
      }
    }
    ++sweeps_;
  }

  // The inode entries and the nodes that the live tree, the kept inodes, the
  // snapshots and the versions reach, walked independently of the sweep.
  std::pair<InodeSet, std::unordered_set<NodeId>> reachable(const std::vector<InodeId>& kept) {
    const NodeTable& nodes = lazy_.nodes();
    const InodeTable& inodes = lazy_.inodes();
    InodeSet live_entries;
    std::unordered_set<NodeId> kept_nodes;
    // A version counts only while its node exists, because the result is compared with the ids
    // really present in the table.
    for (const NodeId& id : versions_) {
      if (nodes.contains(id)) kept_nodes.insert(id);
    }
    // With live set, the visited inodes count as table entries to keep. Snapshot walks add only
    // nodes, since a snapshot does not hold entries in the live table.
    auto walk = [&](const InodeTable& table, std::vector<InodeId> stack, bool live) {
      InodeSet seen;
      while (!stack.empty()) {
        InodeId inode = stack.back();
        stack.pop_back();
        if (!seen.insert(inode).second) continue;
        auto i = table.find(inode);
        if (i == table.end()) continue;
        // Recorded before the node is looked up: a reachable entry stays in the table even when
        // its node is missing.
        if (live) live_entries.insert(inode);
        auto n = nodes.find(i->second);
        if (n == nodes.end()) continue;
        kept_nodes.insert(i->second);
        if (const auto* dir = std::get_if<DirNode>(&n->second)) {
          for (const auto& [name, entry] : dir->entries) stack.push_back(entry.inode);
        }
      }
    };
    std::vector<InodeId> start(kept.begin(), kept.end());
    start.push_back(lazy_.root());
    walk(inodes, start, true);
    for (const Snapshot& s : snapshots_) walk(s.inodes, {s.root}, false);
    return {live_entries, kept_nodes};
  }

  // Starts again from the last full save and applies every delta since then, so a gap in any of
  // them shows as a different hash or index.
  void verify_replay() {
    auto decoded = decode_record<FatState>(saved_);
    ASSERT_TRUE(decoded);
    FatState replayed = FatState::from_persisted(std::move(*decoded));
    for (const Bytes& record : journal_) {
      auto delta = decode_record<FatDelta>(record);
      ASSERT_TRUE(delta);
      replayed.apply_delta(*delta);
    }
    // The hash covers unreachable inodes as well, so it also proves that detached entries came
    // through the journal.
    ASSERT_EQ(replayed.tree_hash().id, lazy_.tree_hash().id);
    ASSERT_EQ(replayed.file_index(), lazy_.file_index());
    ASSERT_EQ(replayed.next_inode(), lazy_.next_inode());
    ASSERT_EQ(lazy_.tree_hash().id, eager_.tree_hash().id);
    ASSERT_FALSE(replayed.is_dirty());
    // Whatever the engine may still name after the replay is there.
    for (const auto& [inode, id] : lazy_.inodes()) {
      // The replayed table may hold more nodes than lazy_, but never fewer of those that an inode
      // or a version still names.
      if (lazy_.nodes().contains(id)) {
        ASSERT_TRUE(replayed.nodes().contains(id));
      }
    }
    for (const NodeId& id : versions_) {
      if (lazy_.nodes().contains(id)) {
        ASSERT_TRUE(replayed.nodes().contains(id));
      }
    }
    for (const Snapshot& s : snapshots_) {
      ASSERT_EQ(replayed.snapshot_chunks(s), lazy_.snapshot_chunks(s));
      ASSERT_EQ(replayed.file_index_at(s), lazy_.file_index_at(s));
    }
    // Each node must hash to the id it is stored under, which shows that encoding and decoding
    // changed no content.
    for (const auto& [id, node] : replayed.nodes()) ASSERT_EQ(node_id(node), id);
    ++replays_;
  }

  int replays() const { return replays_; }
  int sweeps() const { return sweeps_; }
  std::uint64_t most_files() const { return most_files_; }
  std::size_t most_big() const { return most_big_; }

 private:
  template <class T>
  static bool ok(const FatResult<T>& r) {
    return r.has_value();
  }

  // A failed assertion here only returns from both(), not from its caller. The loop in the test
  // therefore checks for fatal failures after each step.
  template <class Op>
  void both(Op op) {
    bool a = op(lazy_);
    bool b = op(eager_);
    ASSERT_EQ(a, b);
  }

  // Gives 0 to n - 1. n must not be 0, as n - 1 would wrap round to the largest value; callers
  // return early on empty lists.
  std::uint32_t uniform(std::uint32_t n) {
    return static_cast<std::uint32_t>(std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_));
  }

  // Changes ASCII letters only: 'a' is 97 and 97 - 32 is 65, 'A'. Other bytes stay as they are.
  static std::string upper(std::string s) {
    for (char& c : s) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return s;
  }

  // Every path of the live tree, directories included, root excluded.
  std::vector<std::pair<std::string, NodeKind>> all_paths() {
    std::vector<std::pair<std::string, NodeKind>> out;
    std::vector<std::pair<InodeId, std::string>> stack{{lazy_.root(), ""}};
    InodeSet seen;
    while (!stack.empty()) {
      auto [inode, prefix] = stack.back();
      stack.pop_back();
      if (!seen.insert(inode).second) continue;
      auto entries = lazy_.dir_entries(inode);
      if (!entries) continue;
      for (const auto& [name, entry] : *entries) {
        out.emplace_back(prefix + "/" + name, entry.kind);
        // Only directories are walked further; files are listed by their parent.
        if (entry.kind == NodeKind::Dir) stack.emplace_back(entry.inode, prefix + "/" + name);
      }
    }
    return out;
  }

  std::string random_existing() {
    auto paths = all_paths();
    // One draw in ten ignores the tree, so operations also meet paths that may not exist.
    if (paths.empty() || uniform(10) == 0) return random_path();
    return paths[uniform(static_cast<std::uint32_t>(paths.size()))].first;
  }

  std::string random_path() {
    // Pairs such as doc and Doc are separate names in exact matching and the same name once case
    // is ignored.
    static const char* const names[] = {"a",   "b",        "A",        "B",     "doc",
                                        "Doc", "\xc3\xa9", "\xc3\x89", "x.txt", "X.TXT"};
    std::string parent;
    auto paths = all_paths();
    // Starts with the empty string, the root, so the list is never empty and there is always a
    // parent to pick.
    std::vector<std::string> dirs{""};
    for (const auto& [path, kind] : paths) {
      if (kind == NodeKind::Dir) dirs.push_back(path);
    }
    // Mostly existing parents, sometimes a random (possibly missing) one.
    parent = dirs[uniform(static_cast<std::uint32_t>(dirs.size()))];
    if (uniform(8) == 0) parent += std::string("/") + names[uniform(10)];
    // Happens in about one case of six. With exact matching the changed parent often does not
    // exist; with case ignored it should lead to the same place.
    if (uniform(3) == 0 && uniform(2)) parent = upper(parent);
    return parent + "/" + names[uniform(10)];
  }

  void rewrite_with_version() {
    auto index = lazy_.file_index();
    if (index.empty()) return;
    auto it = std::next(index.begin(), uniform(static_cast<std::uint32_t>(index.size())));
    // Remembered before the write replaces it, so that sweeps keep it and restore_version() can
    // bring it back.
    versions_.push_back(it->second.second);
    // Paths in the index have no leading slash.
    std::string path = "/" + it->second.first;
    std::uint64_t tag = uniform(24);
    both([&](FatState& t) { return ok(t.put_file(path, delta_file_of(tag))); });
  }

  void restore_version() {
    auto index = lazy_.file_index();
    if (index.empty() || versions_.empty()) return;
    auto it = std::next(index.begin(), uniform(static_cast<std::uint32_t>(index.size())));
    InodeId inode = it->first;
    NodeId version = versions_[uniform(static_cast<std::uint32_t>(versions_.size()))];
    // Any version may go onto any file, not only the one it came from. The table just needs the
    // node to exist.
    both([&](FatState& t) { return ok(t.set_inode_node(inode, version)); });
  }

  void trash_something() {
    auto paths = all_paths();
    if (paths.empty()) return;
    auto [path, kind] = paths[uniform(static_cast<std::uint32_t>(paths.size()))];
    // Under case-insensitive matching a stored path can lead elsewhere.
    auto inode = lazy_.resolve(path);
    // Asked through the same lookup as the inode, because the kind listed for the path may belong
    // to another entry. The kind saved in the trash must fit the inode that is really detached.
    auto entry = lazy_.lookup_entry(path);
    if (!inode || !entry) return;
    kind = entry->first;
    both([&](FatState& t) { return ok(t.detach(path)); });
    trash_.emplace_back(*inode, kind);
  }

  void restore_something() {
    if (trash_.empty()) return;
    std::size_t i = uniform(static_cast<std::uint32_t>(trash_.size()));
    auto [inode, kind] = trash_[i];
    // What a snapshot restore attached again is no longer in the trash.
    if (live_inodes().contains(inode)) {
      trash_.erase(trash_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
    std::string target = random_path();
    bool attached = false;
    // attached is written once per table and ends with the second result, which both() requires to
    // equal the first. After a refusal, for example when the name is taken, the inode stays in the
    // trash for another try.
    both([&](FatState& t) { return attached = ok(t.restore_from_trash(target, inode, kind)); });
    if (attached) trash_.erase(trash_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  InodeSet live_inodes() {
    InodeSet seen;
    std::vector<InodeId> stack{lazy_.root()};
    while (!stack.empty()) {
      InodeId cur = stack.back();
      stack.pop_back();
      // Files enter the set here too; they just have no entries to follow.
      if (!seen.insert(cur).second) continue;
      if (auto entries = lazy_.dir_entries(cur)) {
        for (const auto& [name, entry] : *entries) stack.push_back(entry.inode);
      }
    }
    return seen;
  }

  // The save and the journal change together: saved_ plus journal_ always describes the table.
  // Clearing the dirty sets makes the next delta start from this save.
  void full_save() {
    saved_ = encode_record(lazy_.persistent_copy()).value();
    lazy_.clear_dirty();
    eager_.clear_dirty();
    journal_.clear();
  }

  std::mt19937_64 rng_;
  FatState lazy_;
  FatState eager_;
  // Saved before the constructor creates /big, so that directory reaches the first replay through
  // the first delta.
  Bytes saved_ = encode_record(FatState::from_persisted(FatState())).value();
  std::vector<Bytes> journal_;
  // Detached inodes with the kind they had. Each sweep keeps them and all below them.
  std::vector<std::pair<InodeId, NodeKind>> trash_;
  std::vector<Snapshot> snapshots_;
  // Only ever grows, so every remembered version stays protected in later sweeps.
  std::vector<NodeId> versions_;
  int replays_ = 0;
  int sweeps_ = 0;
  std::uint64_t most_files_ = 0;
  std::size_t most_big_ = 0;
};

TEST(FatDeltaProperty, ReplayMatchesOriginal) {
  // The fixed seed makes a failure repeatable with the same standard library. The distribution's
  // algorithm is left to the library, so another one may draw a different sequence.
  RandomTable table(0x5eed'f17e'7ab1eull);
  for (int i = 0; i < 6000; ++i) {
    table.step();
    if (::testing::Test::HasFatalFailure()) FAIL() << "at step " << i;
  }
  table.take_delta();
  table.sweep();
  // These bounds show that the run was worth something. Of 6000 steps about 12 in 100 take a
  // delta, some 720, and about 2 in 100 sweep, some 120, so both limits leave ample room.
  EXPECT_GT(table.replays(), 500);
  EXPECT_GT(table.sweeps(), 50);
  EXPECT_GT(table.most_files(), 40u);
  EXPECT_GT(table.most_big(), 32u);  // large enough for the case-insensitive index
}

}  // namespace
}  // namespace velmora
