#pragma once

// A small HTTP/1.1 server for the fake services of the tests: it listens on 127.0.0.1 on
// a free port, answers each request from the first matching route, records every request
// it received and can be told to fail the next requests in scripted ways (a status, a
// reset connection, an answer that never comes).
//
// Contract:
// - Built listening; the destructor (or stop()) closes every connection and joins every
//   thread it started. One thread per connection; connections are kept alive, so the
//   client's connection reuse can be observed (connections_accepted()).
// - Any method name is accepted (PROPFIND, MKCOL...). Bodies are read by Content-Length or
//   chunked transfer coding. Handlers run on connection threads, possibly at once, and
//   guard their own state; the server's own state (routes, faults, log) is guarded here.
// - Nothing here sleeps on a timer: a held answer waits until the client gives up or the
//   test releases it.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::testing {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

// A body in a span of an open file, which the kernel sends straight from the
// file (sendfile) or receives straight into it (a body sink), so it is
// neither copied through nor held in this process's memory. The holder keeps
// the descriptor open for as long as it lives.
struct FakeFileBody {
  virtual ~FakeFileBody() = default;
  int fd = -1;
  std::uint64_t offset = 0;
  std::size_t size = 0;
};

struct FakeRequest {
  std::string method;
  std::string target;  // as sent: path and query, not decoded
  std::string path;    // the target before '?'
  std::string query;   // after '?', not decoded
  FakeHeaders headers;
  // A handler that keeps a large body may take it (take_body) instead of
  // copying it; the log then has none for that request.
  mutable std::string body;
  // The sub-matches of the route's pattern (whole match excluded).
  std::vector<std::string> captures;
  // The body when the server's body sink took it: received straight into
  // the sink's file (`body` is then empty).
  std::shared_ptr<const FakeFileBody> file_body;

  std::string take_body() const { return std::move(body); }
  // First header of that name, ASCII case ignored.
  std::optional<std::string> header(std::string_view name) const;
  // The query's pairs decoded by the form rules ('+' is a blank); a later pair wins.
  std::map<std::string, std::string> query_params() const;
  // The body read as form pairs, same rules.
  std::map<std::string, std::string> form_params() const;
};

struct FakeResponse {
  int status = 200;
  FakeHeaders headers;
  std::string body;
  // When set, the body sent instead of `body`: a stored file handed out as it
  // is, so a large download is neither copied nor held under a fake's lock.
  std::shared_ptr<const std::string> shared_body;
  // When set, the body sent instead of both: bytes kept in a file.
  std::shared_ptr<const FakeFileBody> file_body;

  std::string_view sent_body() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }
  std::size_t sent_size() const { return file_body ? file_body->size : sent_body().size(); }

  static FakeResponse text(int status, std::string body,
                           std::string content_type = "text/plain; charset=utf-8");
  static FakeResponse bytes(int status, std::shared_ptr<const std::string> body,
                            std::string content_type = "application/octet-stream");
  static FakeResponse json(int status, std::string body) {
    return text(status, std::move(body), "application/json");
  }
  static FakeResponse xml(int status, std::string body) {
    return text(status, std::move(body), "application/xml; charset=utf-8");
  }
};

using FakeHandler = std::function<FakeResponse(const FakeRequest&)>;

// Where a request's body of a known length goes instead of memory: given the
// request as far as its head, a span of a file to receive it into (its size
// the length), or none to read the body into `body` as usual. The body then
// goes from the socket to the file through a pipe, not through this process.
using FakeBodySink =
    std::function<std::shared_ptr<const FakeFileBody>(const FakeRequest& head, std::size_t length)>;

// How a scripted request fails.
struct FakeFault {
  enum class Kind {
    Status,     // answer with status and body instead of the route
    Reset,      // read the request, then reset the connection without an answer
    Blackhole,  // read the request and never answer (until release_held() or stop())
  };
  Kind kind = Kind::Status;
  int status = 500;
  std::string body;

  static FakeFault with_status(int status, std::string body = {}) {
    return {Kind::Status, status, std::move(body)};
  }
  static FakeFault reset() { return {Kind::Reset, 0, {}}; }
  static FakeFault blackhole() { return {Kind::Blackhole, 0, {}}; }
};

class FakeHttpServer {
 public:
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // method "*" matches every method; the pattern must match the whole path. Routes are
  // tried in the order added; no match answers 404.
  void route(std::string method, const std::string& path_pattern, FakeHandler handler);

  // The next `times` requests whose method matches ("*" for any) and whose path starts
  // with path_prefix fail with the fault; they are still logged. Rules are tried in the
  // order added.
  void fail(std::string method, std::string path_prefix, FakeFault fault, std::size_t times = 1);
  void fail_always(std::string method, std::string path_prefix, FakeFault fault);
  void clear_faults();
  // Lets every held (blackholed) connection go: it is closed without an answer.
  void release_held();

  std::vector<FakeRequest> requests() const;
  // Requests whose method matches ("*" any) and whose path starts with the prefix.
  std::size_t count(std::string_view method = "*", std::string_view path_prefix = "") const;
  void clear_log();
  // Bodies longer than this are left out of the log (the entry keeps the
  // rest): a fake that stores large uploads itself need not hold them twice.
  void set_log_body_limit(std::size_t bytes);
  // Set before the first request that should use it.
  void set_body_sink(FakeBodySink sink);
  std::size_t connections_accepted() const { return accepted_.load(); }

  void stop();

  // A loopback port on which nothing listens (bound, then closed): connections to it are
  // refused.
  static std::uint16_t unused_port();

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    FakeHandler handler;
  };
  struct FaultRule {
    std::string method;
    std::string prefix;
    FakeFault fault;
    std::size_t left;  // SIZE_MAX: always
  };

  void accept_loop();
  void serve(int fd);
  std::optional<FakeFault> take_fault(const FakeRequest& req);
  FakeResponse dispatch(FakeRequest& req);

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};

  mutable std::mutex mutex_;  // guards everything below
  std::vector<Route> routes_;
  std::vector<FaultRule> faults_;
  std::vector<FakeRequest> log_;
  // Raised by clear_log, so a body never joins an entry of an earlier log.
  std::uint64_t log_generation_ = 0;
  std::size_t log_body_limit_ = SIZE_MAX;
  FakeBodySink body_sink_;
  std::set<int> open_fds_;
  std::vector<std::thread> workers_;
  std::condition_variable held_cv_;
  std::uint64_t held_generation_ = 0;
};

}  // namespace velmora::testing
