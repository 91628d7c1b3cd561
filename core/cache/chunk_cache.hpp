#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "core/cache/lru.hpp"
#include "types/bytes.hpp"
#include "types/ids.hpp"

namespace velmora {

// The RAM cache of decrypted chunks of one opened disk: least recently used
// entries give way once the cached plaintexts exceed `capacity` bytes. Every
// buffer that leaves the cache (evicted, replaced, removed, refused, or still
// held when the cache is destroyed) is zeroed first. Safe to use from any
// thread; it takes only its own mutex, so callers may hold any lock.
class ChunkCache {
 public:
  // Called with the id and the whole allocation of every buffer the cache has
  // just zeroed, right before the memory is freed; lets an owner audit that
  // released plaintext is really gone. Runs under the cache's mutex.
  using ReleaseProbe = std::function<void(const ChunkId&, ByteView allocation)>;

  explicit ChunkCache(std::uint64_t capacity, ReleaseProbe probe = {});
  ~ChunkCache();
  ChunkCache(const ChunkCache&) = delete;
  ChunkCache& operator=(const ChunkCache&) = delete;

  // A copy of the cached plaintext, made the most recently used; none on a miss
  // (a miss changes no order).
  std::optional<Bytes> get(const ChunkId& id);
  // On a hit, appends bytes [start, min(stop, length)) of the cached
  // plaintext to `out` (nothing when start is past them) and makes the entry
  // the most recently used; false on a miss. Copies only the part asked for.
  bool append_range(const ChunkId& id, std::uint64_t start, std::uint64_t stop, Bytes& out);
  // Takes the plaintext over. A plaintext longer than the capacity is not kept
  // (it is zeroed at once); otherwise it becomes the most recently used entry,
  // replacing an older buffer of the same id, and least recently used entries
  // are evicted until the total fits again.
  void put(const ChunkId& id, Bytes plaintext);
  // Drops the entry of `id`, if any.
  void remove(const ChunkId& id);

  std::uint64_t used() const;
  std::uint64_t capacity() const { return capacity_; }
  std::size_t entries() const;
  bool contains(const ChunkId& id) const;

 private:
  void release(const ChunkId& id, Bytes& buffer);

  const std::uint64_t capacity_;
  const ReleaseProbe probe_;
  mutable std::mutex mu_;
  LruMap<ChunkId, Bytes> map_;
  std::uint64_t used_ = 0;
};

}  // namespace velmora
