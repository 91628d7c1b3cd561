#include "crypto/secret.hpp"

#include <sodium.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>

#include "crypto/random.hpp"

namespace velmora {

namespace {

int system_lock(const void* addr, std::size_t len) { return ::mlock(addr, len) == 0 ? 0 : errno; }
int system_unlock(const void* addr, std::size_t len) {
  return ::munlock(addr, len) == 0 ? 0 : errno;
}

std::atomic<int (*)(const void*, std::size_t)> g_lock{system_lock};
std::atomic<int (*)(const void*, std::size_t)> g_unlock{system_unlock};
// The only process-wide state: one warning line per process at most.
std::atomic<bool> g_lock_warned{false};

struct PageRange {
  const void* start;
  std::size_t len;
};

// From the start of the page of the first byte to the end of the page of the last.
PageRange page_range(const std::uint8_t* p) {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::uintptr_t first = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
  std::uintptr_t last = (reinterpret_cast<std::uintptr_t>(p) + SecretBytes::size - 1) | (page - 1);
  return {reinterpret_cast<const void*>(first), static_cast<std::size_t>(last - first + 1)};
}

// Page locks do not nest: one unlock releases a page for every buffer on it,
// and small secrets share pages. So each locked page counts the holders that
// rely on it, and only the last one to go unlocks it. The lock call is made
// under the same mutex, so that a page cannot be unlocked between a new
// holder's lock and its count.
// Never destroyed: a holder may outlive this file's statics at exit.
struct PageHolders {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, std::size_t> count;
};
PageHolders& page_holders() {
  static PageHolders* holders = new PageHolders;
  return *holders;
}

std::uintptr_t page_size() {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

int lock_pages(PageRange r) {
  PageHolders& h = page_holders();
  std::lock_guard guard(h.mutex);
  int err = g_lock.load()(r.start, r.len);
  if (err != 0) return err;
  const auto first = reinterpret_cast<std::uintptr_t>(r.start);
  for (std::uintptr_t p = first; p < first + r.len; p += page_size()) ++h.count[p];
  return 0;
}

// Unlocks the pages of the range that no other holder still relies on, in
// contiguous runs; an unlock failure is harmless.
void unlock_pages(PageRange r) {
  PageHolders& h = page_holders();
  std::lock_guard guard(h.mutex);
  const auto first = reinterpret_cast<std::uintptr_t>(r.start);
  const std::uintptr_t end = first + r.len;
  std::uintptr_t run = 0;
  bool in_run = false;
  for (std::uintptr_t p = first; p < end; p += page_size()) {
    bool last = true;
    if (auto it = h.count.find(p); it != h.count.end()) {
      last = --it->second == 0;
      if (last) h.count.erase(it);
    }
    if (last && !in_run) {
      run = p;
      in_run = true;
    } else if (!last && in_run) {
      (void)g_unlock.load()(reinterpret_cast<const void*>(run), p - run);
      in_run = false;
    }
  }
  if (in_run) (void)g_unlock.load()(reinterpret_cast<const void*>(run), end - run);
}

void warn_lock_failed(int err) {
  if (g_lock_warned.exchange(true)) return;
  std::string line =
      "[velmora-crypto] avviso: impossibile pinnare in RAM la memoria dei segreti "
      "(VirtualLock/mlock): " +
      std::system_category().message(err) +
      ". I segreti restano azzerati alla chiusura, ma potrebbero finire nel file di swap su "
      "questa macchina. (L'ibernazione copia comunque la RAM fisica su disco: quel vettore il "
      "pinning non lo chiude nemmeno quando riesce.)\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

MemoryLockOps set_memory_lock_ops(MemoryLockOps ops) {
  MemoryLockOps old{g_lock.load(), g_unlock.load()};
  g_lock.store(ops.lock ? ops.lock : system_lock);
  g_unlock.store(ops.unlock ? ops.unlock : system_unlock);
  return old;
}

void reset_memory_lock_warning() { g_lock_warned.store(false); }

SecretBytes::SecretBytes(std::span<const std::uint8_t, size> bytes)
    : bytes_(new std::uint8_t[size]) {
  std::memcpy(bytes_, bytes.data(), size);
  int err = lock_pages(page_range(bytes_));
  if (err == 0) {
    locked_ = true;
  } else {
    warn_lock_failed(err);
  }
}

SecretBytes SecretBytes::from_key(const SymKey& key) { return SecretBytes(key.bytes); }

SecretBytes SecretBytes::generate() {
  SymKey fresh;
  fill_random(fresh.bytes);
  SecretBytes out(fresh.bytes);
  fresh.wipe();
  return out;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : bytes_(other.bytes_), locked_(other.locked_) {
  other.bytes_ = nullptr;
  other.locked_ = false;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = other.bytes_;
    locked_ = other.locked_;
    other.bytes_ = nullptr;
    other.locked_ = false;
  }
  return *this;
}

SecretBytes::~SecretBytes() { release(); }

void SecretBytes::release() noexcept {
  if (!bytes_) return;
  explicit_bzero(bytes_, size);
  if (locked_) unlock_pages(page_range(bytes_));
  delete[] bytes_;
  bytes_ = nullptr;
  locked_ = false;
}

SecretBytes SecretBytes::clone() const {
  SymKey copy = to_bytes();
  SecretBytes out(copy.bytes);
  copy.wipe();
  return out;
}

SymKey SecretBytes::to_bytes() const {
  SymKey out;
  if (bytes_) std::memcpy(out.data(), bytes_, size);
  return out;
}

bool operator==(const SecretBytes& a, const SecretBytes& b) {
  if (!a.bytes_ || !b.bytes_) return a.bytes_ == b.bytes_;
  return sodium_memcmp(a.bytes_, b.bytes_, SecretBytes::size) == 0;
}

}  // namespace velmora
