#include "storage/buffer_pool.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

// Linux 5.14; older headers lack it, and older kernels refuse it (EINVAL).
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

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

// A pooled size that no kept buffer serves gets fresh memory whose pages are
// mapped in one call before the zero fill first touches them: on a virtual
// machine a fault per 4 KiB page costs several times what mapping them all
// at once does, and a chunk read into fresh memory paid more for the faults
// than for the read, the rebuild and the decryption together. Where the
// buffer spans whole 2 MiB pages they may be huge ones. Both are hints: a
// kernel without them faults page by page as before.
void map_fresh(Bytes& out, std::size_t n) {
  if (n < kMinPooledBuffer / 2 || out.capacity() >= n) return;
  out.reserve(n);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(out.data());
  // Only pages wholly inside the buffer: the heap around it is not ours.
  const std::uintptr_t lo = (at + page - 1) / page * page;
  const std::uintptr_t hi = (at + n) / page * page;
  if (hi <= lo) return;
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const std::uintptr_t huge_lo = (at + kHuge - 1) / kHuge * kHuge;
  const std::uintptr_t huge_hi = (at + n) / kHuge * kHuge;
  if (huge_hi > huge_lo)
    (void)::madvise(reinterpret_cast<void*>(huge_lo), huge_hi - huge_lo, MADV_HUGEPAGE);
  (void)::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE);
}

}  // namespace

Bytes take_buffer(std::size_t n) {
  Bytes out = take_kept(n);
  out.clear();
  map_fresh(out, n);
  out.resize(n);  // zeroes: no byte of the earlier use is left
  return out;
}

Bytes take_buffer_for_overwrite(std::size_t n) {
  Bytes out = take_kept(n);
  map_fresh(out, n);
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
