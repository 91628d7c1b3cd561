#include "core/cache/chunk_cache.hpp"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "storage/buffer_pool.hpp"

namespace velmora {

namespace {

std::size_t clamp_size(std::uint64_t n) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::size_t>::max()));
}

// Room for a full cache, the pieces' spare tails and an eighth more, so a
// full cache still finds free pieces for the next entry before it evicts.
std::uint64_t piece_limit(std::uint64_t capacity) {
  return capacity > std::numeric_limits<std::uint64_t>::max() / 2 ? capacity
                                                                  : capacity + capacity / 8;
}

// Emptied piece regions kept mapped: enough for a sequential read that
// evicts whole regions to refill them instead of mapping fresh ones.
constexpr std::size_t kSparePieceRegions = 16;

// The free room prepare keeps beyond the entry it is called for.
constexpr std::size_t kPreparedAhead = std::size_t{16} << 20;

}  // namespace

ChunkCache::ChunkCache(std::uint64_t capacity, ReleaseProbe probe)
    : capacity_(capacity),
      probe_(std::move(probe)),
      arena_(clamp_size(capacity / 4)),
      pieces_(clamp_size(piece_limit(capacity)), kSparePieceRegions) {}

void ChunkCache::Held::visit(std::size_t lo, std::size_t hi, const RangeSink& sink) const {
  if (hi <= lo) return;
  if (slot.data) {
    sink(slot.data + lo, hi - lo);
  } else if (pieces.empty()) {
    sink(heap.data() + lo, hi - lo);
  } else {
    while (lo < hi) {
      const PlainArena::Slot& piece = pieces[lo / kPieceBytes];
      const std::size_t off = lo % kPieceBytes;
      const std::size_t n = std::min(kPieceBytes - off, hi - lo);
      sink(piece.data + off, n);
      lo += n;
    }
  }
}

ChunkCache::~ChunkCache() {
  std::lock_guard lock(mu_);
  while (auto oldest = map_.pop_oldest()) release(oldest->first, oldest->second);
  used_ = 0;
}

// Zeroes the whole allocation (length and spare capacity): plaintext must not
// linger in freed heap memory.
// Zeroed, the buffer holds nothing secret and is kept for the next chunk
// read: a chunk's worth of fresh pages costs more than reading the chunk.
void ChunkCache::release(const ChunkId& id, Bytes& buffer) {
  if (buffer.capacity() != 0) explicit_bzero(buffer.data(), buffer.capacity());
  if (probe_) probe_(id, ByteView(buffer.data(), buffer.capacity()));
  give_buffer(std::move(buffer));
  Bytes().swap(buffer);
}

// A slot is zeroed whole, like a heap buffer, before the arena may hand it out again.
void ChunkCache::release(const ChunkId& id, Held& held) {
  wipe(held);
  give_back(id, held);
}

void ChunkCache::wipe(Held& held) {
  for (const PlainArena::Slot& piece : held.pieces) explicit_bzero(piece.data, piece.room);
  if (held.slot.data) explicit_bzero(held.slot.data, held.slot.room);
  if (held.heap.capacity() != 0) explicit_bzero(held.heap.data(), held.heap.capacity());
}

void ChunkCache::give_back(const ChunkId& id, Held& held) {
  if (!held.pieces.empty()) {
    for (const PlainArena::Slot& piece : held.pieces) {
      if (probe_) probe_(id, ByteView(piece.data, piece.room));
      pieces_.give(piece);
    }
    held.pieces.clear();
    held.size = 0;
    return;
  }
  if (held.slot.data) {
    if (probe_) probe_(id, ByteView(held.slot.data, held.slot.room));
    arena_.give(held.slot);
    held.slot = {};
    held.size = 0;
    return;
  }
  if (probe_) probe_(id, ByteView(held.heap.data(), held.heap.capacity()));
  give_buffer(std::move(held.heap));
  Bytes().swap(held.heap);
  held.size = 0;
}

std::optional<ChunkCache::Held> ChunkCache::copy_to_slot(ByteView plaintext) {
  auto slot = arena_.take(plaintext.size());
  if (!slot) return std::nullopt;
  Held held;
  held.slot = *slot;
  held.size = plaintext.size();
  std::memcpy(slot->data, plaintext.data(), plaintext.size());
  return held;
}

std::optional<ChunkCache::Held> ChunkCache::take_pieces(std::size_t length,
                                                        std::vector<PlainArena::Slot> warm) {
  const auto give_all = [&](const std::vector<PlainArena::Slot>& slots) {
    for (const PlainArena::Slot& p : slots) pieces_.give(p);
  };
  if (length <= PlainArena::kMaxSlotBytes) {
    give_all(warm);
    return std::nullopt;
  }
  const std::size_t count = (length + kPieceBytes - 1) / kPieceBytes;
  Held held;
  held.pieces.reserve(count);
  while (!warm.empty() && held.pieces.size() < count) {
    held.pieces.push_back(warm.back());
    warm.pop_back();
  }
  give_all(warm);
  const std::size_t more = count - held.pieces.size();
  // Only memory touched already (by prepare, or by earlier entries): a put
  // runs under its caller's locks, where first touches would hold them up.
  if (pieces_.free_bytes(kPieceBytes) < more * kPieceBytes) {
    give_all(held.pieces);
    return std::nullopt;
  }
  for (std::size_t i = 0; i < more; ++i) {
    auto piece = pieces_.take_mapped(kPieceBytes);
    if (!piece) {
      give_all(held.pieces);
      return std::nullopt;
    }
    held.pieces.push_back(*piece);
  }
  held.size = length;
  return held;
}

void ChunkCache::evict_for(std::size_t length, std::vector<std::pair<ChunkId, Held>>& gone) {
  while (used_ + length > capacity_) {
    auto oldest = map_.pop_oldest();
    if (!oldest) break;
    used_ -= oldest->second.size;
    gone.emplace_back(oldest->first, std::move(oldest->second));
  }
}

void ChunkCache::fill_pieces(Held& held, ByteView plaintext) {
  for (std::size_t i = 0; i < held.pieces.size(); ++i) {
    const std::size_t off = i * kPieceBytes;
    std::memcpy(held.pieces[i].data, plaintext.data() + off,
                std::min(kPieceBytes, plaintext.size() - off));
  }
}

std::optional<ChunkCache::Held> ChunkCache::copy_to_pieces(ByteView plaintext) {
  auto held = take_pieces(plaintext.size());
  if (held) fill_pieces(*held, plaintext);
  return held;
}

void ChunkCache::prepare(std::size_t length) {
  if (length <= PlainArena::kMaxSlotBytes || length > capacity_) return;
  // Room for this entry and the others being fetched at the same time, each
  // of which sees the same free room before any of them is put.
  const std::size_t need =
      (length + kPieceBytes - 1) / kPieceBytes * kPieceBytes + kPreparedAhead;
  std::size_t regions = 0;
  {
    std::lock_guard lock(mu_);
    const std::size_t have = pieces_.free_bytes(kPieceBytes) + preparing_ * PlainArena::kRegionBytes;
    if (have >= need) return;
    regions = (need - have + PlainArena::kRegionBytes - 1) / PlainArena::kRegionBytes;
    // Never more than the arena may take: a full one leaves the put to the heap.
    const std::size_t taken = pieces_.mapped_bytes() + preparing_ * PlainArena::kRegionBytes;
    const std::size_t left = pieces_.limit_bytes() > taken ? pieces_.limit_bytes() - taken : 0;
    regions = std::min(regions, left / PlainArena::kRegionBytes);
    if (regions == 0) return;
    preparing_ += regions;
  }
  std::vector<std::uint8_t*> fresh;
  for (std::size_t i = 0; i < regions; ++i) {
    std::uint8_t* base = PlainArena::map_fresh_region();
    if (base == nullptr) break;
    // One write a page maps it (a huge page at the first write where the
    // system gives one); the memory reads as zero still.
    for (std::size_t at = 0; at < PlainArena::kRegionBytes; at += 4096)
      static_cast<volatile std::uint8_t*>(base)[at] = 0;
    fresh.push_back(base);
  }
  std::lock_guard lock(mu_);
  preparing_ -= regions;
  for (std::uint8_t* base : fresh) (void)pieces_.adopt(base);
}

std::optional<Bytes> ChunkCache::get(const ChunkId& id) {
  std::lock_guard lock(mu_);
  const Held* hit = map_.touch(id);
  if (hit == nullptr) return std::nullopt;
  Bytes out;
  out.reserve(hit->size);
  hit->visit(0, hit->size, [&](const std::uint8_t* bytes, std::size_t n) {
    out.insert(out.end(), bytes, bytes + n);
  });
  return out;
}

bool ChunkCache::copy_range(const ChunkId& id, std::uint64_t start, std::uint64_t stop,
                            const RangeSink& sink) {
  std::lock_guard lock(mu_);
  const Held* hit = map_.touch(id);
  if (hit == nullptr) return false;
  const std::uint64_t hi = std::min<std::uint64_t>(hit->size, stop);
  const std::uint64_t lo = std::min(hi, start);
  hit->visit(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi), sink);
  return true;
}

bool ChunkCache::touch(const ChunkId& id) {
  std::lock_guard lock(mu_);
  return map_.touch(id) != nullptr;
}

void ChunkCache::put(const ChunkId& id, Bytes plaintext) {
  std::lock_guard lock(mu_);
  if (plaintext.size() > capacity_) {
    release(id, plaintext);
    return;
  }
  // The caller's buffer never held the cache's copy: it goes back to the
  // pool for the next chunk read as it is, and only what leaves the cache
  // is wiped.
  if (auto held = copy_to_slot(plaintext)) {
    give_buffer(std::move(plaintext));
    insert(id, std::move(*held));
    return;
  }
  if (auto held = copy_to_pieces(plaintext)) {
    give_buffer(std::move(plaintext));
    insert(id, std::move(*held));
    return;
  }
  Held held;
  held.size = plaintext.size();
  held.heap = std::move(plaintext);
  insert(id, std::move(held));
}

void ChunkCache::put_copy(const ChunkId& id, ByteView plaintext) {
  if (plaintext.size() > capacity_) return;
  // A long entry is copied into its pieces, and what it evicts is wiped,
  // outside the mutex: readers of different chunks then overlap those
  // passes over their bytes, and hold the mutex only to take and give.
  // The eviction comes first, and the new bytes go into the pieces it has
  // just zeroed, still in the processor's cache: pieces free for a while
  // were a second pass over cold memory.
  if (plaintext.size() > PlainArena::kMaxSlotBytes) {
    std::vector<std::pair<ChunkId, Held>> gone;
    {
      std::lock_guard lock(mu_);
      evict_for(plaintext.size(), gone);
    }
    for (auto& [gone_id, h] : gone) wipe(h);
    std::optional<Held> held;
    {
      std::lock_guard lock(mu_);
      std::vector<PlainArena::Slot> warm;
      for (auto& [gone_id, h] : gone) {
        if (h.pieces.empty()) {
          give_back(gone_id, h);
          continue;
        }
        // Zeroed like any piece that leaves an entry, then handed on.
        for (const PlainArena::Slot& piece : h.pieces) {
          if (probe_) probe_(gone_id, ByteView(piece.data, piece.room));
          warm.push_back(piece);
        }
        h.pieces.clear();
        h.size = 0;
      }
      held = take_pieces(plaintext.size(), std::move(warm));
    }
    gone.clear();
    if (held) {
      fill_pieces(*held, plaintext);
      {
        std::lock_guard lock(mu_);
        insert(id, std::move(*held), &gone);
      }
      if (gone.empty()) return;
      for (auto& [gone_id, h] : gone) wipe(h);
      std::lock_guard lock(mu_);
      for (auto& [gone_id, h] : gone) give_back(gone_id, h);
      return;
    }
  }
  std::lock_guard lock(mu_);
  if (auto held = copy_to_slot(plaintext)) {
    insert(id, std::move(*held));
    return;
  }
  if (auto held = copy_to_pieces(plaintext)) {
    insert(id, std::move(*held));
    return;
  }
  Held held;
  held.size = plaintext.size();
  held.heap.assign(plaintext.begin(), plaintext.end());
  insert(id, std::move(held));
}

void ChunkCache::insert(const ChunkId& id, Held held, std::vector<std::pair<ChunkId, Held>>* gone) {
  const std::uint64_t len = held.size;
  if (auto old = map_.insert(id, std::move(held))) {
    used_ -= old->size;
    if (gone) {
      gone->emplace_back(id, std::move(*old));
    } else {
      release(id, *old);
    }
  }
  used_ += len;
  // The new entry is the most recent and fits on its own, so it is never the
  // one taken out here.
  std::vector<std::pair<ChunkId, Held>> evicted;
  evict_for(0, gone ? *gone : evicted);
  for (auto& [old_id, h] : evicted) release(old_id, h);
}

void ChunkCache::remove(const ChunkId& id) {
  std::lock_guard lock(mu_);
  if (auto old = map_.erase(id)) {
    used_ -= old->size;
    release(id, *old);
  }
}

std::uint64_t ChunkCache::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t ChunkCache::entries() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

bool ChunkCache::contains(const ChunkId& id) const {
  std::lock_guard lock(mu_);
  return map_.contains(id);
}

std::size_t ChunkCache::arena_bytes() const {
  std::lock_guard lock(mu_);
  return arena_.mapped_bytes();
}

std::size_t ChunkCache::piece_bytes() const {
  std::lock_guard lock(mu_);
  return pieces_.mapped_bytes();
}

}  // namespace velmora
