#pragma once

// The client of the vendor's service (the control plane): a JSON API under
// one base address, every path under "/v1/". Anonymous calls take the base
// address; session calls are methods of the signed-in CpSession and send its
// bearer token. Every call makes exactly one attempt; retrying is the
// caller's decision. Only 2xx answers are success; a 401 answer to a call
// made with the session's token is AuthRevoked (the session has expired or
// was revoked), so the shell can ask for a new sign-in.
//
// The base address is "https://..." or, for tests and local services,
// "http://" on a loopback address only; it is used unchanged (no "/" added or
// removed). A CpSession is read-only after creation and may be used by any
// number of threads at once; nothing here takes a lock or logs a token.

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "cloud/cp_http.hpp"
#include "cloud/records.hpp"
#include "cloud/url_query.hpp"
#include "storage/blob_store.hpp"
#include "storage/error.hpp"
#include "types/perf.hpp"

namespace velmora::cloud {

// The time limits of the calls; the values are the product's, tests shorten
// them.
struct CpLimits {
  std::chrono::milliseconds request{20'000};  // every call's whole request
  std::chrono::milliseconds health{3'000};    // the health check's own client
  std::chrono::milliseconds ads{5'000};       // the promotional calls
};

// Where the managed stores write their performance lines, and their clock
// (read only while the log is on).
struct PerfHooks {
  PerfLog* log = &perf_log();
  PerfInstant (*now)() = &PerfClock::now;
};

struct CpOptions {
  CpLimits limits;
  PerfHooks perf;
};

// Refuses a base address that is neither https:// nor http:// on a
// loopback host.
StorageResult<void> check_cp_base_url(const std::string& base_url);

// A client with the request limit (20 s).
StorageResult<CpHttpPtr> cp_http_client(const CpOptions& options = {});

// The signed-in session; also the cloud data space's blob store.
class CpSession final : public BlobStore {
 public:
  // Copies the base address, takes the token and makes a fresh client.
  static StorageResult<CpSession> create(std::string base_url, std::string token,
                                         const CpOptions& options = {});

  const std::string& base_url() const { return base_url_; }
  const CpHttpPtr& http() const { return http_; }
  const CpOptions& options() const { return options_; }
  // For the managed chunk store, which copies it; never log it.
  const std::string& token() const { return token_; }

  StorageResult<void> change_password(const std::string& email,
                                      const std::string& new_password) const;

  // Step-up and passkeys.
  StorageResult<MfaAssertStartResp> mfa_assert_start() const;
  StorageResult<void> mfa_assert_finish(const std::string& ticket,
                                        const JsonValue& assertion) const;
  StorageResult<PasskeyRegisterStartResp> passkey_register_start() const;
  StorageResult<void> passkey_register_finish(const std::string& name,
                                              const JsonValue& credential) const;
  StorageResult<PasskeysResp> list_passkeys() const;
  // True when the service asks for a fresh passkey assertion first (403).
  StorageResult<bool> remove_passkey(const std::string& id) const;
  StorageResult<DispositiviResp> list_devices() const;
  StorageResult<void> revoke_device(const std::string& id) const;
  StorageResult<bool> set_mfa_policy(PoliticaFiducia policy) const;

  // E-mail verification, feedback, reports, promotional spaces.
  StorageResult<void> request_email_verification(const std::string& email) const;
  StorageResult<void> confirm_email(const std::string& code) const;
  StorageResult<bool> email_verification_status() const;
  StorageResult<void> send_feedback(const FeedbackReport& report) const;
  StorageResult<void> send_error_report(const ErrorReport& report) const;
  StorageResult<AdManifest> fetch_ads(const std::string& locale, const std::string& platform,
                                      const std::string& slots) const;

  // ---- BlobStore over "/v1/blob", "/v1/blobs" and "/v1/history" ----
  StorageResult<Bytes> get(std::string_view key) override;
  StorageResult<void> put(std::string_view key, ByteView bytes) override;
  StorageResult<void> put_checkpoint(std::string_view key, ByteView bytes) override;
  // A blob that is already gone (404) counts as removed.
  StorageResult<void> remove(std::string_view key) override;
  StorageResult<void> remove_prefix(std::string_view prefix) override;
  StorageResult<std::vector<std::uint64_t>> history(std::string_view key) override;
  StorageResult<Bytes> get_at(std::string_view key, std::uint64_t at) override;

  // Built by sign-in; public for the stores and tests that hold a token.
  CpSession(std::string base_url, std::string token, CpHttpPtr http, CpOptions options);

 private:
  std::string base_url_;
  std::string token_;
  CpHttpPtr http_;
  CpOptions options_;
};

// A sign-in that wants a second factor: the base address, the current
// ticket and the client that sign-in used.
struct MfaPending {
  std::string base_url;
  std::string ticket;
  CpHttpPtr http;
  CpOptions options;
};

struct LoginOutcome {
  // Exactly one is set.
  std::optional<CpSession> session;
  std::optional<MfaPending> mfa;
};

struct MfaFinish {
  CpSession session;
  std::optional<std::string> segreto_dispositivo;
};

// True when any answer arrives (whatever its status) within the 3 s limit.
bool cp_health(const std::string& base_url, const CpOptions& options = {});
StorageResult<void> cp_register(const std::string& base_url, const std::string& email,
                                const std::string& password, const CpOptions& options = {});
StorageResult<LoginOutcome> cp_login(const std::string& base_url, const std::string& email,
                                     const std::string& password,
                                     const std::optional<std::string>& trusted_device_secret,
                                     const CpOptions& options = {});
// Sends the pending ticket and keeps the newest; the challenge is returned.
// A failure leaves the pending record unchanged.
StorageResult<JsonValue> cp_mfa_assert_start(MfaPending& pending);
StorageResult<MfaFinish> cp_mfa_assert_finish(MfaPending pending, const JsonValue& assertion,
                                              const std::string& device_name);

StorageResult<void> cp_send_feedback(const std::string& base_url, const FeedbackReport& report,
                                     const CpOptions& options = {});
StorageResult<void> cp_send_error_report(const std::string& base_url, const ErrorReport& report,
                                         const CpOptions& options = {});
StorageResult<AdManifest> cp_fetch_ads(const std::string& base_url, const std::string& locale,
                                       const std::string& platform, const std::string& slots,
                                       const CpOptions& options = {});
// At most 524,288 bytes; a longer asset is refused while reading
// (InvalidInput).
inline constexpr std::size_t kAdAssetLimit = 524'288;
StorageResult<Bytes> cp_fetch_ad_asset(const std::string& base_url, const std::string& asset_id,
                                       const CpOptions& options = {});
StorageResult<void> cp_send_ad_event(const std::string& base_url, const std::string& creative_id,
                                     const std::string& kind, const CpOptions& options = {});

// ---- shared by the calls and the managed stores ----
namespace detail {

struct Call {
  std::string method;
  std::string path;
  QueryPairs query;
  std::optional<std::string> json;
  // Borrowed for the call: a chunk body is sent from the caller's bytes.
  std::optional<ByteView> raw;
  std::optional<std::chrono::milliseconds> timeout;
  bool read_body = true;
  std::size_t max_body = std::numeric_limits<std::size_t>::max();
};

// Sends one call; a status outside 2xx is a failure (with 401 as
// AuthRevoked when `token` is given), except the statuses in `pass`, which
// come back as answers for the caller to decide.
StorageResult<CpAnswer> send(const CpHttpPtr& http, const std::string& base_url,
                             const std::optional<std::string>& token, const Call& call,
                             std::initializer_list<int> pass = {});
// An answer to be decoded that passed its call's max_body.
StorageError too_large_error();
// The limit of a listing answer (all keys of a prefix in one JSON answer).
inline constexpr std::size_t kMaxListAnswer = std::size_t{256} << 20;
// The failure of a refused status, with its text.
StorageError status_error(int status, const std::string& url);

}  // namespace detail

}  // namespace velmora::cloud
