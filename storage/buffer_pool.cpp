#include "storage/buffer_pool.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace velmora {

namespace {

struct Pool {
  std::mutex mu;
  std::vector<Bytes> kept;
  std::size_t bytes = 0;
};

Pool& pool() {
  // Never destroyed: buffers may come back from threads that outlive main.
  static Pool* p = new Pool;
  return *p;
}

// The smallest kept buffer of at least n bytes, so large ones stay for large
// chunks; one over four times the need is left for a larger request. An
// empty buffer when none fits.
Bytes take_kept(std::size_t n) {
  Bytes out;
  if (n >= kMinPooledBuffer / 2) {
    Pool& p = pool();
    std::lock_guard lock(p.mu);
    auto best = p.kept.end();
    for (auto it = p.kept.begin(); it != p.kept.end(); ++it) {
      const std::size_t cap = it->capacity();
      if (cap < n || cap / 4 > n) continue;
      if (best == p.kept.end() || cap < best->capacity()) best = it;
    }
    if (best != p.kept.end()) {
      out = std::move(*best);
      p.bytes -= out.capacity();
      *best = std::move(p.kept.back());
      p.kept.pop_back();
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
  if (cap < kMinPooledBuffer) return;
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  if (p.bytes + cap > kMaxPooledBytes) return;
  p.bytes += cap;
  p.kept.push_back(std::move(b));
}

std::size_t pooled_buffer_bytes() {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  return p.bytes;
}

void release_pooled_buffers() {
  std::vector<Bytes> dropped;
  {
    Pool& p = pool();
    std::lock_guard lock(p.mu);
    dropped.swap(p.kept);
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
