/*
 * Client side of the control-plane service: registration, password login with an optional second
 * step, passkeys and devices, email checks, feedback and ads. Free functions serve callers without
 * a session; they check the address, build an HTTP client and send without a token, while
 * CpSession keeps a checked address, token and client for signed-in calls. Requests other than the
 * health probe pass through detail::send, which turns transport failures and unwanted statuses
 * into StorageError, and JSON answers then go through decode_answer. Login either yields a session
 * at once or an MfaPending, which must go through cp_mfa_assert_start and then
 * cp_mfa_assert_finish to become one.
 */
#include "cloud/cp_client.hpp"

#include <algorithm>

#include "backends/http/http_client.hpp"
#include "cloud/opaque/opaque.hpp"

namespace velmora::cloud {
namespace {

constexpr const char* kDecodeError = "error decoding response body";

StorageError decode_error() { return StorageError::backend(kDecodeError); }

// Tests the size flag first, because send passes an over-limit answer on as a success and its body
// cannot be relied on to be whole. Any parse failure becomes the same fixed error, without the
// parser's detail.
template <class R>
StorageResult<R> decode_answer(const CpAnswer& a) {
  if (a.body_too_large) return std::unexpected(detail::too_large_error());
  auto r = decode<R>(to_string(a.body));
  if (!r) return std::unexpected(decode_error());
  return std::move(*r);
}

detail::Call post_json(std::string path, std::string json) {
  detail::Call c;
  c.method = "POST";
  c.path = std::move(path);
  c.json = std::move(json);
  // Sign-in, device and manifest answers are a few KiB of JSON.
  c.max_body = http::kMaxPageBody;
  return c;
}

// Builds a call without a body; a caller that needs one, such as set_mfa_policy, sets json
// afterwards.
detail::Call make_call(std::string method, std::string path, QueryPairs query = {}) {
  detail::Call c;
  c.method = std::move(method);
  c.path = std::move(path);
  c.query = std::move(query);
  c.max_body = http::kMaxPageBody;
  return c;
}

// For calls whose status is the whole answer. Their result must not be given to decode_answer,
// since the body is not read.
detail::Call status_only(detail::Call c) {
  c.read_body = false;
  return c;
}

// The session builds its own HTTP client from the options instead of taking over the one used for
// login.
StorageResult<CpSession> session_from(std::string base, std::string token,
                                      const CpOptions& options) {
  return CpSession::create(std::move(base), std::move(token), options);
}

// Registration and password change share their two steps.
StorageResult<void> register_steps(const CpHttpPtr& http, const std::string& base,
                                   const std::optional<std::string>& token,
                                   const std::string& start_path, const std::string& finish_path,
                                   const std::string& email, const std::string& password,
                                   bool conflict_is_exists) {
  // OPAQUE exchange: reg holds the client's secret state between the two requests, so the same
  // object must do start and finish. The password itself is put in neither request; the service
  // gets the email, the blinded request and the final upload.
  auto reg = opaque::ClientRegistration::start(password);
  if (!reg) return std::unexpected(StorageError::backend(reg.error().text));
  auto start_call = post_json(start_path, encode(RegisterStartReq{email, reg->request()}));
  auto a = detail::send(http, base, token, start_call);
  if (!a) return std::unexpected(a.error());
  auto resp = decode_answer<RegisterStartResp>(*a);
  if (!resp) return std::unexpected(resp.error());
  auto upload = reg->finish(resp->response);
  if (!upload) return std::unexpected(StorageError::backend(upload.error().text));
  auto finish_call = status_only(post_json(finish_path, encode(RegisterFinishReq{email, *upload})));
  // With {409} in the pass list a conflict comes back as an answer and turns into already_exists
  // below. Without it, as for a password change, send itself reports 409 as a status error.
  auto f = conflict_is_exists ? detail::send(http, base, token, finish_call, {409})
                              : detail::send(http, base, token, finish_call);
  if (!f) return std::unexpected(f.error());
  if (f->status == 409) return std::unexpected(StorageError::already_exists());
  return {};
}

}  // namespace

// ---- shared ----

StorageResult<void> check_cp_base_url(const std::string& base_url) {
  // Public entry points run this before creating a client, so a refused address never receives a
  // password exchange or a token.
  auto ok = http::check_secure_address(base_url);
  if (!ok) return std::unexpected(StorageError::backend(ok.error()));
  return {};
}

StorageResult<CpHttpPtr> cp_http_client(const CpOptions& options) {
  return make_cp_http(options.limits.request);
}

StorageError detail::too_large_error() {
  return StorageError::backend("risposta del servizio oltre il limite di lettura");
}

StorageError detail::status_error(int status, const std::string& url) {
  // Names the class of a status for the message: 404 is a client error, 503 a server error, 302 a
  // redirection, and something outside these ranges, such as 600, is unexpected. The 2xx range has
  // no name of its own because send returns those as successes.
  const char* what = status >= 400 && status <= 499   ? "client error"
                     : status >= 500 && status <= 599 ? "server error"
                     : status >= 300 && status <= 399 ? "redirection"
                     : status >= 100 && status <= 199 ? "informational"
                                                      : "unexpected";
  return StorageError::backend("HTTP status " + std::string(what) + " (" +
                               http::status_text(status) + ") for url (" + url + ")");
}

// Sends one call and sorts the outcome in a fixed order: transport error, over-limit body,
// statuses listed in pass, 2xx, 401 with a token, everything else. So 403 with pass {403} is
// returned as an answer, while the same 403 without it is an error. A caller that lists a status
// must test for it, since success here no longer implies 2xx.
StorageResult<CpAnswer> detail::send(const CpHttpPtr& http, const std::string& base_url,
                                     const std::optional<std::string>& token, const Call& call,
                                     std::initializer_list<int> pass) {
  CpRequest req;
  req.method = call.method;
  req.url = with_query(base_url + call.path, call.query);
  req.bearer = token;
  // A JSON body wins if both kinds are set, and only JSON gets a content type; with neither, the
  // request goes out without a body.
  if (call.json) {
    req.content_type = "application/json";
    req.body = as_bytes(*call.json);
  } else if (call.raw) {
    req.body = *call.raw;
  }
  req.timeout = call.timeout;
  req.read_body = call.read_body;
  req.max_body = call.max_body;
  auto a = http->send(req);
  if (!a) return std::unexpected(a.error());
  // Refused while reading: the caller says what an answer over its limit means.
  if (a->body_too_large) return a;
  if (std::find(pass.begin(), pass.end(), a->status) != pass.end()) return a;
  if (a->status >= 200 && a->status <= 299) return a;
  // Only a call that carried a token can mean a revoked session. An anonymous 401, for example
  // during login, falls through to the plain status error.
  if (a->status == 401 && token) return std::unexpected(StorageError::auth_revoked());
  return std::unexpected(status_error(a->status, req.url));
}

// ---- anonymous calls ----

bool cp_health(const std::string& base_url, const CpOptions& options) {
  // Each failure on the way, a refused address, no client or no answer, gives the same false, so
  // the caller cannot tell them apart.
  if (!check_cp_base_url(base_url)) return false;
  auto http = make_cp_http(options.limits.health);
  if (!http) return false;
  // Any answer, a 404 or a 503 too, means the service is reachable.
  CpRequest req;
  req.method = "GET";
  req.url = base_url + "/v1/health";
  req.read_body = false;
  // Goes straight to the client instead of detail::send, which would turn a 404 or 503 into an
  // error.
  return (*http)->send(req).has_value();
}

StorageResult<void> cp_register(const std::string& base_url, const std::string& email,
                                const std::string& password, const CpOptions& options) {
  if (auto ok = check_cp_base_url(base_url); !ok) return ok;
  auto http = cp_http_client(options);
  if (!http) return std::unexpected(http.error());
  // No token exists yet, and a conflict on the finish step is reported as an account that already
  // exists.
  return register_steps(*http, base_url, std::nullopt, "/v1/register/start", "/v1/register/finish",
                        email, password, /*conflict_is_exists=*/true);
}

// Two round trips: start sends the blinded password and gets the credential response, finish sends
// the proof derived from it. The outcome holds exactly one of a session and an MfaPending; a reply
// offering neither is an error.
StorageResult<LoginOutcome> cp_login(const std::string& base_url, const std::string& email,
                                     const std::string& password,
                                     const std::optional<std::string>& trusted_device_secret,
                                     const CpOptions& options) {
  if (auto ok = check_cp_base_url(base_url); !ok) return std::unexpected(ok.error());
  auto http = cp_http_client(options);
  if (!http) return std::unexpected(http.error());
  auto login = opaque::ClientLogin::start(password);
  if (!login) return std::unexpected(StorageError::backend(login.error().text));

  auto a =
      detail::send(*http, base_url, std::nullopt,
                   post_json("/v1/login/start", encode(LoginStartReq{email, login->request()})));
  if (!a) return std::unexpected(a.error());
  auto started = decode_answer<LoginStartResp>(*a);
  if (!started) return std::unexpected(started.error());
  // Checked before finish, because any failure there is reported as a probable wrong password; a
  // response of the wrong length would otherwise be blamed on the user.
  if (started->response.size() != opaque::kCredentialResponseSize) {
    return std::unexpected(StorageError::backend("invalid credential response length"));
  }
  auto fin = login->finish(started->response);
  // A wrong password is the usual cause; nothing more is sent.
  if (!fin) return std::unexpected(StorageError::backend("login fallito (password errata?)"));

  // Repeats the login_id from the first answer, which ties this proof to the exchange begun there.
  auto b = detail::send(
      *http, base_url, std::nullopt,
      post_json("/v1/login/finish",
                encode(LoginFinishReq{started->login_id, *fin, trusted_device_secret})));
  if (!b) return std::unexpected(b.error());
  auto done = decode_answer<LoginFinishResp>(*b);
  if (!done) return std::unexpected(done.error());
  // The token is looked at first, so an answer holding both a token and a ticket signs in
  // directly.
  if (done->token) {
    auto s = session_from(base_url, *done->token, options);
    if (!s) return std::unexpected(s.error());
    return LoginOutcome{std::move(*s), std::nullopt};
  }
  // The pending step takes along the address, client and options, so the second-factor calls need
  // nothing more from the caller than the assertion and a device name.
  if (done->mfa_ticket) {
    return LoginOutcome{std::nullopt, MfaPending{base_url, *done->mfa_ticket, *http, options}};
  }
  return std::unexpected(StorageError::backend("risposta di login incompleta dal control-plane"));
}

// Takes pending by reference because the answer brings a new ticket that replaces the old one;
// cp_mfa_assert_finish must be given this updated object. On an error the ticket stays as it was.
StorageResult<JsonValue> cp_mfa_assert_start(MfaPending& pending) {
  auto a =
      detail::send(pending.http, pending.base_url, std::nullopt,
                   post_json("/v1/mfa/assert/start", encode(MfaAssertStartReq{pending.ticket})));
  if (!a) return std::unexpected(a.error());
  auto r = decode_answer<MfaAssertStartResp>(*a);
  if (!r) return std::unexpected(r.error());
  pending.ticket = r->ticket;
  return std::move(r->sfida);
}

// Trades the ticket and assertion for a session. An answer that decodes but has no token is still
// a failure, since there is nothing to build the session from.
StorageResult<MfaFinish> cp_mfa_assert_finish(MfaPending pending, const JsonValue& assertion,
                                              const std::string& device_name) {
  auto a =
      detail::send(pending.http, pending.base_url, std::nullopt,
                   post_json("/v1/mfa/assert/finish",
                             encode(MfaAssertFinishReq{pending.ticket, assertion, device_name})));
  if (!a) return std::unexpected(a.error());
  auto r = decode_answer<MfaAssertFinishResp>(*a);
  if (!r) return std::unexpected(r.error());
  if (!r->token)
    return std::unexpected(StorageError::backend("il control-plane non ha rilasciato la sessione"));
  auto s = session_from(pending.base_url, *r->token, pending.options);
  if (!s) return std::unexpected(s.error());
  return MfaFinish{std::move(*s), r->segreto_dispositivo};
}

namespace {

// Shared path for anonymous posts where only success or failure matters. An empty timeout sets no
// limit on the call itself; the client is still built with limits.request.
StorageResult<void> anonymous_post(const std::string& base_url, const std::string& path,
                                   std::string json, const CpOptions& options,
                                   std::optional<std::chrono::milliseconds> timeout) {
  if (auto ok = check_cp_base_url(base_url); !ok) return ok;
  auto http = cp_http_client(options);
  if (!http) return std::unexpected(http.error());
  auto c = status_only(post_json(path, std::move(json)));
  c.timeout = timeout;
  auto a = detail::send(*http, base_url, std::nullopt, c);
  if (!a) return std::unexpected(a.error());
  return {};
}

// Used by both the anonymous and the signed-in fetch, so the two differ in the token and not in
// the query or the time limit.
detail::Call ads_call(const std::string& locale, const std::string& platform,
                      const std::string& slots, const CpOptions& options) {
  detail::Call c;
  c.method = "GET";
  c.path = "/v1/ads";
  c.query = {{"locale", locale}, {"platform", platform}, {"slots", slots}};
  c.timeout = options.limits.ads;
  return c;
}

// Takes the whole result of send, so callers can pass it straight in and a transport or status
// error comes out unchanged.
StorageResult<AdManifest> decode_ad_manifest(const StorageResult<CpAnswer>& a) {
  if (!a) return std::unexpected(a.error());
  auto m = decode_answer<AdManifest>(*a);
  if (!m) return std::unexpected(m.error());
  // Another format shows nothing rather than failing.
  if (m->schema != 1) return AdManifest{};
  return m;
}

}  // namespace

// Like the error report below, sets no timeout of its own, unlike cp_send_ad_event, which applies
// the ads limit.
StorageResult<void> cp_send_feedback(const std::string& base_url, const FeedbackReport& report,
                                     const CpOptions& options) {
  return anonymous_post(base_url, "/v1/feedback", encode(report), options, std::nullopt);
}

StorageResult<void> cp_send_error_report(const std::string& base_url, const ErrorReport& report,
                                         const CpOptions& options) {
  return anonymous_post(base_url, "/v1/error-report", encode(report), options, std::nullopt);
}

StorageResult<AdManifest> cp_fetch_ads(const std::string& base_url, const std::string& locale,
                                       const std::string& platform, const std::string& slots,
                                       const CpOptions& options) {
  if (auto ok = check_cp_base_url(base_url); !ok) return std::unexpected(ok.error());
  auto http = cp_http_client(options);
  if (!http) return std::unexpected(http.error());
  return decode_ad_manifest(
      detail::send(*http, base_url, std::nullopt, ads_call(locale, platform, slots, options)));
}

StorageResult<Bytes> cp_fetch_ad_asset(const std::string& base_url, const std::string& asset_id,
                                       const CpOptions& options) {
  if (auto ok = check_cp_base_url(base_url); !ok) return std::unexpected(ok.error());
  auto http = cp_http_client(options);
  if (!http) return std::unexpected(http.error());
  detail::Call c;
  c.method = "GET";
  c.path = "/v1/ads/asset";
  c.query = {{"id", asset_id}};
  c.timeout = options.limits.ads;
  // Assets are raw bytes and have their own cap in place of the page-size one used for JSON
  // answers.
  c.max_body = kAdAssetLimit;
  auto a = detail::send(*http, base_url, std::nullopt, c);
  if (!a) return std::unexpected(a.error());
  // An oversized asset is reported as invalid input, not as the general over-limit error that
  // decode_answer gives. The size is compared as well as the flag, so a body above the cap is
  // refused even if the flag is not set; one of exactly kAdAssetLimit bytes is accepted.
  if (a->body_too_large || a->body.size() > kAdAssetLimit)
    return std::unexpected(StorageError::invalid_input());
  return std::move(a->body);
}

StorageResult<void> cp_send_ad_event(const std::string& base_url, const std::string& creative_id,
                                     const std::string& kind, const CpOptions& options) {
  return anonymous_post(base_url, "/v1/ads/event", encode(AdEventReq{1, creative_id, kind}),
                        options, options.limits.ads);
}

// ---- session ----

CpSession::CpSession(std::string base_url, std::string token, CpHttpPtr http, CpOptions options)
    : base_url_(std::move(base_url)),
      token_(std::move(token)),
      http_(std::move(http)),
      options_(options) {}

// The constructor cannot report an error, so the steps that can fail happen here first. A session
// made this way holds an address that passed the check and a client that was really created.
StorageResult<CpSession> CpSession::create(std::string base_url, std::string token,
                                           const CpOptions& options) {
  if (auto ok = check_cp_base_url(base_url); !ok) return std::unexpected(ok.error());
  auto http = cp_http_client(options);
  if (!http) return std::unexpected(http.error());
  return CpSession(std::move(base_url), std::move(token), std::move(*http), options);
}

// Runs the same two steps as registration, but with the session's token and on the password paths.
// A 401 therefore comes back as auth_revoked, and a 409 as an ordinary status error.
StorageResult<void> CpSession::change_password(const std::string& email,
                                               const std::string& new_password) const {
  return register_steps(http_, base_url_, token_, "/v1/password/start", "/v1/password/finish",
                        email, new_password, /*conflict_is_exists=*/false);
}

// Second-factor check inside an existing session: the request carries no ticket, only the token.
// The ticket comes back in the answer and is not stored here, so the caller must hand it to
// mfa_assert_finish.
StorageResult<MfaAssertStartResp> CpSession::mfa_assert_start() const {
  auto a = detail::send(http_, base_url_, token_,
                        post_json("/v1/mfa/assert/start", encode(MfaAssertStartReq{})));
  if (!a) return std::unexpected(a.error());
  return decode_answer<MfaAssertStartResp>(*a);
}

// Unlike cp_mfa_assert_finish this yields no new session; success just means the service accepted
// the assertion, and the current token stays in use.
StorageResult<void> CpSession::mfa_assert_finish(const std::string& ticket,
                                                 const JsonValue& assertion) const {
  auto a = detail::send(http_, base_url_, token_,
                        status_only(post_json("/v1/mfa/assert/finish",
                                              encode(MfaAssertFinishReq{ticket, assertion, ""}))));
  if (!a) return std::unexpected(a.error());
  return {};
}

// Built by hand because this POST has no JSON body; post_json would always attach one.
StorageResult<PasskeyRegisterStartResp> CpSession::passkey_register_start() const {
  detail::Call c;
  c.method = "POST";
  c.path = "/v1/mfa/passkey/register/start";
  auto a = detail::send(http_, base_url_, token_, c);
  if (!a) return std::unexpected(a.error());
  return decode_answer<PasskeyRegisterStartResp>(*a);
}

StorageResult<void> CpSession::passkey_register_finish(const std::string& name,
                                                       const JsonValue& credential) const {
  auto a = detail::send(http_, base_url_, token_,
                        status_only(post_json("/v1/mfa/passkey/register/finish",
                                              encode(PasskeyRegisterFinishReq{name, credential}))));
  if (!a) return std::unexpected(a.error());
  return {};
}

StorageResult<PasskeysResp> CpSession::list_passkeys() const {
  auto a = detail::send(http_, base_url_, token_, make_call("GET", "/v1/mfa/passkeys"));
  if (!a) return std::unexpected(a.error());
  return decode_answer<PasskeysResp>(*a);
}

// The flag reads the opposite way to what one might expect: true means the service answered 403
// and did not remove the passkey, false means it was accepted. For example 204 gives false, 403
// gives true, and 404 gives an error.
StorageResult<bool> CpSession::remove_passkey(const std::string& id) const {
  detail::Call c = make_call("DELETE", "/v1/mfa/passkey", {{"id", id}});
  c.read_body = false;
  auto a = detail::send(http_, base_url_, token_, c, {403});
  if (!a) return std::unexpected(a.error());
  return a->status == 403;
}

StorageResult<DispositiviResp> CpSession::list_devices() const {
  auto a = detail::send(http_, base_url_, token_, make_call("GET", "/v1/mfa/devices"));
  if (!a) return std::unexpected(a.error());
  return decode_answer<DispositiviResp>(*a);
}

// Here 403 is not in a pass list, so a refusal arrives as an error, unlike in remove_passkey.
StorageResult<void> CpSession::revoke_device(const std::string& id) const {
  detail::Call c = make_call("DELETE", "/v1/mfa/device", {{"id", id}});
  c.read_body = false;
  auto a = detail::send(http_, base_url_, token_, c);
  if (!a) return std::unexpected(a.error());
  return {};
}

// Returns the same kind of flag as remove_passkey: true for a 403 refusal, false when the policy
// was taken.
StorageResult<bool> CpSession::set_mfa_policy(PoliticaFiducia policy) const {
  detail::Call c = make_call("PUT", "/v1/mfa/policy");
  c.json = encode(PoliticaReq{policy});
  c.read_body = false;
  auto a = detail::send(http_, base_url_, token_, c, {403});
  if (!a) return std::unexpected(a.error());
  return a->status == 403;
}

StorageResult<void> CpSession::request_email_verification(const std::string& email) const {
  auto a =
      detail::send(http_, base_url_, token_,
                   status_only(post_json("/v1/verify/request", encode(VerifyRequestReq{email}))));
  if (!a) return std::unexpected(a.error());
  return {};
}

// The body is not read, so a rejected code shows up only as the error made from its status.
StorageResult<void> CpSession::confirm_email(const std::string& code) const {
  auto a =
      detail::send(http_, base_url_, token_,
                   status_only(post_json("/v1/verify/confirm", encode(VerifyConfirmReq{code}))));
  if (!a) return std::unexpected(a.error());
  return {};
}

// An error means the state is unknown; false is given only when the service answered that the
// address is not verified.
StorageResult<bool> CpSession::email_verification_status() const {
  auto a = detail::send(http_, base_url_, token_, make_call("GET", "/v1/verify/status"));
  if (!a) return std::unexpected(a.error());
  auto r = decode_answer<VerifyStatusResp>(*a);
  if (!r) return std::unexpected(r.error());
  return r->verified;
}

// Posts to the same path as cp_send_feedback but with the token, so it can fail with auth_revoked
// where the anonymous form cannot.
StorageResult<void> CpSession::send_feedback(const FeedbackReport& report) const {
  auto a = detail::send(http_, base_url_, token_,
                        status_only(post_json("/v1/feedback", encode(report))));
  if (!a) return std::unexpected(a.error());
  return {};
}

StorageResult<void> CpSession::send_error_report(const ErrorReport& report) const {
  auto a = detail::send(http_, base_url_, token_,
                        status_only(post_json("/v1/error-report", encode(report))));
  if (!a) return std::unexpected(a.error());
  return {};
}

// The ads time limit comes from the options saved when the session was created, and an unknown
// manifest format gives an empty manifest just as in the anonymous fetch.
StorageResult<AdManifest> CpSession::fetch_ads(const std::string& locale,
                                               const std::string& platform,
                                               const std::string& slots) const {
  return decode_ad_manifest(
      detail::send(http_, base_url_, token_, ads_call(locale, platform, slots, options_)));
}

}  // namespace velmora::cloud
