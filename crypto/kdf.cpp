#include "crypto/kdf.hpp"

#include <argon2.h>
#include <pthread.h>

#include <array>
#include <atomic>

#include "crypto/hash.hpp"
#include "crypto/random.hpp"
#include "types/result.hpp"

namespace velmora {

namespace {

// Upper bounds on stored costs: the costs come from an account record that may
// come from a store we do not control, and must not make an unlock allocate
// terabytes or run for days.
constexpr std::uint32_t kMaxMemKib = 2u * 1024 * 1024;  // 2 GiB
constexpr std::uint32_t kMaxIterations = 64;
constexpr std::uint32_t kMaxParallelism = 64;

bool costs_accepted(const KdfParams& p) {
  if (p.mem_kib < 8) return false;
  if (p.parallelism < 1 || p.parallelism > 0xFFFFFF) return false;
  if (p.iterations < 1) return false;
  if (static_cast<std::uint64_t>(p.mem_kib) < 8ull * p.parallelism) return false;
  return p.mem_kib <= kMaxMemKib && p.iterations <= kMaxIterations &&
         p.parallelism <= kMaxParallelism;
}

}  // namespace

SymKey random_key32() {
  SymKey out;
  fill_random(out.bytes);
  return out;
}

FixedBytes<16> random_bytes16() {
  FixedBytes<16> out;
  fill_random(out.bytes);
  return out;
}

namespace {

// Bumped in a forked child: bytes drawn before the fork are the parent's too,
// and two processes must never hand out the same name.
std::atomic<std::uint64_t> fork_generation{0};

void after_fork_in_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

std::string new_object_id() {
  // Names are not secrets, only unique: one request to the system serves
  // many of them, where a system call per fragment put was a sixth of its
  // calls. Each thread draws from its own bytes, used once each.
  constexpr std::size_t kIdBytes = 16;
  constexpr std::size_t kIdsPerFill = 32;
  static const bool registered = [] {
    (void)::pthread_atfork(nullptr, nullptr, after_fork_in_child);
    return true;
  }();
  (void)registered;
  struct Reserve {
    std::array<std::uint8_t, kIdBytes * kIdsPerFill> bytes{};
    std::size_t used = kIdBytes * kIdsPerFill;
    std::uint64_t generation = 0;
  };
  thread_local Reserve r;
  const std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  if (r.used == r.bytes.size() || r.generation != generation) {
    fill_random(r.bytes);
    r.used = 0;
    r.generation = generation;
  }
  const ByteView id(r.bytes.data() + r.used, kIdBytes);
  r.used += kIdBytes;
  return to_hex(id);
}

Result<SecretBytes, CryptoError> derive_password_key(ByteView password, const Salt& salt,
                                                            const KdfParams& params) {
  if (!costs_accepted(params)) return std::unexpected(CryptoError::KdfFailed);
  SymKey out;
  int rc = argon2id_hash_raw(params.iterations, params.mem_kib, params.parallelism, password.data(),
                             password.size(), salt.data(), Salt::size, out.data(), SymKey::size);
  if (rc != ARGON2_OK) {
    out.wipe();
    return std::unexpected(CryptoError::KdfFailed);
  }
  SecretBytes key(out.bytes);
  out.wipe();
  return key;
}

std::pair<ChunkId, SymKey> chunk_id_and_key(ByteView secret32, ByteView plaintext) {
  require_key32(secret32);
  SymKey r = subkey(secret32, plaintext);
  ChunkId id(Hash(derive_key("velmora chunk id v1", r.view())));
  SymKey key = derive_key("velmora chunk key v1", r.view());
  r.wipe();
  return {id, key};
}

SymKey mask_chunk_key(ByteView mask_key32, const ChunkId& id, const SymKey& chunk_key) {
  require_key32(mask_key32);
  Blake3Hasher h = Blake3Hasher::keyed(mask_key32);
  h.update(as_bytes("velmora-chunkkey-mask-v1"));
  h.update(id.view());
  SymKey pad;
  h.finalize_into(pad.data(), SymKey::size);
  SymKey out;
  for (std::size_t i = 0; i < SymKey::size; ++i) out.bytes[i] = chunk_key.bytes[i] ^ pad.bytes[i];
  pad.wipe();
  return out;
}

}  // namespace velmora
