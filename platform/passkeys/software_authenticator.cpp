/*
 * Makes and uses P-256 passkeys in memory, with OpenSSL generating the keys and signing. Both
 * ceremonies lock the mutex and pass through outcome_locked, which counts them and applies the
 * scripted outcome, before they touch the credential map, so a scripted failure leaves the
 * credentials as they were. make_credential stores a key under a random id and returns its public
 * half in CBOR; get_assertion finds such an entry by id and rp_id and signs with it. A held
 * ceremony sleeps until another thread calls release or cancel.
 */
#include "platform/passkeys/software_authenticator.hpp"

#include <expected>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace velmora::passkeys {

namespace {

// The few CBOR items an attestation object and a COSE key need.
void cbor_head(Bytes& out, int major, std::uint64_t n) {
  // The major type fills the top three bits; the low five hold a small value itself or a code for
  // the width that follows. A map of three pairs (major 5, n = 3) is the single byte 0xA3.
  const auto m = static_cast<std::uint8_t>(major << 5);
  if (n < 24) {
    out.push_back(static_cast<std::uint8_t>(m | n));
  } else if (n < 0x100) {
    // Code 24 announces one more byte: a 32-byte string (major 2) starts 0x58 0x20.
    out.push_back(m | 24);
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    // Code 25 announces two more bytes, high byte first, so n must stay below 65536 here.
    out.push_back(m | 25);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
}
// A negative v is stored as -1 - v under major type 1: -7 becomes 6 and is written as 0x26.
void cbor_int(Bytes& out, int v) {
  if (v >= 0)
    cbor_head(out, 0, static_cast<std::uint64_t>(v));
  else
    cbor_head(out, 1, static_cast<std::uint64_t>(-1 - v));
}
void cbor_bytes(Bytes& out, const Bytes& b) {
  cbor_head(out, 2, b.size());
  out.insert(out.end(), b.begin(), b.end());
}
void cbor_text(Bytes& out, const std::string& s) {
  cbor_head(out, 3, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

Bytes rp_hash(const std::string& rp_id) {
  Bytes h(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(rp_id.data()), rp_id.size(), h.data());
  return h;
}

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

AuthenticatorError other(std::string name) { return {AuthenticatorError::Kind::Other, std::move(name)}; }

}  // namespace

// Owns its key, which is freed when the last shared_ptr goes. EVP_PKEY_free accepts null, so a
// credential whose key generation failed can be dropped too.
struct SoftwareAuthenticator::Credential {
  EVP_PKEY* key = nullptr;
  std::string rp_id;
  Bytes user_id;
  std::uint32_t counter = 0;
  ~Credential() { EVP_PKEY_free(key); }
};

SoftwareAuthenticator::SoftwareAuthenticator() = default;
SoftwareAuthenticator::~SoftwareAuthenticator() = default;

void SoftwareAuthenticator::script(Outcome outcome) {
  std::lock_guard lock(mutex_);
  outcome_ = outcome;
}

void SoftwareAuthenticator::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  cv_.notify_all();
}

void SoftwareAuthenticator::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

int SoftwareAuthenticator::ceremonies() const {
  std::lock_guard lock(mutex_);
  return ceremonies_;
}
bool SoftwareAuthenticator::holding() const {
  std::lock_guard lock(mutex_);
  return holding_;
}
bool SoftwareAuthenticator::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

// The caller already holds the mutex and passes its lock in, because the wait has to give it up.
// An empty result means the ceremony may go on.
std::optional<AuthenticatorError> SoftwareAuthenticator::outcome_locked(std::unique_lock<std::mutex>& lock) {
  ++ceremonies_;
  switch (outcome_) {
    case Outcome::Answer: return std::nullopt;
    case Outcome::Cancel: return AuthenticatorError{AuthenticatorError::Kind::Cancelled, "annullata"};
    case Outcome::NoUserVerification:
      return AuthenticatorError{AuthenticatorError::Kind::UserVerificationMissing, "verifica utente mancante"};
    case Outcome::Fail: return other("dispositivo guasto");
    case Outcome::Hold:
      holding_ = true;
      // Signals from before the hold are dropped, so a release takes effect only once holding() is
      // true.
      released_ = cancelled_ = false;
      // Waiting unlocks the mutex, which is what lets release, cancel and holding get in. The
      // predicate absorbs spurious wake-ups.
      cv_.wait(lock, [&] { return released_ || cancelled_; });
      holding_ = false;
      if (cancelled_) return AuthenticatorError{AuthenticatorError::Kind::Cancelled, "annullata"};
      return std::nullopt;
  }
  return std::nullopt;
}

std::expected<MakeCredentialResult, AuthenticatorError> SoftwareAuthenticator::make_credential(
    const MakeCredentialRequest& req) {
  std::unique_lock lock(mutex_);
  if (auto e = outcome_locked(lock)) return std::unexpected(*e);
  if (std::find(req.algorithms.begin(), req.algorithms.end(), -7) == req.algorithms.end())
    return std::unexpected(other("algoritmo non supportato"));
  for (const Bytes& id : req.exclude)
    if (credentials_.count(id)) return std::unexpected(other("credenziale già registrata"));

  auto cred = std::make_shared<Credential>();
  cred->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!cred->key) return std::unexpected(other("generazione della chiave"));
  cred->rp_id = req.rp_id;
  cred->user_id = req.user_id;
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  EVP_PKEY_get_bn_param(cred->key, OSSL_PKEY_PARAM_EC_PUB_X, &x);
  EVP_PKEY_get_bn_param(cred->key, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
  Bytes xb(32), yb(32);
  // Padding on the left keeps each coordinate at 32 bytes even when its number has leading zero
  // bytes.
  BN_bn2binpad(x, xb.data(), 32);
  BN_bn2binpad(y, yb.data(), 32);
  BN_free(x);
  BN_free(y);
  const Bytes id = random_bytes(16);

  // authData: rpIdHash, flags (UP, UV, AT), counter, AAGUID 0, id, COSE key.
  Bytes auth = rp_hash(req.rp_id);
  auth.push_back(0x45);
  auth.insert(auth.end(), {0, 0, 0, 0});
  auth.insert(auth.end(), 16, 0);
  // The id length takes two bytes, high byte first: 16 is written 0x00 0x10.
  auth.push_back(0);
  auth.push_back(static_cast<std::uint8_t>(id.size()));
  auth.insert(auth.end(), id.begin(), id.end());
  // The head promises five pairs, so it must change along with the key and value lines below.
  cbor_head(auth, 5, 5);
  cbor_int(auth, 1), cbor_int(auth, 2);     // kty EC2
  cbor_int(auth, 3), cbor_int(auth, -7);    // alg ES256
  cbor_int(auth, -1), cbor_int(auth, 1);    // crv P-256
  cbor_int(auth, -2), cbor_bytes(auth, xb);
  cbor_int(auth, -3), cbor_bytes(auth, yb);

  Bytes att;
  cbor_head(att, 5, 3);
  cbor_text(att, "fmt"), cbor_text(att, "none");
  // Attestation "none" carries an empty statement, a map of no pairs.
  cbor_text(att, "attStmt"), cbor_head(att, 5, 0);
  cbor_text(att, "authData"), cbor_bytes(att, auth);
  // Stored last, so the error returns above leave no half-made credential behind.
  credentials_[id] = cred;
  return MakeCredentialResult{id, att, {"internal"}};
}

std::expected<GetAssertionResult, AuthenticatorError> SoftwareAuthenticator::get_assertion(
    const GetAssertionRequest& req) {
  std::unique_lock lock(mutex_);
  if (auto e = outcome_locked(lock)) return std::unexpected(*e);
  std::shared_ptr<Credential> cred;
  Bytes id;
  for (const auto& [cid, c] : credentials_) {
    // An empty allow list admits any id, but rp_id must match either way. The map is ordered by
    // id, so with several matches the lowest id wins, not the newest.
    const bool allowed = req.allow.empty() || std::find(req.allow.begin(), req.allow.end(), cid) != req.allow.end();
    if (allowed && c->rp_id == req.rp_id) {
      cred = c;
      id = cid;
      break;
    }
  }
  if (!cred) return std::unexpected(other("nessuna credenziale per questo servizio"));
  Bytes auth = rp_hash(req.rp_id);
  // 0x01 (user present) plus 0x04 (user verified); 0x40 is absent because no credential data
  // follows.
  auth.push_back(0x05);
  const std::uint32_t n = ++cred->counter;
  auth.insert(auth.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  // The signature covers the authenticator data followed by the client data hash; only the former
  // is returned, in auth.
  Bytes signed_bytes = auth;
  signed_bytes.insert(signed_bytes.end(), req.client_data_hash.begin(), req.client_data_hash.end());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  Bytes sig;
  // The call with a null buffer only asks for the largest signature size. A DER-encoded ECDSA
  // signature may be shorter, so the second call updates len and sig is cut to it.
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, cred->key) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, signed_bytes.data(), signed_bytes.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, sig.data(), &len, signed_bytes.data(), signed_bytes.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::unexpected(other("firma"));
  return GetAssertionResult{id, auth, sig, cred->user_id};
}

}  // namespace velmora::passkeys
