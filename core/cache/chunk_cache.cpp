#include "core/cache/chunk_cache.hpp"

#include <string.h>

#include <algorithm>

namespace velmora {

ChunkCache::ChunkCache(std::uint64_t capacity, ReleaseProbe probe)
    : capacity_(capacity), probe_(std::move(probe)) {}

ChunkCache::~ChunkCache() {
  std::lock_guard lock(mu_);
  while (auto oldest = map_.pop_oldest()) release(oldest->first, oldest->second);
  used_ = 0;
}

// Zeroes the whole allocation (length and spare capacity): plaintext must not
// linger in freed heap memory.
void ChunkCache::release(const ChunkId& id, Bytes& buffer) {
  if (buffer.capacity() != 0) explicit_bzero(buffer.data(), buffer.capacity());
  if (probe_) probe_(id, ByteView(buffer.data(), buffer.capacity()));
  Bytes().swap(buffer);
}

std::optional<Bytes> ChunkCache::get(const ChunkId& id) {
  std::lock_guard lock(mu_);
  const Bytes* hit = map_.touch(id);
  if (hit == nullptr) return std::nullopt;
  return Bytes(hit->begin(), hit->end());
}

bool ChunkCache::append_range(const ChunkId& id, std::uint64_t start, std::uint64_t stop,
                              Bytes& out) {
  std::lock_guard lock(mu_);
  const Bytes* hit = map_.touch(id);
  if (hit == nullptr) return false;
  const std::uint64_t hi = std::min<std::uint64_t>(hit->size(), stop);
  const std::uint64_t lo = std::min(hi, start);
  out.insert(out.end(), hit->begin() + static_cast<std::ptrdiff_t>(lo),
             hit->begin() + static_cast<std::ptrdiff_t>(hi));
  return true;
}

void ChunkCache::put(const ChunkId& id, Bytes plaintext) {
  std::lock_guard lock(mu_);
  if (plaintext.size() > capacity_) {
    release(id, plaintext);
    return;
  }
  const std::uint64_t len = plaintext.size();
  if (auto old = map_.insert(id, std::move(plaintext))) {
    used_ -= old->size();
    release(id, *old);
  }
  used_ += len;
  // The new entry is the most recent and fits on its own, so it is never the
  // one taken out here.
  while (used_ > capacity_) {
    auto oldest = map_.pop_oldest();
    if (!oldest) break;
    used_ -= oldest->second.size();
    release(oldest->first, oldest->second);
  }
}

void ChunkCache::remove(const ChunkId& id) {
  std::lock_guard lock(mu_);
  if (auto old = map_.erase(id)) {
    used_ -= old->size();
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

}  // namespace velmora
