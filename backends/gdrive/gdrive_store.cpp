/*
 * Keeps objects as Drive files over HTTP, translating between object names and the file ids Drive
 * works with. The store's requests run as attempts inside with_retry: send_authorized adds the
 * token, and the attempt itself judges the status, mostly through answer_error. Uploads, listings
 * and successful lookups fill a shared name-to-id map; reads consult it before searching, and
 * removals clear it. The map is only a hint, since another client can replace a file at any time,
 * so a read that fails on a cached id searches again. The linking functions at the end need no
 * store, just the configuration and the credentials passed in.
 */
#include "backends/gdrive/gdrive_store.hpp"

#include <set>

#include "backends/http/paging.hpp"

namespace velmora {

StorageResult<std::shared_ptr<GdriveStore>> GdriveStore::create(GdriveConfig config,
                                                                oauth::StoreSettings settings) {
  // The client is made while settings is still whole, because the constructor call below moves it
  // away.
  auto http = oauth::make_client(settings);
  if (!http) return std::unexpected(http.error());
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<GdriveStore>(
      new GdriveStore(std::move(config), std::move(settings), std::move(*http)));
}

// Members are initialised in the order the class declares them, and this list depends on it: id_
// may be derived from the refresh token, which session_ then moves out of settings, and session_
// reads config_, clock_ and the client secret from what is already set. Moving session_ up in the
// class would break both.
GdriveStore::GdriveStore(GdriveConfig config, oauth::StoreSettings settings,
                         http::HttpClientPtr http)
    : config_(std::move(config)),
      id_(settings.name ? *settings.name : oauth::store_name("gdrive:", settings.refresh_token)),
      retry_(settings.retry),
      clock_(settings.clock ? settings.clock : steady_clock()),
      http_(http),
      session_(std::make_unique<oauth::OAuthSession>(
          http, clock_, config_.token_url(), gdrive_refresh_rules(),
          [id = config_.client_id, secret = config_.client_secret](std::string_view token) {
            // The id and secret are the lambda's own copies, so the form does not depend on the
            // store's members.
            return gdrive_refresh_form(token, id, secret);
          },
          std::move(settings.refresh_token), std::vector<std::string>{config_.client_secret},
          std::move(settings.on_refresh_token_rotated))) {}

// ---- shared request pieces -------------------------------------------------

StorageError GdriveStore::answer_error(const http::Response& r, std::string_view what) {
  // Without this, later attempts could go on using the token Drive has just refused.
  if (r.status == 401) session_->invalidate_token();
  const std::string body = r.body_text();
  // A 403 can mean two things, so this test comes before the general error:
  // "userRateLimitExceeded" gives a two-second wait, "insufficientPermissions" a backend error.
  if (gdrive_rate_limited(r.status, body)) return StorageError::rate_limited(kGdriveRateLimitWait);
  return StorageError::backend(std::string(what) + ": " + oauth::status_text(r.status) + " " +
                               session_->quote(body));
}

// Runs once per attempt and asks for the token each time, so a token dropped after a 401 is not
// carried into the next attempt. Only a missing token or a failed exchange is an error here; a 404
// or 500 comes back as a normal response, and the caller must check its status.
StorageResult<http::Response> GdriveStore::send_authorized(http::Request request) {
  auto token = session_->access_token();
  if (!token) return std::unexpected(token.error());
  request.headers.insert(request.headers.begin(), oauth::bearer(*token));
  auto r = http_->send(request);
  if (!r) return std::unexpected(oauth::map_http_failure(r.error()));
  return std::move(*r);
}

// ---- the id cache ----------------------------------------------------------

std::optional<std::string> GdriveStore::cached_id(std::string_view name) const {
  std::lock_guard lock(ids_mutex_);
  auto it = ids_.find(name);
  if (it == ids_.end()) return std::nullopt;
  // Returned as a copy, since another thread may change or erase the entry once the lock is
  // released.
  return it->second;
}

void GdriveStore::remember_id(std::string_view name, std::string id) {
  std::lock_guard lock(ids_mutex_);
  // Overwrites an existing entry; a plain insert would keep the id of the file just replaced.
  ids_.insert_or_assign(std::string(name), std::move(id));
}

void GdriveStore::take_cached_id(std::string_view name) {
  std::lock_guard lock(ids_mutex_);
  auto it = ids_.find(name);
  if (it != ids_.end()) ids_.erase(it);
}

// ---- Drive requests --------------------------------------------------------

StorageResult<std::vector<std::string>> GdriveStore::search(std::string_view name) {
  const std::string url = config_.files_url() + "?" + oauth::form_encode(gdrive_search_query(name));
  return with_retry([&]() -> StorageResult<std::vector<std::string>> {
    auto r = send_authorized(oauth::page_request("GET", url));
    if (!r) return std::unexpected(r.error());
    if (!http::is_success(r->status)) return std::unexpected(answer_error(*r, "files.list (name)"));
    auto page = gdrive_parse_files_page(r->body_text());
    if (!page) {
      return std::unexpected(StorageError::backend("files.list (name): risposta non valida " +
                                                   session_->quote(r->body_text())));
    }
    std::vector<std::string> ids;
    for (auto& e : page->entries) {
      // Only an exact match of the name counts, whatever Drive's own comparison lets through, so a
      // lookup cannot cache the id of a differently named file. The order of the answer, newest
      // first, is kept.
      if (e.name == name) ids.push_back(std::move(e.id));
    }
    return ids;
  });
}

StorageResult<std::optional<std::string>> GdriveStore::find_id(std::string_view name) {
  // Has three outcomes: an error when the search fails, an empty optional when no file has the
  // name, or an id. The empty case is not cached, so the next call searches again.
  if (auto id = cached_id(name)) return id;
  auto ids = search(name);
  if (!ids) return std::unexpected(ids.error());
  if (ids->empty()) return std::optional<std::string>{};
  remember_id(name, ids->front());
  return std::optional<std::string>{ids->front()};
}

StorageResult<Bytes> GdriveStore::download_by_id(std::string_view key, const std::string& id) {
  // Ids come from Drive's answers: escaped like any other name in a path.
  const std::string url = config_.files_url() + "/" + oauth::encode_query(id) + "?alt=media";
  return with_retry([&]() -> StorageResult<Bytes> {
    auto r = send_authorized(oauth::request("GET", url));
    if (!r) return std::unexpected(r.error());
    if (http::is_success(r->status)) return std::move(r->body);
    // Kept apart from other failures because get_located reacts to NotFound by trying another id.
    if (r->status == 404) return std::unexpected(StorageError::not_found());
    return std::unexpected(answer_error(*r, "download " + std::string(key)));
  });
}

StorageResult<void> GdriveStore::delete_by_id(const std::string& id) {
  const std::string url = config_.files_url() + "/" + oauth::encode_query(id);
  return with_retry([&]() -> StorageResult<void> {
    auto r = send_authorized(oauth::request("DELETE", url));
    if (!r) return std::unexpected(r.error());
    // A 404 means the file is already gone, which is the result wanted. It also lets a repeated
    // attempt succeed when the first deletion worked but its answer was lost.
    if (http::is_success(r->status) || r->status == 404) return {};
    return std::unexpected(answer_error(*r, "delete id " + id));
  });
}

StorageResult<std::string> GdriveStore::upload(std::string_view key, ByteView bytes) {
  const std::string url = config_.upload_url() + "?" +
                          oauth::form_encode({{"uploadType", "multipart"}, {"fields", "id"}});
  // Built once; every attempt sends the same bytes.
  const Bytes body = gdrive_multipart_body(gdrive_metadata(key), bytes);
  const std::string content_type = gdrive_multipart_content_type();
  // Must be read before remember_id replaces the entry below, or the id of the file being
  // superseded would be lost.
  const std::optional<std::string> earlier = cached_id(key);
  // A failed attempt that reached Drive may have stored a file all the same (an
  // answer lost on its way back, a server error after the write).
  bool may_have_stored = false;
  // The flag lives outside the attempt so that it outlasts a retry. If the first attempt gets a
  // 503 and the second returns id B, the flag is still set and the search below can find the file
  // the first one left.
  auto id = with_retry([&]() -> StorageResult<std::string> {
    auto r = send_authorized(
        oauth::small_answer(oauth::request("POST", url, {{"Content-Type", content_type}}, body)));
    if (!r) {
      if (r.error().kind() == StorageErrorKind::Backend) may_have_stored = true;
      return std::unexpected(r.error());
    }
    if (!http::is_success(r->status)) {
      if (r->status >= 500) may_have_stored = true;
      return std::unexpected(answer_error(*r, "create " + std::string(key)));
    }
    // From here on the file exists whatever goes wrong with the answer.
    nlohmann::json doc;
    try {
      doc = nlohmann::json::parse(r->body.begin(), r->body.end());
    } catch (const nlohmann::json::exception& e) {
      may_have_stored = true;
      return std::unexpected(StorageError::backend(oauth::json_error_text(e)));
    }
    const nlohmann::json* file_id = oauth::member(doc, {"id"});
    if (!file_id || !file_id->is_string()) {
      may_have_stored = true;
      return std::unexpected(StorageError::backend("create senza id"));
    }
    return file_id->get<std::string>();
  });
  // On failure the cache still names the previous file, and nothing has been deleted.
  if (!id) return id;
  remember_id(key, *id);

  // One file per name: drop the copies an earlier attempt or an earlier put left.
  // The new file is in place already, so a failure here loses nothing; the
  // leftovers are then met by the next delete of the name.
  std::vector<std::string> older;
  if (may_have_stored) {
    // A failed search is ignored: the upload itself has succeeded and must be reported so.
    if (auto found = search(key)) older = std::move(*found);
  }
  if (earlier) older.push_back(*earlier);
  // Starts with the new id because the search returns the new file too; without it the fresh
  // upload would be deleted. With new id C, search result C, B and earlier id B, only B is
  // deleted, and only once.
  std::set<std::string> done = {*id};
  for (const auto& old : older) {
    if (done.insert(old).second) (void)delete_by_id(old);
  }
  return id;
}

StorageResult<std::vector<GdriveListEntry>> GdriveStore::list_all() {
  std::vector<GdriveListEntry> result;
  std::optional<std::string> token;
  http::PageGuard guard;
  do {
    // The first round has no token; each later one carries the token of the page before.
    const std::string url =
        config_.files_url() + "?" + oauth::form_encode(gdrive_list_query(token));
    auto page = with_retry([&]() -> StorageResult<GdriveListPage> {
      auto r = send_authorized(oauth::page_request("GET", url));
      if (!r) return std::unexpected(r.error());
      if (!http::is_success(r->status)) return std::unexpected(answer_error(*r, "files.list"));
      auto parsed = gdrive_parse_files_page(r->body_text());
      // A malformed page must not end the listing early: names would go missing.
      if (!parsed) {
        return std::unexpected(StorageError::backend("files.list: risposta non valida " +
                                                     session_->quote(r->body_text())));
      }
      return std::move(*parsed);
    });
    if (!page) return std::unexpected(page.error());
    // Checked before the token is moved out below, and before the page's entries enter the cache
    // or the result.
    if (auto endless = guard.after_page(page->entries.size(), page->next_page_token)) {
      return std::unexpected(StorageError::backend("files.list: " + *endless));
    }
    {
      std::lock_guard lock(ids_mutex_);
      // Copies names and ids, so it has to come before the loop below moves the entries away.
      for (const auto& e : page->entries) ids_.insert_or_assign(e.name, e.id);
    }
    for (auto& e : page->entries) result.push_back(std::move(e));
    token = std::move(page->next_page_token);
  } while (token);
  return result;
}

// ---- the store's operations ------------------------------------------------

StorageResult<void> GdriveStore::put(std::string_view key, ByteView bytes) {
  auto id = upload(key, bytes);
  if (!id) return std::unexpected(id.error());
  return {};
}

StorageResult<std::optional<std::string>> GdriveStore::put_located(std::string_view key,
                                                                   ByteView bytes) {
  auto id = upload(key, bytes);
  if (!id) return std::unexpected(id.error());
  return std::optional<std::string>{std::move(*id)};
}

// An empty locator goes straight to the lookup by name.
StorageResult<Bytes> GdriveStore::get(std::string_view key) { return get_located(key, {}); }

// Tries the locator, then the cached or searched id, then one fresh search. If locator A and
// cached id B both answer 404 and the search now finds C, the bytes of C are returned.
StorageResult<Bytes> GdriveStore::get_located(std::string_view key,
                                              const std::optional<std::string>& locator) {
  if (locator) {
    auto r = download_by_id(key, *locator);
    // Only NotFound moves on to the name; any other failure does not show that the file is gone,
    // so it is returned as it is.
    if (r || r.error().kind() != StorageErrorKind::NotFound) return r;
  }
  // Has to be asked before find_id, which caches what it finds and would make the answer true even
  // for a fresh search.
  const bool was_cached = cached_id(key).has_value();
  auto id = find_id(key);
  if (!id) return std::unexpected(id.error());
  if (!*id) return std::unexpected(StorageError::not_found());
  auto r = download_by_id(key, **id);
  // An id that was not cached came from a search a moment ago, so searching again is not worth a
  // request.
  if (r || r.error().kind() != StorageErrorKind::NotFound || !was_cached) return r;
  // The cached id went stale (the file was replaced or removed by another
  // client): ask Drive once for the file the name has now.
  take_cached_id(key);
  auto fresh = find_id(key);
  if (!fresh) return std::unexpected(fresh.error());
  // The same id again is the file that has just answered 404, so a second download is skipped.
  if (!*fresh || **fresh == **id) return std::unexpected(StorageError::not_found());
  return download_by_id(key, **fresh);
}

StorageResult<void> GdriveStore::remove(std::string_view key) {
  // Every file of the name goes, so the space it held is really freed. A search
  // answers at most 10 files; it is asked again until none is left.
  std::set<std::string> deleted;
  std::optional<StorageError> failure;
  if (auto cached = cached_id(key)) {
    auto r = delete_by_id(*cached);
    if (!r) failure = r.error();
    // Recorded even when the deletion failed, so the rounds below do not try this id again.
    deleted.insert(*cached);
  }
  // With 23 files, none cached, and deleted files gone from the next answer, the rounds see 10, 10
  // and 3 ids, and the third ends the loop. The fixed limit bounds the work if answers keep
  // bringing new ids.
  for (int round = 0; round < 100; ++round) {
    auto ids = search(key);
    if (!ids) {
      // The cached file may already have been deleted above, so its entry goes even though the
      // search failed.
      take_cached_id(key);
      return std::unexpected(ids.error());
    }
    bool progressed = false;
    for (const auto& id : *ids) {
      // A search may still name a file that was deleted or that failed to delete in an earlier
      // round; each id gets one call.
      if (!deleted.insert(id).second) continue;
      progressed = true;
      auto r = delete_by_id(id);
      if (!r) failure = r.error();
    }
    // Fewer than 10 ids means there is no further batch. A full batch without a new id would only
    // repeat itself, so it ends the loop too.
    if (ids->size() < 10 || !progressed) break;
  }
  take_cached_id(key);
  // One failed deletion does not stop the others; the last failure is reported once all have been
  // tried.
  if (failure) return std::unexpected(*failure);
  return {};
}

StorageResult<std::vector<std::string>> GdriveStore::list(std::string_view prefix) {
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  // Leading slashes are gone by now, so "/disks/a" lists the same names as "disks/a". An empty
  // prefix matches every name.
  auto all = list_all();
  if (!all) return std::unexpected(all.error());
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (auto& e : *all) {
    // A name held by two files (an interrupted cleanup) is still one key.
    if (e.name.starts_with(prefix) && seen.insert(e.name).second) out.push_back(std::move(e.name));
  }
  return out;
}

StorageResult<void> GdriveStore::remove_prefix(std::string_view prefix) {
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  // A prefix of "" or "/" deletes nothing and reports success, unlike list, where it selects
  // everything.
  if (prefix.empty()) return {};
  auto all = list_all();
  if (!all) return std::unexpected(all.error());
  std::optional<StorageError> last;
  for (const auto& e : *all) {
    if (!e.name.starts_with(prefix)) continue;
    auto r = delete_by_id(e.id);
    if (r) {
      // list_all has just cached this name, so the entry must go with the file. After a failed
      // deletion it stays, as the file may still be there.
      take_cached_id(e.name);
    } else {
      last = r.error();
    }
  }
  if (last) return std::unexpected(*last);
  return {};
}

StorageResult<StoreUsage> GdriveStore::usage() {
  const std::string url =
      config_.about_url() + "?" + oauth::form_encode({{"fields", "storageQuota"}});
  auto r = with_retry([&]() -> StorageResult<StoreUsage> {
    auto r = send_authorized(oauth::small_answer(oauth::request("GET", url)));
    if (!r) return std::unexpected(r.error());
    // answer_error is not called here, so the refused token has to be dropped by hand. The default
    // value returned next counts as success, so the new token serves a later request.
    if (r->status == 401) session_->invalidate_token();
    if (!http::is_success(r->status)) return StoreUsage{};
    const nlohmann::json doc = oauth::parse_or_discarded(r->body_text());
    return StoreUsage{oauth::usage_count(oauth::member(doc, {"storageQuota", "usage"})),
                      oauth::usage_count(oauth::member(doc, {"storageQuota", "limit"}))};
  });
  // Usage is informative only: whatever fails, the caller gets a default StoreUsage and no error.
  return r ? *r : StoreUsage{};
}

// ---- linking ---------------------------------------------------------------

std::optional<std::string> gdrive_account_label(const GdriveConfig& config, http::HttpClient& http,
                                                std::string_view access_token) {
  http::Request req;
  req.url = config.about_url() + "?" + oauth::form_encode({{"fields", "user"}});
  // gdrive_label reads the answer, preferring the e-mail address to the display name.
  return oauth::lookup_label(http, req, std::string(access_token), gdrive_label);
}

StorageResult<oauth::LinkedAccount> gdrive_exchange_code(
    const GdriveConfig& config, std::string_view client_id, std::string_view client_secret,
    std::string_view code, std::string_view verifier, std::string_view redirect_uri) {
  // The label callback holds config by reference, so it must not be kept beyond this call.
  return oauth::exchange_code(
      config.token_url(),
      gdrive_exchange_form(client_id, client_secret, code, verifier, redirect_uri),
      gdrive_exchange_rules(),
      {std::string(code), std::string(verifier), std::string(client_secret)},
      [&config](http::HttpClient& http, const std::string& token) {
        return gdrive_account_label(config, http, token);
      });
}

}  // namespace velmora
