/*
 * Keeps the in-memory state behind a fake consent page and token endpoint, and lets tests change
 * it while requests are being served. A code enters codes_ either straight from a test or through
 * authorize(), which also binds it to a challenge and a redirect address. token_endpoint() redeems
 * it and puts the tokens it hands out into the sets that later refreshes and authorized() look in.
 * One non-recursive mutex guards this state and the public methods lock it themselves, so code
 * holding it must not call them. Scripted answers have their own lock and rule list and share
 * nothing with the tokens.
 */
#include "tests/fakes/fake_oauth.hpp"

#include <openssl/sha.h>

#include <cctype>

#include <nlohmann/json.hpp>

namespace velmora::testing {

void ScriptedAnswers::add(std::string method, std::string path_prefix, FakeResponse answer,
                          std::size_t times) {
  std::lock_guard lock(mutex_);
  rules_.push_back({std::move(method), std::move(path_prefix), std::move(answer), times});
}

// The earliest added match wins, not the most specific. With "*" "/v1" added for two uses and then
// "GET" "/v1/x", the first two GETs of /v1/x use up the first rule and the third gets the second.
std::optional<FakeResponse> ScriptedAnswers::take(const FakeRequest& req) {
  std::lock_guard lock(mutex_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if ((it->method == "*" || it->method == req.method) && req.path.starts_with(it->prefix)) {
      // Copied out first, because the erase below destroys the rule that holds it.
      FakeResponse answer = it->answer;
      if (--it->left == 0) rules_.erase(it);
      return answer;
    }
  }
  return std::nullopt;
}

void FakeOAuth::accept_refresh_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  refresh_tokens_.insert(token);
}

void FakeOAuth::revoke(const std::string& token) {
  std::lock_guard lock(mutex_);
  refresh_tokens_.erase(token);
}

void FakeOAuth::add_code(const std::string& code, std::optional<std::string> refresh_token,
                         std::optional<std::string> access_token) {
  std::lock_guard lock(mutex_);
  // Without a challenge, token_endpoint() skips the verifier and redirect comparison for this
  // code. Adding a code again replaces its earlier entry.
  codes_[code] = {std::move(refresh_token), std::move(access_token), std::nullopt, {}};
}

void FakeOAuth::set_expires_in(std::optional<std::string> json) {
  std::lock_guard lock(mutex_);
  // Goes into the refresh answer unquoted, so 60 becomes a number and "60" with its quotes a
  // string. Code redemptions don't use it: they announce 3600.
  expires_in_ = std::move(json);
}

void FakeOAuth::set_rotation(bool on) {
  std::lock_guard lock(mutex_);
  rotate_ = on;
}

void FakeOAuth::expire_access_tokens() {
  std::lock_guard lock(mutex_);
  // Refresh tokens stay good, so a client can recover by refreshing.
  access_tokens_.clear();
}

namespace {

// base64url without padding of SHA-256: the S256 challenge of a verifier.
std::string s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char byte : digest) {
    // Old bits may fall off the top: at most 4 are still pending when the next 8 arrive.
    acc = (acc << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(abc[(acc >> bits) & 63]);
    }
  }
  // 32 bytes are 256 bits: 42 characters take 252, and the last 4 are padded with two zero bits
  // into a 43rd.
  if (bits > 0) out.push_back(abc[(acc << (6 - bits)) & 63]);
  return out;
}

std::string query_escape(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, since isalnum() must not get a negative value and c >> 4 has to stay within 0 to 15.
  // A slash (0x2F) becomes %2F.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

void FakeOAuth::set_consent(Consent consent) {
  std::lock_guard lock(mutex_);
  consent_ = std::move(consent);
}

std::string FakeOAuth::last_client_id() const {
  std::lock_guard lock(mutex_);
  return last_client_id_;
}

FakeResponse FakeOAuth::authorize(const FakeRequest& req) {
  const auto q = req.query_params();
  auto field = [&](const char* name) -> std::string {
    auto it = q.find(name);
    return it == q.end() ? std::string() : it->second;
  };
  const std::string redirect = field("redirect_uri");
  const std::string challenge = field("code_challenge");
  // field() gives an empty string for an absent parameter, so missing and empty are refused alike,
  // before any state changes.
  if (redirect.empty() || challenge.empty() || field("code_challenge_method") != "S256" ||
      field("client_id").empty() || field("response_type") != "code") {
    return FakeResponse::text(400, "bad authorization request");
  }
  std::lock_guard lock(mutex_);
  last_client_id_ = field("client_id");
  std::string location = redirect + "/?";
  if (consent_.error) {
    location += "error=" + query_escape(*consent_.error);
  } else {
    // The redirect is kept as the client sent it, without the "/?" added above, because the token
    // endpoint compares it verbatim. The consent itself stays set, so a repeated visit issues the
    // same code afresh.
    codes_[consent_.code] = {consent_.refresh_token, consent_.access_token, challenge, redirect};
    location += "code=" + query_escape(consent_.code);
  }
  // Sent back as given, as providers do, so the client can tell its own redirect.
  if (const std::string state = field("state"); !state.empty()) location += "&state=" + query_escape(state);
  FakeResponse r = FakeResponse::text(302, "");
  r.headers.emplace_back("Location", location);
  return r;
}

std::uint64_t FakeOAuth::refreshes() const {
  std::lock_guard lock(mutex_);
  return refreshes_;
}

std::set<std::string> FakeOAuth::good_refresh_tokens() const {
  std::lock_guard lock(mutex_);
  return refresh_tokens_;
}

bool FakeOAuth::authorized(const FakeRequest& req) const {
  auto auth = req.header("Authorization");
  if (!auth || !auth->starts_with("Bearer ")) return false;
  std::lock_guard lock(mutex_);
  return access_tokens_.count(auth->substr(7)) != 0;
}

FakeResponse FakeOAuth::token_endpoint(const FakeRequest& req) {
  const auto form = req.form_params();
  auto field = [&](const char* name) -> std::string {
    auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
  };
  const std::string grant = field("grant_type");
  // Held for the whole grant, so finding a code and erasing it are one step and two concurrent
  // requests can't both redeem it.
  std::lock_guard lock(mutex_);
  if (grant == "authorization_code") {
    auto it = codes_.find(field("code"));
    if (it == codes_.end() || field("code_verifier").empty()) {
      return FakeResponse::json(400, R"({"error":"invalid_grant"})");
    }
    // A mismatch leaves the code in place, so a later request with the right verifier can still
    // redeem it.
    if (it->second.challenge && (s256(field("code_verifier")) != *it->second.challenge ||
                                 field("redirect_uri") != it->second.redirect_uri)) {
      return FakeResponse::json(400, R"({"error":"invalid_grant","error_description":"PKCE"})");
    }
    nlohmann::json answer = nlohmann::json::object();
    if (it->second.refresh_token) {
      answer["refresh_token"] = *it->second.refresh_token;
      refresh_tokens_.insert(*it->second.refresh_token);
    } else {
      answer["refresh_token"] = nullptr;
    }
    if (it->second.access_token) {
      answer["access_token"] = *it->second.access_token;
      access_tokens_.insert(*it->second.access_token);
    }
    answer["expires_in"] = 3600;
    // Comes last because the answer is built from this entry.
    codes_.erase(it);
    return FakeResponse::json(200, answer.dump());
  }
  if (grant != "refresh_token") {
    return FakeResponse::json(400, R"({"error":"unsupported_grant_type"})");
  }
  // Counted before the token is checked, so refused refreshes count too.
  ++refreshes_;
  const std::string used = field("refresh_token");
  if (!refresh_tokens_.count(used)) {
    return FakeResponse::json(400, R"({"error":"invalid_grant","error_description":"revoked"})");
  }
  const std::string access = "at-" + std::to_string(++issued_);
  access_tokens_.insert(access);
  std::string body = R"({"token_type":"Bearer","access_token":")" + access + "\"";
  if (expires_in_) body += ",\"expires_in\":" + *expires_in_;
  if (rotate_) {
    // The number just issued keeps successive names apart: "linked-refresh" becomes
    // "linked-refresh+r1", then "linked-refresh+r1+r2".
    const std::string next = used + "+r" + std::to_string(issued_);
    refresh_tokens_.erase(used);
    refresh_tokens_.insert(next);
    body += ",\"refresh_token\":\"" + next + "\"";
  }
  body += "}";
  return FakeResponse::json(200, body);
}

}  // namespace velmora::testing
