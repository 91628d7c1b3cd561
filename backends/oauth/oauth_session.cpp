/*
 * Obtains and renews the bearer tokens that the drive stores put on their requests. A call for a
 * token is answered from the cache while the entry is valid; otherwise one refresh POST runs, its
 * answer refills the cache, and a rotated refresh token replaces the old one before the owner is
 * told. Two locks split the work: one serialises refreshes across the network call, the other
 * guards only the refresh token string. The code exchange at linking time needs no session and
 * uses a client of its own.
 */
#include "backends/oauth/oauth_session.hpp"

namespace velmora::oauth {

StorageError map_http_failure(const http::Failure& failure) {
  // A kind added later lands in the default branch and is reported as a backend error with its
  // text, not as offline.
  switch (failure.kind) {
    case http::FailureKind::Connect:
    case http::FailureKind::Timeout:
    case http::FailureKind::Send:
      return StorageError::offline();
    default:
      return StorageError::backend(failure.text);
  }
}

http::Request request(std::string method, std::string url, std::vector<http::Header> headers,
                      ByteView body) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  // Only a view is kept, so the caller's bytes must stay alive until the request has been sent.
  r.body = body;
  return r;
}

http::Request page_request(std::string method, std::string url, std::vector<http::Header> headers,
                           ByteView body) {
  http::Request r = request(std::move(method), std::move(url), std::move(headers), body);
  r.max_body = http::kMaxPageBody;
  return r;
}

http::Request small_answer(http::Request request) {
  request.max_body = http::kMaxSmallAnswer;
  return request;
}

http::Header bearer(std::string_view access_token) {
  return {"Authorization", "Bearer " + std::string(access_token)};
}

StorageResult<http::HttpClientPtr> make_client(const StoreSettings& settings) {
  auto client = http::HttpClient::create(settings.client);
  if (!client) return std::unexpected(map_http_failure(client.error()));
  return *client;
}

OAuthSession::OAuthSession(http::HttpClientPtr http, std::shared_ptr<Clock> clock,
                           std::string token_url, RefreshRules rules, FormBuilder form,
                           std::string refresh_token, std::vector<std::string> extra_secrets,
                           RotationHandler on_rotated)
    : http_(std::move(http)),
      clock_(clock ? std::move(clock) : steady_clock()),
      token_url_(std::move(token_url)),
      rules_(std::move(rules)),
      form_(std::move(form)),
      extra_secrets_(std::move(extra_secrets)),
      on_rotated_(std::move(on_rotated)),
      refresh_token_(std::move(refresh_token)) {}

std::string OAuthSession::refresh_token() const {
  std::lock_guard lock(mutex_);
  return refresh_token_;
}

// Takes mutex_ through refresh_token(), so it must not be called with that lock held. The cache is
// read with peek, so an expired access token is cut from error texts too.
std::vector<std::string> OAuthSession::secrets() const {
  std::vector<std::string> out = extra_secrets_;
  out.push_back(refresh_token());
  if (auto cached = cache_.peek()) out.push_back(cached->access_token);
  return out;
}

void OAuthSession::invalidate_token() { cache_.invalidate(); }

StorageResult<std::string> OAuthSession::access_token() {
  if (auto token = cache_.valid(clock_->now())) return *token;
  // One refresh at a time: a provider that rotates retires the token a
  // refresh was sent with, so a second refresh racing the first would be
  // refused as revoked. Who waited takes the token the first one got.
  std::lock_guard refreshing(refresh_mutex_);
  if (auto token = cache_.valid(clock_->now())) return *token;

  // One copy serves both the form and the reading of the answer, which compares it with the
  // returned token to detect a rotation.
  const std::string used = refresh_token();
  const std::string form = form_encode(form_(used));
  http::Request req;
  req.method = "POST";
  req.url = token_url_;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = as_bytes(form);
  req.max_body = http::kMaxSmallAnswer;
  // Counted before sending, so attempts that fail are included.
  refreshes_.fetch_add(1, std::memory_order_relaxed);
  auto answer = http_->send(req);
  if (!answer) return std::unexpected(map_http_failure(answer.error()));

  auto read = read_refresh_answer(rules_, answer->status, answer->body_text(), used, secrets());
  // A failure leaves cache and refresh token as they were; a caller waiting on the lock then finds
  // no valid token and sends its own POST.
  if (!read) return std::unexpected(std::move(read.error()));
  // The lifetime already has the margin taken off: an announced 3600 s is stored as 3540 s from
  // now, and 60 s as 30 s.
  cache_.store({read->access_token, clock_->now() + read->lifetime});
  if (read->rotated_refresh_token) {
    {
      std::lock_guard lock(mutex_);
      // A concurrent refresh may have rotated already; the provider's latest wins.
      refresh_token_ = *read->rotated_refresh_token;
    }
    // Runs after mutex_ is released, so the handler may call refresh_token(), but refresh_mutex_
    // is still held: a slow handler delays callers waiting to refresh.
    if (on_rotated_) on_rotated_(*read->rotated_refresh_token);
  }
  return read->access_token;
}

}  // namespace velmora::oauth

namespace velmora::oauth {

StorageResult<LinkedAccount> exchange_code(const std::string& token_url, const FormFields& form,
                                           const ExchangeRules& rules,
                                           std::vector<std::string> secrets,
                                           const LabelLookup& label) {
  auto client = http::HttpClient::create({std::chrono::seconds(60), std::chrono::seconds(10), 4});
  if (!client) return std::unexpected(map_http_failure(client.error()));
  const std::string body = form_encode(form);
  http::Request req;
  req.method = "POST";
  req.url = token_url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = as_bytes(body);
  req.max_body = http::kMaxSmallAnswer;
  auto answer = (*client)->send(req);
  if (!answer) return std::unexpected(map_http_failure(answer.error()));
  auto read = read_exchange_answer(rules, answer->status, answer->body_text(), secrets);
  if (!read) return std::unexpected(std::move(read.error()));
  LinkedAccount out;
  out.refresh_token = std::move(read->refresh_token);
  // The label is optional: without an access token, a lookup function or a result, linking still
  // succeeds with the label unset.
  if (!read->access_token.empty() && label) out.label = label(**client, read->access_token);
  return out;
}

std::optional<std::string> lookup_label(
    http::HttpClient& http, http::Request request, const std::string& access_token,
    const std::function<std::optional<std::string>(std::string_view body)>& pick) {
  if (access_token.empty()) return std::nullopt;
  request.headers.insert(request.headers.begin(), bearer(access_token));
  request.max_body = http::kMaxSmallAnswer;
  auto answer = http.send(request);
  // Transport failures and non-2xx statuses both end here, so the picker never sees an error body.
  if (!answer || !http::is_success(answer->status)) return std::nullopt;
  return pick(answer->body_text());
}

}  // namespace velmora::oauth
