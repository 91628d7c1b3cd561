/*
 * Acts as the WebAuthn client between a service's JSON and an Authenticator. Registration and
 * authentication both parse the challenge, check the relying party against the origin's host,
 * build the client data and its hash, call the authenticator, and encode its result as JSON. All
 * checks on the challenge come before the authenticator is called, so a refused one never asks the
 * user for anything. Helpers report plain strings, which invalid() turns into InvalidChallenge;
 * authenticator failures pass through from_authenticator().
 */
#include "platform/passkeys/passkeys.hpp"

#include <expected>
#include <openssl/sha.h>

#include <array>

namespace velmora::passkeys {

namespace {

std::unexpected<PasskeyError> invalid(std::string text) {
  return std::unexpected(PasskeyError{PasskeyError::Kind::InvalidChallenge, std::move(text)});
}

// Missing user verification is folded into Cancelled and its name dropped; only Other carries the
// authenticator's text to the user.
PasskeyError from_authenticator(const AuthenticatorError& e) {
  if (e.kind == AuthenticatorError::Kind::Other) return {PasskeyError::Kind::Authenticator, e.name};
  return {PasskeyError::Kind::Cancelled, {}};
}

Bytes sha256(const std::string& text) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

// The host of an absolute URL "scheme://host[:port][/...]".
std::expected<std::string, std::string> origin_host(const std::string& origin) {
  // A separator at position 0 means an empty scheme, as in "://host", and is refused like a
  // missing one.
  const auto sep = origin.find("://");
  if (sep == std::string::npos || sep == 0) return std::unexpected("origine non assoluta: " + origin);
  for (char c : origin.substr(0, sep))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::unexpected("schema non valido: " + origin);
  std::string rest = origin.substr(sep + 3);
  // Cutting at the path, query or fragment comes before the '@' test, so an '@' in a path is no
  // credential.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string::npos) return std::unexpected("origine con credenziali: " + origin);
  // Brackets keep an IPv6 address whole: "[::1]:8443" gives "[::1]", while "app.example:8443"
  // gives "app.example". With no closing bracket find() returns npos, npos + 1 wraps to 0, and the
  // empty host is refused below.
  std::string host = rest.front() == '[' ? rest.substr(0, rest.find(']') + 1) : rest.substr(0, rest.find(':'));
  if (host.empty()) return std::unexpected("origine senza host: " + origin);
  // Relying party names are compared exactly with this lowercase host, so one written in capitals
  // does not match.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

// Errors name the key, so the final text tells which member of the challenge was absent or badly
// encoded.
std::expected<Bytes, std::string> bytes_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::unexpected(std::string("manca \"") + key + "\"");
  auto b = from_base64url(it->get<std::string>());
  if (!b) return std::unexpected(std::string("\"") + key + "\": " + b.error());
  return b;
}

// The hash covers exactly these JSON bytes. The answer must send the same string back, since
// serialising again could change a byte and break the signature check.
struct ClientData {
  std::string json;
  Bytes hash;
};

// ordered_json keeps the members in the order they are set here. The origin goes in as the caller
// gave it, with scheme and port, not as the reduced host.
ClientData client_data(const char* type, const Bytes& challenge, const std::string& origin) {
  Json c = Json::object();
  c["type"] = type;
  c["challenge"] = base64url(challenge);
  c["origin"] = origin;
  c["crossOrigin"] = false;
  ClientData out{c.dump(), {}};
  out.hash = sha256(out.json);
  return out;
}

// An absent or null list is an empty one. A single bad entry fails the whole list, so no entry is
// dropped silently.
std::expected<std::vector<Bytes>, std::string> credential_list(const Json& options, const char* key) {
  std::vector<Bytes> out;
  auto it = options.find(key);
  if (it == options.end() || it->is_null()) return out;
  if (!it->is_array()) return std::unexpected(std::string("\"") + key + "\" non è un elenco");
  for (const Json& c : *it) {
    if (!c.is_object()) return std::unexpected(std::string("\"") + key + "\" non valido");
    auto id = bytes_member(c, "id");
    if (!id) return std::unexpected(id.error());
    out.push_back(std::move(*id));
  }
  return out;
}

// The relying party of the options: the origin's host when none is named,
// else a name the origin may speak for.
std::expected<std::string, PasskeyError> relying_party(const std::optional<std::string>& named,
                                                       const std::string& host) {
  // A name that is present but empty is not replaced by the host; rp_id_allowed() refuses it.
  const std::string rp = named.value_or(host);
  if (!rp_id_allowed(rp, host)) return invalid("il relying party \"" + rp + "\" non corrisponde all'origine " + host);
  return rp;
}

}  // namespace

std::string PasskeyError::display() const {
  switch (kind) {
    case Kind::Cancelled: return "operazione annullata sull'autenticatore";
    case Kind::InvalidChallenge: return "sfida WebAuthn non valida: " + detail;
    case Kind::Authenticator: return "errore dell'autenticatore: " + detail;
  }
  return detail;
}

bool rp_id_allowed(const std::string& rp_id, const std::string& host) {
  if (rp_id.empty() || host.empty()) return false;
  // Equality is tested first, so a single-label host or an IP address can still be its own relying
  // party.
  if (rp_id == host) return true;
  // An address has no parent domain.
  if (host.front() == '[' || host.find_first_not_of("0123456789.") == std::string::npos) return false;
  // The size test keeps the subtraction from wrapping and leaves at least one character before the
  // suffix for the next check.
  if (rp_id.size() >= host.size() || host.compare(host.size() - rp_id.size(), rp_id.size(), rp_id) != 0)
    return false;
  // For host "app.velmora.example", "velmora.example" is preceded by '.' and passes, while
  // "lmora.example" is preceded by 'e' and is refused.
  if (host[host.size() - rp_id.size() - 1] != '.') return false;
  // A bare top-level label ("com") is no registrable domain.
  return rp_id.find('.') != std::string::npos && rp_id.front() != '.';
}

std::string base64url(const Bytes& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Three bytes make 24 bits, cut into four 6-bit indexes from the top down.
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int s : {18, 12, 6, 0}) out += kAlphabet[(v >> s) & 63];
  }
  // One byte left over gives two characters, the low four bits of the second being zero: 0xff
  // becomes indexes 63 and 48, "_w". Two bytes left give three characters. No '=' is added.
  if (i + 1 == bytes.size()) {
    const std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    for (int s : {18, 12, 6}) out += kAlphabet[(v >> s) & 63];
  }
  return out;
}

// Trailing '=' is tolerated although base64url() writes none; the '+' and '/' of plain base64 are
// refused.
std::expected<Bytes, std::string> from_base64url(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string t = text;
  while (!t.empty() && t.back() == '=') t.pop_back();
  // One character over a multiple of four carries only 6 bits, too few for a byte, so text must
  // have been lost.
  if (t.size() % 4 == 1) return std::unexpected(std::string("base64url troncato"));
  Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : t) {
    const int v = value(c);
    if (v < 0) return std::unexpected(std::string("carattere non base64url"));
    // Bits pushed off the top of acc were already emitted, so it needs no masking. The count of
    // pending bits runs 6, 4, 2, 0 over each group of four characters.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::expected<Json, PasskeyError> passkey_register(Authenticator& auth, const Json& challenge_in,
                                                   const std::string& origin) {
  // o and rp below are references into this copy, so it has to live as long as they do.
  const Json challenge = challenge_in;
  // On a const Json, operator[] requires the key to exist, hence a contains() before each use here
  // and below.
  if (!challenge.is_object() || !challenge.contains("publicKey") || !challenge["publicKey"].is_object())
    return invalid("manca \"publicKey\"");
  const Json& o = challenge["publicKey"];
  auto host = origin_host(origin);
  if (!host) return invalid(host.error());

  MakeCredentialRequest req;
  auto raw_challenge = bytes_member(o, "challenge");
  if (!raw_challenge) return invalid(raw_challenge.error());
  if (!o.contains("rp") || !o["rp"].is_object()) return invalid("manca \"rp\"");
  const Json& rp = o["rp"];
  std::optional<std::string> rp_named;
  // An id that is not a string counts as absent, and the origin's host is used.
  if (rp.contains("id") && rp["id"].is_string()) rp_named = rp["id"].get<std::string>();
  auto rp_id = relying_party(rp_named, *host);
  if (!rp_id) return std::unexpected(rp_id.error());
  req.rp_id = *rp_id;
  req.rp_name = rp.value("name", std::string());
  if (!o.contains("user") || !o["user"].is_object()) return invalid("manca \"user\"");
  auto user_id = bytes_member(o["user"], "id");
  if (!user_id) return invalid(user_id.error());
  req.user_id = std::move(*user_id);
  req.user_name = o["user"].value("name", std::string());
  req.user_display_name = o["user"].value("displayName", std::string());
  if (o.contains("pubKeyCredParams") && o["pubKeyCredParams"].is_array())
    for (const Json& p : o["pubKeyCredParams"])
      if (p.is_object() && p.contains("alg") && p["alg"].is_number_integer()) req.algorithms.push_back(p["alg"].get<int>());
  // With no usable entry the request offers ES256 and then RS256, the defaults of WebAuthn.
  if (req.algorithms.empty()) req.algorithms = {-7, -257};
  auto exclude = credential_list(o, "excludeCredentials");
  if (!exclude) return invalid(exclude.error());
  req.exclude = std::move(*exclude);
  // Only "required" sets the flag; "preferred" and "discouraged" both leave it false.
  if (o.contains("authenticatorSelection") && o["authenticatorSelection"].is_object())
    req.user_verification = o["authenticatorSelection"].value("userVerification", std::string()) == "required";
  // The wait is fixed at 60 seconds, whatever timeout the challenge names.
  req.timeout = std::chrono::milliseconds(60'000);

  // cd is kept until the answer is written, because clientDataJSON has to be the text that was
  // hashed.
  const ClientData cd = client_data("webauthn.create", *raw_challenge, origin);
  req.client_data_hash = cd.hash;
  auto made = auth.make_credential(req);
  if (!made) return std::unexpected(from_authenticator(made.error()));

  Json out = Json::object();
  out["id"] = base64url(made->credential_id);
  // JSON has no raw bytes, so rawId carries the same base64url text as id.
  out["rawId"] = base64url(made->credential_id);
  Json response = Json::object();
  response["attestationObject"] = base64url(made->attestation_object);
  response["clientDataJSON"] = base64url(Bytes(cd.json.begin(), cd.json.end()));
  response["transports"] = made->transports;
  out["response"] = std::move(response);
  out["type"] = "public-key";
  out["extensions"] = Json::object();
  return out;
}

// Differs from registration in where it reads: the relying party is the flat member "rpId", and
// "userVerification" sits directly under "publicKey".
std::expected<Json, PasskeyError> passkey_authenticate(Authenticator& auth, const Json& challenge_in,
                                                       const std::string& origin) {
  const Json challenge = challenge_in;
  if (!challenge.is_object() || !challenge.contains("publicKey") || !challenge["publicKey"].is_object())
    return invalid("manca \"publicKey\"");
  const Json& o = challenge["publicKey"];
  auto host = origin_host(origin);
  if (!host) return invalid(host.error());
  GetAssertionRequest req;
  auto raw_challenge = bytes_member(o, "challenge");
  if (!raw_challenge) return invalid(raw_challenge.error());
  std::optional<std::string> rp_named;
  if (o.contains("rpId") && o["rpId"].is_string()) rp_named = o["rpId"].get<std::string>();
  auto rp_id = relying_party(rp_named, *host);
  if (!rp_id) return std::unexpected(rp_id.error());
  req.rp_id = *rp_id;
  // With no credentials listed the request is not narrowed, and the authenticator chooses.
  auto allow = credential_list(o, "allowCredentials");
  if (!allow) return invalid(allow.error());
  req.allow = std::move(*allow);
  req.user_verification = o.value("userVerification", std::string()) == "required";

  const ClientData cd = client_data("webauthn.get", *raw_challenge, origin);
  req.client_data_hash = cd.hash;
  auto got = auth.get_assertion(req);
  if (!got) return std::unexpected(from_authenticator(got.error()));

  Json out = Json::object();
  out["id"] = base64url(got->credential_id);
  out["rawId"] = base64url(got->credential_id);
  Json response = Json::object();
  response["authenticatorData"] = base64url(got->authenticator_data);
  response["clientDataJSON"] = base64url(Bytes(cd.json.begin(), cd.json.end()));
  response["signature"] = base64url(got->signature);
  // An authenticator may return no user handle; that is written as null, not as an empty string.
  response["userHandle"] = got->user_handle.empty() ? Json(nullptr) : Json(base64url(got->user_handle));
  out["response"] = std::move(response);
  // The member order is part of the tested output: here extensions come before type, the reverse
  // of registration.
  out["extensions"] = Json::object();
  out["type"] = "public-key";
  return out;
}

}  // namespace velmora::passkeys
