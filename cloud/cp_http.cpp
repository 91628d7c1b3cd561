#include "cloud/cp_http.hpp"

#include <curl/curl.h>

#include <mutex>
#include <vector>

namespace velmora::cloud {
namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void curl_global() { static CurlGlobal g; }

// Reads the answer; the body only when asked, and at most max_body bytes.
struct Sink {
  const CpRequest* request;
  CpAnswer* answer;
  bool head_done = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (!s->request->read_body) return len;  // drained, so the connection stays usable
  if (s->answer->body.size() + len > s->request->max_body) {
    s->answer->body_too_large = true;
    return 0;  // stops the transfer at once
  }
  s->answer->body.insert(s->answer->body.end(), data, data + len);
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  // The blank line ends a head; a 1xx head is followed by another.
  if (len <= 2 && (len == 0 || data[0] == '\r' || data[0] == '\n')) s->head_done = true;
  return len;
}

// Connections are kept in one cache shared by all handles of the client.
class CurlClient final : public CpHttp {
 public:
  explicit CurlClient(std::chrono::milliseconds limit) : limit_(limit) {
    share_ = curl_share_init();
    if (share_ != nullptr) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlClient::lock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlClient::unlock);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  ~CurlClient() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }

  bool ok() const { return share_ != nullptr; }

  StorageResult<CpAnswer> send(const CpRequest& r) override {
    CURL* h = take();
    if (h == nullptr) return std::unexpected(StorageError::backend("HTTP client unavailable"));
    CpAnswer answer;
    Sink sink{&r, &answer};
    curl_slist* headers = nullptr;
    std::string auth;
    if (r.bearer) {
      auth = "Authorization: Bearer " + *r.bearer;
      headers = curl_slist_append(headers, auth.c_str());
    }
    // No content type unless the call gives one; no 100-continue round trip.
    const std::string ct = "Content-Type: " + r.content_type.value_or("");
    headers = curl_slist_append(headers, r.content_type ? ct.c_str() : "Content-Type:");
    headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.value_or(limit_).count()));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(h, CURLOPT_SHARE, share_);
    if (r.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      const Bytes empty;
      const Bytes& body = r.body ? *r.body : empty;
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS,
                       body.empty() ? "" : reinterpret_cast<const char*>(body.data()));
      if (r.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    const CURLcode rc = curl_easy_perform(h);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    curl_slist_free_all(headers);
    give_back(h);

    answer.status = static_cast<int>(code);
    if (rc == CURLE_OK) return answer;
    if (rc == CURLE_WRITE_ERROR && answer.body_too_large) return answer;
    switch (rc) {
      case CURLE_OPERATION_TIMEDOUT:
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_SEND_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_SSL_CONNECT_ERROR:
        return std::unexpected(StorageError::offline());
      case CURLE_RECV_ERROR:
      case CURLE_PARTIAL_FILE:
        // Lost before the head arrived: the service went away; after it, the
        // body could not be read.
        if (!sink.head_done) return std::unexpected(StorageError::offline());
        if (!r.read_body) return answer;
        return std::unexpected(StorageError::backend("error reading response body"));
      default:
        return std::unexpected(StorageError::backend(curl_easy_strerror(rc)));
    }
  }

 private:
  // One lock per kind of shared data: curl may hold one while taking another.
  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* self) {
    static_cast<CurlClient*>(self)->share_mutex_[d % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data d, void* self) {
    static_cast<CurlClient*>(self)->share_mutex_[d % kLocks].unlock();
  }
  static constexpr int kLocks = CURL_LOCK_DATA_LAST;

  CURL* take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* h) {
    std::lock_guard lock(mutex_);
    idle_.push_back(h);
  }

  const std::chrono::milliseconds limit_;
  CURLSH* share_ = nullptr;
  std::mutex share_mutex_[kLocks];
  std::mutex mutex_;
  std::vector<CURL*> idle_;
};

}  // namespace

StorageResult<CpHttpPtr> make_cp_http(std::chrono::milliseconds limit) {
  curl_global();
  if (limit.count() <= 0)
    return std::unexpected(StorageError::backend("HTTP client: time limit not valid"));
  auto c = std::make_shared<CurlClient>(limit);
  if (!c->ok()) return std::unexpected(StorageError::backend("HTTP client could not be built"));
  return c;
}

std::string_view http_reason_phrase(int s) {
  switch (s) {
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
      return "<unknown status code>";
  }
}

}  // namespace velmora::cloud
