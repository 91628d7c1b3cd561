/*
 * Turns a registration answer into a WebAuthnKey, and later tells which of the keys it is given
 * signed an assertion. Both entry points run check_client_data first, then take the authenticator
 * data apart at fixed byte offsets; registration also reads two CBOR maps through Reader, the
 * attestation object and the COSE key inside it. The first failed check returns its reason as the
 * error value. Nothing is kept between calls: the caller holds the keys and the expected
 * challenge.
 */
#include "tests/vendor/webauthn_verifier.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include "tests/vendor/opaque_node.hpp"
#include "types/result.hpp"

namespace velmora::testing {
namespace {

using nlohmann::json;

// Gives 32 raw bytes, not hex, so the result compares directly with the hash that opens the
// authenticator data.
std::string sha256(const std::string& s) {
  std::string h(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), reinterpret_cast<unsigned char*>(h.data()));
  return h;
}

// A reader of the CBOR the answers hold: maps, byte and text strings, integers.
struct Reader {
  // A reference, not a copy: the string must outlive the Reader.
  const std::string& b;
  std::size_t at = 0;
  // Once false it stays false. Reads go on returning values after a failure, so test this before
  // using what was read.
  bool ok = true;
  std::uint8_t byte() {
    if (at >= b.size()) {
      ok = false;
      return 0;
    }
    return static_cast<std::uint8_t>(b[at++]);
  }
  // Splits the first byte into major type (top 3 bits) and argument (low 5). Arguments 24 to 27
  // mean that the number follows in 1, 2, 4 or 8 big-endian bytes: 0x58 0x20 gives {2, 32}. 28 to
  // 31, which include indefinite lengths, fail.
  std::pair<int, std::uint64_t> head() {
    const std::uint8_t first = byte();
    const int info = first & 31;
    std::uint64_t n = static_cast<std::uint64_t>(info);
    if (info >= 24 && info <= 27) {
      n = 0;
      for (int i = 0; i < (1 << (info - 24)); ++i) n = (n << 8) | byte();
    } else if (info > 27) {
      ok = false;
    }
    return {first >> 5, n};
  }
  std::string string_of(int major) {
    auto [m, n] = head();
    // Compares n with the bytes left instead of adding it to the position, since a 64-bit length
    // from the input could overflow the sum.
    if (m != major || n > b.size() - std::min(at, b.size())) {
      ok = false;
      return {};
    }
    std::string s = b.substr(at, n);
    at += n;
    return s;
  }
  std::int64_t integer() {
    auto [m, n] = head();
    if (m == 0) return static_cast<std::int64_t>(n);
    // CBOR stores a negative number as -1 minus its argument: 0x26 is major 1 with n = 6, so -7.
    if (m == 1) return -1 - static_cast<std::int64_t>(n);
    ok = false;
    return 0;
  }
};

Result<std::string, std::string> field(const json& j, const char* a, const char* b = nullptr) {
  const json* v = &j;
  for (const char* k : {a, b}) {
    if (!k) break;
    if (!v->is_object() || !v->contains(k)) return std::unexpected(std::string("manca ") + k);
    v = &(*v)[k];
  }
  if (!v->is_string()) return std::unexpected(std::string("non testo: ") + a);
  std::string raw;
  if (!b64url_decode(v->get<std::string>(), raw)) return std::unexpected(std::string("non base64url: ") + a);
  return raw;
}

// The challenge is compared as the text in the JSON, so the caller passes it in that same encoded
// form. The decoded bytes are returned untouched because an assertion's signature covers their
// hash, and JSON written out again could differ.
Result<std::string, std::string> check_client_data(const json& answer, const char* type,
                                                          const std::string& challenge, const std::string& origin) {
  auto raw = field(answer, "response", "clientDataJSON");
  if (!raw) return std::unexpected(raw.error());
  json cd = json::parse(*raw, nullptr, false);
  if (!cd.is_object()) return std::unexpected(std::string("clientDataJSON non JSON"));
  if (cd.value("type", "") != type) return std::unexpected(std::string("tipo errato"));
  if (cd.value("challenge", "") != challenge) return std::unexpected(std::string("sfida errata"));
  if (cd.value("origin", "") != origin) return std::unexpected(std::string("origine errata"));
  return *raw;
}

}  // namespace

Result<WebAuthnKey, std::string> verify_webauthn_registration(const json& credential,
                                                                     const std::string& challenge,
                                                                     const std::string& rp_id,
                                                                     const std::string& origin) {
  if (auto cd = check_client_data(credential, "webauthn.create", challenge, origin); !cd)
    return std::unexpected(cd.error());
  auto att = field(credential, "response", "attestationObject");
  if (!att) return std::unexpected(att.error());
  Reader r{*att};
  auto [m, n] = r.head();
  if (m != 5) return std::unexpected(std::string("attestazione non mappa"));
  std::string fmt, auth;
  // The count comes from the input and may be huge; r.ok ends the loop once a read fails.
  for (std::uint64_t i = 0; i < n && r.ok; ++i) {
    const std::string key = r.string_of(3);
    if (key == "fmt") {
      fmt = r.string_of(3);
    } else if (key == "attStmt") {
      if (r.head() != std::pair<int, std::uint64_t>{5, 0}) return std::unexpected(std::string("attStmt non vuoto"));
    } else if (key == "authData") {
      auth = r.string_of(2);
    } else {
      return std::unexpected("chiave inattesa " + key);
    }
  }
  if (!r.ok || fmt != "none") return std::unexpected(std::string("attestazione non \"none\""));
  // The fixed part is 55 bytes: 32 of hash, 1 of flags, 4 of counter, 16 of AAGUID, 2 of id
  // length.
  if (auth.size() < 55 || auth.substr(0, 32) != sha256(rp_id)) return std::unexpected(std::string("rpIdHash errato"));
  const auto flags = static_cast<std::uint8_t>(auth[32]);
  if ((flags & 0x01) == 0 || (flags & 0x40) == 0) return std::unexpected(std::string("flag mancanti"));
  // Big-endian: 0x00 0x20 gives 32, so the id fills offsets 55 to 86 and the COSE key starts at
  // 87.
  const std::size_t id_len = (static_cast<std::uint8_t>(auth[53]) << 8) | static_cast<std::uint8_t>(auth[54]);
  if (auth.size() < 55 + id_len) return std::unexpected(std::string("authData corta"));
  WebAuthnKey key;
  key.credential_id = b64url_encode(auth.substr(55, id_len));
  const std::string cose = auth.substr(55 + id_len);
  Reader k{cose};
  auto [km, kn] = k.head();
  if (km != 5) return std::unexpected(std::string("chiave COSE non mappa"));
  std::int64_t kty = 0, alg = 0, crv = 0;
  for (std::uint64_t i = 0; i < kn && k.ok; ++i) {
    switch (k.integer()) {
      case 1: kty = k.integer(); break;
      case 3: alg = k.integer(); break;
      case -1: crv = k.integer(); break;
      case -2: key.x = k.string_of(2); break;
      case -3: key.y = k.string_of(2); break;
      default: return std::unexpected(std::string("etichetta COSE inattesa"));
    }
  }
  // Type 2, algorithm -7 and curve 1 mean EC2, ES256 and P-256. A label absent from the map left
  // its 0 or empty string, so it is refused here too.
  if (!k.ok || kty != 2 || alg != -7 || crv != 1 || key.x.size() != 32 || key.y.size() != 32)
    return std::unexpected(std::string("chiave non ES256"));
  const json& id = credential.contains("id") ? credential["id"] : json();
  if (!id.is_string() || id.get<std::string>() != key.credential_id)
    return std::unexpected(std::string("id diverso dalla credenziale"));
  return key;
}

Result<std::string, std::string> verify_webauthn_assertion(const json& assertion, const std::string& challenge,
                                                                  const std::string& rp_id, const std::string& origin,
                                                                  const std::vector<WebAuthnKey>& keys) {
  auto cd = check_client_data(assertion, "webauthn.get", challenge, origin);
  if (!cd) return std::unexpected(cd.error());
  auto auth = field(assertion, "response", "authenticatorData");
  auto sig = field(assertion, "response", "signature");
  if (!auth || !sig) return std::unexpected(std::string("risposta incompleta"));
  if (auth->size() < 37 || auth->substr(0, 32) != sha256(rp_id)) return std::unexpected(std::string("rpIdHash errato"));
  if ((static_cast<std::uint8_t>((*auth)[32]) & 0x01) == 0) return std::unexpected(std::string("utente non presente"));
  const std::string id = assertion.value("id", "");
  const WebAuthnKey* key = nullptr;
  for (const auto& k : keys)
    if (k.credential_id == id) key = &k;
  if (!key) return std::unexpected(std::string("credenziale sconosciuta"));

  std::string point = "\x04" + key->x + key->y;
  // The signature covers the authenticator data followed by the client data's hash;
  // EVP_DigestVerify applies SHA-256 once more over both.
  const std::string message = *auth + sha256(*cd);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  // The builder keeps only the pointer, so point must stay alive and unchanged until
  // OSSL_PARAM_BLD_to_param copies it.
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pkey = nullptr;
  bool ok = pctx && EVP_PKEY_fromdata_init(pctx) == 1 &&
            EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Only 1 means a valid signature; a mismatch or an error gives another value, so a plain truth
  // test would not do.
  ok = ok && md && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
       EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                        reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // Runs on success and failure alike: these calls accept null, which pkey still is when no key
  // was built.
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  if (!ok) return std::unexpected(std::string("firma non valida"));
  return id;
}

}  // namespace velmora::testing
