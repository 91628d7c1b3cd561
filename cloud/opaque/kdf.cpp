/*
 * Derives keys and uniform bytes from OpenSSL's HMAC and libsodium's SHA-512. Both HKDF steps run
 * on the one HMAC function, extract as a single call and expand as a chain of calls, while the
 * message expansion chains plain hashes. The functions share no state, and sizes that the formats
 * cannot encode end in crypto_fatal instead of an error result.
 */
#include "cloud/opaque/kdf.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <algorithm>

#include "crypto/random.hpp"

namespace velmora::opaque {
namespace {

const EVP_MD* md(KdfHash h) { return h == KdfHash::Sha256 ? EVP_sha256() : EVP_sha512(); }
std::size_t md_len(KdfHash h) { return h == KdfHash::Sha256 ? 32 : 64; }

}  // namespace

Bytes hmac(KdfHash h, ByteView key, ByteView message) {
  Bytes out(md_len(h));
  unsigned int len = 0;
  // An empty key is HMAC's all-zero key; OpenSSL wants a non-null pointer for it.
  static const std::uint8_t zero = 0;
  if (HMAC(md(h), key.empty() ? &zero : key.data(), static_cast<int>(key.size()), message.data(),
           message.size(), out.data(), &len) == nullptr) {
    crypto_fatal("HMAC", "failed");
  }
  return out;
}

Bytes hkdf_extract(KdfHash h, ByteView salt, ByteView ikm) { return hmac(h, salt, ikm); }

Bytes hkdf_expand(KdfHash h, ByteView prk, ByteView info, std::size_t length) {
  const std::size_t n = md_len(h);
  if (length > 255 * n) crypto_fatal("HKDF", "output too long");
  Bytes out;
  out.reserve(length);
  Bytes t;
  // Each block is the HMAC of the previous block, the info and a counter that starts at 1. For 42
  // bytes over SHA-256 the first round adds 32 and the second min(32, 10) = 10. The size limit
  // above keeps the one-byte counter from repeating.
  for (std::uint8_t i = 1; out.size() < length; ++i) {
    Bytes input = concat(t, info);
    input.push_back(i);
    t = hmac(h, prk, input);
    out.insert(out.end(), t.begin(), t.begin() + std::min(n, length - out.size()));
  }
  sodium_memzero(t.data(), t.size());
  return out;
}

Bytes sha512(ByteView message) {
  Bytes out(crypto_hash_sha512_BYTES);
  crypto_hash_sha512(out.data(), message.data(), message.size());
  return out;
}

Bytes expand_message_xmd_sha512(ByteView message, ByteView dst, std::size_t length) {
  constexpr std::size_t b_len = 64;   // SHA-512 output
  constexpr std::size_t s_len = 128;  // SHA-512 block
  // Rounds up to whole 64-byte blocks: 32 bytes need 1, 128 need 2. The block number and the tag
  // length are each encoded in one byte and the output length in two, hence the limits.
  const std::size_t ell = (length + b_len - 1) / b_len;
  if (ell > 255 || length > 0xffff || dst.size() > 255)
    crypto_fatal("expand_message_xmd", "bad size");
  Bytes dst_prime(dst.begin(), dst.end());
  dst_prime.push_back(static_cast<std::uint8_t>(dst.size()));

  Bytes msg_prime(s_len, 0);
  msg_prime.insert(msg_prime.end(), message.begin(), message.end());
  msg_prime.push_back(static_cast<std::uint8_t>(length >> 8));
  msg_prime.push_back(static_cast<std::uint8_t>(length));
  msg_prime.push_back(0);
  msg_prime.insert(msg_prime.end(), dst_prime.begin(), dst_prime.end());
  const Bytes b0 = sha512(msg_prime);

  Bytes out;
  out.reserve(ell * b_len);
  Bytes prev(b_len, 0);
  for (std::size_t i = 1; i <= ell; ++i) {
    Bytes input(b_len);
    for (std::size_t j = 0; j < b_len; ++j) input[j] = b0[j] ^ (i == 1 ? 0 : prev[j]);
    input.push_back(static_cast<std::uint8_t>(i));
    input.insert(input.end(), dst_prime.begin(), dst_prime.end());
    prev = sha512(input);
    out.insert(out.end(), prev.begin(), prev.end());
  }
  out.resize(length);
  return out;
}

}  // namespace velmora::opaque
