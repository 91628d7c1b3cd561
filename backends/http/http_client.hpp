#pragma once

// The HTTP client every network store and the vendor's client send their requests through.
//
// Contract:
// - One HttpClient per store (or per signed-in session), shared through std::shared_ptr.
//   send() may be called from any number of threads at once; each call is one blocking
//   exchange. The client keeps idle connections and reuses them across its requests
//   (easy handles are pooled, each keeping its own connection), so a store with k requests
//   in flight opens about k connections, not one per request. A connection idle for more
//   than 118 s is not reused (libcurl's default limit, kept: servers and middleboxes drop
//   idle connections, often silently); the first requests after such a pause connect again.
// - Every request has a whole-request time limit (the client's, or the request's own) and
//   a connect time limit. TLS peers are always verified against the system's CA store;
//   there is no switch to turn that off. Redirects are not followed (a redirect is an
//   answer like any other), so credentials never go to a host the caller did not name.
// - send() succeeds whenever an answer arrived whole, whatever its status: the caller
//   decides what a status means (is_success() is the only rule for success: 2xx).
//   Failures are classed so callers can map them: no connection or a time limit is
//   Offline material; a failure while sending, while reading the answer, or a bad URL are
//   told apart.
// - Nothing here logs, and no failure text carries a header value, so credentials in
//   headers never leak into errors.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/bytes.hpp"
#include "types/result.hpp"

namespace velmora::http {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

struct Request {
  Request() = default;
  Request(std::string method_, std::string url_, std::vector<Header> headers_ = {},
          ByteView body_ = {})
      : method(std::move(method_)),
        url(std::move(url_)),
        headers(std::move(headers_)),
        body(body_) {}

  // Any method name: GET, PUT, DELETE, POST, HEAD, PROPFIND, MKCOL...
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  // Borrowed for the call. POST, PUT and PATCH always send a body (maybe empty, with
  // "Content-Length: 0"); other methods send one when it is not empty. No Content-Type is
  // added: the caller sets it when the protocol wants one.
  ByteView body;
  // Overrides the client's whole-request limit for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // An answer body longer than this fails while it is read (Receive, body_too_large),
  // without reading the rest. Every answer that is read into memory to be parsed (listing
  // pages, token and account answers) sets one.
  std::optional<std::size_t> max_body;
};

struct Response {
  int status = 0;
  // In arrival order, names as the server wrote them (final answer only, no 1xx).
  std::vector<Header> headers;
  Bytes body;

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
  std::string body_text() const { return to_string(body); }
};

enum class FailureKind {
  Connect,     // no connection could be made (refused, unreachable, name not resolved)
  Timeout,     // the whole-request or the connect limit passed
  Send,        // the connection failed before an answer began (while sending)
  Receive,     // the connection failed while the answer was being read
  InvalidUrl,  // the URL cannot be parsed or names a scheme other than http/https
  Tls,         // the TLS handshake or the peer's certificate was refused
  Other,
};

struct Failure {
  FailureKind kind = FailureKind::Other;
  // One line: what failed, with the library's reason; never a header value.
  std::string text;
  // The answer body passed the request's max_body.
  bool body_too_large = false;

  // A failed connection or a time limit: the server cannot be reached now.
  bool is_connect_or_timeout() const {
    return kind == FailureKind::Connect || kind == FailureKind::Timeout;
  }
};

template <class T>
using Result = velmora::Result<T, Failure>;

struct ClientOptions {
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // Idle connections kept for reuse; at least the most requests the store has in flight at
  // once, or a burst that ends all at once closes the surplus and the next burst opens them
  // again.
  std::size_t max_idle_connections = 128;
  // An answer outside 2xx keeps at most this much of its body (the rest is not read, and
  // the answer stands with its status): error bodies are only ever quoted.
  std::size_t max_error_body = 64 * 1024;
};

class HttpClient {
 public:
  static Result<std::shared_ptr<HttpClient>> create(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Result<Response> send(const Request& request);

  // Connections opened by all requests so far (a reused connection is not counted).
  std::uint64_t connections_opened() const {
    return connections_opened_.load(std::memory_order_relaxed);
  }
  const ClientOptions& options() const { return options_; }

  struct Impl;

 private:
  explicit HttpClient(ClientOptions options);

  // Constant after construction.
  ClientOptions options_;
  std::unique_ptr<Impl> impl_;
  std::atomic<std::uint64_t> connections_opened_{0};
};

using HttpClientPtr = std::shared_ptr<HttpClient>;

// Limits of answers read whole into memory to be parsed: a listing page of a paged
// listing, a WebDAV PROPFIND answer (one folder, unpaged: up to about a million entries),
// a token or account answer.
inline constexpr std::size_t kMaxPageBody = std::size_t{32} << 20;
inline constexpr std::size_t kMaxPropfindBody = std::size_t{256} << 20;
inline constexpr std::size_t kMaxSmallAnswer = std::size_t{1} << 20;

// 200 to 299.
inline bool is_success(int status) { return status >= 200 && status <= 299; }

// The standard reason phrase of a status ("Internal Server Error" for 500); empty when the
// code has none.
std::string_view reason_phrase(int status);

// "500 Internal Server Error"; a code without a phrase: "599 <unknown status code>".
std::string status_text(int status);

// Percent-encodes every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~); with
// keep_slash, '/' stays as it is (for URL paths).
std::string percent_encode(std::string_view text, bool keep_slash = false);

// Pairs joined by the application/x-www-form-urlencoded rules ("a=b&c=d", blanks as '+').
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

// An address that will carry a secret (credentials, a token): https://, or http:// only
// towards a loopback host (127.0.0.0/8, ::1, localhost). Otherwise the Italian text to show
// where the address was entered.
velmora::Result<void, std::string> check_secure_address(std::string_view url);

}  // namespace velmora::http
