#pragma once

// DropboxStore: chunk fragments as files in the application folder of a
// Dropbox account (HTTP API v2). The object of key K is the file "/K"; each
// object travels whole in one request. Every operation runs the store's retry
// loop: a fresh token and request per attempt, Backend and RateLimited repeated.
//
// Safe for concurrent use; the only shared mutable state is the token session.

#include <memory>
#include <optional>
#include <string>

#include "backends/dropbox/dropbox_protocol.hpp"
#include "backends/http/http_client.hpp"
#include "backends/oauth/oauth_session.hpp"
#include "storage/object_store.hpp"

namespace velmora {

class DropboxStore final : public ObjectStore {
 public:
  static StorageResult<std::shared_ptr<DropboxStore>> create(DropboxConfig config,
                                                             oauth::StoreSettings settings);

  std::string name() const override { return id_; }
  StorageResult<void> put(std::string_view key, ByteView bytes) override;
  StorageResult<Bytes> get(std::string_view key) override;
  StorageResult<void> remove(std::string_view key) override;
  // Never an error: an unknown value is absent.
  StorageResult<StoreUsage> usage() override;
  StorageResult<std::vector<std::string>> list(std::string_view prefix) override;
  // One delete of the prefix's folder; an empty prefix removes nothing.
  StorageResult<void> remove_prefix(std::string_view prefix) override;
  bool supports_prefix_delete() const override { return true; }

  oauth::OAuthSession& session() { return *session_; }

 private:
  DropboxStore(DropboxConfig config, oauth::StoreSettings settings, http::HttpClientPtr http);

  template <class F>
  auto with_retry(F&& attempt) {
    return retry_with_policy(retry_, *clock_, attempt);
  }
  StorageResult<http::Response> send_authorized(http::Request request);
  StorageError backend_error(const http::Response& r, std::string_view what) const;
  StorageResult<void> delete_path(const std::string& path, std::string_view what);

  // Constant after construction.
  const DropboxConfig config_;
  const std::string id_;
  const RetryPolicy retry_;
  const std::shared_ptr<Clock> clock_;
  const http::HttpClientPtr http_;
  const std::unique_ptr<oauth::OAuthSession> session_;
};

StorageResult<oauth::LinkedAccount> dropbox_exchange_code(const DropboxConfig& config,
                                                          std::string_view app_key,
                                                          std::string_view code,
                                                          std::string_view verifier,
                                                          std::string_view redirect_uri);
std::optional<std::string> dropbox_account_label(const DropboxConfig& config,
                                                 http::HttpClient& http,
                                                 std::string_view access_token);

}  // namespace velmora
