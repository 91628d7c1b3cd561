#pragma once

// What the three consumer-drive stores (OneDrive, Google Drive, Dropbox) share:
// the access-token cache and its lifetime rule, the reading of a refresh or
// code-exchange answer, PKCE pairs, percent-encoding, Retry-After waits, the
// status line and body quoting of error texts (with secrets cut out), and the
// store name derived from a refresh token.
//
// Everything here is free of I/O except pkce_pair (system randomness); the
// stores do the HTTP. TokenCache is safe for concurrent use; the rest is pure.

#include <chrono>
#include <cstddef>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/clock.hpp"
#include "storage/error.hpp"
#include "types/bytes.hpp"

namespace velmora::oauth {

// A token is given up this long before the lifetime the provider announced ends ...
inline constexpr std::chrono::seconds kRefreshMargin{60};
// ... but kept at least this long, however short the announced lifetime.
inline constexpr std::chrono::seconds kMinLifetime{30};
// Lifetime when the answer gives none usable (Microsoft, Google).
inline constexpr std::chrono::seconds kDefaultLifetime{3540};
// Dropbox's tokens live four hours.
inline constexpr std::chrono::seconds kDropboxDefaultLifetime{14340};
// Characters of an answer body quoted in an error text.
inline constexpr std::size_t kBodyCut = 200;

// One cached access token; handed out while now < expires_at.
struct CachedToken {
  std::string access_token;
  Clock::TimePoint expires_at;
};

// The store's mutex over an optional CachedToken. Never held across a request:
// every method locks for one check, copy or replacement.
class TokenCache {
 public:
  // A copy of the token when one is cached and now is strictly before its expiry.
  std::optional<std::string> valid(Clock::TimePoint now) const;
  void store(CachedToken token);
  void invalidate();
  // The entry as it is (expired or not); for tests and diagnostics of lifetimes.
  std::optional<CachedToken> peek() const;

 private:
  mutable std::mutex mutex_;
  std::optional<CachedToken> token_;
};

// Lifetime from an answer's "expires_in" member (null when absent): a
// non-negative JSON integer n gives max(n - 60, 30) s; anything else (fraction,
// negative, string, null) the fallback.
std::chrono::seconds token_lifetime(const nlohmann::json* expires_in,
                                    std::chrono::seconds fallback);

// PKCE (S256): a 43-character verifier from 32 random bytes and its challenge.
struct PkcePair {
  std::string verifier;
  std::string challenge;
};
PkcePair pkce_pair();
std::string pkce_challenge(std::string_view verifier);
// URL-safe Base64 without padding.
std::string base64url(ByteView bytes);

// Percent-encoding of a query value: every byte but A-Z a-z 0-9 - . _ ~ as %XX.
std::string encode_query(std::string_view text);
// The same, keeping '/' so that a key with folders stays a path.
std::string encode_path(std::string_view text);
// application/x-www-form-urlencoded pairs in the given order ("a=b&c=d"):
// space as '+', every byte but A-Z a-z 0-9 * - . _ as %XX.
using FormFields = std::vector<std::pair<std::string, std::string>>;
std::string form_encode(const FormFields& fields);

// The first n Unicode scalar values of a UTF-8 text (a shorter text whole).
std::string truncate_chars(std::string_view text, std::size_t n = kBodyCut);

// The body with every secret cut out: JSON string members and form fields named
// access_token, refresh_token, id_token, code, code_verifier or client_secret get
// "***" as their value, and each given secret text is replaced wherever it occurs.
std::string redact(std::string_view body, std::span<const std::string> secrets = {});
// What an error text quotes of an answer body: redacted, then cut to 200 characters.
std::string quote_body(std::string_view body, std::span<const std::string> secrets = {});

// "500 Internal Server Error"; a code without a standard phrase gets
// "<unknown status code>".
std::string status_text(int status);

// A Retry-After value as the stores take it: present and made only of visible
// ASCII characters and tabs, else nothing.
std::optional<std::string> visible_header(std::optional<std::string_view> value);
// The rate-limit wait of a Retry-After value: decimal seconds (one optional '+',
// digits only, no overflow), 0 taken as 1 and anything above 30 as 30; any other
// value, or none, waits 1 s.
std::chrono::seconds retry_after_wait(std::optional<std::string_view> value);

// "<prefix>" and 16 lower-case hex digits: the first 8 bytes of SHA-256 of the
// refresh token. A store is named this way when it is created and keeps the name.
std::string store_name(std::string_view prefix, std::string_view refresh_token);

// ---- refresh and code-exchange answers -------------------------------------

// How one provider's refresh answers are read.
struct RefreshRules {
  // "Microsoft", "Google" or "Dropbox", for "refresh token {}: {} {}".
  std::string provider;
  // Texts in a 400 body that mean the refresh token is revoked, besides
  // "invalid_grant".
  std::vector<std::string> revocation_markers;
  std::chrono::seconds fallback_lifetime = kDefaultLifetime;
};

struct RefreshAnswer {
  std::string access_token;
  std::chrono::seconds lifetime{0};
  // A new refresh token the provider sent back (non-empty and different from the
  // one used): the store refreshes with it from then on.
  std::optional<std::string> rotated_refresh_token;
};

// Reads the answer of a refresh POST (status and whole body). `secrets` are cut
// from any body quoted in the error text. Errors: AuthRevoked (401; 400 with a
// marker), Backend "refresh token <provider>: <status> <body>", Backend
// "risposta refresh senza access_token", Backend with the JSON reader's text.
StorageResult<RefreshAnswer> read_refresh_answer(const RefreshRules& rules, int status,
                                                 std::string_view body,
                                                 std::string_view used_refresh_token,
                                                 std::span<const std::string> secrets);

// What a code exchange yields before the label lookup.
struct ExchangeAnswer {
  std::string refresh_token;
  // Empty when the answer carries none; then no label is looked up.
  std::string access_token;
};

// How one provider's code-exchange answers are read.
struct ExchangeRules {
  // "scambio codice Dropbox: {} {}" and its siblings, with the two {}.
  std::string error_prefix;
  // The provider's text when no refresh token comes back.
  std::string missing_refresh_token;
};

// Reads the answer of a code exchange. A missing, non-string or empty
// "refresh_token" gives the provider's text: an empty token cannot refresh.
StorageResult<ExchangeAnswer> read_exchange_answer(const ExchangeRules& rules, int status,
                                                   std::string_view body,
                                                   std::span<const std::string> secrets);

// The first member along one of the paths that is a JSON string (an empty
// string counts); nothing when the body is not JSON or none is.
std::optional<std::string> first_string(std::string_view json_body,
                                        const std::vector<std::vector<std::string>>& paths);

// A decimal count as the usage answers give it: a JSON unsigned integer, or a
// JSON string of digits with at most one leading '+', fitting 64 bits.
// Null (absent) gives nothing.
std::optional<std::uint64_t> usage_count(const nlohmann::json* value);
// The member at the path when every step is an object member; null otherwise.
const nlohmann::json* member(const nlohmann::json& doc, std::initializer_list<const char*> path);
// The JSON reader's description of a failure, without the input it quotes.
std::string json_error_text(const std::exception& e);
// The body parsed, or a discarded value when it is not JSON.
nlohmann::json parse_or_discarded(std::string_view body);

}  // namespace velmora::oauth

namespace velmora::oauth {

// A provider's base address from configuration ("https://host[:port]", no
// trailing '/'). A value without a scheme is taken as an https host. Plain
// http is refused, except on loopback addresses (the tests' fake servers): the
// bearer tokens must never travel in the clear.
StorageResult<std::string> base_address(std::string_view configured);
// The environment variable's value when set and not empty, else the fallback.
std::string env_or(const char* name, std::string_view fallback);

}  // namespace velmora::oauth
