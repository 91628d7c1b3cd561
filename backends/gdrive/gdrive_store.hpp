#pragma once

// GdriveStore: chunk fragments as files of the hidden application-data folder
// of a Google Drive, one file per object named by its key. Drive addresses
// files by id and lets several files carry one name, so the store keeps a
// name-to-id cache, hands each upload's file id back as the fragment's locator,
// and keeps one file per name: an upload removes the older files of its name
// once it has succeeded (an interrupted attempt may have stored one already),
// a read without a usable id takes the newest, and a delete removes them all.
//
// Safe for concurrent use; the token session and the id cache have their own
// short locks, never held across a request.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backends/gdrive/gdrive_protocol.hpp"
#include "backends/http/http_client.hpp"
#include "backends/oauth/oauth_session.hpp"
#include "storage/object_store.hpp"

namespace velmora {

// Drive's wait after a rate limit (it sends no usable Retry-After).
inline constexpr std::chrono::seconds kGdriveRateLimitWait{2};

class GdriveStore final : public ObjectStore {
 public:
  static StorageResult<std::shared_ptr<GdriveStore>> create(GdriveConfig config,
                                                            oauth::StoreSettings settings);

  std::string name() const override { return id_; }
  StorageResult<void> put(std::string_view key, ByteView bytes) override;
  // The new file's id is the locator.
  StorageResult<std::optional<std::string>> put_located(std::string_view key,
                                                        ByteView bytes) override;
  StorageResult<Bytes> get(std::string_view key) override;
  StorageResult<Bytes> get_located(std::string_view key,
                                   const std::optional<std::string>& locator) override;
  // Every file of the name.
  StorageResult<void> remove(std::string_view key) override;
  StorageResult<StoreUsage> usage() override;
  StorageResult<std::vector<std::string>> list(std::string_view prefix) override;
  // Lists, then deletes every file whose name starts with the prefix; a failed
  // deletion does not stop the others, the last failure is returned.
  StorageResult<void> remove_prefix(std::string_view prefix) override;

  std::optional<std::string> cached_id(std::string_view name) const;
  oauth::OAuthSession& session() { return *session_; }

 private:
  GdriveStore(GdriveConfig config, oauth::StoreSettings settings, http::HttpClientPtr http);

  template <class F>
  auto with_retry(F&& attempt) {
    return retry_with_policy(retry_, *clock_, attempt);
  }
  // The error of a non-2xx answer: RateLimited of 2 s for a rate limit, else
  // Backend "<what>: <status> <body>". A 401 empties the token cache first.
  StorageError answer_error(const http::Response& r, std::string_view what);
  StorageResult<http::Response> send_authorized(http::Request request);

  StorageResult<std::string> upload(std::string_view key, ByteView bytes);
  StorageResult<Bytes> download_by_id(std::string_view key, const std::string& id);
  StorageResult<void> delete_by_id(const std::string& id);
  // The ids of the files of the name, newest first (at most 10).
  StorageResult<std::vector<std::string>> search(std::string_view name);
  // The cached id, else the newest file's id (cached), else nothing.
  StorageResult<std::optional<std::string>> find_id(std::string_view name);
  StorageResult<std::vector<GdriveListEntry>> list_all();

  void remember_id(std::string_view name, std::string id);
  void take_cached_id(std::string_view name);

  // Constant after construction.
  const GdriveConfig config_;
  const std::string id_;
  const RetryPolicy retry_;
  const std::shared_ptr<Clock> clock_;
  const http::HttpClientPtr http_;
  const std::unique_ptr<oauth::OAuthSession> session_;

  mutable std::mutex ids_mutex_;  // guards ids_
  std::map<std::string, std::string, std::less<>> ids_;
};

StorageResult<oauth::LinkedAccount> gdrive_exchange_code(
    const GdriveConfig& config, std::string_view client_id, std::string_view client_secret,
    std::string_view code, std::string_view verifier, std::string_view redirect_uri);
std::optional<std::string> gdrive_account_label(const GdriveConfig& config, http::HttpClient& http,
                                                std::string_view access_token);

}  // namespace velmora
