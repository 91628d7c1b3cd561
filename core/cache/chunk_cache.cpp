#include "core/cache/chunk_cache.hpp"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "storage/buffer_pool.hpp"

namespace velmora {

ChunkCache::ChunkCache(std::uint64_t capacity, ReleaseProbe probe)
    : capacity_(capacity),
      probe_(std::move(probe)),
      arena_(static_cast<std::size_t>(
          std::min<std::uint64_t>(capacity / 4, std::numeric_limits<std::size_t>::max()))) {}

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
  if (held.slot.data) {
    explicit_bzero(held.slot.data, held.slot.room);
    if (probe_) probe_(id, ByteView(held.slot.data, held.slot.room));
    arena_.give(held.slot);
    held.slot = {};
    held.size = 0;
    return;
  }
  release(id, held.heap);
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

std::optional<Bytes> ChunkCache::get(const ChunkId& id) {
  std::lock_guard lock(mu_);
  const Held* hit = map_.touch(id);
  if (hit == nullptr) return std::nullopt;
  const ByteView v = hit->view();
  return Bytes(v.begin(), v.end());
}

bool ChunkCache::append_range(const ChunkId& id, std::uint64_t start, std::uint64_t stop,
                              Bytes& out) {
  std::lock_guard lock(mu_);
  const Held* hit = map_.touch(id);
  if (hit == nullptr) return false;
  const ByteView v = hit->view();
  const std::uint64_t hi = std::min<std::uint64_t>(v.size(), stop);
  const std::uint64_t lo = std::min(hi, start);
  out.insert(out.end(), v.begin() + static_cast<std::ptrdiff_t>(lo),
             v.begin() + static_cast<std::ptrdiff_t>(hi));
  return true;
}

void ChunkCache::put(const ChunkId& id, Bytes plaintext) {
  std::lock_guard lock(mu_);
  if (plaintext.size() > capacity_) {
    release(id, plaintext);
    return;
  }
  if (auto held = copy_to_slot(plaintext)) {
    // The caller's buffer is done with: zeroed like any that leaves.
    if (plaintext.capacity() != 0) explicit_bzero(plaintext.data(), plaintext.capacity());
    insert(id, std::move(*held));
    return;
  }
  Held held;
  held.size = plaintext.size();
  held.heap = std::move(plaintext);
  insert(id, std::move(held));
}

void ChunkCache::put_copy(const ChunkId& id, ByteView plaintext) {
  std::lock_guard lock(mu_);
  if (plaintext.size() > capacity_) return;
  if (auto held = copy_to_slot(plaintext)) {
    insert(id, std::move(*held));
    return;
  }
  Held held;
  held.size = plaintext.size();
  held.heap.assign(plaintext.begin(), plaintext.end());
  insert(id, std::move(held));
}

void ChunkCache::insert(const ChunkId& id, Held held) {
  const std::uint64_t len = held.size;
  if (auto old = map_.insert(id, std::move(held))) {
    used_ -= old->size;
    release(id, *old);
  }
  used_ += len;
  // The new entry is the most recent and fits on its own, so it is never the
  // one taken out here.
  while (used_ > capacity_) {
    auto oldest = map_.pop_oldest();
    if (!oldest) break;
    used_ -= oldest->second.size;
    release(oldest->first, oldest->second);
  }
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

}  // namespace velmora
