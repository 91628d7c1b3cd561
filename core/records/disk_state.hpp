#pragma once

// A disk's persisted state and its journal records, with the records they
// hold: trash entries, snapshot records, file versions, size points and
// change summaries. Plain values with their field-order encoding; assembling,
// sealing, saving and replaying them is the engine's job.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fat/fat.hpp"
#include "fat/node.hpp"
#include "storage/router.hpp"
#include "types/codec.hpp"
#include "types/ids.hpp"

namespace velmora {

// The first few names of one kind of change, and how many more there are.
struct ChangeGroup {
  static constexpr std::size_t kListed = 3;

  std::vector<std::string> names;
  std::uint32_t more = 0;

  // Lists the name while fewer than three are listed, else counts it.
  void push(std::string name);
  bool empty() const { return names.empty() && more == 0; }

  friend bool operator==(const ChangeGroup&, const ChangeGroup&) = default;
};

template <class IO>
void codec(IO& io, ChangeGroup& v) {
  io(v.names, v.more);
}

// One rename: old path, new path, and whether the content changed as well.
using RenamePair = std::tuple<std::string, std::string, bool>;

struct RenameGroup {
  static constexpr std::size_t kListed = 3;

  std::vector<RenamePair> pairs;
  std::uint32_t more = 0;

  // Lists the rename while fewer than three are listed, else counts it.
  void push(std::string from, std::string to, bool content_changed);
  bool empty() const { return pairs.empty() && more == 0; }

  friend bool operator==(const RenameGroup&, const RenameGroup&) = default;
};

template <class IO>
void codec(IO& io, RenameGroup& v) {
  io(v.pairs, v.more);
}

// What changed between two file indexes, by file path.
struct VersionSummary {
  ChangeGroup added;
  ChangeGroup modified;
  ChangeGroup deleted;
  RenameGroup renamed;

  // No group lists a name or counts one.
  bool empty() const {
    return added.empty() && modified.empty() && deleted.empty() && renamed.empty();
  }

  friend bool operator==(const VersionSummary&, const VersionSummary&) = default;
};

template <class IO>
void codec(IO& io, VersionSummary& v) {
  io(v.added, v.modified, v.deleted, v.renamed);
}

// One deleted file or folder kept for restore.
struct TrashEntry {
  unsigned __int128 id = 0;
  std::string original_path;
  NodeKind kind = NodeKind::File;
  // Stays in the inode table so the content survives while the entry exists.
  InodeId inode;
  std::uint64_t deleted_at = 0;

  friend bool operator==(const TrashEntry&, const TrashEntry&) = default;
};

template <class IO>
void codec(IO& io, TrashEntry& v) {
  io(v.id, v.original_path, v.kind, v.inode, v.deleted_at);
}

// One snapshot or publish.
struct SnapshotRecord {
  Snapshot snapshot;
  // The user's label; empty for automatic snapshots.
  std::string label;
  std::uint64_t created_at = 0;
  // True for automatic snapshots only (not for user snapshots or publishes).
  bool is_auto = false;
  std::uint64_t seq = 0;
  // Changes since the previous snapshot or publish.
  std::optional<VersionSummary> summary;

  friend bool operator==(const SnapshotRecord&, const SnapshotRecord&) = default;
};

template <class IO>
void codec(IO& io, SnapshotRecord& v) {
  io(v.snapshot, v.label, v.created_at, v.is_auto, v.seq, v.summary);
}

// One earlier version of a file; its node stays in the table while listed.
struct FileVersion {
  NodeId node;
  std::uint64_t at = 0;

  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

template <class IO>
void codec(IO& io, FileVersion& v) {
  io(v.node, v.at);
}

// One point of the disk's size history.
struct SizePoint {
  std::uint64_t at = 0;
  // Bytes held in fragments over all placements.
  std::uint64_t bytes = 0;
  // The snapshot or publish the point was recorded with; 0 for none.
  std::uint64_t seq = 0;
  // "auto", "manual" or "sync".
  std::string kind;
  // The label of a "manual" point; empty otherwise.
  std::string title;

  friend bool operator==(const SizePoint&, const SizePoint&) = default;
};

template <class IO>
void codec(IO& io, SizePoint& v) {
  io(v.at, v.bytes, v.seq, v.kind, v.title);
}

using PlacementMap = std::unordered_map<ChunkId, PlacementEntry>;
using InodeVersions = std::unordered_map<InodeId, std::vector<FileVersion>>;

// The whole persisted state of a disk. A default-constructed state is that of
// a disk never saved: an empty table, keys masked, the first snapshot number 1.
struct DiskState {
  FatState fat;
  PlacementMap placement;
  // In the order the entries were added.
  std::vector<TrashEntry> trash;
  // In the order they were taken.
  std::vector<SnapshotRecord> snapshots;
  // Earlier versions of each file, oldest first.
  InodeVersions inode_versions;
  // Changes between the last checkpoint and the last full save.
  std::optional<VersionSummary> last_change;
  // Chunk keys in the table are masked with the disk's mask.
  bool chunk_keys_masked = true;
  std::uint64_t next_snapshot_seq = 1;
  // Oldest first.
  std::vector<SizePoint> size_history;
  // Advanced by every full save and every local copy of the state: journal
  // records name the generation they extend, and a local copy is adopted only
  // over an older one.
  std::uint64_t generation = 0;

  // Compares the table by its persisted fields.
  friend bool operator==(const DiskState& a, const DiskState& b);
};

template <class IO>
void codec(IO& io, DiskState& v) {
  io(v.fat, v.placement, v.trash, v.snapshots, v.inode_versions, v.last_change, v.chunk_keys_masked,
     v.next_snapshot_seq, v.size_history, v.generation);
}

// One journal record: the changes since the previous record or full save.
struct StateDelta {
  FatDelta fat;
  // Placements made since the previous record, in the order they were made.
  std::vector<std::pair<ChunkId, PlacementEntry>> placement_added;
  // The whole trash when the record was written, not a difference.
  std::vector<TrashEntry> trash;
  // Ties the record to the state it extends: record 0 carries the state's
  // generation, every later record a value derived from the stored bytes of
  // the record before it. A record whose link does not match ends a replay.
  std::uint64_t link = 0;

  friend bool operator==(const StateDelta&, const StateDelta&) = default;
};

template <class IO>
void codec(IO& io, StateDelta& v) {
  io(v.fat, v.placement_added, v.trash, v.link);
}

CodecResult<Bytes> encode_disk_state(const DiskState& state);
// A name (or any string) that is not UTF-8, as an older writer could store
// one, does not make the state unreadable: it is repaired (invalid bytes
// become U+FFFD, a name meeting another takes a number) and counted in
// `repaired` when given.
CodecResult<DiskState> decode_disk_state(ByteView bytes, std::uint64_t* repaired = nullptr);
CodecResult<Bytes> encode_state_delta(const StateDelta& delta);
CodecResult<StateDelta> decode_state_delta(ByteView bytes, std::uint64_t* repaired = nullptr);

}  // namespace velmora
