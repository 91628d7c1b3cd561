#include "backends/webdav/webdav_store.hpp"

#include <curl/curl.h>
#include <expat.h>
#include <openssl/evp.h>

#include <algorithm>
#include <limits>

#include "types/result.hpp"
#include "types/text.hpp"

namespace velmora {

namespace {

std::string_view strip_leading(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  return s;
}

std::string_view strip_both(std::string_view s, char c) {
  s = strip_leading(s, c);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view local_name(const XML_Char* name) {
  std::string_view n(name);
  const auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

std::string basic_auth(std::string_view user, std::string_view password) {
  const std::string plain = std::string(user) + ":" + std::string(password);
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Multistatus reading state.
struct MultistatusState {
  std::string_view base_url;
  std::string_view base_path;
  int depth = 0;
  bool root_checked = false;
  std::string error;
  std::optional<std::string> href;
  bool in_href = false;
  bool in_cdata = false;
  std::string text;
  bool text_seen = false;
  bool collection = false;
  std::vector<WebDavEntry> entries;
  XML_Parser parser = nullptr;
};

void ms_start(void* user, const XML_Char* name, const XML_Char**) {
  auto* st = static_cast<MultistatusState*>(user);
  const auto n = local_name(name);
  if (st->depth++ == 0) {
    st->root_checked = true;
    if (n != "multistatus") {
      st->error = "il documento non è un multistatus WebDAV";
      XML_StopParser(st->parser, XML_FALSE);
      return;
    }
  }
  if (n == "response") {
    st->href.reset();
    st->collection = false;
  } else if (n == "href") {
    st->in_href = true;
    st->text.clear();
    st->text_seen = false;
  } else if (n == "collection") {
    st->collection = true;
  }
}

void ms_end(void* user, const XML_Char* name) {
  auto* st = static_cast<MultistatusState*>(user);
  --st->depth;
  const auto n = local_name(name);
  if (n == "response") {
    auto href = std::move(st->href);
    st->href.reset();
    if (href) {
      auto place = webdav_href_place(*href, st->base_url, st->base_path);
      switch (place.place) {
        case WebDavHref::Place::Inside:
          st->entries.push_back({std::move(place.key), st->collection});
          break;
        case WebDavHref::Place::Base:
          break;
        case WebDavHref::Place::Outside:
        case WebDavHref::Place::NotUtf8:
          // Shown cut and escaped: it is the server's text.
          st->error = std::string(place.place == WebDavHref::Place::Outside
                                      ? "href fuori dalla cartella base: "
                                      : "href non UTF-8: ") +
                      quoted(utf8_lossy(href->substr(0, std::min<std::size_t>(href->size(), 200))));
          XML_StopParser(st->parser, XML_FALSE);
          break;
      }
    }
  } else if (n == "href") {
    st->in_href = false;
    // Text inside CDATA sections is not part of the href.
    if (st->text_seen) st->href = std::string(trim_white_space(st->text));
  }
}

void ms_text(void* user, const XML_Char* s, int len) {
  auto* st = static_cast<MultistatusState*>(user);
  if (!st->in_href || st->in_cdata) return;
  st->text.append(s, static_cast<std::size_t>(len));
  st->text_seen = true;
}

void ms_cdata_start(void* user) { static_cast<MultistatusState*>(user)->in_cdata = true; }
void ms_cdata_end(void* user) { static_cast<MultistatusState*>(user)->in_cdata = false; }

struct QuotaState {
  std::optional<std::string> current;
  std::string text;
  std::optional<std::uint64_t> used;
  std::optional<std::uint64_t> available;
};

void q_start(void* user, const XML_Char* name, const XML_Char**) {
  auto* st = static_cast<QuotaState*>(user);
  st->current = std::string(local_name(name));
  st->text.clear();
}

void q_end(void* user, const XML_Char*) {
  auto* st = static_cast<QuotaState*>(user);
  if (st->current && !st->text.empty()) {
    const auto v = parse_u64(trim_white_space(st->text));
    if (*st->current == "quota-used-bytes") st->used = v;
    if (*st->current == "quota-available-bytes") st->available = v;
  }
  st->current.reset();
  st->text.clear();
}

void q_text(void* user, const XML_Char* s, int len) {
  auto* st = static_cast<QuotaState*>(user);
  if (st->current) st->text.append(s, static_cast<std::size_t>(len));
}

}  // namespace

std::string webdav_normalize_base(std::string_view url) {
  std::string t(trim_white_space(url));
  if (t.empty() || t.back() != '/') t.push_back('/');
  return t;
}

std::string webdav_base_path(std::string_view base_url) {
  const auto scheme = base_url.find("://");
  if (scheme == std::string_view::npos) return std::string(base_url);
  const auto rest = base_url.substr(scheme + 3);
  const auto slash = rest.find('/');
  return slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
}

std::string webdav_join_url(std::string_view base_url, std::string_view key) {
  return std::string(base_url) + http::percent_encode(strip_leading(key, '/'), true);
}

namespace {

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  return bytes;
}

// "scheme://..." (RFC 3986 scheme characters before "://").
bool is_absolute_url(std::string_view s) {
  const auto colon = s.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  return std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

struct UrlParts {
  std::string scheme, host, port, path;
};

// The parts as libcurl reads them (scheme and host in lower case, the scheme's default port
// filled in, the path as written).
std::optional<UrlParts> url_parts(std::string_view url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  const std::string text(url);
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    UrlParts p;
    bool ok = true;
    auto get = [&](CURLUPart part, std::string& into, unsigned flags) {
      char* v = nullptr;
      if (curl_url_get(u, part, &v, flags) != CURLUE_OK) {
        ok = false;
        return;
      }
      into = v;
      curl_free(v);
    };
    get(CURLUPART_SCHEME, p.scheme, 0);
    get(CURLUPART_HOST, p.host, 0);
    get(CURLUPART_PORT, p.port, CURLU_DEFAULT_PORT);
    get(CURLUPART_PATH, p.path, 0);
    if (ok) {
      for (auto* s : {&p.scheme, &p.host}) {
        std::transform(s->begin(), s->end(), s->begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      }
      out = std::move(p);
    }
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

WebDavHref webdav_href_place(std::string_view href, std::string_view base_url,
                             std::string_view base_path) {
  std::string_view path = href;
  std::string absolute_path;
  if (is_absolute_url(href)) {
    const auto h = url_parts(href);
    const auto b = url_parts(base_url);
    if (!h || !b || h->scheme != b->scheme || h->host != b->host || h->port != b->port) {
      return {WebDavHref::Place::Outside, {}};
    }
    absolute_path = h->path;
    path = absolute_path;
  }
  const std::string decoded = percent_decode(path);
  if (!is_utf8(decoded)) return {WebDavHref::Place::NotUtf8, {}};
  std::string base = percent_decode(base_path);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string_view rest = decoded;
  if (!rest.starts_with(base) || (rest.size() > base.size() && rest[base.size()] != '/')) {
    return {WebDavHref::Place::Outside, {}};
  }
  rest.remove_prefix(base.size());
  rest = strip_both(rest, '/');
  if (rest.empty()) return {WebDavHref::Place::Base, {}};
  return {WebDavHref::Place::Inside, std::string(rest)};
}

std::optional<std::string> webdav_href_to_key(std::string_view href, std::string_view base_url,
                                              std::string_view base_path) {
  auto place = webdav_href_place(href, base_url, base_path);
  if (place.place != WebDavHref::Place::Inside) return std::nullopt;
  return std::move(place.key);
}

Result<std::vector<WebDavEntry>, std::string> webdav_parse_multistatus(
    std::string_view body, std::string_view base_url, std::string_view base_path) {
  MultistatusState st;
  st.base_url = base_url;
  st.base_path = base_path;
  XML_Parser p = XML_ParserCreate(nullptr);
  if (p == nullptr) return std::unexpected(std::string("lettore XML non disponibile"));
  st.parser = p;
  XML_SetUserData(p, &st);
  XML_SetElementHandler(p, ms_start, ms_end);
  XML_SetCharacterDataHandler(p, ms_text);
  XML_SetCdataSectionHandler(p, ms_cdata_start, ms_cdata_end);
  const auto status = XML_Parse(p, body.data(), static_cast<int>(body.size()), XML_TRUE);
  std::string error;
  if (!st.error.empty()) {
    error = st.error;
  } else if (status != XML_STATUS_OK) {
    error = std::string("XML non valido alla riga ") + std::to_string(XML_GetCurrentLineNumber(p)) +
            ": " + XML_ErrorString(XML_GetErrorCode(p));
  } else if (!st.root_checked) {
    error = "risposta vuota";
  }
  XML_ParserFree(p);
  if (!error.empty()) return std::unexpected(error);
  return std::move(st.entries);
}

StoreUsage webdav_parse_quota(std::string_view body) {
  QuotaState st;
  XML_Parser p = XML_ParserCreate(nullptr);
  if (p == nullptr) return {};
  XML_SetUserData(p, &st);
  XML_SetElementHandler(p, q_start, q_end);
  XML_SetCharacterDataHandler(p, q_text);
  // A reader error ends the reading; what was read before it stands.
  XML_Parse(p, body.data(), static_cast<int>(body.size()), XML_TRUE);
  XML_ParserFree(p);
  StoreUsage u;
  u.used = st.used;
  if (st.used && st.available &&
      *st.available <= std::numeric_limits<std::uint64_t>::max() - *st.used) {
    u.total = *st.used + *st.available;
  }
  return u;
}

StorageError webdav_map_http_error(const http::Failure& failure) {
  if (failure.is_connect_or_timeout()) return StorageError::offline();
  return StorageError::backend(failure.text);
}

StorageResult<std::shared_ptr<WebDavStore>> WebDavStore::create(std::string id,
                                                                std::string_view base_url,
                                                                std::string_view user,
                                                                std::string_view password) {
  return with_options(std::move(id), base_url, user, password, RetryPolicy{},
                      std::chrono::seconds(30));
}

StorageResult<std::shared_ptr<WebDavStore>> WebDavStore::with_options(
    std::string id, std::string_view base_url, std::string_view user, std::string_view password,
    RetryPolicy retry, std::chrono::milliseconds request_timeout, std::shared_ptr<Clock> clock) {
  std::string base = webdav_normalize_base(base_url);
  if (auto secure = http::check_secure_address(base); !secure) {
    return std::unexpected(StorageError::backend("WebDAV: " + secure.error()));
  }
  auto client = http::HttpClient::create(
      {.request_timeout = request_timeout, .connect_timeout = std::chrono::seconds(10)});
  if (!client) return std::unexpected(webdav_map_http_error(client.error()));
  return std::make_shared<WebDavStore>(Private{}, std::move(id), std::move(base),
                                       basic_auth(user, password), retry, std::move(*client),
                                       std::move(clock));
}

WebDavStore::WebDavStore(Private, std::string id, std::string base_url, std::string auth_header,
                         RetryPolicy retry, http::HttpClientPtr client,
                         std::shared_ptr<Clock> clock)
    : id_(std::move(id)),
      base_url_(std::move(base_url)),
      base_path_(webdav_base_path(base_url_)),
      auth_header_(std::move(auth_header)),
      retry_(retry),
      client_(std::move(client)),
      clock_(std::move(clock)) {}

StorageResult<http::Response> WebDavStore::send(std::string method, const std::string& url,
                                                std::vector<http::Header> extra, ByteView body,
                                                std::optional<std::size_t> max_body) {
  std::vector<http::Header> headers;
  headers.push_back({"Authorization", auth_header_});
  for (auto& h : extra) headers.push_back(std::move(h));
  http::Request request(std::move(method), url, std::move(headers), body);
  request.max_body = max_body;
  auto res = client_->send(request);
  if (!res) return std::unexpected(webdav_map_http_error(res.error()));
  return std::move(*res);
}

StorageResult<Bytes> WebDavStore::get(std::string_view key) {
  const std::string url = webdav_join_url(base_url_, key);
  return retry_with_policy(retry_, *clock_, [&]() -> StorageResult<Bytes> {
    auto res = send("GET", url);
    if (!res) return std::unexpected(res.error());
    if (res->status == 404) return std::unexpected(StorageError::not_found());
    if (!http::is_success(res->status)) {
      return std::unexpected(
          StorageError::backend("GET " + std::string(key) + ": " + http::status_text(res->status)));
    }
    return std::move(res->body);
  });
}

StorageResult<void> WebDavStore::make_parents(std::string_view key) {
  std::vector<std::string_view> pieces;
  std::string_view rest = strip_both(key, '/');
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    auto piece = rest.substr(0, slash);
    if (!piece.empty()) pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (pieces.size() < 2) return {};
  std::string path;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (!path.empty()) path.push_back('/');
    path.append(pieces[i]);
    {
      std::lock_guard lock(known_mutex_);
      if (known_collections_.contains(path)) continue;
    }
    const std::string url = webdav_join_url(base_url_, path) + "/";
    auto made = retry_with_policy(retry_, *clock_, [&]() -> StorageResult<void> {
      auto res = send("MKCOL", url);
      if (!res) return std::unexpected(res.error());
      // 301 and 405: the folder is there already.
      if (http::is_success(res->status) || res->status == 301 || res->status == 405) return {};
      return std::unexpected(
          StorageError::backend("MKCOL " + url + ": " + http::status_text(res->status)));
    });
    if (!made) return made;
    std::lock_guard lock(known_mutex_);
    known_collections_.insert(path);
  }
  return {};
}

StorageResult<void> WebDavStore::put(std::string_view key, ByteView bytes) {
  if (auto parents = make_parents(key); !parents) return parents;
  const std::string url = webdav_join_url(base_url_, key);
  return retry_with_policy(retry_, *clock_, [&]() -> StorageResult<void> {
    auto res = send("PUT", url, {}, bytes);
    if (!res) return std::unexpected(res.error());
    if (!http::is_success(res->status)) {
      return std::unexpected(
          StorageError::backend("PUT " + std::string(key) + ": " + http::status_text(res->status)));
    }
    return {};
  });
}

StorageResult<void> WebDavStore::remove(std::string_view key) {
  const std::string url = webdav_join_url(base_url_, key);
  return retry_with_policy(retry_, *clock_, [&]() -> StorageResult<void> {
    auto res = send("DELETE", url);
    if (!res) return std::unexpected(res.error());
    if (http::is_success(res->status) || res->status == 404) return {};
    return std::unexpected(StorageError::backend("DELETE " + std::string(key) + ": " +
                                                 http::status_text(res->status)));
  });
}

StorageResult<void> WebDavStore::remove_prefix(std::string_view prefix) {
  const std::string url = webdav_join_url(base_url_, prefix);
  const std::string_view stripped = strip_both(prefix, '/');
  // A prefix of nothing but '/' names the base collection itself, which holds the store
  // and is the user's: it is never deleted.
  if (stripped.empty()) return {};
  {
    std::lock_guard lock(known_mutex_);
    std::erase_if(known_collections_,
                  [&](const std::string& path) { return path.starts_with(stripped); });
  }
  return retry_with_policy(retry_, *clock_, [&]() -> StorageResult<void> {
    auto res = send("DELETE", url);
    if (!res) return std::unexpected(res.error());
    if (http::is_success(res->status) || res->status == 404) return {};
    return std::unexpected(StorageError::backend("DELETE (prefix) " + std::string(prefix) + ": " +
                                                 http::status_text(res->status)));
  });
}

StorageResult<std::vector<WebDavEntry>> WebDavStore::propfind_children(const std::string& url) {
  return retry_with_policy(retry_, *clock_, [&]() -> StorageResult<std::vector<WebDavEntry>> {
    auto res = send("PROPFIND", url, {{"Depth", "1"}, {"Content-Type", "application/xml"}},
                    as_bytes(webdav_list_body), http::kMaxPropfindBody);
    if (!res) return std::unexpected(res.error());
    if (res->status == 404) return std::vector<WebDavEntry>{};
    if (!http::is_success(res->status)) {
      return std::unexpected(
          StorageError::backend("PROPFIND " + url + ": " + http::status_text(res->status)));
    }
    // Keys are UTF-8 names of ours: an answer that is not UTF-8 cannot list them faithfully.
    if (!is_utf8(res->body_text())) {
      return std::unexpected(StorageError::backend("PROPFIND " + url + ": risposta non UTF-8"));
    }
    auto entries = webdav_parse_multistatus(res->body_text(), base_url_, base_path_);
    if (!entries) {
      return std::unexpected(StorageError::backend("PROPFIND " + url + ": " + entries.error()));
    }
    return std::move(*entries);
  });
}

StorageResult<std::vector<std::string>> WebDavStore::list(std::string_view prefix) {
  std::string start(prefix);
  while (!start.empty() && start.back() == '/') start.pop_back();
  start.push_back('/');
  std::vector<std::string> keys;
  std::vector<std::string> pending{start};
  // A server that lists a folder inside itself, or one above, cannot make the walk loop.
  std::set<std::string, std::less<>> visited;
  while (!pending.empty()) {
    const std::string path = std::move(pending.back());
    pending.pop_back();
    const std::string key(strip_both(path, '/'));
    if (!visited.insert(key).second) continue;
    auto entries = propfind_children(webdav_join_url(base_url_, path));
    if (!entries) return std::unexpected(entries.error());
    for (auto& e : *entries) {
      if (e.key == key) continue;
      // Only what lies below the folder being listed: a server cannot slip in keys from
      // elsewhere.
      if (!key.empty() &&
          !(e.key.starts_with(key) && e.key.size() > key.size() && e.key[key.size()] == '/')) {
        continue;
      }
      if (e.collection) {
        pending.push_back(e.key + "/");
      } else {
        keys.push_back(std::move(e.key));
      }
    }
  }
  return keys;
}

StorageResult<StoreUsage> WebDavStore::usage() {
  auto r = retry_with_policy(retry_, *clock_, [&]() -> StorageResult<StoreUsage> {
    auto res = send("PROPFIND", base_url_, {{"Depth", "0"}, {"Content-Type", "application/xml"}},
                    as_bytes(webdav_quota_body), http::kMaxSmallAnswer);
    if (!res) return std::unexpected(res.error());
    if (!http::is_success(res->status)) return StoreUsage{};
    return webdav_parse_quota(utf8_lossy(res->body_text()));
  });
  return r ? *r : StoreUsage{};
}

}  // namespace velmora
