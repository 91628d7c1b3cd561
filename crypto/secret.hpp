#pragma once

// SecretBytes: the holder of a long-lived 32-byte secret (user key, disk
// keys, identity private key). The bytes live in their own heap buffer that
// never moves while the holder exists; its pages are locked in RAM where the
// system allows it, and the buffer is wiped, unlocked and freed on release.

#include <cstddef>
#include <cstdint>
#include <span>

#include "types/bytes.hpp"
#include "types/ids.hpp"

namespace velmora {

class SecretBytes {
 public:
  static constexpr std::size_t size = 32;

  // Copies the 32 bytes into a fresh locked buffer. Never fails: a failed
  // lock only warns (once per process) and leaves locked() false.
  explicit SecretBytes(std::span<const std::uint8_t, size> bytes);
  static SecretBytes from_key(const SymKey& key);
  // 32 fresh random bytes; fatal when the system generator fails.
  static SecretBytes generate();

  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  // Moves only the ownership; the buffer stays where it is. A moved-from
  // holder is empty: expose() is an empty view.
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  // A new holder with its own buffer and its own lock attempt.
  SecretBytes clone() const;

  ByteView expose() const { return {bytes_, bytes_ ? size : 0}; }
  // An ordinary copy of the bytes; the caller wipes it.
  SymKey to_bytes() const;
  bool locked() const { return locked_; }

  // Keys are compared by their 32 bytes, in constant time.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b);

 private:
  void release() noexcept;

  std::uint8_t* bytes_ = nullptr;
  bool locked_ = false;
};

// Seam for tests: the page-lock functions (mlock/munlock by default).
// Each returns 0 on success or an errno value on failure.
struct MemoryLockOps {
  int (*lock)(const void* addr, std::size_t len);
  int (*unlock)(const void* addr, std::size_t len);
};
// Installs ops (nullptr members restore the system calls); returns the old ones.
MemoryLockOps set_memory_lock_ops(MemoryLockOps ops);
// Re-arms the once-per-process lock warning, so tests can observe it.
void reset_memory_lock_warning();

}  // namespace velmora
