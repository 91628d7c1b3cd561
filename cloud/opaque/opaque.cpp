/*
 * Runs the client's side of registration and sign-in, each as a start that blinds the password and
 * a finish that turns the server's response into the next message. Both finish calls unblind and
 * stretch the password into one secret, then expand it into a masking key, an envelope key and the
 * client's key pair. Registration uploads a tag over both public keys; sign-in recomputes it, then
 * runs the key exchange and checks the server's MAC before making its own. The blind lives in the
 * state object, so a response belongs to the object that made its request.
 */
#include "cloud/opaque/opaque.hpp"

#include <argon2.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <utility>

#include "cloud/opaque/kdf.hpp"
#include "crypto/random.hpp"

namespace velmora::opaque {
namespace {

constexpr std::size_t kElem = crypto_core_ristretto255_BYTES;          // 32
constexpr std::size_t kScalar = crypto_core_ristretto255_SCALARBYTES;  // 32
constexpr std::size_t kNonce = 32;
constexpr std::size_t kHash = 64;

// The bytes are zeroed before clear(), which only sets the size to 0 and leaves the storage as it
// was. An empty vector may have a null data pointer, so it is skipped.
void wipe(Bytes& b) {
  if (!b.empty()) sodium_memzero(b.data(), b.size());
  b.clear();
}

ByteView str(std::string_view s) { return as_bytes(s); }

void put_u16(Bytes& out, std::size_t n) {
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
}

void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

// "OPRFV1-" || mode 0 || "-" || suite name.
Bytes context_string() {
  // The mode is a zero byte, not the character '0', so it is pushed separately from the text. The
  // result is 7 + 1 + 20 = 28 bytes, and with either prefix used here the tag stays far below the
  // 255-byte limit of the expansion.
  Bytes c = to_bytes("OPRFV1-");
  c.push_back(0);
  append(c, str("-ristretto255-SHA512"));
  return c;
}

// The map to the group takes 64 uniform bytes, which is why the expansion is asked for 64 and not
// for the 32 of an encoded element.
Bytes hash_to_group(ByteView input) {
  Bytes dst = concat(str("HashToGroup-"), context_string());
  Bytes uniform = expand_message_xmd_sha512(input, dst, 64);
  Bytes p(kElem);
  crypto_core_ristretto255_from_hash(p.data(), uniform.data());
  return p;
}

Bytes hash_to_scalar(ByteView input, ByteView dst) {
  Bytes uniform = expand_message_xmd_sha512(input, dst, 64);
  Bytes s(kScalar);
  crypto_core_ristretto255_scalar_reduce(s.data(), uniform.data());
  return s;
}

bool is_zero(ByteView b) { return sodium_is_zero(b.data(), b.size()) == 1; }

struct KeyPair {
  Bytes secret;
  Bytes pub;
};

// The OPRF's DeriveKeyPair: a non-zero scalar from the seed and info.
OpaqueResult<KeyPair> derive_key_pair(ByteView seed, std::string_view info) {
  // The hashed input is seed, two-byte info length, info, counter. With a 32-byte seed and the
  // 33-byte Diffie-Hellman label that is 32 + 2 + 33 + 1 = 68 bytes. Only the last byte changes
  // between attempts, so a zero scalar leads to a new try and the same seed gives the same key
  // pair.
  Bytes input(seed.begin(), seed.end());
  put_u16(input, info.size());
  append(input, str(info));
  const Bytes dst = concat(str("DeriveKeyPair"), context_string());
  input.push_back(0);
  for (int counter = 0; counter < 256; ++counter) {
    input.back() = static_cast<std::uint8_t>(counter);
    Bytes sk = hash_to_scalar(input, dst);
    if (is_zero(sk)) continue;
    Bytes pk(kElem);
    if (crypto_scalarmult_ristretto255_base(pk.data(), sk.data()) != 0) break;
    sodium_memzero(input.data(), input.size());
    return KeyPair{std::move(sk), std::move(pk)};
  }
  sodium_memzero(input.data(), input.size());
  return std::unexpected(OpaqueError{"derive key pair error"});
}

// A peer's element: a canonical ristretto255 encoding, and not the identity
// (libsodium's check lets the identity through).
OpaqueResult<void> check_element(ByteView e) {
  if (e.size() != kElem || crypto_core_ristretto255_is_valid_point(e.data()) != 1 || is_zero(e)) {
    return std::unexpected(OpaqueError{"invalid group element"});
  }
  return {};
}

// libsodium reports failure for an invalid point and also when the product is the identity, so a
// successful result is never the identity element.
OpaqueResult<Bytes> dh(ByteView secret, ByteView element) {
  Bytes out(kElem);
  if (crypto_scalarmult_ristretto255(out.data(), secret.data(), element.data()) != 0) {
    return std::unexpected(OpaqueError{"invalid group element"});
  }
  return out;
}

struct Blinded {
  Bytes blind;
  Bytes element;
};

// The blind must not be zero because oprf_finalize has to invert it. Multiplying the password's
// point by it hides that point from the server; the blind itself is returned for the later step.
OpaqueResult<Blinded> blind(ByteView password) {
  Bytes p = hash_to_group(password);
  Bytes r(kScalar);
  do {
    crypto_core_ristretto255_scalar_random(r.data());
  } while (is_zero(r));
  auto e = dh(r, p);
  if (!e) return std::unexpected(e.error());
  return Blinded{std::move(r), std::move(*e)};
}

// The OPRF output for the password from the server's evaluated element.
OpaqueResult<Bytes> oprf_finalize(ByteView password, ByteView blind, ByteView evaluated) {
  if (auto ok = check_element(evaluated); !ok) return std::unexpected(ok.error());
  Bytes inv(kScalar);
  if (crypto_core_ristretto255_scalar_invert(inv.data(), blind.data()) != 0) {
    return std::unexpected(OpaqueError{"invalid blind"});
  }
  // The server returns k * (r * P) for its key k; multiplying by the inverse of r leaves k * P.
  // The random blind cancels out, so registration and a later sign-in reach the same value for the
  // same password.
  auto n = dh(inv, evaluated);
  wipe(inv);
  if (!n) return std::unexpected(n.error());
  Bytes input;
  put_u16(input, password.size());
  append(input, password);
  put_u16(input, n->size());
  append(input, *n);
  append(input, str("Finalize"));
  Bytes out = sha512(input);
  wipe(input);
  return out;
}

OpaqueResult<Bytes> randomized_password(ByteView password, ByteView blind, ByteView evaluated,
                                        const Ksf& ksf) {
  auto y = oprf_finalize(password, blind, evaluated);
  if (!y) return std::unexpected(y.error());
  auto stretched = ksf(*y);
  if (!stretched) {
    wipe(*y);
    return std::unexpected(stretched.error());
  }
  // The unstretched output goes in ahead of the stretched one, and this order is part of the
  // derivation: swapping the two would change the secret and no existing envelope would open.
  Bytes ikm = concat(*y, *stretched);
  wipe(*y);
  wipe(*stretched);
  Bytes rwd = hkdf_extract(KdfHash::Sha512, {}, ikm);
  wipe(ikm);
  return rwd;
}

Bytes expand(ByteView prk, ByteView info, std::size_t n) {
  return hkdf_expand(KdfHash::Sha512, prk, info, n);
}

// Identities default to the public keys.
Bytes cleartext_credentials(ByteView server_pk, ByteView client_pk) {
  // Server key, then both keys again as length-prefixed identities: 32 + 2 + 32 + 2 + 32 = 100
  // bytes. Registration and sign-in must build this identically, since the envelope tag covers it.
  Bytes c(server_pk.begin(), server_pk.end());
  put_u16(c, server_pk.size());
  append(c, server_pk);
  put_u16(c, client_pk.size());
  append(c, client_pk);
  return c;
}

struct EnvelopeKeys {
  Bytes auth_key;
  KeyPair client;
};

OpaqueResult<EnvelopeKeys> envelope_keys(ByteView rwd, ByteView nonce) {
  EnvelopeKeys k;
  // Both values depend on the envelope nonce, so the client's private key is never stored: sign-in
  // derives it again from the secret and the nonce it unmasks.
  k.auth_key = expand(rwd, concat(nonce, str("AuthKey")), kHash);
  Bytes seed = expand(rwd, concat(nonce, str("PrivateKey")), 32);
  auto kp = derive_key_pair(seed, "OPAQUE-DeriveDiffieHellmanKeyPair");
  wipe(seed);
  if (!kp) return std::unexpected(kp.error());
  k.client = std::move(*kp);
  return k;
}

// Expand-Label of the key schedule: length, "OPAQUE-" label and context.
Bytes expand_label(ByteView secret, std::string_view label, ByteView context, std::size_t n) {
  // The requested length takes two bytes, the label and context lengths one each. For
  // "HandshakeSecret" with a 64-byte hash as context that is 2 + 1 + 22 + 1 + 64 = 90 bytes.
  Bytes info;
  put_u16(info, n);
  const std::string full = "OPAQUE-" + std::string(label);
  info.push_back(static_cast<std::uint8_t>(full.size()));
  append(info, str(full));
  info.push_back(static_cast<std::uint8_t>(context.size()));
  append(info, context);
  return expand(secret, info, n);
}

}  // namespace

Ksf argon2id_ksf() {
  return [](ByteView input) -> OpaqueResult<Bytes> {
    Bytes out(64);
    // The salt is constant, so the same input stretches to the same output at registration and at
    // every sign-in. A failed run, such as one that cannot get its memory, comes back as an error
    // with Argon2's own text.
    const std::array<std::uint8_t, 16> salt{};
    int rc = argon2id_hash_raw(2, 19456, 1, input.data(), input.size(), salt.data(), salt.size(),
                               out.data(), out.size());
    if (rc != ARGON2_OK) return std::unexpected(OpaqueError{argon2_error_message(rc)});
    return out;
  };
}

// ---- registration ----

OpaqueResult<ClientRegistration> ClientRegistration::start(std::string_view password) {
  ClientRegistration r;
  // The password is kept because finishing hashes it once more together with the unblinded
  // element.
  r.password_ = to_bytes(password);
  auto b = blind(r.password_);
  if (!b) return std::unexpected(b.error());
  r.blind_ = std::move(b->blind);
  r.request_ = std::move(b->element);
  return r;
}

ClientRegistration::ClientRegistration(ClientRegistration&&) noexcept = default;
ClientRegistration& ClientRegistration::operator=(ClientRegistration&&) noexcept = default;
ClientRegistration::~ClientRegistration() {
  wipe(password_);
  wipe(blind_);
}

OpaqueResult<Bytes> ClientRegistration::finish(ByteView response, const Ksf& ksf) const {
  if (response.size() != kRegistrationResponseSize) {
    return std::unexpected(OpaqueError{"invalid registration response length"});
  }
  ByteView evaluated = response.subspan(0, kElem);
  ByteView server_pk = response.subspan(kElem, kElem);
  // The server's key is checked before the costly stretching, so a malformed response is refused
  // cheaply.
  if (auto ok = check_element(server_pk); !ok) return std::unexpected(ok.error());
  auto rwd = randomized_password(password_, blind_, evaluated, ksf);
  if (!rwd) return std::unexpected(rwd.error());

  Bytes nonce(kNonce);
  fill_random(nonce);
  // The masking key depends on the secret alone, without the nonce. At sign-in the nonce is itself
  // masked, so this key has to be derivable before the nonce is known.
  Bytes masking_key = expand(*rwd, str("MaskingKey"), kHash);
  auto keys = envelope_keys(*rwd, nonce);
  wipe(*rwd);
  if (!keys) return std::unexpected(keys.error());
  Bytes tag = hmac_sha512(keys->auth_key,
                          concat(nonce, cleartext_credentials(server_pk, keys->client.pub)));
  wipe(keys->auth_key);
  wipe(keys->client.secret);

  Bytes upload = concat(keys->client.pub, masking_key, nonce, tag);
  wipe(masking_key);
  return upload;
}

// ---- sign-in ----

OpaqueResult<ClientLogin> ClientLogin::start(std::string_view password) {
  ClientLogin l;
  l.password_ = to_bytes(password);
  auto b = blind(l.password_);
  if (!b) return std::unexpected(b.error());
  l.blind_ = std::move(b->blind);

  Bytes nonce(kNonce);
  fill_random(nonce);
  Bytes seed(32);
  fill_random(seed);
  auto share = derive_key_pair(seed, "OPAQUE-DeriveDiffieHellmanKeyPair");
  wipe(seed);
  if (!share) return std::unexpected(share.error());
  l.client_secret_ = std::move(share->secret);
  // Element, nonce and key share make 3 * 32 = 96 bytes. They are kept as sent, because the
  // transcript in finish must contain exactly these bytes.
  l.ke1_ = concat(b->element, nonce, share->pub);
  return l;
}

ClientLogin::ClientLogin(ClientLogin&&) noexcept = default;
ClientLogin& ClientLogin::operator=(ClientLogin&&) noexcept = default;
ClientLogin::~ClientLogin() {
  wipe(password_);
  wipe(blind_);
  wipe(client_secret_);
}

OpaqueResult<Bytes> ClientLogin::finish(ByteView response, const Ksf& ksf) const {
  if (response.size() != kCredentialResponseSize) {
    return std::unexpected(OpaqueError{"invalid credential response length"});
  }
  // The response is cut at fixed offsets: evaluated element 0, masking nonce 32, masked envelope
  // 64 (128 bytes), server nonce 192, server share 224, MAC 256 to 320. The first 192 bytes are
  // also viewed as one piece for the transcript.
  ByteView evaluated = response.subspan(0, kElem);
  ByteView masking_nonce = response.subspan(32, kNonce);
  ByteView masked = response.subspan(64, kElem + kNonce + kHash);
  ByteView credential_response = response.subspan(0, 192);
  ByteView server_nonce = response.subspan(192, kNonce);
  ByteView server_share = response.subspan(224, kElem);
  ByteView server_mac = response.subspan(256, kHash);
  if (auto ok = check_element(server_share); !ok) return std::unexpected(ok.error());

  auto rwd = randomized_password(password_, blind_, evaluated, ksf);
  if (!rwd) return std::unexpected(rwd.error());
  Bytes masking_key = expand(*rwd, str("MaskingKey"), kHash);
  Bytes pad =
      expand(masking_key, concat(masking_nonce, str("CredentialResponsePad")), masked.size());
  wipe(masking_key);
  // XOR turns the pad into the plain server key, nonce and tag in place. The three views below
  // point into this buffer, so it must not be resized while they are in use.
  for (std::size_t i = 0; i < pad.size(); ++i) pad[i] ^= masked[i];
  ByteView server_pk = ByteView(pad).subspan(0, kElem);
  ByteView env_nonce = ByteView(pad).subspan(kElem, kNonce);
  ByteView env_tag = ByteView(pad).subspan(kElem + kNonce, kHash);

  auto fail = [&](std::string text) -> OpaqueResult<Bytes> {
    wipe(*rwd);
    return std::unexpected(OpaqueError{std::move(text)});
  };
  auto keys = envelope_keys(*rwd, env_nonce);
  if (!keys) return fail(keys.error().text);
  wipe(*rwd);
  Bytes expected = hmac_sha512(
      keys->auth_key, concat(env_nonce, cleartext_credentials(server_pk, keys->client.pub)));
  wipe(keys->auth_key);
  if (sodium_memcmp(expected.data(), env_tag.data(), kHash) != 0) {
    wipe(keys->client.secret);
    return std::unexpected(OpaqueError{"envelope recovery error"});
  }
  // The tag covers the unmasked key, so a wrong password fails above first.
  if (!check_element(server_pk)) {
    wipe(keys->client.secret);
    return std::unexpected(OpaqueError{"invalid group element"});
  }

  // 3DH: ephemeral-ephemeral, ephemeral-static, static-ephemeral.
  auto dh1 = dh(client_secret_, server_share);
  auto dh2 = dh(client_secret_, server_pk);
  auto dh3 = dh(keys->client.secret, server_share);
  wipe(keys->client.secret);
  if (!dh1 || !dh2 || !dh3) return std::unexpected(OpaqueError{"invalid group element"});
  Bytes ikm = concat(*dh1, *dh2, *dh3);
  wipe(*dh1);
  wipe(*dh2);
  wipe(*dh3);

  // The transcript holds what both sides have seen, in protocol order: 9 + 2 + 34 + 96 + 34 + 192
  // + 32 + 32 = 431 bytes. The server's MAC is left out here because it is computed over this
  // hash.
  Bytes preamble = to_bytes("OPAQUEv1-");
  put_u16(preamble, 0);  // no context
  put_u16(preamble, kElem);
  append(preamble, keys->client.pub);
  append(preamble, ke1_);
  put_u16(preamble, kElem);
  append(preamble, server_pk);
  append(preamble, credential_response);
  append(preamble, server_nonce);
  append(preamble, server_share);
  const Bytes preamble_hash = sha512(preamble);

  Bytes prk = hkdf_extract(KdfHash::Sha512, {}, ikm);
  wipe(ikm);
  Bytes handshake = expand_label(prk, "HandshakeSecret", preamble_hash, kHash);
  wipe(prk);
  Bytes km2 = expand_label(handshake, "ServerMAC", {}, kHash);
  Bytes km3 = expand_label(handshake, "ClientMAC", {}, kHash);
  wipe(handshake);
  Bytes expected_mac = hmac_sha512(km2, preamble_hash);
  wipe(km2);
  if (sodium_memcmp(expected_mac.data(), server_mac.data(), kHash) != 0) {
    wipe(km3);
    return std::unexpected(OpaqueError{"server authentication error"});
  }
  // The client's MAC covers the same transcript extended by the server's MAC, so the buffer must
  // stay unchanged until here and be hashed a second time.
  append(preamble, expected_mac);
  Bytes client_mac = hmac_sha512(km3, sha512(preamble));
  wipe(km3);
  return client_mac;
}

}  // namespace velmora::opaque
