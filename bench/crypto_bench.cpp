// MB/s of our BLAKE3 and GCM-SIV wrappers next to the same work done with
// direct library calls on the same 4 MiB buffers.

#include <benchmark/benchmark.h>
#include <blake3.h>
#include <gcrypt.h>

#include <cstdlib>

#include "crypto/hash.hpp"
#include "crypto/seal.hpp"

namespace velmora {
namespace {

// Times hashing, keyed hashing, sealing and opening in pairs, one going through the project's
// functions and one through blake3 or libgcrypt. Both halves of a pair share the payload, key,
// nonce and additional data, all made before the timed loop. A failed cipher call in a direct loop
// or a failed open ends the process, so no rate is printed for work that was not done.
constexpr std::size_t kSize = 4u << 20;

const Bytes& payload() {
  static const Bytes data = [] {
    Bytes d(kSize);
    std::uint32_t x = 12345;
    // A generator with a fixed start, so each run gets the same bytes. The unsigned product wraps
    // modulo 2^32, and the top byte is kept because the low bits of such a generator repeat
    // quickly. The first step gives 3554416254, hence byte 211.
    for (auto& b : d) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    return d;
  }();
  return data;
}

SymKey bench_key() {
  SymKey k;
  for (std::size_t i = 0; i < 32; ++i) k.bytes[i] = static_cast<std::uint8_t>(i * 3 + 1);
  return k;
}

const Bytes kAad = to_bytes("qbqgpwe-rjtzo-l7");

void finish(benchmark::State& state) {
  // Counts plaintext only; the 16 tag bytes are left out in the sealing and opening pairs alike.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kSize));
}

void check(gcry_error_t err) {
  if (err) std::abort();
}

// ---- BLAKE3 ----------------------------------------------------------------

void BM_Blake3Hash_Ours(benchmark::State& state) {
  const Bytes& data = payload();
  for (auto _ : state) benchmark::DoNotOptimize(hash(data));
  finish(state);
}

void BM_Blake3Hash_Direct(benchmark::State& state) {
  const Bytes& data = payload();
  for (auto _ : state) {
    // A new hasher per pass: finalize does not reset the state, so a reused one would go on
    // hashing a longer stream.
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, data.data(), data.size());
    std::uint8_t out[32];
    blake3_hasher_finalize(&h, out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  finish(state);
}

void BM_Blake3Keyed_Ours(benchmark::State& state) {
  const Bytes& data = payload();
  SymKey key = bench_key();
  for (auto _ : state) benchmark::DoNotOptimize(subkey(key.view(), data));
  finish(state);
}

void BM_Blake3Keyed_Direct(benchmark::State& state) {
  const Bytes& data = payload();
  SymKey key = bench_key();
  for (auto _ : state) {
    blake3_hasher h;
    blake3_hasher_init_keyed(&h, key.data());
    blake3_hasher_update(&h, data.data(), data.size());
    std::uint8_t out[32];
    blake3_hasher_finalize(&h, out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  finish(state);
}

// ---- AES-256-GCM-SIV ---------------------------------------------------------

gcry_cipher_hd_t direct_open(const SymKey& key, const Nonce& nonce) {
  // The caller owns the handle and must close it. The key comes before the nonce because GCM-SIV
  // derives its message keys from both, and the additional data must be in before any encryption
  // or decryption. Running this inside the loops charges that setup to every message.
  gcry_cipher_hd_t h;
  check(gcry_cipher_open(&h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM_SIV, 0));
  check(gcry_cipher_setkey(h, key.data(), 32));
  check(gcry_cipher_setiv(h, nonce.data(), 12));
  check(gcry_cipher_authenticate(h, kAad.data(), kAad.size()));
  return h;
}

void BM_Seal_Ours(benchmark::State& state) {
  const Bytes& data = payload();
  SymKey key = bench_key();
  Nonce nonce = content_nonce(data);
  for (auto _ : state) {
    SealedBlob blob = seal(key.view(), nonce, kAad, data);
    benchmark::DoNotOptimize(blob.ciphertext.data());
  }
  finish(state);
}

// The direct baseline writes into one output buffer allocated once.
void BM_Seal_Direct(benchmark::State& state) {
  const Bytes& data = payload();
  SymKey key = bench_key();
  Nonce nonce = content_nonce(data);
  Bytes out(kSize + 16);
  for (auto _ : state) {
    gcry_cipher_hd_t h = direct_open(key, nonce);
    check(gcry_cipher_encrypt(h, out.data(), kSize, data.data(), kSize));
    // The tag exists only after encryption. It goes to offset 4,194,304, right behind the
    // ciphertext.
    check(gcry_cipher_gettag(h, out.data() + kSize, 16));
    gcry_cipher_close(h);
    benchmark::DoNotOptimize(out.data());
  }
  finish(state);
}

void BM_Open_Ours(benchmark::State& state) {
  const Bytes& data = payload();
  SymKey key = bench_key();
  SealedBlob blob = seal(key.view(), content_nonce(data), kAad, data);
  for (auto _ : state) {
    auto plain = open_sealed(key.view(), blob, kAad);
    if (!plain) std::abort();
    benchmark::DoNotOptimize(plain->data());
  }
  finish(state);
}

void BM_Open_Direct(benchmark::State& state) {
  const Bytes& data = payload();
  SymKey key = bench_key();
  Nonce nonce = content_nonce(data);
  SealedBlob blob = seal(key.view(), nonce, kAad, data);
  Bytes out(kSize);
  for (auto _ : state) {
    gcry_cipher_hd_t h = direct_open(key, nonce);
    // GCM-SIV takes its starting counter from the tag, so the tag must be set before decrypting.
    // It is read from the last 16 bytes of what seal() produced; a mismatch makes the decrypt call
    // return an error, and check aborts.
    check(gcry_cipher_set_decryption_tag(h, blob.ciphertext.data() + kSize, 16));
    check(gcry_cipher_decrypt(h, out.data(), kSize, blob.ciphertext.data(), kSize));
    gcry_cipher_close(h);
    benchmark::DoNotOptimize(out.data());
  }
  finish(state);
}

BENCHMARK(BM_Blake3Hash_Ours);
BENCHMARK(BM_Blake3Hash_Direct);
BENCHMARK(BM_Blake3Keyed_Ours);
BENCHMARK(BM_Blake3Keyed_Direct);
BENCHMARK(BM_Seal_Ours);
BENCHMARK(BM_Seal_Direct);
BENCHMARK(BM_Open_Ours);
BENCHMARK(BM_Open_Direct);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
