#include "crypto/seal.hpp"

#include <gcrypt.h>
#include <sodium.h>
#include <string.h>

#include "crypto/hash.hpp"
#include "crypto/kdf.hpp"
#include "crypto/random.hpp"
#include "types/result.hpp"

namespace velmora {

namespace {

constexpr std::size_t kTagLen = 16;

// libgcrypt must be initialised once per process before its first use.
void init_libraries() {
  static const bool ready = [] {
    if (!gcry_check_version(GCRYPT_VERSION))
      crypto_fatal("libgcrypt non utilizzabile", "versione " GCRYPT_VERSION " richiesta");
    // Keys live in our own locked buffers; libgcrypt's secure pool is not used.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    if (sodium_init() < 0) crypto_fatal("libsodium non utilizzabile", "sodium_init");
    return true;
  }();
  (void)ready;
}

// Each thread keeps one GCM-SIV context and keys it anew for every use:
// opening one allocates and clears a few KiB, and chunks are sealed and
// opened by the thousand. Between uses the kept context holds only what an
// all-zero key and nonce derive, so no key of an earlier use stays in it.
struct ThreadCipher {
  gcry_cipher_hd_t h = nullptr;
  bool busy = false;
  ~ThreadCipher() {
    if (h) gcry_cipher_close(h);
  }
};
thread_local ThreadCipher t_cipher;

// One GCM-SIV context with key, nonce and associated data in place.
class GcmSiv {
 public:
  GcmSiv(ByteView key32, const Nonce& nonce, ByteView aad) {
    init_libraries();
    ThreadCipher& t = t_cipher;
    if (!t.busy && t.h) {
      h_ = t.h;
      kept_ = true;
      // Clears the mode's state of the last use (tag, lengths, nonce).
      gcry_cipher_reset(h_);
    } else {
      err_ = gcry_cipher_open(&h_, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM_SIV, 0);
      if (err_) h_ = nullptr;
      if (h_ && !t.busy) {
        t.h = h_;
        kept_ = true;
      }
    }
    if (kept_) t.busy = true;
    if (!err_) err_ = gcry_cipher_setkey(h_, key32.data(), key32.size());
    if (!err_) err_ = gcry_cipher_setiv(h_, nonce.data(), Nonce::size);
    if (!err_ && !aad.empty()) err_ = gcry_cipher_authenticate(h_, aad.data(), aad.size());
  }
  ~GcmSiv() {
    if (!h_) return;
    if (!kept_) {
      gcry_cipher_close(h_);
      return;
    }
    static const std::uint8_t zero_key[32] = {};
    static const std::uint8_t zero_nonce[Nonce::size] = {};
    gcry_cipher_reset(h_);
    gcry_error_t err = gcry_cipher_setkey(h_, zero_key, sizeof zero_key);
    if (!err) err = gcry_cipher_setiv(h_, zero_nonce, sizeof zero_nonce);
    ThreadCipher& t = t_cipher;
    if (err) {
      // Closing wipes it; the next use opens a fresh one.
      gcry_cipher_close(h_);
      t.h = nullptr;
    }
    t.busy = false;
  }
  GcmSiv(const GcmSiv&) = delete;
  GcmSiv& operator=(const GcmSiv&) = delete;

  gcry_cipher_hd_t handle() const { return h_; }
  gcry_error_t error() const { return err_; }

 private:
  gcry_cipher_hd_t h_ = nullptr;
  gcry_error_t err_ = 0;
  bool kept_ = false;
};

Commitment commitment_of(ByteView key32, const Nonce& nonce) {
  return Commitment(subkey(key32, nonce.view()));
}

// Wipes an ordinary copy of a key on every path out of a scope.
struct WipeOnExit {
  SymKey& key;
  ~WipeOnExit() { key.wipe(); }
};

}  // namespace

Commitment key_commitment(ByteView key32, const Nonce& nonce) {
  require_key32(key32);
  return commitment_of(key32, nonce);
}

void seal_in_place(ByteView key32, const Nonce& nonce, ByteView aad, std::uint8_t* data,
                   std::size_t plain_len) {
  require_key32(key32);
  GcmSiv c(key32, nonce, aad);
  gcry_error_t err = c.error();
  // In place: GCM-SIV reads the whole plaintext for its tag before the
  // counter-mode pass overwrites it.
  if (!err) err = gcry_cipher_encrypt(c.handle(), data, plain_len, nullptr, 0);
  if (!err) err = gcry_cipher_gettag(c.handle(), data + plain_len, kTagLen);
  if (err) crypto_fatal("AEAD encrypt non può fallire", gcry_strerror(err));
}

Result<void, CryptoError> open_into(ByteView key32, const Nonce& nonce,
                                           const Commitment& commitment, ByteView aad,
                                           ByteView ciphertext, std::uint8_t* out) {
  require_key32(key32);
  // The key must match the commitment before anything is decrypted; the
  // comparison runs over all 32 bytes and decides at the end.
  Commitment expected = commitment_of(key32, nonce);
  if (sodium_memcmp(expected.data(), commitment.data(), Commitment::size) != 0)
    return std::unexpected(CryptoError::CommitmentMismatch);
  if (ciphertext.size() < kTagLen) return std::unexpected(CryptoError::AeadFailed);
  const std::size_t n = ciphertext.size() - kTagLen;
  const std::uint8_t* src = ciphertext.data();
  GcmSiv c(key32, nonce, aad);
  gcry_error_t err = c.error();
  if (!err) err = gcry_cipher_set_decryption_tag(c.handle(), src + n, kTagLen);
  if (!err) err = gcry_cipher_decrypt(c.handle(), out, n, src, n);
  if (err) {
    // Never hand out or leave behind unauthenticated plaintext.
    if (n) explicit_bzero(out, n);
    return std::unexpected(CryptoError::AeadFailed);
  }
  return {};
}

SealedBlob seal(ByteView key32, const Nonce& nonce, ByteView aad, ByteView plaintext) {
  require_key32(key32);
  SealedBlob out;
  out.nonce = nonce;
  out.commitment = commitment_of(key32, nonce);
  // The output vector is the ciphertext: encrypted in place of its bytes,
  // the tag written after them, no further copy.
  out.ciphertext.resize(plaintext.size() + kTagLen);
  std::uint8_t* dst = out.ciphertext.data();
  GcmSiv c(key32, nonce, aad);
  gcry_error_t err = c.error();
  if (!err)
    err =
        gcry_cipher_encrypt(c.handle(), dst, plaintext.size(), plaintext.data(), plaintext.size());
  if (!err) err = gcry_cipher_gettag(c.handle(), dst + plaintext.size(), kTagLen);
  if (err) crypto_fatal("AEAD encrypt non può fallire", gcry_strerror(err));
  return out;
}

Result<Bytes, CryptoError> open_sealed(ByteView key32, const SealedBlob& blob,
                                              ByteView aad) {
  const std::size_t n = blob.ciphertext.size() < kTagLen ? 0 : blob.ciphertext.size() - kTagLen;
  Bytes plain(n);
  auto opened = open_into(key32, blob.nonce, blob.commitment, aad, blob.ciphertext, plain.data());
  if (!opened) return std::unexpected(opened.error());
  return plain;
}

SealedBlob wrap_key(ByteView wrapping_key32, const SecretBytes& key) {
  SymKey copy = key.to_bytes();
  WipeOnExit wipe{copy};
  Nonce nonce;
  fill_random(nonce.bytes);
  return seal(wrapping_key32, nonce, as_bytes(kWrapAad), copy.view());
}

Result<SymKey, CryptoError> unwrap_key(ByteView wrapping_key32, const SealedBlob& blob) {
  auto plain = open_sealed(wrapping_key32, blob, as_bytes(kWrapAad));
  if (!plain) return std::unexpected(plain.error());
  struct WipePlain {
    Bytes& b;
    ~WipePlain() {
      if (!b.empty()) explicit_bzero(b.data(), b.size());
    }
  } wipe{*plain};
  if (plain->size() != SymKey::size) return std::unexpected(CryptoError::BadLength);
  return SymKey::from(*plain);
}

Result<SecretBytes, CryptoError> unwrap_key_secret(ByteView wrapping_key32,
                                                          const SealedBlob& blob) {
  auto key = unwrap_key(wrapping_key32, blob);
  if (!key) return std::unexpected(key.error());
  WipeOnExit wipe{*key};
  return SecretBytes(key->bytes);
}

namespace {
SymKey user_key_wrapping_key(const SecretBytes& password_key) {
  require_key32(password_key.expose());
  return subkey(password_key.expose(), as_bytes("velmora-userkey-wrap-v1"));
}
}  // namespace

SealedBlob wrap_user_key(const SecretBytes& password_key, const SecretBytes& user_key) {
  SymKey w = user_key_wrapping_key(password_key);
  WipeOnExit wipe{w};
  return wrap_key(w.view(), user_key);
}

Result<SecretBytes, CryptoError> unwrap_user_key(const SecretBytes& password_key,
                                                        const SealedBlob& blob) {
  SymKey w = user_key_wrapping_key(password_key);
  WipeOnExit wipe{w};
  return unwrap_key_secret(w.view(), blob);
}

X25519KeyPair generate_x25519_keypair() {
  init_libraries();
  SymKey private_key = random_key32();
  WipeOnExit wipe{private_key};
  FixedBytes<32> public_key;
  // The scalar is clamped inside X25519; the stored private key stays as drawn.
  if (crypto_scalarmult_base(public_key.data(), private_key.data()) != 0)
    crypto_fatal("X25519 non riuscito", "crypto_scalarmult_base");
  return X25519KeyPair{public_key, SecretBytes(private_key.bytes)};
}

}  // namespace velmora
