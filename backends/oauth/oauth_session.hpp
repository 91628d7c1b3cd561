#pragma once

// The refresh side of one OAuth store: its refresh token, its access-token
// cache and the refresh POST, plus what every request of the three stores
// shares (the bearer header, the mapping of client failures, the quoting of
// error bodies without secrets).
//
// Safe for concurrent use. Only the refresh holds a lock across its request:
// callers that find no valid token wait for the one refresh in flight and take
// its token (a rotating provider refuses a second refresh with the token the
// first one retired).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backends/http/http_client.hpp"
#include "backends/oauth/oauth.hpp"
#include "storage/clock.hpp"
#include "storage/retry.hpp"

namespace velmora::oauth {

// Called with a new refresh token that the provider sent back with a refresh.
// The store already uses it; the owner of the disk's catalog entry stores it so
// that the next start does not refresh with a token the provider has retired.
using RotationHandler = std::function<void(const std::string& new_refresh_token)>;

// What the three store constructors take beside the provider's configuration.
struct StoreSettings {
  std::string refresh_token;
  // The name the store was created with, as the disk's record keeps it; absent
  // for a record that predates it: then it is derived from the refresh token.
  std::optional<std::string> name;
  RotationHandler on_refresh_token_rotated;
  // Null: the process's monotonic clock with real sleeps.
  std::shared_ptr<Clock> clock;
  RetryPolicy retry;
  // The HTTP client's limits; the stores use 60 s per request and 10 s to connect.
  http::ClientOptions client = {std::chrono::seconds(60), std::chrono::seconds(10), 128};
};

// Offline for a failed connection, a time limit or a failure while sending;
// Backend with the client's text otherwise.
StorageError map_http_failure(const http::Failure& failure);

// A request of the method to the URL with the headers and the (borrowed) body.
http::Request request(std::string method, std::string url, std::vector<http::Header> headers = {},
                      ByteView body = {});

// The same, for a listing page: its answer is read whole, up to http::kMaxPageBody.
http::Request page_request(std::string method, std::string url,
                           std::vector<http::Header> headers = {}, ByteView body = {});
// The request with its answer limited to http::kMaxSmallAnswer (token, account, upload and
// usage answers: a few hundred bytes of JSON).
http::Request small_answer(http::Request request);

// "Bearer <token>".
http::Header bearer(std::string_view access_token);

class OAuthSession {
 public:
  using FormBuilder = std::function<FormFields(std::string_view refresh_token)>;

  OAuthSession(http::HttpClientPtr http, std::shared_ptr<Clock> clock, std::string token_url,
               RefreshRules rules, FormBuilder form, std::string refresh_token,
               std::vector<std::string> extra_secrets, RotationHandler on_rotated);

  // The cached token while now < its expiry; otherwise one refresh POST.
  StorageResult<std::string> access_token();
  // Empties the cache: the next access_token refreshes.
  void invalidate_token();

  // The refresh token in use (the last one the provider rotated to).
  std::string refresh_token() const;
  // Every secret this session knows (refresh token, credentials, the cached
  // access token), to be cut from error texts.
  std::vector<std::string> secrets() const;
  // Refresh POSTs sent so far.
  std::uint64_t refreshes() const { return refreshes_.load(std::memory_order_relaxed); }
  const TokenCache& cache() const { return cache_; }

  // The body of an answer as an error text quotes it.
  std::string quote(std::string_view body) const { return quote_body(body, secrets()); }

 private:
  // Constant after construction.
  const http::HttpClientPtr http_;
  const std::shared_ptr<Clock> clock_;
  const std::string token_url_;
  const RefreshRules rules_;
  const FormBuilder form_;
  const std::vector<std::string> extra_secrets_;
  const RotationHandler on_rotated_;

  TokenCache cache_;
  // Held across a refresh request, so only one is in flight.
  std::mutex refresh_mutex_;
  mutable std::mutex mutex_;  // guards refresh_token_
  std::string refresh_token_;
  std::atomic<std::uint64_t> refreshes_{0};
};

// The three stores' HTTP client with the settings' limits; a client that cannot
// be built maps like any client failure.
StorageResult<http::HttpClientPtr> make_client(const StoreSettings& settings);

// What a code exchange gives the linking command.
struct LinkedAccount {
  std::string refresh_token;
  std::optional<std::string> label;
};

// Looks the account's label up with the exchange's access token; never fails.
using LabelLookup =
    std::function<std::optional<std::string>(http::HttpClient&, const std::string& access_token)>;

// One code exchange: a client of its own (60 s, 10 s), the form POSTed in its
// order, the answer read by the provider's rules, then the label lookup (none
// without an access token). `secrets` (code, verifier, client secret) are cut
// from every quoted body.
StorageResult<LinkedAccount> exchange_code(const std::string& token_url, const FormFields& form,
                                           const ExchangeRules& rules,
                                           std::vector<std::string> secrets,
                                           const LabelLookup& label);

// Sends the label request with the bearer token; the picker reads a 2xx body.
// Any failure gives no label.
std::optional<std::string> lookup_label(
    http::HttpClient& http, http::Request request, const std::string& access_token,
    const std::function<std::optional<std::string>(std::string_view body)>& pick);

}  // namespace velmora::oauth
