#include "backends/onedrive/onedrive_store.hpp"

#include "backends/http/paging.hpp"

namespace velmora {

namespace {
bool success(int status) { return http::is_success(status); }

// The link begins with the base's scheme and authority, followed by the end, '/' or '?'.
bool same_origin(std::string_view link, std::string_view base) {
  const auto scheme = base.find("://");
  const auto slash = scheme == std::string_view::npos ? base.size() : base.find('/', scheme + 3);
  const std::string_view origin = base.substr(0, std::min(slash, base.size()));
  if (!link.starts_with(origin)) return false;
  if (link.size() > origin.size() && link[origin.size()] != '/' && link[origin.size()] != '?') {
    return false;
  }
  return http::check_secure_address(link).has_value();
}
}  // namespace

StorageResult<std::shared_ptr<OneDriveStore>> OneDriveStore::create(OneDriveConfig config,
                                                                    oauth::StoreSettings settings) {
  auto http = oauth::make_client(settings);
  if (!http) return std::unexpected(http.error());
  return std::shared_ptr<OneDriveStore>(
      new OneDriveStore(std::move(config), std::move(settings), std::move(*http)));
}

OneDriveStore::OneDriveStore(OneDriveConfig config, oauth::StoreSettings settings,
                             http::HttpClientPtr http)
    : config_(std::move(config)),
      id_(settings.name ? *settings.name : oauth::store_name("onedrive:", settings.refresh_token)),
      retry_(settings.retry),
      clock_(settings.clock ? settings.clock : steady_clock()),
      http_(http),
      session_(std::make_unique<oauth::OAuthSession>(
          http, clock_, config_.token_url(), onedrive_refresh_rules(),
          [client_id = config_.client_id](std::string_view refresh_token) {
            return onedrive_refresh_form(refresh_token, client_id);
          },
          std::move(settings.refresh_token), std::vector<std::string>{},
          std::move(settings.on_refresh_token_rotated))) {}

StorageError OneDriveStore::answer_error(const http::Response& r, std::string_view what) const {
  if (r.status == 429 || r.status == 503) {
    return StorageError::rate_limited(oauth::retry_after_wait(r.header("Retry-After")));
  }
  return StorageError::backend(std::string(what) + ": " + oauth::status_text(r.status) + " " +
                               session_->quote(r.body_text()));
}

StorageResult<Bytes> OneDriveStore::get(std::string_view key) {
  const std::string url = onedrive_item_url(config_.graph_base(), key, "content");
  return with_retry([&]() -> StorageResult<Bytes> {
    auto token = session_->access_token();
    if (!token) return std::unexpected(token.error());
    auto r = http_->send(oauth::request("GET", url, {oauth::bearer(*token)}, {}));
    if (!r) return std::unexpected(oauth::map_http_failure(r.error()));
    if (success(r->status)) return std::move(r->body);
    if (r->status == 401) session_->invalidate_token();
    if (r->status == 404) return std::unexpected(StorageError::not_found());
    return std::unexpected(answer_error(*r, "download " + std::string(key)));
  });
}

StorageResult<void> OneDriveStore::put(std::string_view key, ByteView bytes) {
  if (bytes.size() <= kOneDriveSimpleUploadMax) return put_simple(key, bytes);
  return put_session(key, bytes);
}

StorageResult<void> OneDriveStore::put_simple(std::string_view key, ByteView bytes) {
  const std::string url = onedrive_item_url(config_.graph_base(), key, "content") +
                          "?@microsoft.graph.conflictBehavior=replace";
  return with_retry([&]() -> StorageResult<void> {
    auto token = session_->access_token();
    if (!token) return std::unexpected(token.error());
    auto r = http_->send(oauth::request(
        "PUT", url, {oauth::bearer(*token), {"Content-Type", "application/octet-stream"}}, bytes));
    if (!r) return std::unexpected(oauth::map_http_failure(r.error()));
    if (success(r->status)) return {};
    if (r->status == 401) session_->invalidate_token();
    return std::unexpected(answer_error(*r, "upload " + std::string(key)));
  });
}

StorageResult<void> OneDriveStore::put_session(std::string_view key, ByteView bytes) {
  const std::string url = onedrive_item_url(config_.graph_base(), key, "createUploadSession");
  const std::string body(kOneDriveSessionBody);
  return with_retry([&]() -> StorageResult<void> {
    auto token = session_->access_token();
    if (!token) return std::unexpected(token.error());
    auto r = http_->send(oauth::small_answer(
        oauth::request("POST", url, {oauth::bearer(*token), {"Content-Type", "application/json"}},
                       as_bytes(body))));
    if (!r) return std::unexpected(oauth::map_http_failure(r.error()));
    if (r->status == 401) session_->invalidate_token();
    if (!success(r->status)) {
      return std::unexpected(answer_error(*r, "createUploadSession " + std::string(key)));
    }
    nlohmann::json doc;
    try {
      doc = nlohmann::json::parse(r->body.begin(), r->body.end());
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(StorageError::backend(oauth::json_error_text(e)));
    }
    const nlohmann::json* upload = oauth::member(doc, {"uploadUrl"});
    if (!upload || !upload->is_string()) {
      return std::unexpected(StorageError::backend("upload session senza uploadUrl"));
    }
    const std::string upload_url = upload->get<std::string>();
    // The drive's own address for the pieces: it carries the data, so the same rule as any
    // address given to the store.
    if (auto secure = http::check_secure_address(upload_url); !secure) {
      return std::unexpected(
          StorageError::backend("upload session " + std::string(key) + ": " + secure.error()));
    }
    auto sent = send_pieces(key, upload_url, bytes);
    if (!sent) {
      // The session would otherwise linger on the drive until it expires.
      (void)http_->send(oauth::request("DELETE", upload_url));
    }
    return sent;
  });
}

StorageResult<void> OneDriveStore::send_pieces(std::string_view key, const std::string& upload_url,
                                               ByteView bytes) {
  const std::uint64_t n = bytes.size();
  std::uint64_t offset = 0;
  while (offset < n) {
    const std::uint64_t end = std::min<std::uint64_t>(offset + kOneDriveUploadPiece, n);
    // The upload URL carries its own authorization: no bearer token goes with it.
    auto r = http_->send(oauth::request("PUT", upload_url,
                                        {{"Content-Range", onedrive_content_range(offset, end, n)}},
                                        bytes.subspan(offset, end - offset)));
    if (!r) return std::unexpected(oauth::map_http_failure(r.error()));
    if (!success(r->status)) {
      return std::unexpected(answer_error(*r, "upload session " + std::string(key) + " [" +
                                                  std::to_string(offset) + ".." +
                                                  std::to_string(end) + "]"));
    }
    offset = end;
  }
  return {};
}

StorageResult<void> OneDriveStore::remove(std::string_view key) {
  const std::string url = onedrive_delete_url(config_.graph_base(), key);
  return with_retry([&]() -> StorageResult<void> {
    auto token = session_->access_token();
    if (!token) return std::unexpected(token.error());
    auto r = http_->send(oauth::request("DELETE", url, {oauth::bearer(*token)}, {}));
    if (!r) return std::unexpected(oauth::map_http_failure(r.error()));
    if (success(r->status) || r->status == 404) return {};
    if (r->status == 401) session_->invalidate_token();
    return std::unexpected(answer_error(*r, "delete " + std::string(key)));
  });
}

StorageResult<void> OneDriveStore::remove_prefix(std::string_view prefix) {
  // The application folder itself is never deleted.
  if (onedrive_trim(prefix).empty()) return {};
  return remove(prefix);
}

StorageResult<StoreUsage> OneDriveStore::usage() {
  const std::string url =
      config_.graph_base() + "/me/drive?" + oauth::form_encode({{"$select", "quota"}});
  auto r = with_retry([&]() -> StorageResult<StoreUsage> {
    auto token = session_->access_token();
    if (!token) return std::unexpected(token.error());
    auto r =
        http_->send(oauth::small_answer(oauth::request("GET", url, {oauth::bearer(*token)}, {})));
    if (!r) return std::unexpected(oauth::map_http_failure(r.error()));
    if (r->status == 401) session_->invalidate_token();
    if (!success(r->status)) return StoreUsage{};
    const nlohmann::json doc = oauth::parse_or_discarded(r->body_text());
    return StoreUsage{oauth::usage_count(oauth::member(doc, {"quota", "used"})),
                      oauth::usage_count(oauth::member(doc, {"quota", "total"}))};
  });
  return r ? *r : StoreUsage{};
}

StorageResult<std::vector<std::string>> OneDriveStore::list(std::string_view prefix) {
  std::vector<std::string> result;
  std::vector<std::string> pending = {std::string(onedrive_trim(prefix))};
  const std::string first_query =
      "?" + oauth::form_encode({{"$select", "name,folder"}, {"$top", "999"}});
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    std::vector<OneDriveListEntry> entries;
    std::optional<std::string> next;
    http::PageGuard guard;
    const std::string first_url =
        onedrive_item_url(config_.graph_base(), folder, "children") + first_query;
    do {
      const std::string url = next ? *next : first_url;
      auto page = with_retry([&]() -> StorageResult<OneDriveListPage> {
        auto token = session_->access_token();
        if (!token) return std::unexpected(token.error());
        auto r = http_->send(oauth::page_request("GET", url, {oauth::bearer(*token)}, {}));
        if (!r) return std::unexpected(oauth::map_http_failure(r.error()));
        // A folder that does not exist (or went away during the walk) holds nothing.
        if (r->status == 404) return OneDriveListPage{};
        if (r->status == 401) session_->invalidate_token();
        if (!success(r->status)) return std::unexpected(answer_error(*r, "children " + folder));
        auto parsed = onedrive_parse_list_page(r->body_text());
        // A malformed page must not end the listing early: keys would go missing.
        if (!parsed) {
          return std::unexpected(StorageError::backend(
              "children " + folder + ": risposta non valida " + session_->quote(r->body_text())));
        }
        return std::move(*parsed);
      });
      if (!page) return std::unexpected(page.error());
      if (auto endless = guard.after_page(page->entries.size(), page->next_link)) {
        return std::unexpected(StorageError::backend("children " + folder + ": " + *endless));
      }
      // The bearer token goes with the next page: only to the drive's own address.
      if (page->next_link && !same_origin(*page->next_link, config_.graph_base())) {
        return std::unexpected(StorageError::backend(
            "children " + folder + ": @odata.nextLink fuori dall'indirizzo di Graph"));
      }
      for (auto& e : page->entries) entries.push_back(std::move(e));
      next = std::move(page->next_link);
    } while (next);
    for (auto& e : entries) {
      std::string path = folder.empty() ? e.name : folder + "/" + e.name;
      if (e.is_folder) {
        pending.push_back(std::move(path));
      } else {
        result.push_back(std::move(path));
      }
    }
  }
  return result;
}

// ---- linking ---------------------------------------------------------------

std::optional<std::string> onedrive_probe_drive(const OneDriveConfig& config,
                                                http::HttpClient& http,
                                                std::string_view access_token) {
  http::Request req;
  req.url = config.graph_base() + "/me/drive?" + oauth::form_encode({{"$select", "owner"}});
  return oauth::lookup_label(http, req, std::string(access_token), onedrive_owner_label);
}

StorageResult<oauth::LinkedAccount> onedrive_exchange_code(const OneDriveConfig& config,
                                                           std::string_view client_id,
                                                           std::string_view code,
                                                           std::string_view verifier,
                                                           std::string_view redirect_uri) {
  return oauth::exchange_code(config.token_url(),
                              onedrive_exchange_form(client_id, code, verifier, redirect_uri),
                              onedrive_exchange_rules(), {std::string(code), std::string(verifier)},
                              [&config](http::HttpClient& http, const std::string& token) {
                                return onedrive_probe_drive(config, http, token);
                              });
}

}  // namespace velmora
