#include "backends/oauth/oauth.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "backends/http/http_client.hpp"

namespace velmora::oauth {

// ---- token cache -----------------------------------------------------------

std::optional<std::string> TokenCache::valid(Clock::TimePoint now) const {
  std::lock_guard lock(mutex_);
  if (token_ && now < token_->expires_at) return token_->access_token;
  return std::nullopt;
}

void TokenCache::store(CachedToken token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

void TokenCache::invalidate() {
  std::lock_guard lock(mutex_);
  token_.reset();
}

std::optional<CachedToken> TokenCache::peek() const {
  std::lock_guard lock(mutex_);
  return token_;
}

std::chrono::seconds token_lifetime(const nlohmann::json* expires_in,
                                    std::chrono::seconds fallback) {
  if (!expires_in) return fallback;
  std::uint64_t n = 0;
  if (expires_in->is_number_unsigned()) {
    n = expires_in->get<std::uint64_t>();
  } else if (expires_in->is_number_integer() && expires_in->get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(expires_in->get<std::int64_t>());
  } else {
    return fallback;
  }
  const std::uint64_t margin = static_cast<std::uint64_t>(kRefreshMargin.count());
  const std::uint64_t left = n > margin ? n - margin : 0;
  const std::uint64_t floor = static_cast<std::uint64_t>(kMinLifetime.count());
  // Bounded so that adding it to a clock reading cannot overflow.
  const std::uint64_t cap = std::uint64_t{1} << 40;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(std::max(left, floor), cap)));
}

// ---- PKCE and encodings ----------------------------------------------------

std::string base64url(ByteView bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                            std::uint32_t{bytes[i + 2]};
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string pkce_challenge(std::string_view verifier) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(ByteView(digest, sizeof digest));
}

PkcePair pkce_pair() {
  std::uint8_t secret[32];
  if (RAND_bytes(secret, sizeof secret) != 1) {
    std::fputs("RNG dell'OS non disponibile\n", stderr);
    std::abort();
  }
  PkcePair pair;
  pair.verifier = base64url(ByteView(secret, sizeof secret));
  pair.challenge = pkce_challenge(pair.verifier);
  return pair;
}

std::string encode_query(std::string_view text) { return http::percent_encode(text, false); }
std::string encode_path(std::string_view text) { return http::percent_encode(text, true); }
std::string form_encode(const FormFields& fields) { return http::form_urlencode(fields); }

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size() && count < n; ++count) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    std::size_t len = 1;
    if (c >= 0xF0) {
      len = 4;
    } else if (c >= 0xE0) {
      len = 3;
    } else if (c >= 0xC0) {
      len = 2;
    }
    pos = std::min(text.size(), pos + len);
  }
  return std::string(text.substr(0, pos));
}

// ---- secrets in quoted bodies ----------------------------------------------

namespace {

constexpr std::string_view kSecretNames[] = {"access_token",  "refresh_token", "id_token",
                                             "code_verifier", "client_secret", "code"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// "name" : "value" → "name":"***" (the value's end is its closing unescaped quote,
// or the end of the text).
void redact_json_members(std::string& s, std::string_view name) {
  const std::string quoted_name = "\"" + std::string(name) + "\"";
  std::size_t from = 0;
  while ((from = s.find(quoted_name, from)) != std::string::npos) {
    std::size_t p = from + quoted_name.size();
    while (p < s.size() && is_space(s[p])) ++p;
    if (p >= s.size() || s[p] != ':') {
      from += quoted_name.size();
      continue;
    }
    ++p;
    while (p < s.size() && is_space(s[p])) ++p;
    if (p >= s.size() || s[p] != '"') {
      from += quoted_name.size();
      continue;
    }
    const std::size_t value_start = p + 1;
    std::size_t q = value_start;
    while (q < s.size() && s[q] != '"') q += s[q] == '\\' ? 2 : 1;
    q = std::min(q, s.size());
    s.replace(value_start, q - value_start, "***");
    from = value_start + 3;
  }
}

// name=value in a form or query text → name=***.
void redact_form_fields(std::string& s, std::string_view name) {
  const std::string key = std::string(name) + "=";
  std::size_t from = 0;
  while ((from = s.find(key, from)) != std::string::npos) {
    const bool starts = from == 0 || s[from - 1] == '&' || s[from - 1] == '?' ||
                        is_space(s[from - 1]) || s[from - 1] == '"';
    const std::size_t value_start = from + key.size();
    if (!starts) {
      from = value_start;
      continue;
    }
    std::size_t q = value_start;
    while (q < s.size() && s[q] != '&' && s[q] != '"' && !is_space(s[q])) ++q;
    s.replace(value_start, q - value_start, "***");
    from = value_start + 3;
  }
}

}  // namespace

std::string redact(std::string_view body, std::span<const std::string> secrets) {
  std::string s(body);
  for (const auto& secret : secrets) {
    if (secret.size() < 4) continue;  // too short to tell from ordinary text
    std::size_t from = 0;
    while ((from = s.find(secret, from)) != std::string::npos) {
      s.replace(from, secret.size(), "***");
      from += 3;
    }
  }
  for (auto name : kSecretNames) {
    redact_json_members(s, name);
    redact_form_fields(s, name);
  }
  return s;
}

std::string quote_body(std::string_view body, std::span<const std::string> secrets) {
  // The cut keeps at most 800 bytes; a window well beyond it is enough for the
  // redaction to see every secret that could end up in them.
  constexpr std::size_t kWindow = 16 * 1024;
  return truncate_chars(redact(body.substr(0, std::min(body.size(), kWindow)), secrets));
}

// ---- statuses and waits ----------------------------------------------------

std::string status_text(int status) { return http::status_text(status); }

std::optional<std::string> visible_header(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return std::string(*value);
}

std::chrono::seconds retry_after_wait(std::optional<std::string_view> value) {
  auto text = visible_header(value);
  if (!text) return std::chrono::seconds(1);
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::chrono::seconds(1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc{} || end != digits.data() + digits.size() || digits.front() == '-') {
    return std::chrono::seconds(1);
  }
  if (n == 0) return std::chrono::seconds(1);
  if (n > 30) return std::chrono::seconds(30);
  return std::chrono::seconds(static_cast<std::int64_t>(n));
}

std::string store_name(std::string_view prefix, std::string_view refresh_token) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(refresh_token.data()), refresh_token.size(),
         digest);
  static constexpr char kLower[] = "0123456789abcdef";
  std::string out(prefix);
  for (int i = 0; i < 8; ++i) {
    out += kLower[digest[i] >> 4];
    out += kLower[digest[i] & 15];
  }
  return out;
}

// ---- JSON helpers ----------------------------------------------------------

nlohmann::json parse_or_discarded(std::string_view body) {
  return nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
}

const nlohmann::json* member(const nlohmann::json& doc, std::initializer_list<const char*> path) {
  const nlohmann::json* at = &doc;
  for (const char* step : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(step);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

std::optional<std::string> first_string(std::string_view json_body,
                                        const std::vector<std::vector<std::string>>& paths) {
  const nlohmann::json doc = parse_or_discarded(json_body);
  if (doc.is_discarded()) return std::nullopt;
  for (const auto& path : paths) {
    const nlohmann::json* at = &doc;
    for (const auto& step : path) {
      if (!at->is_object()) {
        at = nullptr;
        break;
      }
      auto it = at->find(step);
      if (it == at->end()) {
        at = nullptr;
        break;
      }
      at = &*it;
    }
    if (at && at->is_string()) return at->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::uint64_t> usage_count(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto v = value->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return std::nullopt;
  }
  if (!value->is_string()) return std::nullopt;
  std::string_view digits = value->get_ref<const std::string&>();
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::string json_error_text(const std::exception& e) {
  // The reader's text quotes the bytes it last read, which may be a secret.
  std::string text = e.what();
  const auto cut = text.find("; last read");
  if (cut != std::string::npos) text.resize(cut);
  return "risposta non JSON: " + text;
}

// ---- refresh and exchange answers ------------------------------------------

StorageResult<RefreshAnswer> read_refresh_answer(const RefreshRules& rules, int status,
                                                 std::string_view body,
                                                 std::string_view used_refresh_token,
                                                 std::span<const std::string> secrets) {
  if (status >= 200 && status <= 299) {
    nlohmann::json doc;
    try {
      doc = nlohmann::json::parse(body.begin(), body.end());
    } catch (const nlohmann::json::parse_error& e) {
      return std::unexpected(StorageError::backend(json_error_text(e)));
    }
    const nlohmann::json* access = member(doc, {"access_token"});
    if (!access || !access->is_string()) {
      return std::unexpected(StorageError::backend("risposta refresh senza access_token"));
    }
    RefreshAnswer out;
    out.access_token = access->get<std::string>();
    out.lifetime = token_lifetime(member(doc, {"expires_in"}), rules.fallback_lifetime);
    const nlohmann::json* rotated = member(doc, {"refresh_token"});
    if (rotated && rotated->is_string() && !rotated->get_ref<const std::string&>().empty() &&
        rotated->get_ref<const std::string&>() != used_refresh_token) {
      out.rotated_refresh_token = rotated->get<std::string>();
    }
    return out;
  }
  if (status == 401) return std::unexpected(StorageError::auth_revoked());
  if (status == 400) {
    if (body.find("invalid_grant") != std::string_view::npos) {
      return std::unexpected(StorageError::auth_revoked());
    }
    for (const auto& marker : rules.revocation_markers) {
      if (body.find(marker) != std::string_view::npos) {
        return std::unexpected(StorageError::auth_revoked());
      }
    }
  }
  return std::unexpected(StorageError::backend("refresh token " + rules.provider + ": " +
                                               status_text(status) + " " +
                                               quote_body(body, secrets)));
}

StorageResult<ExchangeAnswer> read_exchange_answer(const ExchangeRules& rules, int status,
                                                   std::string_view body,
                                                   std::span<const std::string> secrets) {
  if (status < 200 || status > 299) {
    return std::unexpected(StorageError::backend(rules.error_prefix + status_text(status) + " " +
                                                 quote_body(body, secrets)));
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::parse_error& e) {
    return std::unexpected(StorageError::backend(json_error_text(e)));
  }
  const nlohmann::json* refresh = member(doc, {"refresh_token"});
  if (!refresh || !refresh->is_string() || refresh->get_ref<const std::string&>().empty()) {
    return std::unexpected(StorageError::backend(rules.missing_refresh_token));
  }
  ExchangeAnswer out;
  out.refresh_token = refresh->get<std::string>();
  const nlohmann::json* access = member(doc, {"access_token"});
  if (access && access->is_string()) out.access_token = access->get<std::string>();
  return out;
}

}  // namespace velmora::oauth

namespace velmora::oauth {

StorageResult<std::string> base_address(std::string_view configured) {
  std::string url(configured);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.find("://") == std::string::npos) url = "https://" + url;
  // The one address check of the HTTP client, which reads the address as curl will:
  // "http://localhost:1@evil.example" names evil.example, whatever its text begins with.
  if (http::check_secure_address(url)) return url;
  return std::unexpected(StorageError::backend(
      "indirizzo del servizio non sicuro: serve https (http solo su 127.0.0.1)"));
}

std::string env_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  if (v && *v) return v;
  return std::string(fallback);
}

}  // namespace velmora::oauth
