#pragma once

// The values of a disk's file table: chunk references, file and directory
// nodes, snapshots of the inode table, the delta that a journal record
// carries, and the table's error kinds. Nodes are immutable values named by
// the BLAKE3 hash of their canonical encoding (encode_canonical).

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "types/bytes.hpp"
#include "types/codec.hpp"
#include "types/error.hpp"
#include "types/ids.hpp"

namespace velmora {

// One chunk of a file.
struct ChunkRef {
  ChunkId id;
  // As the file engine records it (possibly masked); opaque to the table.
  SymKey key;
  Nonce nonce;
  Commitment commitment;
  std::uint32_t plain_len = 0;
  std::uint32_t ct_len = 0;

  friend bool operator==(const ChunkRef&, const ChunkRef&) = default;
};

template <class IO>
void codec(IO& io, ChunkRef& v) {
  io(v.id, v.key, v.nonce, v.commitment, v.plain_len, v.ct_len);
}

// One version of a file: its chunks in file order and its length.
struct FileNode {
  std::vector<ChunkRef> chunks;
  std::uint64_t size = 0;

  friend bool operator==(const FileNode&, const FileNode&) = default;
};

template <class IO>
void codec(IO& io, FileNode& v) {
  io(v.chunks, v.size);
}

enum class NodeKind : std::uint32_t { File = 0, Dir = 1 };

}  // namespace velmora

VELMORA_CODEC_ENUM(velmora::NodeKind, 2);

namespace velmora {

// What a directory name refers to: an inode and the kind of its node.
struct DirEntry {
  InodeId inode;
  NodeKind kind = NodeKind::File;

  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

template <class IO>
void codec(IO& io, DirEntry& v) {
  io(v.inode, v.kind);
}

// Names in unsigned byte order (std::string compares as unsigned bytes, a
// prefix first), so iteration yields the canonical order without sorting.
// Transparent so that lookups take a string_view.
using DirEntries = std::map<std::string, DirEntry, std::less<>>;

struct DirNode {
  DirEntries entries;

  friend bool operator==(const DirNode&, const DirNode&) = default;
};

template <class IO>
void codec(IO& io, DirNode& v) {
  io(v.entries);
}

// Variant 0 File, variant 1 Dir.
using Node = std::variant<FileNode, DirNode>;

// Inode ids are big-endian counters: hashing them by their counter value puts
// inodes made one after another in neighbouring buckets, which keeps large
// tables cache-friendly.
struct InodeHash {
  std::size_t operator()(const InodeId& id) const noexcept {
    std::uint64_t high, low;
    std::memcpy(&high, id.data(), 8);
    std::memcpy(&low, id.data() + 8, 8);
    return static_cast<std::size_t>(__builtin_bswap64(low) ^ high);
  }
};

using NodeTable = std::unordered_map<NodeId, Node>;
using InodeTable = std::unordered_map<InodeId, NodeId, InodeHash>;
using InodeSet = std::unordered_set<InodeId, InodeHash>;
using ChunkSet = std::unordered_set<ChunkId>;

// An inode table that nothing changes once it is frozen. Copies share the one
// table, so the records of an unchanged tree hold it once and a new record
// costs no copy of it; a different table is frozen anew, never edited in
// place. Stored exactly as the table itself.
class FrozenInodes {
 public:
  FrozenInodes() = default;
  FrozenInodes(InodeTable table)  // NOLINT: implicit, a table is frozen where a snapshot takes it
      : table_(std::make_shared<const InodeTable>(std::move(table))) {}

  const InodeTable& get() const { return table_ ? *table_ : empty_table(); }
  operator const InodeTable&() const { return get(); }  // NOLINT: read like the table it is
  InodeTable::const_iterator find(const InodeId& inode) const { return get().find(inode); }
  InodeTable::const_iterator begin() const { return get().begin(); }
  InodeTable::const_iterator end() const { return get().end(); }
  bool contains(const InodeId& inode) const { return get().contains(inode); }
  std::size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  // True when both hold the very same table (not merely equal ones).
  bool shares(const FrozenInodes& other) const { return &get() == &other.get(); }

  friend bool operator==(const FrozenInodes& a, const FrozenInodes& b) {
    return a.shares(b) || a.get() == b.get();
  }

 private:
  static const InodeTable& empty_table() {
    static const InodeTable empty;
    return empty;
  }

  std::shared_ptr<const InodeTable> table_;
};

template <class IO>
void codec(IO& io, FrozenInodes& v) {
  if constexpr (IO::decoding) {
    InodeTable table;
    codec(io, table);
    if (io.ok()) v = FrozenInodes(std::move(table));
  } else {
    // Encoding only reads the table.
    codec(io, const_cast<InodeTable&>(v.get()));
  }
}

// A frozen inode table; its nodes live in the table it was taken from.
struct Snapshot {
  SnapshotId id;
  InodeId root;
  FrozenInodes inodes;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

template <class IO>
void codec(IO& io, Snapshot& v) {
  io(v.id, v.root, v.inodes);
}

// The table's changes since the previous delta: new nodes, the final mapping
// of every inode written meanwhile, and the current root and counter. The
// order of the pairs carries no meaning.
struct FatDelta {
  std::vector<std::pair<NodeId, Node>> nodes;
  std::vector<std::pair<InodeId, NodeId>> inodes;
  InodeId root;
  unsigned __int128 next_inode = 0;

  friend bool operator==(const FatDelta&, const FatDelta&) = default;
};

template <class IO>
void codec(IO& io, FatDelta& v) {
  io(v.nodes, v.inodes, v.root, v.next_inode);
}

struct FatErrorKinds {
  // Unscoped so that callers write FatError::NotFound.
  enum Kind : std::uint8_t {
    NotFound = 0,
    NotADirectory = 1,
    NotAFile = 2,
    AlreadyExists = 3,
    InvalidPath = 4,
    Corrupt = 5,
    NotEmpty = 6,
  };
};

class FatError : public ErrorValue<FatErrorKinds> {
 public:
  constexpr FatError(Kind kind) : ErrorValue(kind) {}  // NOLINT: implicit on purpose

  // The user-facing text; the engine shows it after "fat: ".
  std::string_view display() const;

  friend constexpr bool operator==(const FatError&, const FatError&) = default;
};

// Statistics of a tree: the root directory itself is not counted.
struct FatStats {
  std::uint64_t files = 0;
  std::uint64_t dirs = 0;
  std::uint64_t bytes = 0;

  friend bool operator==(const FatStats&, const FatStats&) = default;
};

// Every file reachable from a root: inode to (path relative to the root
// without a leading "/", node). Directories are not listed.
using FileIndex = std::unordered_map<InodeId, std::pair<std::string, NodeId>>;

// The bytes that name a node (all integers big-endian):
//   file: 0x01, size (8), chunk count (4), per chunk id, key, nonce,
//         commitment, plain_len (4), ct_len (4);
//   dir:  0x02, entry count (4), per entry in name order name length (4),
//         name, inode (16), kind (1: 0 file, 1 directory).
Bytes encode_canonical(const Node& node);
// BLAKE3 of the canonical encoding.
NodeId node_id(const Node& node);

}  // namespace velmora
