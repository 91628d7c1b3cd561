#pragma once

// Engine: one opened disk. It holds the disk's keys, its decoded state (file
// table, placement map, trash, snapshots, file versions, size history), the
// stores of its metadata and chunks, its caches and its offline bookkeeping.
//
// The engine has no lock of its own: its owner (the shell, or the drive
// host's file system) uses it exclusively, under the owner's lock. Its state
// is private and reached through the operations below, which keep the
// invariants that saving relies on; tests look inside through
// EngineTestAccess (engine_test_access.hpp) only.
//
// Saving runs in three steps so that the network write needs no lock:
//   prepare (prepare_commit, prepare_full_save, prepare_publish) under the
//   owner's lock -> a CommitPlan; execute_commit_plan without the lock ->
//   a CommitOutcome; finish_commit under the lock again.
//
// Journal records are tied to the full save they extend: the state carries a
// generation (a counter that every full save and every local copy advances)
// and each journal record a link: record 0 the generation of its state,
// record n + 1 a hash of the stored bytes of record n. The replay stops at the
// first record whose link does not match, so leftovers of an older journal
// (a full save whose journal removal failed, or records written after a
// damaged one) are never applied over a newer state.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/cache/chunk_cache.hpp"
#include "core/cache/chunk_l2.hpp"
#include "core/cache/pending_dir.hpp"
#include "core/engine/change_summary.hpp"
#include "core/engine/disk_size_info.hpp"
#include "core/engine/read_plan.hpp"
#include "core/engine/snapshot_info.hpp"
#include "core/engine/thinning.hpp"
#include "core/records/core_error.hpp"
#include "core/records/disk_state.hpp"
#include "crypto/secret.hpp"
#include "fat/fat.hpp"
#include "storage/blob_store.hpp"
#include "storage/cdc.hpp"
#include "storage/object_store.hpp"
#include "storage/router.hpp"
#include "types/bytes.hpp"
#include "types/ids.hpp"

namespace velmora {

class Core;
struct DiskEntry;

// The RAM chunk cache of every engine: 256 MiB.
inline constexpr std::uint64_t kEngineChunkCacheBytes = 268435456;
// Journal records between two full saves: after record 63 the next
// incremental save writes the whole state.
inline constexpr std::uint64_t kMaxJournalRecords = 64;

enum class SaveMode : std::uint8_t {
  // A journal record of what changed; a full save when one is needed or the
  // engine is offline; nothing when nothing changed.
  Incremental = 0,
  // A full save, not a checkpoint.
  Compact = 1,
  // A full save, kept as a checkpoint of the store's history when the files
  // changed since the last checkpoint.
  Checkpoint = 2,
};

// A journal record plan: the record's number.
struct JournalPlan {
  std::uint64_t record = 0;
};

// A full-save plan.
struct FullSavePlan {
  // Removed after a successful write.
  std::string journal_prefix;
  // The file index of the table as saved; becomes the checkpoint index when
  // the plan is a written checkpoint.
  FileIndex checkpoint_index;
  bool checkpoint = false;
  bool add_size_point = false;
  // Remove the pending state file once written (publishes).
  bool drop_local_state = false;
  // The change summary against the last checkpoint was empty.
  bool unchanged = false;
};

// A disk state encoded but not sealed yet: its encoding in pieces (each
// immutable, many shared with the engine's encoding caches) and the key to
// seal it with. Sealing tens of megabytes needs no lock this way.
struct UnsealedState {
  std::vector<std::shared_ptr<const Bytes>> pieces;
  SymKey key;
  // Sealed in the previous data format (an engine not converted yet).
  bool previous_format = false;

  UnsealedState() = default;
  UnsealedState(const UnsealedState&) = delete;
  UnsealedState& operator=(const UnsealedState&) = delete;
  ~UnsealedState() { key.wipe(); }
};

// The stored record of the pieces, in their order.
Bytes seal_unsealed_state(const UnsealedState& state);

struct CommitPlan {
  std::string key;
  // The sealed record, envelope included; empty while `unsealed` is set.
  Bytes bytes;
  // A full save whose record seal_commit_plan still has to seal (only plans
  // asked for with a deferred seal).
  std::shared_ptr<UnsealedState> unsealed;
  std::variant<JournalPlan, FullSavePlan> kind;
  // Where the record goes: the engine's metadata store.
  BlobStorePtr store;
  // The disk's chunk stores: made durable before the record that references
  // their fragments is written.
  std::vector<ObjectStorePtr> chunk_stores;
  // The generation of a full save's state, or the link of a journal record.
  std::uint64_t generation = 0;
  // The staged copies of uploads this save names: finish_commit releases
  // them once it is written (a caller may take them out of a written plan
  // first, to release them outside the drive's lock) and keeps them for the
  // next save otherwise.
  std::vector<ChunkL2::StagedClaim> staged_claims;

  const JournalPlan* journal() const { return std::get_if<JournalPlan>(&kind); }
  const FullSavePlan* full_save() const { return std::get_if<FullSavePlan>(&kind); }
};

// Seals a plan prepared with a deferred seal; nothing for any other plan.
// Touches no engine: runs without the lock.
void seal_commit_plan(CommitPlan& plan);

// What execute_commit_plan reports.
struct CommitOutcome {
  enum Kind : std::uint8_t { Done = 0, Offline = 1, Failed = 2 };
  Kind kind = Done;
  // The storage error's display text, for Failed.
  std::string text;

  static CommitOutcome done() { return {Done, {}}; }
  static CommitOutcome offline() { return {Offline, {}}; }
  static CommitOutcome failed(std::string text) { return {Failed, std::move(text)}; }
  friend bool operator==(const CommitOutcome&, const CommitOutcome&) = default;
};

struct PendingStatus {
  // Distinct file paths with at least one chunk not uploaded yet.
  std::uint64_t files = 0;
  std::uint64_t chunks = 0;
  // The disk's pending state file exists.
  bool state_file = false;
  friend bool operator==(const PendingStatus&, const PendingStatus&) = default;
};

// What an upload drain needs to upload without holding the engine.
struct UploadTarget {
  Router router;
  // The disk id as 32 lower-case hexadecimal digits.
  std::string disk_hex;
};

// The debug report of one disk's storage.
struct DiskDebugDto {
  DiskId id;
  std::string name;
  std::uint8_t ec_data = 0;
  std::uint8_t ec_parity = 0;
  std::uint64_t logical_chunks = 0;
  std::uint64_t live_chunks = 0;
  std::uint64_t orphan_chunks_placement = 0;
  std::uint64_t expected_fragments = 0;
  std::uint64_t backend_objects = 0;
  std::uint64_t physical_bytes = 0;
  std::vector<std::string> missing_objects;
  std::vector<std::string> orphan_objects;
  std::vector<std::string> metadata_objects;
  friend bool operator==(const DiskDebugDto&, const DiskDebugDto&) = default;
};

// What a garbage collection removed.
struct GcStats {
  // Placement entries removed.
  std::uint64_t chunks_removed = 0;
  // The fragment records of those entries, whatever their single deletions did.
  std::uint64_t fragments_removed = 0;
  // Over the removed entries, ceil(ct_len / d) * (d + parity), d = max(data, 1).
  std::uint64_t bytes_freed = 0;
  // Table nodes dropped by the sweep.
  std::uint64_t nodes_removed = 0;
  friend bool operator==(const GcStats&, const GcStats&) = default;
};

// Uploads of one write, and of one drain, in flight at once.
inline constexpr std::size_t kMaxUploadsInFlight = 16;
// Chunk fetches of one read in flight (or finished and not yet taken) at once.
inline constexpr std::size_t kReadWindow = 16;
// Plaintext of new chunks one write seals before it stores them: the
// ciphertext of a large file is never held whole.
inline constexpr std::size_t kSealBatchBytes = std::size_t{32} << 20;
// Plaintext one thread cuts as a segment of a large write: files under two
// of them are cut in order, larger ones cut their segments at once.
inline constexpr std::size_t kCutSegmentBytes = std::size_t{32} << 20;
// Chunk fetches of one pin in flight at once.
inline constexpr std::size_t kPinWindow = 16;

// Chunks to upload, each with its complete sealed bytes.
using UploadList = std::vector<std::pair<ChunkId, Bytes>>;
// Placements of successful uploads, in completion order.
using UploadedBatch = std::vector<std::pair<ChunkId, PlacementEntry>>;

struct StagedUploads {
  UploadList list;
  // Pending chunks passed over because the on-disk cache lost their bytes.
  std::uint64_t missing = 0;
};

// What one drain of pending uploads did.
struct DrainOutcome {
  // The most uploads that were in flight at the same time.
  std::uint64_t peak = 0;
  // An upload failed as offline (the others went on).
  bool went_offline = false;
  // An upload was refused with revoked authorisation; the drain stopped there.
  bool stall = false;
  friend bool operator==(const DrainOutcome&, const DrainOutcome&) = default;
};

// Uploads the list through the router, kMaxUploadsInFlight at once, and
// hands the placements to `on_batch` in batches of `batch_size` (the last
// one partial) on the caller's thread. The exit flag is read before each
// chunk is taken: once set, no further upload starts and those in flight
// finish and are delivered. Offline and other failures skip the chunk (the
// chunk stays pending); a revoked authorisation delivers the batch so far
// and stops at once, abandoning the uploads in flight. Touches no engine.
DrainOutcome drain_pending_uploads(UploadList list, const Router& router, std::string disk_hex,
                                   const std::atomic<bool>& exit,
                                   const std::function<void(UploadedBatch)>& on_batch,
                                   std::size_t batch_size);

// A staged chunk's sealed bytes, or nothing when they are gone. Called from
// the upload tasks, several at once, possibly after an abandoned drain
// returned: it must own what it reads.
using ChunkReader = std::function<std::optional<Bytes>(const ChunkId&)>;

// drain_pending_uploads over chunks each read by its own upload task as it
// starts: reading overlaps the uploads, and only the chunks in flight are
// held. A chunk that cannot be read is skipped (it stays pending).
DrainOutcome drain_staged_uploads(std::vector<ChunkId> ids, ChunkReader read, const Router& router,
                                  std::string disk_hex, const std::atomic<bool>& exit,
                                  const std::function<void(UploadedBatch)>& on_batch,
                                  std::size_t batch_size);

// What pending_count keeps between calls, so that the drive host's frequent
// question does not walk the disk's files: a superset of the pending chunks
// (empty in the usual case, once uploads caught up), and the last count with
// what it was counted against. Memory only.
struct PendingTally {
  // `candidates` holds every pending chunk; false until the first count
  // after the state was loaded or replaced whole.
  bool known = false;
  std::unordered_set<ChunkId> candidates;
  bool counted = false;
  std::uint64_t fat_epoch = 0;
  std::uint64_t holders_epoch = 0;
  std::uint64_t placed = 0;
  std::uint64_t count = 0;
};

// core/rumore.hpp: why a trash entry counts as technical.
enum class NoiseVerdict : std::uint8_t;

class Engine {
 public:
  // A new disk's engine, nothing stored yet: an empty table, keys masked,
  // snapshot numbers from 1, a router over the stores with the given counts,
  // a 256 MiB RAM cache, the default chunker; no on-disk cache, no pending
  // folder, every flag clear.
  Engine(SecretBytes disk_key, DiskId disk_id, BlobStorePtr meta,
         std::vector<ObjectStorePtr> stores, std::uint8_t data, std::uint8_t parity);
  // The same over one chunk store with the default erasure coding (4 + 2).
  static Engine with_store(SecretBytes disk_key, DiskId disk_id, BlobStorePtr meta,
                           ObjectStorePtr store);
  // The engine of an opened disk from its decoded state, before its journal is
  // replayed: snapshot numbers repaired (any 0 or repeated: all renumbered
  // 1, 2, ... in list order), the next number above every snapshot's, the
  // checkpoint index from the table, the snapshot index from the newest
  // snapshot's tree (or the table's when there is none or it yields nothing).
  static Engine from_state(SecretBytes disk_key, DiskId disk_id, BlobStorePtr meta,
                           std::vector<ObjectStorePtr> stores, std::uint8_t data,
                           std::uint8_t parity, DiskState state);

  Engine(Engine&&) noexcept = default;
  Engine& operator=(Engine&&) noexcept = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Opens a disk of the catalog (defined in disk_open.cpp): metadata and chunk
  // stores, disk key, stored state, journal replay, local caches, pending
  // state, stale staging markers.
  static CoreResult<Engine> open(const Core& core, const DiskEntry& entry);

  // ---- setters used while opening and mounting ------------------------------
  void set_ec(std::uint8_t data, std::uint8_t parity);
  // The disk key becomes derive_disk_key(user key, dk, disk id); the old key is released.
  void set_disk_key(const SecretBytes& user_key, ByteView dk);
  // Records that the drive host holds the engine; the table matches names
  // without case while mounted.
  void set_mounted(bool on);
  // Sets `offline` and raises the process-wide offline notice.
  void mark_offline();
  // The disk's local caches as the space opened them (Core::attach_caches):
  // the space's offline flag, and each cache that opened.
  void set_space_offline(bool on) { offline = on; }
  // The flags the drive host's worker reads; stalled (an upload refused with
  // revoked authorisation) is never cleared while the engine lives.
  bool is_offline() const { return offline; }
  bool is_stalled() const { return stalled; }
  void mark_stalled() { stalled = true; }
  bool uses_old_format() const { return old_format; }
  // The state was opened from the previous data format: its saves keep that
  // form until convert_format.
  void mark_old_format() { old_format = true; }
  // The on-disk cache, shared, for reads made without the owner's lock.
  std::shared_ptr<ChunkL2> l2_cache() const { return l2; }
  void set_l2(std::shared_ptr<ChunkL2> cache) { l2 = std::move(cache); }
  void set_pending_dir(std::shared_ptr<PendingDir> dir) { pending_dir = std::move(dir); }
  // A snapshot's tree or a stored version of the state: never to be saved.
  void mark_read_only() { read_only = true; }
  // Applies the stored journal records that extend the opened state, in
  // order, up to the first missing, damaged or foreign one (whose number the
  // next record takes); a full journal makes the next save a full one. A
  // store failure other than NotFound is the error.
  CoreResult<void> replay_journal();

  // ---- sealed state --------------------------------------------------------
  // The sealed disk state as the engine holds it now; the engine is not changed.
  CoreResult<Bytes> seal_state() const;
  // The same, encoded but not sealed.
  CoreResult<std::shared_ptr<UnsealedState>> unsealed_state() const;
  // Applies one opened journal record: the table's changes, the placements
  // added, the trash replaced whole.
  void apply_delta(const StateDelta& delta);

  // ---- saving ----------------------------------------------------------------
  // Nothing (no plan) means nothing to save.
  CoreResult<std::optional<CommitPlan>> prepare_commit(SaveMode mode);
  CoreResult<std::optional<CommitPlan>> prepare_full_save(bool want_checkpoint);
  // The same for a table whose tree is `tree` (its tree_hash id), when the
  // caller knows it.
  // With `defer_seal` the plan carries the state unsealed (seal_commit_plan
  // seals it, without the lock).
  CoreResult<std::optional<CommitPlan>> prepare_full_save(bool want_checkpoint,
                                                          const std::optional<SnapshotId>& tree,
                                                          bool defer_seal = false);
  // Records the outcome of the plan's write. Every outcome other than Done
  // makes the next save a full one. Success only when the changes the plan
  // carried are kept somewhere: in the store, or in the pending state file.
  CoreResult<void> finish_commit(CommitPlan plan, const CommitOutcome& outcome);
  // Goes offline (raising the notice) and keeps the state in the pending file.
  CoreResult<void> keep_state_locally();

  // prepare, execute, finish; success at once when there is nothing to save.
  CoreResult<void> commit_with_mode(SaveMode mode);
  // commit_with_mode(Compact).
  CoreResult<void> commit();

  // Uploads every pending chunk from the on-disk cache, records a snapshot of
  // the tree and a size point, and returns the checkpoint plan of the whole
  // state (always a plan, or an error). Refused while offline.
  CoreResult<CommitPlan> prepare_publish(std::uint64_t created_at, std::string label,
                                         std::string kind);
  // prepare_publish, execute, finish.
  CoreResult<void> publish(std::uint64_t created_at, std::string label, std::string kind);

  // ---- pending local state ---------------------------------------------------
  bool has_pending_state_file() const;
  // Keeps the pending state file current: without a pending folder nothing is
  // kept; with `only_when_needed`, and nothing that the store lacks (no
  // pending chunk, no adopted local state, no unsaved change), the file is
  // removed; otherwise the sealed state is written there. A sealing failure,
  // and a file that could not be written, are errors.
  CoreResult<void> save_pending_state(bool only_when_needed);
  // Adopts the pending state file, when there is one and it is newer than the
  // state opened from the store (a higher generation). A file that does not
  // open or decode fails.
  CoreResult<void> load_pending_state();

  // ---- chunks not uploaded yet -------------------------------------------------
  // Each chunk without a placement, once: the live tree's in file-index order,
  // then those that only the trash, snapshots and file versions keep.
  std::vector<ChunkId> pending_chunks() const;
  // The size of pending_chunks, kept between calls: no walk while nothing is
  // pending or nothing changed since the last count.
  std::uint64_t pending_count() const;
  // Strings of the opened state that were not UTF-8 and were repaired
  // (decode_disk_state); a full save then writes them repaired.
  void note_repaired_names(std::uint64_t n) {
    repaired_names_ += n;
    if (n > 0) full_save_needed = true;
  }
  std::uint64_t repaired_names() const { return repaired_names_; }
  // The first n pending chunks; none without an on-disk cache. Chunks set
  // aside as missing from the cache are left out.
  std::vector<ChunkId> staged_batch(std::uint64_t n) const;
  // Chunks a drain found missing from the on-disk cache: set aside, so that
  // the next batches take the chunks behind them, until one is staged again.
  // Returns how many of them were not set aside already.
  std::size_t set_aside_missing(const std::vector<ChunkId>& ids);
  // Records uploads: placement and new_placements. The staged copies stay
  // until a save that names the placements reached the store: until then
  // they are the only way back to the data (the uploaded objects' keys are
  // in memory only).
  void mark_uploaded(const std::vector<std::pair<ChunkId, PlacementEntry>>& uploaded);
  UploadTarget upload_target() const;
  // Unstages (and, unless pinned, removes) staged cache entries that are no
  // longer pending. Only for the instance that takes the disk over for
  // writing: another instance opened from the stored state does not know the
  // chunks a mounted one staged since its last save, and would delete them.
  void clean_stale_staging();
  PendingStatus pending_status() const;

  // ---- sizes and the snapshot counter -------------------------------------------
  void push_size_point(std::uint64_t at, std::uint64_t seq, std::string kind, std::string title);
  std::uint64_t take_snapshot_seq();
  std::string size_history_kinds() const;
  std::uint64_t stored_bytes() const;
  DiskSizeInfo size_info() const;

  // ---- storage report (disk_open.cpp) -------------------------------------------
  CoreResult<DiskDebugDto> debug_info() const;
  // The live tree's chunks that cannot be read back from the stores: no
  // placement, or fewer of their fragments listed than the erasure coding
  // needs (stored_versions.cpp).
  CoreResult<std::uint64_t> unreadable_live_chunks() const;

  // Snapshots and live file versions.
  // ---- snapshots (engine_snapshots.cpp) ------------------------------------------
  // A user snapshot of the live tree: a record with the changes since the
  // latest snapshot, a "manual" size point titled with the label, then
  // full_save_needed and the plan of a full save (none while offline, the
  // state then kept locally). On a preparation error the record and the
  // point stay in memory for the next save.
  // With `defer_seal` the plan still has to go through seal_commit_plan.
  CoreResult<std::pair<std::uint64_t, std::optional<CommitPlan>>> prepare_snapshot(
      std::string label, std::uint64_t created_at, bool defer_seal = false);
  // prepare_snapshot, then the plan written and finished; the new seq.
  CoreResult<std::uint64_t> snapshot_create(std::string label, std::uint64_t created_at);
  // An automatic snapshot, unless the tree is empty or equals a snapshot's
  // tree (then no plan and nothing changed); older automatic snapshots are
  // thinned by the policy, and a full save is prepared.
  CoreResult<std::optional<CommitPlan>> auto_snapshot(std::uint64_t now,
                                                      const AutoSnapshotPolicy& policy);
  // The largest seq among the snapshots of the live tree.
  std::optional<std::uint64_t> matching_snapshot() const;
  // The record with that seq, or SnapshotNotFound.
  CoreResult<SnapshotRecord> find_snapshot(std::uint64_t seq) const;
  // The table's root and inode table become the snapshot's (read-only views).
  CoreResult<void> view_snapshot(std::uint64_t seq);
  // Newest first (stable for equal times).
  std::vector<SnapshotInfo> snapshot_list() const;
  // The snapshot's tree becomes the live tree and the full state is saved;
  // snapshots, trash, versions and size history stay.
  CoreResult<void> snapshot_restore(std::uint64_t seq);
  // Removes the record (SnapshotNotFound, nothing changed, when absent), makes
  // its size points automatic ones ("auto", seq 0, no title), then collects
  // the garbage: its result is the result.
  CoreResult<GcStats> snapshot_delete(std::uint64_t seq);

  // ---- live file versions (engine_versions.cpp) ------------------------------------
  // Appends {node, at} to the inode's list unless its newest version has that
  // node; keeps the newest kMaxFileVersions.
  void push_file_version(const InodeId& inode, const NodeId& node, std::uint64_t at);
  bool has_file_version(const InodeId& inode, const NodeId& node) const;
  // Any inode's list holds the node.
  bool is_version_node(const NodeId& node) const;
  // The size of a version's file node named by its 64 hexadecimal digits;
  // nothing for other text, a node no list holds, or one not a file.
  std::optional<std::uint64_t> version_node_size(std::string_view node_hex) const;
  // The versions of the file at the path, newest first, without versions of
  // 0 bytes or whose node left the table; the path's table error otherwise.
  CoreResult<std::vector<FileVersionInfo>> file_versions(std::string_view path) const;
  // The file's current content becomes its newest version (and a full save
  // is asked for), unless it is already or it is empty or not a file.
  CoreResult<void> record_version(std::string_view path, std::uint64_t at);
  // The recorded version (64 hexadecimal digits, of this file's own list)
  // becomes the file's content and its newest version; the state is saved.
  CoreResult<void> restore_version(std::string_view path, std::string_view version,
                                   std::uint64_t at);
  // A file leaving `path` (trashed, removed) keeps its versions reachable
  // under that path when it has any.
  void remember_versioned_path(std::string_view path, const InodeId& inode);
  // The version bookkeeping of a rename, around the table's own rename:
  // versions_before_rename before it (it may clear an oversized
  // version_paths), versions_after_rename only when it succeeded. A file
  // that takes the place of one with versions (over it, or onto the path it
  // left) inherits them, and the trash entry the old file left there goes.
  struct RenameVersions {
    std::optional<InodeId> moved;
    std::optional<InodeId> replaced;
  };
  RenameVersions versions_before_rename(std::string_view from, std::string_view to);
  void versions_after_rename(std::string_view from, std::string_view to,
                             const RenameVersions& before);

  // Trash, garbage collection, tree operations and pinning.
  // ---- file trash (engine_trash.cpp) ------------------------------------------
  // Detaches the path into a new trash entry (id: one above the highest, 1 in
  // an empty trash) under the path as the table spells it; the entry's id.
  CoreResult<unsigned __int128> move_to_trash(std::string_view path, std::uint64_t deleted_at);
  // Detaches the path without a trash entry: its content is garbage unless
  // something else keeps it.
  CoreResult<void> remove_path(std::string_view path);
  // Re-attaches the entry at its original path (missing parents created):
  // over what is there when `replace` (that item is dropped, not trashed),
  // else at the first free " (ripristinato)", " (ripristinato 2)", ... variant
  // (before the extension). The path used; TrashEntryNotFound for an unknown id.
  CoreResult<std::string> trash_restore(unsigned __int128 id, bool replace);
  // A copy, in trash order.
  std::vector<TrashEntry> trash_entries() const;
  // Bytes of the files under the entry's inode; 0 for an unknown id.
  std::uint64_t trash_entry_size(unsigned __int128 id) const;
  // The technical entries, in trash order, each with its reason.
  std::vector<std::pair<unsigned __int128, NoiseVerdict>> technical_trash_entries() const;
  // Each removes entries, then runs collect_garbage. trash_delete of an
  // unknown id: TrashEntryNotFound and nothing changes; ids of
  // trash_clean_technical that match no entry are ignored.
  CoreResult<GcStats> trash_empty();
  CoreResult<GcStats> trash_delete(unsigned __int128 id);
  CoreResult<GcStats> trash_clean_technical(const std::vector<unsigned __int128>& ids);

  // ---- garbage collection (engine_gc.cpp) ---------------------------------------
  // Chunks the trash entries, snapshots and file versions reach (the live tree
  // aside), and those plus the live tree's.
  ChunkSet retained_chunks() const;
  ChunkSet kept_chunks() const;
  // The chunks without a placement, outside `live`, that retained_chunks
  // holds; the holders are walked only when the table has such a chunk at all.
  std::vector<ChunkId> retained_pending_chunks(const ChunkSet& live) const;
  // Placed chunks outside kept_chunks that no unfinished read fetches, in
  // the placement map's order.
  std::vector<ChunkId> garbage_chunks() const;
  // Mark and sweep: the garbage chunks that no stored version of the state
  // names lose their placements, and the table its unreachable nodes; a full
  // save of that state is written, and only once it reached the store are
  // the chunks' fragments deleted (one after another, failures skipped) and
  // their RAM-cache copies dropped. Sets full_save_needed. While offline, or
  // when the save or the reading of stored versions fails, nothing is
  // deleted, the entries stay placed, and the error is returned.
  CoreResult<GcStats> collect_garbage();
  // A file deleted or replaced while programs still hold it open: the node
  // at `path` (a copy, with its chunk list) and a hold under which its
  // chunks count as retained (placed ones are not collected, pending ones
  // still wait for their upload) until release_hold. Its handles read it
  // through the copy, with no content in memory.
  CoreResult<std::pair<std::uint64_t, FileNode>> hold_file(std::string_view path);
  void release_hold(std::uint64_t hold);
  // Sealed bytes of the chunks that rewrites let go of since the last
  // collection (memory only): an upper bound of the garbage they left, which
  // other files, versions, snapshots or the trash may still keep.
  std::uint64_t released_bytes() const { return released_bytes_; }
  // Sealed bytes of every placed chunk.
  std::uint64_t placed_bytes() const;

  // ---- tree operations (engine_tree.cpp) -----------------------------------------
  // Table failures come back as CoreError::Fat.
  // The path as the table spells it.
  CoreResult<std::string> lookup(std::string_view path) const;
  // The entry's kind and node; the view lasts until the table changes. With
  // `index`, also what file_index gives, from the same walk of the path.
  CoreResult<std::pair<NodeKind, const Node*>> stat(std::string_view path,
                                                    std::uint64_t* index = nullptr) const;
  // Bytes 8 to 15 of the path's inode id, big-endian (index_of).
  CoreResult<std::uint64_t> file_index(std::string_view path) const;
  static std::uint64_t index_of(const InodeId& inode) {
    std::uint64_t out = 0;
    for (std::size_t i = 8; i < 16; ++i) out = (out << 8) | inode.data()[i];
    return out;
  }
  CoreResult<void> mkdir(std::string_view path);
  CoreResult<std::vector<std::pair<std::string, NodeKind>>> list_dir(std::string_view path) const;
  // The table's rename with the version bookkeeping around it.
  CoreResult<void> rename(std::string_view from, std::string_view to, bool replace);
  // The file-index paths at or under `path` (leading and trailing "/"
  // ignored; empty: every file), in the index's order.
  std::vector<std::string> subtree_paths(std::string_view path) const;
  // Nothing without an on-disk cache.
  std::optional<L2Stats> l2_stats() const;
  void clear_l2() const;

  // ---- offline pinning (engine_pin.cpp) --------------------------------------------
  // Without an on-disk cache these resolve paths and touch nothing else.
  // The chunk into the on-disk cache unless it is there: MissingPlacement
  // without a placement, the router's error when it cannot be fetched.
  CoreResult<void> prefetch_chunk(const ChunkId& id) const;
  // Each file's chunks fetched as needed and pinned, in order; the first
  // failure ends it (what was pinned stays pinned).
  CoreResult<void> pin_paths(const std::vector<std::string>& paths) const;
  // Unpins the file's chunks, except those that a file still kept offline
  // (every chunk of it pinned) also names through deduplication.
  CoreResult<void> unpin_path(std::string_view path) const;
  // unpin_path for every file of subtree_paths at once; the number of files.
  CoreResult<std::uint64_t> unpin_subtree(std::string_view path) const;
  // pin_paths with up to kPinWindow chunk fetches in flight: the same pins and
  // the same first failure as one fetch at a time. A chunk the cache cannot
  // keep (its capacity taken by pinned and staged entries) is not left marked;
  // the files that lost one are the result, in the paths' order.
  CoreResult<std::vector<std::string>> pin_files(const std::vector<std::string>& paths) const;

  // ---- file content (engine_files.cpp, engine_drain.cpp) ------------------------------
  // The whole content becomes the file at `path` (created when absent): cut
  // into chunks, each chunk's id derived first so that only chunks the
  // placement map lacks are sealed (in parallel, results in content order)
  // and stored, in batches of about kSealBatchBytes of plaintext in content
  // order: staged in the on-disk cache when there is one (pinned when the
  // file's previous content was wholly pinned), else uploaded, at most
  // kMaxUploadsInFlight at once. The node and the new placements are
  // recorded last, once every batch is stored. A chunk that
  // cannot be kept in the cache, an upload failure, or an offline engine
  // without a cache fail the write and leave the node as it was; a table
  // failure after the chunks were stored fails it too. With `index`, also
  // what file_index then gives for the path, known without walking it again.
  CoreResult<void> write_file(std::string_view path, ByteView content,
                              std::uint64_t* index = nullptr);
  // One chunk's plaintext: the RAM cache, else the on-disk cache, else the
  // stores. A cached copy that does not open is dropped and the chunk is
  // fetched from the stores when it is placed; fetched bytes enter the
  // on-disk cache only once they opened. Safe to run concurrently with
  // other reads (the fields it reads do not change during a read).
  CoreResult<Bytes> fetch_chunk(const ChunkRef& ref) const;
  // Every chunk of the node, in order, up to kReadWindow fetched at once;
  // the earliest failing chunk in list order fails the read.
  CoreResult<Bytes> read_filenode(const FileNode& node) const;
  // Bytes [offset, min(offset + length, size)) (the sum saturating); only
  // the chunks that overlap are fetched, kReadWindow at once. With `ahead`,
  // a sequential reader's next chunks come along in the same window: the
  // chunks over the next `ahead` bytes that are neither in the RAM cache nor
  // being fetched are fetched into it too; their failures fail nothing.
  CoreResult<Bytes> read_range(const FileNode& node, std::uint64_t offset, std::uint64_t length,
                               std::uint64_t ahead = 0) const;
  // read_range in the steps of read_plan.hpp: the plan under the owner's
  // lock, fetch_read without it, finish_read under it again (every plan
  // must be finished: until then its chunks stay held). A wanted chunk whose
  // fetch failed is fetched once more by finish_read, the usual way.
  ReadPlan plan_read(const FileNode& node, std::uint64_t offset, std::uint64_t length,
                     std::uint64_t ahead = 0) const;
  CoreResult<ReadPlan> plan_current_read(std::string_view path, std::uint64_t offset,
                                         std::uint64_t length, std::uint64_t ahead = 0) const;
  CoreResult<ReadPlan> plan_version_read(std::string_view version, std::uint64_t offset,
                                         std::uint64_t length) const;
  CoreResult<Bytes> finish_read(ReadPlan plan) const;
  // finish_read into the caller's buffer (at least the plan's length), with
  // no buffer of its own: the count of bytes written.
  CoreResult<std::size_t> finish_read_into(ReadPlan plan, std::span<std::uint8_t> dest) const;
  // The range of a fetched plan into the caller's buffer, the plan kept: its
  // chunks stay held until finish_read, which then only lets them go (and
  // caches what the plan fetched, when it caches later and did not yet).
  CoreResult<std::size_t> copy_read_into(ReadPlan& plan, std::span<std::uint8_t> dest) const;
  // The whole file at the path; a missing path or a directory: CoreError::Fat.
  CoreResult<Bytes> read_file(std::string_view path) const;
  // read_range of the file at the path, looked up at the call.
  CoreResult<Bytes> read_current_range(std::string_view path, std::uint64_t offset,
                                       std::uint64_t length, std::uint64_t ahead = 0) const;
  // read_range of a recorded version (64 hexadecimal digits, any file's list).
  CoreResult<Bytes> read_version_range(std::string_view version, std::uint64_t offset,
                                       std::uint64_t length) const;
  // The whole content of a version of this file's own list.
  CoreResult<Bytes> read_version(std::string_view path, std::string_view version) const;
  // Rewrites a state kept in the older sealing in the current one; nothing to
  // do (and nothing written) for an engine in the current sealing.
  CoreResult<void> convert_format();
  // Up to `max` pending chunks with their sealed bytes from the on-disk
  // cache, in pending order; chunks whose bytes are gone are skipped and
  // counted, so they never hold up the others.
  StagedUploads staged_uploads(std::uint64_t max) const;

 private:
  friend class EngineTestAccess;

  // Every group below is guarded by the owner's lock (the engine is used by
  // one owner at a time, see the top of this file). Work that runs without
  // that lock (execute_commit_plan, upload drains) takes what it needs out of
  // the engine first (a CommitPlan, an UploadTarget) and never touches it.

  // ---- fixed at open ---------------------------------------------------------
  DiskId disk_id;
  // The secret of chunk sealing and the mask key of chunk keys; the state key
  // is derived from it whenever needed. Replaced only while creating a disk.
  SecretBytes disk_key;
  BlobStorePtr meta;
  // The chunk stores and their erasure coding (set_ec while opening).
  Router router;
  ChunkerConfig chunker;
  // kSealBatchBytes unless a test sets a smaller batch.
  std::size_t seal_batch_bytes = kSealBatchBytes;
  // kCutSegmentBytes unless a test sets smaller segments.
  std::size_t cut_segment_bytes = kCutSegmentBytes;
  // Whole seconds since 1970 for size points; the system clock unless a test
  // sets its own.
  std::function<std::uint64_t()> now_secs;
  // A snapshot's tree or a stored version of the state: its table is not the
  // disk's live state, so saving, publishing, collecting and keeping a local
  // copy all refuse, and the staging is left alone.
  bool read_only = false;

  // ---- the persisted state (what seal_state writes) -----------------------------
  FatState fat;
  PlacementMap placement;
  // Deletion order.
  std::vector<TrashEntry> trash;
  // Creation order.
  std::vector<SnapshotRecord> snapshots;
  // Newest last.
  InodeVersions inode_versions;
  std::vector<SizePoint> size_history;
  std::optional<VersionSummary> last_change;
  bool chunk_keys_masked = true;
  std::uint64_t next_snapshot_seq = 1;
  // Advanced by every full save and local copy.
  std::uint64_t generation = 0;

  // ---- save bookkeeping ----------------------------------------------------------
  // Chunks placed since the last journal record, in placement order.
  std::vector<ChunkId> new_placements;
  // Staged copies of uploaded chunks whose placements no prepared save took
  // yet, or whose save did not reach the store.
  std::vector<ChunkL2::StagedClaim> unsaved_claims;
  // The file index at the last written checkpoint, and at the last snapshot
  // or publish: the baselines of change summaries.
  FileIndex checkpoint_index;
  FileIndex snapshot_index;
  // The tree each baseline is known to describe, when known: a snapshot of
  // that same tree then skips rebuilding the index and its summary.
  std::optional<SnapshotId> checkpoint_index_tree;
  std::optional<SnapshotId> snapshot_index_tree;
  // Records written since the last full save; the number of the next one.
  std::uint64_t journal_len = 0;
  // The link the next journal record carries.
  std::uint64_t journal_link = 0;
  // Memory only: the inode a versioned file had at a path it left.
  std::unordered_map<std::string, InodeId> version_paths;
  bool old_format = false;
  std::uint64_t released_bytes_ = 0;
  bool full_save_needed = false;
  bool offline = false;
  bool stalled = false;
  // A pending state file was found at open; kept until a publish reaches the store.
  bool local_state_adopted = false;
  // The drive host holds the engine (set_mounted).
  bool mounted = false;

  // ---- pending-upload count ----------------------------------------------------------
  mutable PendingTally pending_tally;
  std::uint64_t repaired_names_ = 0;
  // Pending chunks whose staged copy was missing when a drain read it.
  std::unordered_set<ChunkId> missing_from_cache;
  // Moves whenever the trash, snapshots or file versions may have let go of
  // content without a change of the table (a collection that could not run,
  // the oldest version dropped).
  std::uint64_t holders_epoch = 0;
  // The chunks of every hold_file not released, by hold.
  std::map<std::uint64_t, std::vector<ChunkId>> chunk_holds;
  std::uint64_t next_hold = 1;
  void holders_changed() { holders_epoch = next_change_epoch(); }
  // pending_count counts afresh next time (the state was replaced whole).
  void forget_pending_tally() { pending_tally = PendingTally{}; }

  // ---- what a full save does not compute again --------------------------------------
  // The persisted content of the table is named by these four values: every
  // change moves the epoch, every node added the count.
  struct FatKey {
    std::uint64_t epoch = 0;
    std::size_t nodes = 0;
    unsigned __int128 next_inode = 0;
    InodeId root;
    friend bool operator==(const FatKey&, const FatKey&) = default;
  };
  FatKey fat_key() const;
  // Moved by every change of the placement map.
  std::uint64_t placement_epoch = 0;
  void placement_changed() { ++placement_epoch; }
  // Moved whenever checkpoint_index is replaced.
  std::uint64_t checkpoint_serial = 0;
  struct StateEncodings {
    std::optional<FatKey> fat_key;
    std::shared_ptr<const Bytes> fat;
    std::optional<std::uint64_t> placement_epoch;
    std::shared_ptr<const Bytes> placement;
    // A frozen table's encoding by its id (equal ids, equal tables).
    std::unordered_map<SnapshotId, std::shared_ptr<const Bytes>> snapshots;
    // The live tree's snapshot at a table epoch.
    std::optional<std::uint64_t> tree_epoch;
    Snapshot tree;
    // The change summary against the checkpoint baseline at a table epoch.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> summary_key;
    VersionSummary summary;
    // The bytes the placements take in the stores, at a placement epoch.
    std::optional<std::uint64_t> stored_epoch;
    std::uint64_t stored_bytes = 0;
  };
  mutable StateEncodings encodings;

  // ---- reads fetching without the lock (read_plan.hpp) ---------------------------------
  // The chunk fetches of unfinished plans: a collection leaves these chunks
  // placed, and a read needing one waits for it instead of fetching again.
  mutable std::unordered_map<ChunkId, std::shared_ptr<ChunkFetch>> chunk_fetches;
  // Adds a chunk to the plan: fetched by it, or waited for when another
  // plan fetches it already; one the RAM cache holds (`cached`) is copied
  // from there at the finish and held like a fetch until then.
  std::size_t add_to_plan(ReadPlan& plan, const ChunkRef& ref, bool cached, bool wanted,
                          std::uint64_t start, std::uint64_t stop) const;
  // The range of a plan, its bytes handed in order to `sink`; then the
  // finish, which lets the plan's chunks go (after copying the range unless
  // copy_parts did already).
  using ReadSink = std::function<void(const std::uint8_t*, std::size_t)>;
  std::optional<CoreError> copy_parts(ReadPlan& plan, const ReadSink& sink) const;
  CoreResult<void> finish_parts(ReadPlan& plan, const ReadSink& sink) const;

  // ---- caches ----------------------------------------------------------------------
  // The owner's lock, plus each cache's own lock inside it.
  // Held through a pointer so the engine stays movable; shared with the
  // read plans, whose fetches make room in it outside the lock.
  std::shared_ptr<ChunkCache> chunk_cache;
  // Only for Cached disks of spaces with cache / pending folders.
  std::shared_ptr<ChunkL2> l2;
  std::shared_ptr<PendingDir> pending_dir;

  // A chunk about to be pinned: kept when its cached copy opens with the
  // chunk's key, else fetched again and written flushed (a damaged or
  // unreadable entry would otherwise be pinned for good).
  CoreResult<void> fetch_for_pin(const ChunkRef& chunk) const;
  // The pin markers of the files of `leaving` (by inode, from `index`) go,
  // but not those of chunks that a file outside them still kept offline names.
  void unpin_files(const FileIndex& index, const std::unordered_set<InodeId>& leaving) const;
  // Changes that the stored state and journal may lack.
  bool has_unsaved() const;
  // The claims a prepared save takes along: all recorded so far.
  std::vector<ChunkL2::StagedClaim> take_unsaved_claims();
  bool live_pending_chunks(std::size_t limit, std::vector<ChunkId>& out,
                           std::unordered_set<ChunkId>& seen) const;
  // Staged chunks of the cache that no longer wait for upload.
  std::vector<ChunkId> staged_not_pending() const;
  // The pending-count bookkeeping of a chunk staged, and of one placed
  // (`placed_before`: the placement map's size before its entry went in).
  void note_staged(const ChunkId& id);
  void note_placed(const ChunkId& id, std::size_t placed_before);
  // Appends the record of the live tree (its changes since the latest snapshot
  // of any kind) and moves the baseline of the next summary; returns its seq.
  std::uint64_t append_snapshot(Snapshot frozen, std::string label, std::uint64_t created_at,
                                bool is_auto);
  // Seals the state under a new generation, for a full save or a local copy.
  CoreResult<Bytes> seal_next_generation();
  // The live table's snapshot; kept while the table does not change, so an
  // unchanged tree is not hashed again.
  const Snapshot& current_tree() const;
  // Drops the encoding caches (the state was replaced or reached by hand).
  void forget_state_encodings() const;
  // Staged chunks reach the device before any state that names them: every
  // save and local copy calls this first (write_file leaves them unflushed,
  // so that many chunks and many small files share one flush).
  CoreResult<void> flush_staged_chunks() const;
  // After a full save reached the store: the pending file it supersedes is
  // removed, or rewritten with the stored bytes while it is still needed.
  void settle_pending_file(const CommitPlan& plan);
};

// Writes the plan: the chunk stores are made durable first, then the record
// goes to the plan's store (put_checkpoint for a checkpoint full save, put
// otherwise); after a written full save the journal prefix is removed, its
// result not changing the outcome. Touches no engine: runs without the lock.
CommitOutcome execute_commit_plan(const CommitPlan& plan);

// What a save, publish, collection or local copy asked of a read-only view fails with.
CoreError refuse_read_only();

// The link a journal record after the one stored as `record_bytes` carries.
std::uint64_t next_journal_link(ByteView record_bytes);

// Reads and clears the process-wide offline notice.
bool take_offline_notice();
// Raises it (an engine fell back to offline).
void raise_offline_notice();

}  // namespace velmora
