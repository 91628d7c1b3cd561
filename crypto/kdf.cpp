#include "crypto/kdf.hpp"

#include <argon2.h>
#include <pthread.h>
#include <sys/mman.h>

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

namespace {

// Argon2id's memory (256 MiB at the default cost) is touched 4 KiB page by
// page as it fills, and read back at random: 65,536 page faults and a TLB miss
// on most block references. Backed by the kernel's transparent huge pages
// where it offers them, an unlock takes about half the time. The library wipes
// the memory before it hands it back here.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t huge_rounded(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

int allocate_huge(std::uint8_t** memory, std::size_t bytes) {
  const std::size_t len = huge_rounded(bytes);
  // Mapped one huge page longer, then trimmed to an aligned start, so that
  // the release below can unmap exactly what is left.
  void* raw = ::mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
  if (raw == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t tail = aligned + len;
  const std::uintptr_t end = start + len + kHugePage;
  if (end > tail) ::munmap(reinterpret_cast<void*>(tail), end - tail);
  // Where the kernel has huge pages off, this fails and small pages serve.
  (void)::madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);
  *memory = reinterpret_cast<std::uint8_t*>(aligned);
  return ARGON2_OK;
}

void free_huge(std::uint8_t* memory, std::size_t bytes) { ::munmap(memory, huge_rounded(bytes)); }

}  // namespace

Result<SecretBytes, CryptoError> derive_password_key(ByteView password, const Salt& salt,
                                                            const KdfParams& params) {
  if (!costs_accepted(params)) return std::unexpected(CryptoError::KdfFailed);
  SymKey out;
  // The same computation as argon2id_hash_raw, with the memory from above
  // when it spans at least one huge page.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = SymKey::size;
  ctx.pwd = const_cast<std::uint8_t*>(password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = Salt::size;
  ctx.t_cost = params.iterations;
  ctx.m_cost = params.mem_kib;
  ctx.lanes = params.parallelism;
  ctx.threads = params.parallelism;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  if (std::size_t{params.mem_kib} * 1024 >= kHugePage) {
    ctx.allocate_cbk = allocate_huge;
    ctx.free_cbk = free_huge;
  }
  int rc = password.size() > 0xFFFFFFFFu ? ARGON2_PWD_TOO_LONG : argon2_ctx(&ctx, Argon2_id);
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
