#include "backends/http/http_client.hpp"
#include "types/result.hpp"

#include <curl/curl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>

namespace velmora::http {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The body is read into one buffer of the announced size, not grown piece by piece (each
// growth copies all that came before). A length past the request's limit is left to on_body
// to refuse, and a server cannot make the client set aside more than kMaxReserve up front.
constexpr std::size_t kMaxReserve = std::size_t{64} << 20;

// Downloads of tens of MiB, many at once, are what this client is for. glibc serves a block
// that large from a mapping of its own, unmapped again when it is freed, so every download
// faults its whole body in afresh, page by page, and the threads of one process queue on
// those faults (a 25 MiB object then arrived at a fifth of the socket's speed). glibc lifts
// its limits as such blocks are freed, but only up to 32 MiB and not for blocks in thread
// heaps; they are set here once to the largest body reserved and twice that (its own
// ratio), so freed bodies stay in the heap for the next download. The process keeps up to
// its busiest moment's bodies instead of giving them back.
void keep_large_bodies_in_heap() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMaxReserve));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kMaxReserve));
#endif
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    keep_large_bodies_in_heap();
  });
}

struct Exchange {
  Response response;
  std::optional<std::size_t> max_body;
  std::size_t max_error_body = 0;
  // The status of the answer being read (0 before its status line).
  int status = 0;
  bool too_large = false;
  // An error answer's body reached max_error_body: the rest is not read.
  bool error_body_cut = false;
};

bool success_status(int status) { return status >= 200 && status <= 299; }

void reserve_body(Exchange& ex, std::string_view value) {
  std::size_t length = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (ec != std::errc() || end != value.data() + value.size()) return;
  if (ex.max_body && length > *ex.max_body) return;
  if (!success_status(ex.status) && length > ex.max_error_body) return;
  ex.response.body.reserve(std::min(length, kMaxReserve));
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (!success_status(ex->status) && ex->response.body.size() + n > ex->max_error_body) {
    // An error answer is only quoted, never used whole: what fits is kept and the answer
    // stands; a server cannot make the client hold an endless error page.
    const std::size_t keep =
        ex->max_error_body - std::min(ex->max_error_body, ex->response.body.size());
    ex->response.body.insert(ex->response.body.end(), reinterpret_cast<std::uint8_t*>(data),
                             reinterpret_cast<std::uint8_t*>(data) + keep);
    ex->error_body_cut = true;
    return 0;
  }
  if (ex->max_body && ex->response.body.size() + n > *ex->max_body) {
    ex->too_large = true;
    return 0;  // ends the transfer here
  }
  ex->response.body.insert(ex->response.body.end(), reinterpret_cast<std::uint8_t*>(data),
                           reinterpret_cast<std::uint8_t*>(data) + n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) answer's headers are dropped.
    ex->response.headers.clear();
    ex->status = 0;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      int code = 0;
      const char* first = line.data() + sp + 1;
      const auto [end, ec] = std::from_chars(first, first + 3, code);
      if (ec == std::errc() && end == first + 3) ex->status = code;
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string_view name = trim_ows(line.substr(0, colon));
  const std::string_view value = trim_ows(line.substr(colon + 1));
  if (iequals(name, "Content-Length")) reserve_body(*ex, value);
  ex->response.headers.push_back({std::string(name), std::string(value)});
  return n;
}

FailureKind classify(CURLcode code, long status) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return FailureKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::Timeout;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return FailureKind::InvalidUrl;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return FailureKind::Tls;
    case CURLE_SEND_ERROR:
      return FailureKind::Send;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      // No status yet: the connection failed before any answer, while the request was
      // on its way or being processed.
      return status == 0 ? FailureKind::Send : FailureKind::Receive;
    default:
      return FailureKind::Other;
  }
}

constexpr long kReceiveBuffer = 128 * 1024;
constexpr long kSendBuffer = 128 * 1024;

// The unreserved letters and digits of RFC 3986, whatever the process's locale says is a
// letter (a Latin-1 locale would keep bytes of UTF-8 names as they are).
bool ascii_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos ||
         s.find('\0') != std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

struct HttpClient::Impl {
  // The handles share DNS answers and TLS sessions; each keeps its own live connection,
  // and a handle back in the pool keeps it for the next request.
  CURLSH* share = nullptr;
  std::mutex share_locks[CURL_LOCK_DATA_LAST];

  // Guarded by pool_mutex.
  std::mutex pool_mutex;
  std::vector<CURL*> idle;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[data].unlock();
  }

  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share != nullptr) curl_share_cleanup(share);
  }
};

HttpClient::HttpClient(ClientOptions options)
    : options_(options), impl_(std::make_unique<Impl>()) {}

HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(ClientOptions options) {
  global_init();
  std::shared_ptr<HttpClient> client(new HttpClient(options));
  Impl& impl = *client->impl_;
  impl.share = curl_share_init();
  if (impl.share == nullptr) {
    return std::unexpected(Failure{FailureKind::Other, "impossibile creare il client HTTP"});
  }
  curl_share_setopt(impl.share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl.share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl.share, CURLSHOPT_USERDATA, &impl);
  curl_share_setopt(impl.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return client;
}

Result<Response> HttpClient::send(const Request& request) {
  for (const auto& h : request.headers) {
    if (h.name.empty() || has_line_break(h.name) || has_line_break(h.value) ||
        h.name.find(':') != std::string::npos) {
      // Never a header value in the text: it may be a credential.
      return std::unexpected(Failure{
          FailureKind::Other,
          "intestazione HTTP non valida: " + (has_line_break(h.name) ? std::string("?") : h.name)});
    }
  }
  if (request.method.empty() || has_line_break(request.method) ||
      request.method.find(' ') != std::string::npos) {
    return std::unexpected(Failure{FailureKind::Other, "metodo HTTP non valido"});
  }
  if (has_line_break(request.url)) {
    return std::unexpected(Failure{FailureKind::InvalidUrl, "URL non valido"});
  }

  CURL* h = nullptr;
  {
    std::lock_guard lock(impl_->pool_mutex);
    if (!impl_->idle.empty()) {
      h = impl_->idle.back();
      impl_->idle.pop_back();
    }
  }
  if (h == nullptr) {
    h = curl_easy_init();
    if (h == nullptr) {
      return std::unexpected(Failure{FailureKind::Other, "impossibile creare la richiesta HTTP"});
    }
  } else {
    // Keeps the handle's live connection; clears every option of the last request.
    curl_easy_reset(h);
  }

  Exchange ex;
  ex.max_body = request.max_body;
  ex.max_error_body = options_.max_error_body;
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  const auto timeout = request.timeout.value_or(options_.request_timeout);

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 4L);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // Objects are mostly MiBs: larger buffers than curl's defaults (16 KiB in, 64 KiB out) mean
  // fewer system calls and callbacks per object.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kSendBuffer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  // An announced length past the limit is refused before any of the body is read.
  if (request.max_body) {
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.max_body));
  }

  const std::string& m = request.method;
  const bool always_body = m == "POST" || m == "PUT" || m == "PATCH";
  const bool with_body = always_body || !request.body.empty();
  static const char kEmpty[] = "";

  curl_slist* list = nullptr;
  bool has_content_type = false;
  for (const auto& hd : request.headers) {
    if (iequals(hd.name, "Content-Type")) has_content_type = true;
    // "Name;" is curl's spelling of a header with an empty value.
    const std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
    list = curl_slist_append(list, line.c_str());
  }
  // No "Expect: 100-continue" round trip, and no form content type of curl's own.
  list = curl_slist_append(list, "Expect:");
  if (with_body && !has_content_type) list = curl_slist_append(list, "Content-Type:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  if (with_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(
        h, CURLOPT_POSTFIELDS,
        request.body.empty() ? kEmpty : reinterpret_cast<const char*>(request.body.data()));
    if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  long connects = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  if (connects > 0) {
    connections_opened_.fetch_add(static_cast<std::uint64_t>(connects), std::memory_order_relaxed);
  }
  // The handle must not keep pointers to this call's buffers.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(list);
  {
    std::lock_guard lock(impl_->pool_mutex);
    if (impl_->idle.size() < options_.max_idle_connections) {
      impl_->idle.push_back(h);
      h = nullptr;
    }
  }
  if (h != nullptr) curl_easy_cleanup(h);

  if (code != CURLE_OK && ex.error_body_cut) {
    ex.response.status = static_cast<int>(status);
    return std::move(ex.response);
  }
  if (code != CURLE_OK && (ex.too_large || code == CURLE_FILESIZE_EXCEEDED)) {
    return std::unexpected(Failure{
        FailureKind::Receive,
        "corpo della risposta oltre il limite di " + std::to_string(*request.max_body) + " byte",
        true});
  }
  if (code != CURLE_OK) {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return std::unexpected(Failure{classify(code, status), std::move(text)});
  }
  ex.response.status = static_cast<int>(status);
  return std::move(ex.response);
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

std::string status_text(int status) {
  std::string digits = std::to_string(status);
  const auto phrase = reason_phrase(status);
  return digits + " " +
         (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

std::string percent_encode(std::string_view text, bool keep_slash) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static const char hex[] = "0123456789ABCDEF";
  auto encode = [](std::string_view s, std::string& out) {
    for (unsigned char c : s) {
      if (ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      }
    }
  };
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    encode(k, out);
    out.push_back('=');
    encode(v, out);
  }
  return out;
}

velmora::Result<void, std::string> check_secure_address(std::string_view url) {
  global_init();
  const std::string invalid =
      "indirizzo non valido: serve un indirizzo completo che inizi con https://";
  CURLU* u = curl_url();
  if (u == nullptr) return std::unexpected(invalid);
  const std::string text(url);
  std::string scheme;
  std::string host;
  bool user_info = false;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* part = nullptr;
    // "http://localhost:1@evil.example/" names evil.example: what stands before '@' is user
    // information, which no address of ours carries.
    for (CURLUPart p : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
      if (curl_url_get(u, p, &part, 0) == CURLUE_OK) {
        user_info = true;
        curl_free(part);
      }
      part = nullptr;
    }
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      scheme = part;
      curl_free(part);
    }
    part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      host = part;
      curl_free(part);
    }
  }
  curl_url_cleanup(u);
  // curl needs "://" to take the scheme from the text rather than guess it.
  if (scheme.empty() || host.empty() || text.find("://") == std::string::npos) {
    return std::unexpected(invalid);
  }
  if (user_info) {
    return std::unexpected(std::string(
        "indirizzo non valido: un indirizzo con credenziali prima di '@' non è ammesso"));
  }
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme == "https") return {};
  if (scheme == "http") {
    std::string lower = host;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // curl writes IPv4 hosts in dotted form ("127.1" reads 127.0.0.1) and IPv6 in brackets.
    const bool ipv4 = !lower.empty() && lower.find_first_not_of("0123456789.") == std::string::npos;
    if (lower == "localhost" || (ipv4 && lower.starts_with("127.")) || lower == "[::1]") return {};
    return std::unexpected(
        std::string("indirizzo non sicuro: con http:// le credenziali viaggerebbero in chiaro; usa "
                    "https:// (http:// è ammesso solo verso 127.0.0.1, ::1 o localhost)"));
  }
  return std::unexpected(invalid);
}

}  // namespace velmora::http
