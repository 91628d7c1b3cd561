/*
 * Stores objects in an S3-compatible bucket over HTTP, signing each request with Signature Version
 * 4. Creation checks the endpoint and splits it into the parts from which URLs and the Host header
 * are built. After that put, get, remove and list all go through send, which adds the headers,
 * signs them and maps transport failures; the callers judge the status code. Listings come back as
 * XML, read by expat callbacks that share one ListState per page. A store created with an object
 * lock also sends a retention date, worked out anew for each request.
 */
#include "backends/s3/s3_store.hpp"

#include <expat.h>
#include <openssl/evp.h>

#include <cstdio>
#include <set>

#include "backends/http/paging.hpp"
#include "backends/s3/sigv4.hpp"
#include "types/result.hpp"
#include "types/text.hpp"

namespace velmora {

namespace {

using namespace std::chrono;

// EVP_EncodeBlock writes 4 characters for every 3 bytes begun, plus a terminating NUL, which the
// extra byte makes room for. A 16-byte MD5 needs 4 * 6 = 24 characters, so the buffer has 25, and
// the resize drops the NUL.
std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// The header wants the base64 of the 16 raw digest bytes, not of their hexadecimal form.
std::string content_md5(ByteView body) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), d, &len, EVP_md5(), nullptr);
  return base64(d, len);
}

// The compact UTC form that Signature Version 4 signs, such as 20240102T030405Z; fractions of a
// second are dropped. floor rounds towards the past even before 1970, so the time of day can't be
// negative.
std::string amz_date(WallTime t) {
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(t - day)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

// Quotes the answer in full, because S3 puts its error code in the body. A body that is not UTF-8
// is left out, to keep the error text valid.
std::string refused_text(const http::Response& res) {
  const std::string body = res.body_text();
  if (!is_utf8(body)) {
    return "Got HTTP " + std::to_string(res.status) + " with a body that is not UTF-8";
  }
  return "Got HTTP " + std::to_string(res.status) + " with content '" + body + "'";
}

// "s3:Key" becomes "Key". The parser is created without namespace handling, so a prefix arrives as
// part of the name. The result points into `name` and lasts no longer than it.
std::string_view local_name(const XML_Char* name) {
  std::string_view n(name);
  const auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// What the callbacks share while one page is parsed. `path` holds the open elements, and `text`
// the characters since the last start or end tag. `error` is set when a callback stops the parser
// itself.
struct ListState {
  std::vector<std::string> path;  // local names from the root
  std::string text;
  S3ListPage page;
  bool truncated = false;
  std::string error;
  XML_Parser parser = nullptr;
};

void l_start(void* user, const XML_Char* name, const XML_Char**) {
  auto* st = static_cast<ListState*>(user);
  st->path.emplace_back(local_name(name));
  st->text.clear();
  // Checks the root element only. An HTML page from a proxy, for example, may parse well and would
  // otherwise pass for an empty listing.
  if (st->path.size() == 1 && st->path[0] != "ListBucketResult") {
    st->error = "la risposta non è un elenco ListObjectsV2";
    XML_StopParser(st->parser, XML_FALSE);
  }
}

// Values are taken when their element closes, since its text is complete only then. Depth is
// checked along with the names, so a Key counts only as root/Contents/Key.
void l_end(void* user, const XML_Char*) {
  auto* st = static_cast<ListState*>(user);
  const auto& p = st->path;
  if (p.size() == 3 && p[1] == "Contents" && p[2] == "Key") {
    st->page.keys.push_back(st->text);
  } else if (p.size() == 2 && p[1] == "NextContinuationToken") {
    st->page.next_token = st->text;
  } else if (p.size() == 2 && p[1] == "IsTruncated") {
    st->truncated = std::string(trim_white_space(st->text)) == "true";
  }
  // Popped only now, because the checks above need the closing element to be still on the path.
  st->path.pop_back();
  st->text.clear();
}

// Expat may deliver one text in several calls, for instance around the entity in "a&amp;b", so the
// parts are appended, not assigned.
void l_text(void* user, const XML_Char* s, int len) {
  static_cast<ListState*>(user)->text.append(s, static_cast<std::size_t>(len));
}

}  // namespace

// The moment `n` days after `now` in RFC 3339 form, or an empty string if its year doesn't fit 0
// to 9999. Days are added on the calendar and the time of day is kept: 2024-02-28 10:00 plus 2
// days gives 2024-03-01T10:00:00Z.
std::string s3_retain_until_date(WallTime now, std::uint32_t n) {
  // Past ten thousand years no date from year 0 on stays at or before 9999; this also keeps
  // the calendar arithmetic far from its own limits.
  if (n > 3'660'000) return {};
  const auto day = floor<days>(now);
  const auto since_midnight = now - day;
  const year_month_day ymd{day + days(n)};
  if (static_cast<int>(ymd.year()) > 9999 || static_cast<int>(ymd.year()) < 0) return {};
  const hh_mm_ss hms{since_midnight};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  const auto nanos = hms.subseconds().count();
  if (nanos != 0) {
    char frac[16];
    // Padded to nine digits so that leading zeros keep their place: 1500000 ns becomes "001500000"
    // and, without its trailing zeros, ".0015".
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

// Separates "the service can't be reached" from "it answered with something unusable". Offline
// carries no text, while the other failures keep theirs.
StorageError s3_map_error(const http::Failure& failure) {
  // An answer past its limit is the server's fault, not the network's.
  if (failure.body_too_large) return StorageError::backend(failure.text);
  switch (failure.kind) {
    case http::FailureKind::Connect:
    case http::FailureKind::Timeout:
    case http::FailureKind::Send:
    case http::FailureKind::Receive:
      return StorageError::offline();
    default:
      return StorageError::backend(failure.text);
  }
}

Result<S3ListPage, std::string> s3_parse_list_page(std::string_view body) {
  ListState st;
  XML_Parser p = XML_ParserCreate(nullptr);
  if (p == nullptr) return std::unexpected(std::string("lettore XML non disponibile"));
  st.parser = p;
  XML_SetUserData(p, &st);
  XML_SetElementHandler(p, l_start, l_end);
  XML_SetCharacterDataHandler(p, l_text);
  // XML_TRUE marks this as the whole document, so a body cut off in the middle is an error and not
  // a shorter list.
  const auto status = XML_Parse(p, body.data(), static_cast<int>(body.size()), XML_TRUE);
  // The callback's own message goes first: stopping the parser makes XML_Parse fail as well, and
  // its general text would hide the real reason.
  std::string error = st.error;
  if (error.empty() && status != XML_STATUS_OK) {
    error = std::string("elenco S3 non leggibile alla riga ") +
            std::to_string(XML_GetCurrentLineNumber(p)) + ": " +
            XML_ErrorString(XML_GetErrorCode(p));
  }
  // Only after the line number and error code above have been read from the parser.
  XML_ParserFree(p);
  // More keys exist but there is no way to ask for them. Returning the page would make a partial
  // listing look complete.
  if (error.empty() && st.truncated && (!st.page.next_token || st.page.next_token->empty())) {
    error = "elenco S3 troncato senza NextContinuationToken";
  }
  if (!error.empty()) return std::unexpected(error);
  // The caller takes an absent token as the end, so one sent along with a final page must not
  // survive.
  if (!st.truncated) st.page.next_token.reset();
  return std::move(st.page);
}

StorageResult<std::shared_ptr<S3Store>> S3Store::create(std::string id, std::string bucket,
                                                        std::string_view endpoint,
                                                        std::string region, std::string access_key,
                                                        std::string secret_key, S3Options options) {
  std::string ep(trim_white_space(endpoint));
  while (!ep.empty() && ep.back() == '/') ep.pop_back();
  // Comes before the split below, which counts on finding "://" in the address.
  if (auto secure = http::check_secure_address(ep); !secure) {
    return std::unexpected(StorageError::backend("S3: " + secure.error()));
  }
  // The bucket forms exactly one segment of the path, so it can be neither empty nor contain a
  // slash.
  if (bucket.empty() || bucket.find('/') != std::string::npos) {
    return std::unexpected(StorageError::backend("S3: nome del bucket non valido"));
  }
  const auto scheme_end = ep.find("://") + 3;
  const auto slash = ep.find('/', scheme_end);
  const std::string authority = ep.substr(scheme_end, slash - scheme_end);
  const std::string path = slash == std::string::npos ? std::string() : ep.substr(slash);
  const std::string scheme_authority = ep.substr(0, slash);
  auto client = http::HttpClient::create(
      {.request_timeout = options.request_timeout, .connect_timeout = std::chrono::seconds(10)});
  if (!client) return std::unexpected(StorageError::backend(client.error().text));
  return std::make_shared<S3Store>(Private{}, std::move(id), std::move(bucket), scheme_authority,
                                   authority, path, std::move(region), std::move(access_key),
                                   std::move(secret_key), std::nullopt, std::move(*client),
                                   std::move(options));
}

StorageResult<std::shared_ptr<S3Store>> S3Store::create_with_object_lock(
    std::string id, std::string bucket, std::string_view endpoint, std::string region,
    std::string access_key, std::string secret_key, std::uint32_t days, S3Options options) {
  if (days == 0) {
    return std::unexpected(StorageError::backend(
        "S3: un blocco degli oggetti di 0 giorni non protegge nulla: indica almeno 1 giorno"));
  }
  // Has to run before `options` is moved away below. It refuses a hopeless period at creation, but
  // send checks again, because the end date moves on with the clock.
  if (s3_retain_until_date(options.wall(), days).empty()) {
    return std::unexpected(StorageError::backend(
        "S3: blocco degli oggetti troppo lungo: la data di scadenza supererebbe il 9999-12-31"));
  }
  // create does all the checks and the splitting of the endpoint. Its result serves as a source of
  // fields for a second store that differs in lock_days_ and shares the HTTP client.
  auto plain = create(std::move(id), std::move(bucket), endpoint, std::move(region),
                      std::move(access_key), std::move(secret_key), std::move(options));
  if (!plain) return plain;
  const S3Store& s = **plain;
  return std::make_shared<S3Store>(Private{}, s.id_, s.bucket_, s.scheme_authority_, s.host_,
                                   s.base_path_, s.region_, s.access_key_, s.secret_key_, days,
                                   s.client_, s.options_);
}

S3Store::S3Store(Private, std::string id, std::string bucket, std::string scheme_authority,
                 std::string host, std::string base_path, std::string region,
                 std::string access_key, std::string secret_key,
                 std::optional<std::uint32_t> lock_days, http::HttpClientPtr client,
                 S3Options options)
    : id_(std::move(id)),
      bucket_(std::move(bucket)),
      scheme_authority_(std::move(scheme_authority)),
      host_(std::move(host)),
      base_path_(std::move(base_path)),
      region_(std::move(region)),
      access_key_(std::move(access_key)),
      secret_key_(std::move(secret_key)),
      lock_days_(lock_days),
      client_(std::move(client)),
      options_(std::move(options)) {}

// Path-style address: the bucket is in the path, not in the host name. The result is already
// percent-encoded, and send uses the same string for the signature and the URL, so the two can't
// differ.
std::string S3Store::object_path(std::string_view key) const {
  return base_path_ + "/" + sigv4::uri_encode(bucket_, false) + "/" + sigv4::uri_encode(key, true);
}

// Signs and sends one request, without retrying. Any answer that arrives is a success here,
// whatever its status; only transport failures and a retention date out of range are errors.
StorageResult<http::Response> S3Store::send(const std::string& method,
                                            const std::string& encoded_path,
                                            std::vector<std::pair<std::string, std::string>> query,
                                            ByteView body, bool is_upload,
                                            std::optional<std::size_t> max_body) {
  // Read once, so that the date header, the signature and the retention date all refer to the same
  // moment.
  const WallTime now = options_.wall();
  sigv4::SigningInput in;
  in.method = method;
  in.encoded_path = encoded_path;
  in.query = std::move(query);
  in.payload_hash = sigv4::sha256_hex(body);
  // The order counts: the signing call below reads the date from in.headers[1], so x-amz-date must
  // stay second.
  in.headers = {
      {"Host", host_}, {"x-amz-date", amz_date(now)}, {"x-amz-content-sha256", in.payload_hash}};
  if (is_upload) in.headers.emplace_back("Content-Type", "application/octet-stream");
  if (lock_days_) {
    // Counted from this request, not from the creation of the store, so a retried upload gets a
    // slightly later date.
    const std::string until = s3_retain_until_date(now, *lock_days_);
    if (until.empty()) {
      return std::unexpected(
          StorageError::backend("S3: la data di scadenza del blocco supererebbe il 9999-12-31"));
    }
    in.headers.emplace_back("x-amz-object-lock-mode", "COMPLIANCE");
    in.headers.emplace_back("x-amz-object-lock-retain-until-date", until);
    // S3 demands a checksum on uploads that carry object lock headers.
    if (is_upload) in.headers.emplace_back("Content-MD5", content_md5(body));
  }
  // Must follow the last change to in.headers: a header added later would be sent without being
  // covered by the signature.
  const std::string auth =
      sigv4::authorization(in, {in.headers[1].second, region_}, access_key_, secret_key_);
  std::string url = scheme_authority_ + encoded_path;
  // Built by the sigv4 code from the same pairs that were signed; another order or encoding in the
  // URL would make the server compute a different signature.
  if (!in.query.empty()) url += "?" + sigv4::canonical_query(in.query);
  std::vector<http::Header> headers;
  for (auto& [k, v] : in.headers) headers.push_back({k, v});
  headers.push_back({"Authorization", auth});
  http::Request request(method, url, std::move(headers), body);
  request.max_body = max_body;
  auto res = client_->send(request);
  if (!res) return std::unexpected(s3_map_error(res.error()));
  return std::move(*res);
}

// The path is worked out once, but each attempt calls send again and so gets a fresh date and
// signature. A status outside 2xx becomes a Backend error inside the loop, where the retry policy
// can act on it.
StorageResult<void> S3Store::put(std::string_view key, ByteView bytes) {
  const std::string path = object_path(key);
  return retry_with_policy(options_.retry, *options_.clock, [&]() -> StorageResult<void> {
    auto res = send("PUT", path, {}, bytes, true);
    if (!res) return std::unexpected(res.error());
    if (!http::is_success(res->status)) {
      return std::unexpected(StorageError::backend(refused_text(*res)));
    }
    return {};
  });
}

StorageResult<Bytes> S3Store::get(std::string_view key) {
  const std::string path = object_path(key);
  return retry_with_policy(options_.retry, *options_.clock, [&]() -> StorageResult<Bytes> {
    auto res = send("GET", path, {}, {}, false);
    if (!res) return std::unexpected(res.error());
    // Checked before the general test, so that a missing key can be told apart from a refusal by
    // the server.
    if (res->status == 404) return std::unexpected(StorageError::not_found());
    if (!http::is_success(res->status)) {
      return std::unexpected(StorageError::backend(refused_text(*res)));
    }
    return std::move(res->body);
  });
}

// A missing key needs no case of its own: S3 answers a DELETE for it with 204, which counts as
// success.
StorageResult<void> S3Store::remove(std::string_view key) {
  const std::string path = object_path(key);
  return retry_with_policy(options_.retry, *options_.clock, [&]() -> StorageResult<void> {
    auto res = send("DELETE", path, {}, {}, false);
    if (!res) return std::unexpected(res.error());
    if (!http::is_success(res->status)) {
      return std::unexpected(StorageError::backend(refused_text(*res)));
    }
    return {};
  });
}

// Follows the continuation tokens until a page has none. The caller gets the complete list or an
// error; keys already gathered are dropped when a later page fails.
StorageResult<std::vector<std::string>> S3Store::list(std::string_view prefix) {
  const std::string path = base_path_ + "/" + sigv4::uri_encode(bucket_, false);
  std::vector<std::string> keys;
  std::optional<std::string> token;
  http::PageGuard guard;
  for (;;) {
    // Built anew for each page, since send takes it over by move. The prefix is repeated, and only
    // the token changes.
    std::vector<std::pair<std::string, std::string>> query = {{"list-type", "2"},
                                                              {"prefix", std::string(prefix)}};
    if (token) query.emplace_back("continuation-token", *token);
    auto res = send("GET", path, std::move(query), {}, false, http::kMaxPageBody);
    if (!res) return std::unexpected(res.error());
    if (!http::is_success(res->status)) {
      return std::unexpected(StorageError::backend(refused_text(*res)));
    }
    auto page = s3_parse_list_page(res->body_text());
    if (!page) return std::unexpected(StorageError::backend(page.error()));
    // Runs before the page is accepted. The guard sees the number of keys and the next token, and
    // can end a listing that would otherwise go on for ever.
    if (auto endless = guard.after_page(page->keys.size(), page->next_token)) {
      return std::unexpected(StorageError::backend("elenco S3: " + *endless));
    }
    for (auto& k : page->keys) keys.push_back(std::move(k));
    if (!page->next_token) return keys;
    token = std::move(page->next_token);
  }
}

}  // namespace velmora
