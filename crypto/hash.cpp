#include "crypto/hash.hpp"

#include <cstring>
#include <string>

#include "crypto/random.hpp"

namespace velmora {

namespace {

// The library finds the processor's features on its first hash and caches
// them in a plain global, so first hashes from several threads at once race
// on it. One hash made under a function-local static (initialised once, and
// seen by every thread that passes it) settles the cache before any hasher
// of ours exists.
void settle_feature_detection() {
  static const bool settled = [] {
    blake3_hasher h;
    blake3_hasher_init(&h);
    std::uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&h, out, sizeof out);
    return true;
  }();
  (void)settled;
}

}  // namespace

Blake3Hasher::Blake3Hasher() {
  settle_feature_detection();
  blake3_hasher_init(&state_);
}

Blake3Hasher Blake3Hasher::keyed(ByteView key32) {
  require_key32(key32);
  Blake3Hasher h;
  blake3_hasher_init_keyed(&h.state_, key32.data());
  return h;
}

Blake3Hasher Blake3Hasher::derive(std::string_view label) {
  Blake3Hasher h;
  blake3_hasher_init_derive_key_raw(&h.state_, label.data(), label.size());
  return h;
}

void Blake3Hasher::update(ByteView data) {
  blake3_hasher_update(&state_, data.data(), data.size());
}

Hash Blake3Hasher::finalize() const {
  Hash out;
  blake3_hasher_finalize(&state_, out.data(), Hash::size);
  return out;
}

void Blake3Hasher::finalize_into(std::uint8_t* out, std::size_t len) const {
  blake3_hasher_finalize(&state_, out, len);
}

Hash hash(ByteView data) {
  Blake3Hasher h;
  h.update(data);
  return h.finalize();
}

Nonce content_nonce(ByteView data) {
  Hash h = hash(data);
  Nonce n;
  std::memcpy(n.data(), h.data(), Nonce::size);
  return n;
}

SymKey subkey(ByteView key32, ByteView context) {
  Blake3Hasher h = Blake3Hasher::keyed(key32);
  h.update(context);
  SymKey out;
  h.finalize_into(out.data(), SymKey::size);
  return out;
}

SymKey derive_key(std::string_view label, ByteView key_material) {
  Blake3Hasher h = Blake3Hasher::derive(label);
  h.update(key_material);
  SymKey out;
  h.finalize_into(out.data(), SymKey::size);
  return out;
}

}  // namespace velmora
