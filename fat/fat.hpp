#pragma once

// FatState: a disk's file table. Nodes are content-addressed and immutable;
// inodes are stable identities mapped to their current node. A change interns
// new nodes and re-points inodes, and records what it wrote in the dirty sets
// that the next delta drains.
//
// Directories changed through the path operations are kept as working copies
// and interned only when their node id is needed (a delta, a tree hash, a
// persisted copy, node_id_of, ...). The stored forms and the resulting ids are
// those of interning after every change; what is saved is the work on
// directory nodes that nothing could observe before they were superseded. So
// even const accessors may intern the pending directories: the table is not
// safe for concurrent readers (it has one owner, serialised by the engine).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fat/node.hpp"
#include "types/codec.hpp"
#include "types/ids.hpp"
#include "types/result.hpp"

namespace velmora {

template <class T>
using FatResult = Result<T, FatError>;

// The components of a path: the non-empty texts between "/" characters.
std::vector<std::string_view> split_path(std::string_view path);

// The full Unicode lower-case form, character by character (ICU root locale),
// that case-insensitive matching compares. Invalid UTF-8 bytes stay as they are.
std::string fold_name(std::string_view name);

// The first change epoch of a new table, or a fresh value for another holder.
std::uint64_t next_change_epoch();

class FatState {
 public:
  // A new, empty table: the root is inode 1 and maps to the empty directory;
  // the root inode and that node are dirty, so the first delta carries them.
  FatState();
  FatState(const FatState& other);
  FatState& operator=(const FatState& other);
  FatState(FatState&&) noexcept = default;
  FatState& operator=(FatState&&) noexcept = default;
  ~FatState() = default;

  // A table with the persisted fields, empty dirty sets, byte-exact matching.
  static FatState from_persisted(NodeTable nodes, InodeTable inodes, InodeId root,
                                 unsigned __int128 next_inode);
  // The same from a decoded table (only its persisted fields are kept).
  static FatState from_persisted(FatState persisted);
  // A copy of the persisted fields, for sealing into the disk state.
  FatState persistent_copy() const;

  // ---- fields -------------------------------------------------------------
  const NodeTable& nodes() const;
  const InodeTable& inodes() const;
  InodeId root() const { return root_; }
  unsigned __int128 next_inode() const { return next_inode_; }
  std::unordered_set<NodeId> dirty_nodes() const;
  const InodeSet& dirty_inodes() const { return dirty_inodes_; }
  bool case_insensitive() const { return case_insensitive_; }
  void set_case_insensitive(bool on);

  // ---- model --------------------------------------------------------------
  // Stores the node under its content hash; a node already present is dropped.
  NodeId intern_node(Node node);
  // Advances the counter; the caller writes the inode's entry.
  InodeId alloc_inode();
  FatResult<void> insert_entry(InodeId dir, std::string_view name, DirEntry entry);
  FatResult<void> remove_entry(InodeId dir, std::string_view name);
  FatResult<DirEntries> dir_entries(InodeId dir) const;
  // The stored name that matches, under the table's current matching rule.
  std::optional<std::string> find_name(const DirEntries& entries, std::string_view name) const;

  // Pointers returned here and by lookup are read-only views that stay valid
  // until the table is next changed.
  FatResult<const Node*> node(const NodeId& id) const;
  FatResult<const FileNode*> file_node(const NodeId& id) const;
  std::optional<NodeId> node_id_of(const InodeId& inode) const;
  // The inode's current node, a directory being changed included, without
  // interning it: a stat between changes must not leave a superseded copy of
  // the directory behind at every call (null when the inode has none).
  const Node* current_node(const InodeId& inode) const { return live_node(inode); }

  // ---- path operations ----------------------------------------------------
  FatResult<InodeId> resolve(std::string_view path) const;
  FatResult<const FileNode*> lookup(std::string_view path) const;
  // (File, size) or (Dir, 0).
  FatResult<std::pair<NodeKind, std::uint64_t>> lookup_entry(std::string_view path) const;
  // The path in normal form, spelt with the stored names.
  FatResult<std::string> resolve_entry(std::string_view path) const;
  FatResult<std::vector<std::pair<std::string, NodeKind>>> list_dir(std::string_view path) const;
  FatResult<InodeId> create(std::string_view path);
  FatResult<InodeId> put_file(std::string_view path, FileNode node);
  FatResult<void> detach(std::string_view path);
  FatResult<void> rename(std::string_view from, std::string_view to, bool replace);
  FatResult<void> restore_from_trash(std::string_view path, InodeId inode, NodeKind kind);
  FatResult<void> set_inode_node(InodeId inode, const NodeId& node);
  FileIndex file_index() const;
  FileIndex file_index_at(const Snapshot& snapshot) const;
  FatStats stats() const;
  std::uint64_t stats_under(InodeId inode) const;

  // ---- deltas, snapshots, garbage collection --------------------------------
  // Drains the dirty sets into a delta.
  FatDelta take_delta();
  void apply_delta(const FatDelta& delta);
  void clear_dirty();
  bool is_dirty() const { return !dirty_nodes_.empty() || !dirty_inodes_.empty(); }
  // Changes whenever an inode is re-pointed or a directory changes, to a value
  // no table of this process had before: equal values mean an unchanged tree,
  // so what is derived from the tree can be kept until it moves.
  std::uint64_t change_epoch() const { return change_epoch_; }
  // A snapshot of the current inode table; its id is the tree hash.
  Snapshot tree_hash() const;
  void restore_snapshot(const Snapshot& snapshot);
  ChunkSet live_chunks() const;
  ChunkSet chunks_from_inode(InodeId inode) const;
  ChunkSet snapshot_chunks(const Snapshot& snapshot) const;
  ChunkSet node_chunks(const NodeId& id) const;
  // Removes inode entries and nodes that neither the live tree nor the kept
  // lists reach; returns the number of nodes removed.
  std::uint64_t sweep(std::span<const InodeId> kept_inodes, std::span<const Snapshot> snapshots,
                      std::span<const NodeId> kept_nodes);

  // Persisted form: nodes, inodes, root, next_inode.
  template <class IO>
  friend void codec(IO& io, FatState& v) {
    if constexpr (!IO::decoding) v.flush_pending();
    io(v.nodes_, v.inodes_, v.root_, v.next_inode_);
    if constexpr (IO::decoding) v.reset_transient();
  }

 private:
  // The stored names of one directory by their folded form, so that a
  // case-insensitive lookup finds the first matching name in byte order
  // without folding every entry. Ordered like the entries themselves, so
  // that names made in order touch neighbouring nodes.
  struct FoldCache {
    // The node the index was built from; empty while the directory is pending.
    std::optional<NodeId> node;
    // The names sharing one folded form, in byte order; nearly always one.
    struct Names {
      std::string first;
      std::vector<std::string> rest;
    };
    std::map<std::string, Names, std::less<>> by_fold;
  };
  using Entry = DirEntries::value_type;

  // Interns every pending directory and points its inode at the result.
  void flush_pending() const;
  void flush_one(const InodeId& inode) const;
  void reset_transient();
  // The inode's current node, pending directories included; null when the
  // inode has no entry or its node is missing.
  const Node* live_node(const InodeId& inode) const;
  FatResult<const DirEntries*> live_dir(const InodeId& inode) const;
  // find_name within the directory of an inode (uses its fold index); the
  // matching entry of `entries` or null.
  const Entry* match(const InodeId& dir, const DirEntries& entries, std::string_view name) const;
  bool names_match(std::string_view a, std::string_view b) const;
  FatResult<InodeId> walk(InodeId start, std::span<const std::string_view> components) const;
  FatResult<DirEntries*> writable_dir(const InodeId& dir);
  void note_insert(const InodeId& dir, const std::string& name);
  void note_remove(const InodeId& dir, const std::string& name);
  // Points an inode at a node and marks it dirty.
  void set_entry(const InodeId& inode, const NodeId& id);
  InodeId new_empty_dir();
  // A snapshot table's node for an inode, or null.
  const Node* table_node(const InodeTable& table, const InodeId& inode) const;
  // Walks from start through the live table (table null) or the given one.
  void collect_chunks(InodeId start, const InodeTable* table, ChunkSet& out) const;
  // From root through the given table, or the live one when null.
  FileIndex index_from(InodeId root, const InodeTable* table) const;

  // Moves change_epoch on.
  void changed();

  mutable NodeTable nodes_;
  mutable InodeTable inodes_;
  std::uint64_t change_epoch_ = next_change_epoch();
  InodeId root_;
  unsigned __int128 next_inode_ = 0;
  // The elements of nodes_ interned since the last drain, each at most once:
  // only a node newly stored is appended, and a sweep drops what it removes.
  // Pointers, so that a delta reads them in the order they were made instead
  // of looking each up again (element addresses survive rehashing).
  mutable std::vector<const NodeTable::value_type*> dirty_nodes_;
  InodeSet dirty_inodes_;
  bool case_insensitive_ = false;

  // Directories changed since they were last interned, with their current
  // content; their entries in inodes_ still name an earlier node.
  mutable std::unordered_map<InodeId, Node, InodeHash> pending_;
  // Case-insensitive lookup indexes of large directories.
  mutable std::unordered_map<InodeId, FoldCache, InodeHash> folds_;
};

}  // namespace velmora
