#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/cache/lru.hpp"
#include "core/cache/plain_arena.hpp"
#include "types/bytes.hpp"
#include "types/ids.hpp"

namespace velmora {

// The RAM cache of decrypted chunks of one opened disk: least recently used
// entries give way once the cached plaintexts exceed `capacity` bytes. Every
// buffer that leaves the cache (evicted, replaced, removed, refused, or still
// held when the cache is destroyed) is zeroed first; a buffer put whose bytes
// were copied into the arenas never held an entry and goes back as it is. Safe to use from any
// thread; it takes only its own mutex, so callers may hold any lock.
//
// Entries of PlainArena's slot sizes are kept in its regions (up to a
// quarter of the capacity of them), where filling the cache with small
// chunks costs a page fault per 2 MiB instead of one per entry. Longer
// entries are copied into pieces of a second arena's regions, which
// `prepare` maps and touches beforehand outside every lock, and the buffer
// they came in goes back to the buffer pool for the next chunk read: a cold
// read then fills the cache through huge pages, where fresh heap memory
// cost a fault per 4 KiB. Whatever finds no room in either is kept on the
// heap.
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
  // Receives a cached plaintext's bytes in runs, in order.
  using RangeSink = std::function<void(const std::uint8_t*, std::size_t)>;
  // On a hit, hands bytes [start, min(stop, length)) of the cached plaintext
  // to `sink` (nothing when start is past them) and makes the entry the most
  // recently used; false on a miss. The sink runs under the cache's mutex, so
  // it copies the bytes out and never calls the cache.
  bool copy_range(const ChunkId& id, std::uint64_t start, std::uint64_t stop,
                  const RangeSink& sink);
  // Makes the entry the most recently used; false on a miss.
  bool touch(const ChunkId& id);
  // Takes the plaintext over. A plaintext longer than the capacity is not kept
  // (it is zeroed at once); otherwise it becomes the most recently used entry
  // (copied into the arenas when they have room, the buffer then going back
  // to the buffer pool as it is, for the next chunk read),
  // replacing an older buffer of the same id, and least recently used entries
  // are evicted until the total fits again.
  void put(const ChunkId& id, Bytes plaintext);
  // The same with a copy of `plaintext`, which stays the caller's.
  void put_copy(const ChunkId& id, ByteView plaintext);
  // Makes room for a put of `length` bytes that is coming, so that the put
  // only copies into memory touched already. Takes the cache's mutex only
  // briefly; the new memory is touched outside it, so the costly first
  // touch runs on the caller's thread in parallel with others.
  void prepare(std::size_t length);
  // Drops the entry of `id`, if any.
  void remove(const ChunkId& id);

  std::uint64_t used() const;
  std::uint64_t capacity() const { return capacity_; }
  std::size_t entries() const;
  bool contains(const ChunkId& id) const;
  // Bytes of arena regions mapped now (for tests): the small slots' arena,
  // and the long entries' pieces.
  std::size_t arena_bytes() const;
  std::size_t piece_bytes() const;

  // The pieces long entries are cut into.
  static constexpr std::size_t kPieceBytes = PlainArena::kMaxSlotBytes;

 private:
  // One cached plaintext: in an arena slot, in pieces, or on the heap.
  struct Held {
    Bytes heap;
    PlainArena::Slot slot;
    std::vector<PlainArena::Slot> pieces;
    std::size_t size = 0;
    Held() = default;
    // A moved-from entry names no slot, so a slot is only ever given back once.
    Held(Held&& o) noexcept
        : heap(std::move(o.heap)),
          slot(std::exchange(o.slot, {})),
          pieces(std::exchange(o.pieces, {})),
          size(std::exchange(o.size, 0)) {}
    Held& operator=(Held&& o) noexcept {
      heap = std::move(o.heap);
      slot = std::exchange(o.slot, {});
      pieces = std::exchange(o.pieces, {});
      size = std::exchange(o.size, 0);
      return *this;
    }
    // Hands bytes [lo, hi) of the plaintext to `sink`, a run per piece.
    void visit(std::size_t lo, std::size_t hi, const RangeSink& sink) const;
  };
  // A slot holding a copy of plaintext when one is free; none otherwise.
  std::optional<Held> copy_to_slot(ByteView plaintext);
  // Pieces holding a copy of plaintext when enough are mapped; none otherwise.
  std::optional<Held> copy_to_pieces(ByteView plaintext);
  // Pieces for `length` bytes, taken from the mapped free ones; none when too
  // few are free. Their bytes are filled by fill_pieces, which needs no mutex.
  // `warm` are pieces just wiped, used first; those not needed go back.
  std::optional<Held> take_pieces(std::size_t length, std::vector<PlainArena::Slot> warm = {});
  // Takes out the least recently used entries until `length` more bytes
  // fit, moving them to `gone` for the caller to wipe outside the mutex.
  void evict_for(std::size_t length, std::vector<std::pair<ChunkId, Held>>& gone);
  static void fill_pieces(Held& held, ByteView plaintext);
  // With `gone`, the entries taken out are moved there instead of released,
  // for the caller to wipe outside the mutex and give back under it.
  void insert(const ChunkId& id, Held held,
              std::vector<std::pair<ChunkId, Held>>* gone = nullptr);
  void release(const ChunkId& id, Held& held);
  // Zeroes every byte of the entry's allocation; needs no mutex.
  static void wipe(Held& held);
  // Hands a wiped entry's memory back (the probe sees it first).
  void give_back(const ChunkId& id, Held& held);
  void release(const ChunkId& id, Bytes& buffer);

  const std::uint64_t capacity_;
  const ReleaseProbe probe_;
  mutable std::mutex mu_;
  PlainArena arena_;
  PlainArena pieces_;
  // Regions being touched by prepare calls now, outside the mutex.
  std::size_t preparing_ = 0;
  LruMap<ChunkId, Held> map_;
  std::uint64_t used_ = 0;
};

}  // namespace velmora
