/*
 * Carries out the object store operations as Dropbox HTTP calls. Each one builds its argument
 * once, then runs attempts through with_retry; an attempt goes through send_authorized, which adds
 * a bearer token from the shared session, and the operation then maps the status to a result or a
 * StorageError. The kind of error decides what the retry loop does next, so the mapping in each
 * attempt is also its retry policy. At the end, the linking functions trade an authorization code
 * for an account before any store exists.
 */
#include "backends/dropbox/dropbox_store.hpp"

#include "backends/http/paging.hpp"

namespace velmora {

namespace {
// Dropbox answers 409 for many failures of a call, with the reason in the body, so the status
// alone is not enough: a 409 about a conflict must stay an error.
bool not_found_answer(const http::Response& r) {
  return r.status == 409 && r.body_text().find("not_found") != std::string::npos;
}
}  // namespace

StorageResult<std::shared_ptr<DropboxStore>> DropboxStore::create(DropboxConfig config,
                                                                  oauth::StoreSettings settings) {
  // The client is made first because this step can fail and a constructor has no result to report
  // it with; it also reads settings before they are moved away.
  auto http = oauth::make_client(settings);
  if (!http) return std::unexpected(http.error());
  return std::shared_ptr<DropboxStore>(
      new DropboxStore(std::move(config), std::move(settings), std::move(*http)));
}

// Members are initialised in the order the class declares them, and this list depends on it: id_
// reads the refresh token before session_ takes it by move, and token_url() needs config_ already
// filled. The form callback holds its own copy of the app key, so it does not refer back to the
// store.
DropboxStore::DropboxStore(DropboxConfig config, oauth::StoreSettings settings,
                           http::HttpClientPtr http)
    : config_(std::move(config)),
      id_(settings.name ? *settings.name : oauth::store_name("dropbox:", settings.refresh_token)),
      retry_(settings.retry),
      clock_(settings.clock ? settings.clock : steady_clock()),
      http_(http),
      session_(std::make_unique<oauth::OAuthSession>(
          http, clock_, config_.token_url(), dropbox_refresh_rules(),
          [key = config_.app_key](std::string_view token) {
            return dropbox_refresh_form(token, key);
          },
          std::move(settings.refresh_token), std::vector<std::string>{},
          std::move(settings.on_refresh_token_rotated))) {}

// Makes a single attempt and hands back whatever status came, so an error here means that no token
// or no answer was had. The request is taken by value because the token header is added to it.
StorageResult<http::Response> DropboxStore::send_authorized(http::Request request) {
  auto token = session_->access_token();
  if (!token) return std::unexpected(token.error());
  request.headers.insert(request.headers.begin(), oauth::bearer(*token));
  auto r = http_->send(request);
  if (!r) return std::unexpected(oauth::map_http_failure(r.error()));
  // The 401 itself still goes back to the caller. Operations that turn it into a Backend error are
  // repeated, and the next attempt then asks the session for a new token instead of sending the
  // refused one again.
  if (r->status == 401) session_->invalidate_token();
  return std::move(*r);
}

// Gives texts such as "upload /x: 409 Conflict conflict": the operation, the status, then the body
// as the session quotes it.
StorageError DropboxStore::backend_error(const http::Response& r, std::string_view what) const {
  return StorageError::backend(std::string(what) + ": " + oauth::status_text(r.status) + " " +
                               session_->quote(r.body_text()));
}

StorageResult<Bytes> DropboxStore::get(std::string_view key) {
  const std::string arg = dropbox_path_arg(dropbox_path(key));
  const std::string url = config_.content_base + "/2/files/download";
  return with_retry([&]() -> StorageResult<Bytes> {
    // The request is built inside the attempt since send_authorized consumes it; arg and url do
    // not change and are shared by all attempts.
    auto r = send_authorized(oauth::request("POST", url, {{"Dropbox-API-Arg", arg}}, {}));
    if (!r) return std::unexpected(r.error());
    if (http::is_success(r->status)) return std::move(r->body);
    // The wait the server asked for travels inside the error, and the retry loop sleeps by it
    // instead of its ordinary delay.
    if (r->status == 429) {
      return std::unexpected(
          StorageError::rate_limited(oauth::retry_after_wait(r->header("Retry-After"))));
    }
    // NotFound is a final answer and is not repeated, unlike the Backend error below.
    if (not_found_answer(*r)) return std::unexpected(StorageError::not_found());
    return std::unexpected(backend_error(*r, "download " + std::string(key)));
  });
}

StorageResult<void> DropboxStore::put(std::string_view key, ByteView bytes) {
  const std::string arg = dropbox_upload_arg(dropbox_path(key));
  const std::string url = config_.content_base + "/2/files/upload";
  return with_retry([&]() -> StorageResult<void> {
    auto r = send_authorized(oauth::request(
        "POST", url, {{"Dropbox-API-Arg", arg}, {"Content-Type", "application/octet-stream"}},
        bytes));
    if (!r) return std::unexpected(r.error());
    if (http::is_success(r->status)) return {};
    if (r->status == 429) {
      return std::unexpected(
          StorageError::rate_limited(oauth::retry_after_wait(r->header("Retry-After"))));
    }
    // A 409 gets no special treatment here: whatever its body says, an upload that was refused is
    // a failure.
    return std::unexpected(backend_error(*r, "upload " + std::string(key)));
  });
}

// Serves both single keys and whole folders, since Dropbox deletes a folder with its contents by
// the same call. A repeated attempt after a lost answer finds nothing and so still succeeds.
StorageResult<void> DropboxStore::delete_path(const std::string& path, std::string_view what) {
  const std::string body = dropbox_path_arg(path);
  const std::string url = config_.api_base + "/2/files/delete_v2";
  return with_retry([&]() -> StorageResult<void> {
    auto r = send_authorized(
        oauth::request("POST", url, {{"Content-Type", "application/json"}}, as_bytes(body)));
    if (!r) return std::unexpected(r.error());
    // Nothing left to delete counts as deleted.
    if (http::is_success(r->status) || not_found_answer(*r)) return {};
    return std::unexpected(backend_error(*r, what));
  });
}

StorageResult<void> DropboxStore::remove(std::string_view key) {
  return delete_path(dropbox_path(key), "delete " + std::string(key));
}

// The prefix names a folder, not the start of a name: "disks/a" deletes "/disks/a" and leaves
// "/disks/ab" alone.
StorageResult<void> DropboxStore::remove_prefix(std::string_view prefix) {
  const std::string_view trimmed = dropbox_trim(prefix);
  // The application folder itself is never deleted.
  if (trimmed.empty()) return {};
  return delete_path("/" + std::string(trimmed), "delete (prefix) " + std::string(trimmed));
}

StorageResult<std::vector<std::string>> DropboxStore::list(std::string_view prefix) {
  const std::string_view trimmed = dropbox_trim(prefix);
  // Dropbox spells the root folder as an empty path and refuses "/", hence the separate case.
  const std::string folder = trimmed.empty() ? std::string() : "/" + std::string(trimmed);
  std::string path = "/2/files/list_folder";
  std::string body = dropbox_list_body(folder);
  std::vector<std::string> keys;
  http::PageGuard guard;
  for (;;) {
    const std::string url = config_.api_base + path;
    // Retries cover one page at a time, so a failure on a late page repeats that request and keeps
    // the keys already gathered.
    auto page = with_retry([&]() -> StorageResult<DropboxListPage> {
      auto r = send_authorized(
          oauth::page_request("POST", url, {{"Content-Type", "application/json"}}, as_bytes(body)));
      if (!r) return std::unexpected(r.error());
      if (!http::is_success(r->status)) {
        // A folder that does not exist lists as empty.
        if (not_found_answer(*r)) return DropboxListPage{};
        return std::unexpected(backend_error(*r, "list_folder"));
      }
      auto parsed = dropbox_parse_list_page(r->body_text());
      // A malformed page must not end the listing early: keys would go missing.
      if (!parsed) {
        return std::unexpected(StorageError::backend("list_folder: risposta non valida " +
                                                     session_->quote(r->body_text())));
      }
      return std::move(*parsed);
    });
    if (!page) return std::unexpected(page.error());
    // The guard sees the size and cursor of every page, with nullopt for the last, and a message
    // from it ends a listing that would otherwise go on without end.
    if (auto endless = guard.after_page(
            page->keys.size(),
            page->has_more ? std::optional<std::string>(page->cursor) : std::nullopt)) {
      return std::unexpected(StorageError::backend("list_folder: " + *endless));
    }
    for (auto& k : page->keys) keys.push_back(std::move(k));
    if (!page->has_more) return keys;
    // From the second page on only the cursor is sent; it stands for the folder and the recursive
    // flag of the first request.
    path = "/2/files/list_folder/continue";
    body = dropbox_continue_body(page->cursor);
  }
}

StorageResult<StoreUsage> DropboxStore::usage() {
  const std::string url = config_.api_base + "/2/users/get_space_usage";
  auto r = with_retry([&]() -> StorageResult<StoreUsage> {
    auto r = send_authorized(oauth::small_answer(oauth::request("POST", url)));
    if (!r) return std::unexpected(r.error());
    // A refused request counts as unknown usage at once, without another attempt; only errors from
    // send_authorized reach the retry loop.
    if (!http::is_success(r->status)) return StoreUsage{};
    const nlohmann::json doc = oauth::parse_or_discarded(r->body_text());
    // A missing value, a string or a fraction is unknown rather than zero, and each of the two
    // numbers is judged on its own.
    auto integer = [](const nlohmann::json* v) -> std::optional<std::uint64_t> {
      if (!v || !v->is_number_integer()) return std::nullopt;
      return oauth::usage_count(v);
    };
    return StoreUsage{integer(oauth::member(doc, {"used"})),
                      integer(oauth::member(doc, {"allocation", "allocated"}))};
  });
  // Whatever error is left after the retries becomes an empty usage, so callers never see a
  // failure from here.
  return r ? *r : StoreUsage{};
}

// ---- linking ---------------------------------------------------------------

std::optional<std::string> dropbox_account_label(const DropboxConfig& config,
                                                 http::HttpClient& http,
                                                 std::string_view access_token) {
  http::Request req;
  req.method = "POST";
  req.url = config.api_base + "/2/users/get_current_account";
  return oauth::lookup_label(http, req, std::string(access_token), dropbox_label);
}

StorageResult<oauth::LinkedAccount> dropbox_exchange_code(const DropboxConfig& config,
                                                          std::string_view app_key,
                                                          std::string_view code,
                                                          std::string_view verifier,
                                                          std::string_view redirect_uri) {
  // The form gets the tokens; the callback then uses the new access token to look up a label for
  // the account.
  return oauth::exchange_code(config.token_url(),
                              dropbox_exchange_form(app_key, code, verifier, redirect_uri),
                              dropbox_exchange_rules(), {std::string(code), std::string(verifier)},
                              [&config](http::HttpClient& http, const std::string& token) {
                                return dropbox_account_label(config, http, token);
                              });
}

}  // namespace velmora
