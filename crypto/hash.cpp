#include "crypto/hash.hpp"

#include <cstring>
#include <string>

#include "crypto/random.hpp"

namespace velmora {

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(&state_); }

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
