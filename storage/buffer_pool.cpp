#include "storage/buffer_pool.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace velmora {

namespace {

struct Pool {
  std::mutex mu;
  std::vector<Bytes> kept;
  // Buffers below kMinPooledBuffer, at most kMaxShelvedBuffers.
  std::vector<Bytes> shelf;
  std::size_t bytes = 0;
};

Pool& pool() {
  // Never destroyed: buffers may come back from threads that outlive main.
  static Pool* p = new Pool;
  return *p;
}

// The smallest buffer of the list of at least n bytes; one over four times
// the need is left for a larger request. The end when none fits.
std::vector<Bytes>::iterator best_fit(std::vector<Bytes>& list, std::size_t n) {
  auto best = list.end();
  for (auto it = list.begin(); it != list.end(); ++it) {
    const std::size_t cap = it->capacity();
    if (cap < n || cap / 4 > n) continue;
    if (best == list.end() || cap < best->capacity()) best = it;
  }
  return best;
}

Bytes take_from(std::vector<Bytes>& list, std::vector<Bytes>::iterator it) {
  Bytes out = std::move(*it);
  *it = std::move(list.back());
  list.pop_back();
  return out;
}

// A kept buffer of at least n bytes, so large ones stay for large chunks;
// an empty buffer when none fits.
Bytes take_kept(std::size_t n) {
  Bytes out;
  if (n < kMinShelvedBuffer / 4) return out;
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  if (n < kMinPooledBuffer) {
    if (auto it = best_fit(p.shelf, n); it != p.shelf.end()) return take_from(p.shelf, it);
  }
  if (n >= kMinPooledBuffer / 2) {
    if (auto it = best_fit(p.kept, n); it != p.kept.end()) {
      out = take_from(p.kept, it);
      p.bytes -= out.capacity();
    }
  }
  return out;
}

}  // namespace

Bytes take_buffer(std::size_t n) {
  Bytes out = take_kept(n);
  out.clear();
  out.resize(n);  // zeroes: no byte of the earlier use is left
  return out;
}

Bytes take_buffer_for_overwrite(std::size_t n) {
  Bytes out = take_kept(n);
  // Shrinking writes nothing; only bytes past the earlier size are zeroed.
  out.resize(n);
  return out;
}

void give_buffer(Bytes&& buffer) {
  Bytes b = std::move(buffer);
  const std::size_t cap = b.capacity();
  if (cap < kMinShelvedBuffer) return;
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  if (cap < kMinPooledBuffer) {
    if (p.shelf.size() < kMaxShelvedBuffers) p.shelf.push_back(std::move(b));
    return;
  }
  if (p.bytes + cap > kMaxPooledBytes) return;
  p.bytes += cap;
  p.kept.push_back(std::move(b));
}

std::size_t pooled_buffer_bytes() {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  return p.bytes;
}

std::size_t shelved_buffer_count() {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  return p.shelf.size();
}

void release_pooled_buffers() {
  std::vector<Bytes> dropped;
  {
    Pool& p = pool();
    std::lock_guard lock(p.mu);
    dropped.swap(p.kept);
    for (Bytes& b : p.shelf) dropped.push_back(std::move(b));
    p.shelf.clear();
    p.bytes = 0;
  }
}

std::shared_ptr<Bytes> share_pooled(Bytes&& buffer) {
  return std::shared_ptr<Bytes>(new Bytes(std::move(buffer)), [](Bytes* b) {
    give_buffer(std::move(*b));
    delete b;
  });
}

}  // namespace velmora
