#pragma once

// OneDriveStore: chunk fragments as files in the application folder of a
// OneDrive account, through Microsoft Graph. Keys are '/'-separated paths below
// the folder. Content up to 4 MiB goes in one PUT, more through an upload
// session in 10 MiB pieces. Every operation runs the store's retry loop: a
// fresh token and request per attempt, Backend and RateLimited repeated.
//
// Safe for concurrent use; the only shared mutable state is the token session.

#include <memory>
#include <optional>
#include <string>

#include "backends/http/http_client.hpp"
#include "backends/oauth/oauth_session.hpp"
#include "backends/onedrive/onedrive_protocol.hpp"
#include "storage/object_store.hpp"

namespace velmora {

class OneDriveStore final : public ObjectStore {
 public:
  // The store of the account behind the refresh token; sends nothing yet.
  static StorageResult<std::shared_ptr<OneDriveStore>> create(OneDriveConfig config,
                                                              oauth::StoreSettings settings);

  std::string name() const override { return id_; }
  StorageResult<void> put(std::string_view key, ByteView bytes) override;
  StorageResult<Bytes> get(std::string_view key) override;
  StorageResult<void> remove(std::string_view key) override;
  // Never an error: an unknown value is absent.
  StorageResult<StoreUsage> usage() override;
  StorageResult<std::vector<std::string>> list(std::string_view prefix) override;
  // One DELETE of the prefix's folder; an empty prefix removes nothing.
  StorageResult<void> remove_prefix(std::string_view prefix) override;
  bool supports_prefix_delete() const override { return true; }

  oauth::OAuthSession& session() { return *session_; }
  const http::HttpClient& client() const { return *http_; }

 private:
  OneDriveStore(OneDriveConfig config, oauth::StoreSettings settings, http::HttpClientPtr http);

  template <class F>
  auto with_retry(F&& attempt) {
    return retry_with_policy(retry_, *clock_, attempt);
  }
  StorageResult<void> put_simple(std::string_view key, ByteView bytes);
  StorageResult<void> put_session(std::string_view key, ByteView bytes);
  StorageResult<void> send_pieces(std::string_view key, const std::string& upload_url,
                                  ByteView bytes);
  // The error of a non-2xx answer: RateLimited for 429/503, else Backend with
  // "<what>: <status> <body>".
  StorageError answer_error(const http::Response& r, std::string_view what) const;

  // Constant after construction.
  const OneDriveConfig config_;
  const std::string id_;
  const RetryPolicy retry_;
  const std::shared_ptr<Clock> clock_;
  const http::HttpClientPtr http_;
  const std::unique_ptr<oauth::OAuthSession> session_;
};

// The code exchange of a OneDrive link: the refresh token and the account label.
StorageResult<oauth::LinkedAccount> onedrive_exchange_code(const OneDriveConfig& config,
                                                           std::string_view client_id,
                                                           std::string_view code,
                                                           std::string_view verifier,
                                                           std::string_view redirect_uri);
// The drive owner's label; never fails (no label on any failure).
std::optional<std::string> onedrive_probe_drive(const OneDriveConfig& config,
                                                http::HttpClient& http,
                                                std::string_view access_token);

}  // namespace velmora
