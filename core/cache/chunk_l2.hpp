#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "storage/env.hpp"
#include "storage/error.hpp"
#include "types/bytes.hpp"
#include "types/ids.hpp"
#include "types/result.hpp"

namespace velmora {

// The largest cache entry read back; anything longer is no chunk of ours.
inline constexpr std::uint64_t kMaxCachedChunkBytes = std::uint64_t{64} << 20;
// Staged entries remembered one by one for the next flush_staged; beyond this
// many that flush covers the whole file system of the cache.
inline constexpr std::size_t kMaxUnflushedStaged = 65536;

// The file name of a chunk in the on-disk cache: its id as 64 lower-case
// hexadecimal digits.
std::string chunk_key_text(const ChunkId& id);

// Figures of one on-disk cache. An entry with both markers counts in both
// pinned_bytes and staging_bytes.
struct L2Stats {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  std::uint64_t pinned_bytes = 0;
  std::uint64_t staging_bytes = 0;
  std::uint64_t capacity = 0;
  friend bool operator==(const L2Stats&, const L2Stats&) = default;
};

// The on-disk cache of sealed chunks of one disk, a folder laid out as
//   root/<key>          sealed chunk bytes (a cache entry)
//   root/.<key>.tmp…    a write in progress (never an entry)
//   root/pins/<key>     empty pin marker: kept for offline use, never evicted
//   root/staging/<key>  empty staging marker: written offline, not uploaded yet,
//                       never evicted
// A put trims the cache to its capacity by deleting unmarked entries, oldest
// last-write time first (a read makes an entry young again).
//
// What eviction needs (entries with size and age, the marker sets, the total)
// is kept in memory, built by one scan of the folder when it is first opened,
// so a put costs a few system calls instead of a stat of every entry. That
// state is shared by every ChunkL2 opened on the same folder in this process,
// so handles of two engines of one disk never disagree about markers. The
// handle is cheap to copy and safe to use from any thread.
//
// Only open and put_staged report errors; everything else absorbs file-system
// failures (a failed read is a miss, a failed test is false, a failed deletion
// is skipped).
class ChunkL2 {
 public:
  // Creates root, root/pins and root/staging as needed (0700, flushed into
  // their parents; the first failure is returned), makes older folders and
  // entries owner-only and loads the folder's state, or joins the state that
  // another open handle on the same folder holds (whose environment then stays
  // in use). The environment's wall clock gives last-write times.
  static Result<ChunkL2, std::error_code> open(const std::filesystem::path& root,
                                                      std::uint64_t capacity, EnvPtr env = nullptr);

  // Stores a fetched chunk through a temporary sibling and a rename, then runs
  // the eviction pass. Failures are not reported: this is only a cache.
  void put(const ChunkId& id, ByteView sealed) const;
  // The same for a chunk about to be pinned: flushed before its rename, since
  // a pinned entry is kept, not dropped and fetched again like a plain one.
  void put_pinned(const ChunkId& id, ByteView sealed) const;
  // put_pinned in steps, so the writing of many chunks can run side by side
  // and their flushes be one wait for the device, while their entries still
  // appear in the caller's order: prepare_pinned writes the bytes to a
  // temporary sibling (never an entry, so no eviction pass sees it; nothing
  // when the write fails); flush_prepared flushes a group of them together
  // (one whose flush fails is dropped, a miss later as a failed write is);
  // put_prepared moves one into place and runs the eviction pass, as
  // put_pinned does (flushing it first when no group flush did); after the
  // group's moves, flush_names flushes their names once. A prepared entry
  // dropped unused removes its file.
  class Prepared {
   public:
    Prepared() = default;
    Prepared(Prepared&& other) noexcept;
    Prepared& operator=(Prepared&& other) noexcept;
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;
    ~Prepared();
    explicit operator bool() const { return static_cast<bool>(file_); }

   private:
    friend class ChunkL2;
    void discard();
    std::string key_;
    std::optional<StagedFile> file_;
    EnvPtr env_;
    bool flushed_ = false;
  };
  Prepared prepare_pinned(const ChunkId& id, ByteView sealed) const;
  void flush_prepared(std::span<Prepared> group) const;
  void put_prepared(Prepared prepared) const;
  void flush_names() const;
  // Stores a chunk that has no other copy yet (written while it cannot be
  // uploaded): the staging marker is written first, so no eviction pass can
  // delete the chunk. A new entry reaches the device at the next
  // flush_staged (its owner calls that before it saves a state naming the
  // chunk), so a file of many chunks, or many small files, pay one flush. A
  // new entry appears only whole (written unnamed where the system allows,
  // then linked); one that replaces an existing entry is flushed before its
  // rename. Any
  // failure is returned (a local I/O error as StorageError::Backend with the
  // system's message).
  StorageResult<void> put_staged(const ChunkId& id, ByteView sealed) const;
  // Flushes every staged entry written since the last call, and both
  // folders, to the device. What could not be flushed stays owed to the next
  // call; the first failure is returned.
  StorageResult<void> flush_staged() const;
  // The sealed bytes, or none when missing, unreadable or not a regular file
  // (a link is never followed); a hit makes the entry the youngest.
  std::optional<Bytes> get(const ChunkId& id) const;
  bool contains(const ChunkId& id) const;
  // Deletes the entry and its staging marker (the pin marker stays).
  void remove(const ChunkId& id) const;

  // A staged chunk whose upload was recorded, as it was staged then: releasing
  // it deletes its staging marker and, unless it is pinned, its entry, but
  // only while the chunk was not staged again since the claim was taken (a
  // new staging may be the only copy of content written after a garbage
  // collection dropped the uploaded one). Claims are taken where the
  // upload is recorded, releases may follow later on any thread: the
  // deletions run outside the cache's lock, while whatever would write the
  // same chunk's files or markers waits for them.
  struct StagedClaim {
    ChunkId id;
    std::uint64_t serial = 0;
  };
  StagedClaim claim_staged(const ChunkId& id) const;
  void release_staged(std::span<const StagedClaim> claims) const;

  void pin(const ChunkId& id) const;
  void unpin(const ChunkId& id) const;
  bool is_pinned(const ChunkId& id) const;
  void stage(const ChunkId& id) const;
  void unstage(const ChunkId& id) const;
  bool is_staged(const ChunkId& id) const;
  // Names of all items in root/staging, in directory order (names that are not
  // valid UTF-8 get replacement characters).
  std::vector<std::string> staged_keys() const;

  // Deletes every entry that has neither marker; markers stay.
  void clear() const;
  L2Stats stats() const;

  const std::filesystem::path& root() const { return root_; }
  std::uint64_t capacity() const { return capacity_; }

 private:
  struct State;
  ChunkL2(std::filesystem::path root, std::uint64_t capacity, std::shared_ptr<State> state)
      : root_(std::move(root)), capacity_(capacity), state_(std::move(state)) {}

  std::filesystem::path root_;
  std::uint64_t capacity_;
  std::shared_ptr<State> state_;
};

}  // namespace velmora
