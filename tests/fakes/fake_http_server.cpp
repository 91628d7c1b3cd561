/*
 * Serves HTTP/1.1 on a loopback socket for tests, with one accept thread and one thread per
 * connection. A connection thread loops over its requests: a buffered reader takes the head and
 * the body, the request is logged, then a scripted fault or the handler of the first matching
 * route decides the answer. One mutex guards routes, faults, log and open sockets, and it is let
 * go while handlers run or bytes move. Stopping wakes the accept thread through a pipe and joins
 * it first, so the set of connections can no longer grow when their sockets are shut down and
 * their threads joined.
 */
#include "tests/fakes/fake_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "backends/http/http_client.hpp"

namespace velmora::testing {

namespace {

// Sizes are compared first because this form of std::equal reads as many characters from b as a
// has. The cast matters too: tolower on a negative char is undefined.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// -1 marks a character that is not a hex digit; form_decode tests for it before it combines two
// digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it is kept as it stands, so "50%" comes out unchanged, while
// "%41" gives 4 * 16 + 1 = 65, an 'A'.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Pairs are split before they are decoded, so an encoded '&' or '=' stays inside its name or
// value. "a=1&&b=x%26y&a=2&c" gives a="2", b="x&y" and c="": the empty pair is skipped, the later
// a replaces the earlier, and a name without '=' gets an empty value.
std::map<std::string, std::string> parse_pairs(std::string_view s) {
  std::map<std::string, std::string> out;
  while (!s.empty()) {
    const auto amp = s.find('&');
    std::string_view pair = s.substr(0, amp);
    s = amp == std::string_view::npos ? std::string_view{} : s.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first '=' separates, so "k=a=b" has the value "a=b".
    const auto eq = pair.find('=');
    out[form_decode(pair.substr(0, eq))] =
        eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return out;
}

// send may take only part of the data, so the loop goes on from what is left. MSG_NOSIGNAL turns a
// write to a closed peer into an error return; without it SIGPIPE would by default end the whole
// test process.
bool send_all(int fd, std::string_view data, int flags = 0) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | flags);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The head, then the body without copying it behind the head (MSG_MORE keeps
// the head from going out as a segment of its own).
bool send_answer(int fd, std::string_view head, std::string_view body) {
  // Without a body the head goes out without MSG_MORE, which would make the kernel hold it back
  // waiting for data that never comes.
  if (body.empty()) return send_all(fd, head);
  return send_all(fd, head, MSG_MORE) && send_all(fd, body);
}

// The head, then a body kept in a file, sent by the kernel from the file's
// pages without a copy in this process.
bool send_file_answer(int fd, std::string_view head, const FakeFileBody& body) {
  if (body.size == 0) return send_all(fd, head);
  if (!send_all(fd, head, MSG_MORE)) return false;
  // sendfile reads from and advances this local offset, not the descriptor's own position, so
  // several connections can send from the same descriptor at once.
  off_t at = static_cast<off_t>(body.offset);
  std::size_t left = body.size;
  while (left > 0) {
    const ssize_t n = ::sendfile(fd, body.fd, &at, left);
    // Zero means the file ended before the span did. The head has already announced the full size,
    // so the caller has to drop the connection.
    if (n <= 0) return false;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Request bodies at least this large are received into the connection's
// buffer of the last one: a fresh buffer per body costs a page fault per
// 4 KiB, more than the receive itself.
constexpr std::size_t kReusedBodyCapacity = 64 * 1024;

// What a pipe between a socket and a file is asked to hold: the largest an
// unprivileged process may set by default.
constexpr int kSplicePipeBytes = 1 << 20;

// Reads from a connection into a growing buffer.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  ~Reader() {
    for (int p : pipe_)
      if (p >= 0) ::close(p);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next n bytes into the file's span: what is buffered already by a
  // write, the rest moved from the socket to the file through a pipe, so the
  // bytes are copied once, by the kernel, into the file's pages. False when
  // the peer closed first or the file refused them; the connection is then
  // of no further use.
  bool into_file(const FakeFileBody& file, std::size_t n) {
    // One running file position, advanced by whichever path writes: the buffered bytes first, then
    // splice or the copying fallback. Each goes on exactly where the one before stopped.
    off_t at = static_cast<off_t>(file.offset);
    // At most n bytes leave the buffer; anything beyond them belongs to the next request on the
    // connection.
    const std::size_t buffered = std::min(n, buf_.size());
    if (!write_all(file.fd, std::string_view(buf_).substr(0, buffered), at)) return false;
    buf_.erase(0, buffered);
    std::size_t left = n - buffered;
    if (left == 0) return true;
    if (!open_pipe()) return copy_into(file.fd, left, at);
    while (left > 0) {
      // Never asks for more than is left of this body, so the start of a following request stays
      // in the socket.
      const ssize_t got = ::splice(fd_, nullptr, pipe_[1], nullptr, std::min(left, pipe_bytes_),
                                   SPLICE_F_MOVE | SPLICE_F_MORE);
      if (got < 0 && errno == EINTR) continue;
      // A socket that cannot be spliced (never the case for TCP): copied.
      if (got < 0 && errno == EINVAL && left == n - buffered) return copy_into(file.fd, left, at);
      if (got <= 0) return false;
      std::size_t in_pipe = static_cast<std::size_t>(got);
      // The pipe is emptied before the socket is read again. Bytes left in it would otherwise come
      // out ahead of a later body, since the pipe is kept for the life of the connection.
      while (in_pipe > 0) {
        const ssize_t put = ::splice(pipe_[0], nullptr, file.fd, &at, in_pipe, SPLICE_F_MOVE);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        in_pipe -= static_cast<std::size_t>(put);
      }
      left -= static_cast<std::size_t>(got);
    }
    return true;
  }

  // Bytes up to and including the delimiter; nullopt when the peer closed first.
  std::optional<std::string> until(std::string_view delim, std::size_t limit = 1 << 20) {
    for (;;) {
      const auto pos = buf_.find(delim);
      if (pos != std::string::npos) {
        std::string out = buf_.substr(0, pos + delim.size());
        buf_.erase(0, pos + delim.size());
        return out;
      }
      if (buf_.size() > limit || !fill()) return std::nullopt;
    }
  }
  // `reuse` lends its capacity when it is large enough for the bytes.
  std::optional<std::string> exactly(std::size_t n, std::string reuse = {}) {
    // Also covers n == 0, which returns an empty string without touching the socket.
    if (buf_.size() >= n) {
      std::string out = buf_.substr(0, n);
      buf_.erase(0, n);
      return out;
    }
    // Everything buffered belongs to these bytes; the rest is received
    // straight into place, so a large body is not copied through the buffer.
    std::string out;
    if (n >= kReusedBodyCapacity) {
      // Bodies of varying sizes: a buffer that grows in powers of two stops
      // growing after a few of them.
      out = std::move(reuse);
      // For n = 100000 the capacity doubles once from 65536 to 131072, and later bodies up to that
      // size fit without a new allocation. The old buffer is replaced rather than grown, as its
      // contents are not needed.
      if (out.capacity() < n) {
        std::size_t cap = kReusedBodyCapacity;
        while (cap < n) cap *= 2;
        out = std::string();
        out.reserve(cap);
      }
      out.assign(buf_);
    } else {
      out = std::move(buf_);
    }
    // The buffer's bytes are in `out` by now, and a moved-from string has unspecified contents, so
    // it is cleared before it is used again.
    buf_.clear();
    bool ok = true;
    // The bytes before this index came from the buffer; resize_and_overwrite preserves them and
    // receiving starts right after them.
    const std::size_t kept = out.size();
    // Not zeroed first: every byte is received over.
    out.resize_and_overwrite(n, [&](char* p, std::size_t) {
      std::size_t have = kept;
      while (have < n) {
        const ssize_t got = ::recv(fd_, p + have, n - have, 0);
        if (got <= 0) {
          // The callback can only return a length, so failure is carried out through `ok`; the
          // length returned covers just the bytes actually written.
          ok = false;
          return have;
        }
        have += static_cast<std::size_t>(got);
      }
      return have;
    });
    if (!ok) return std::nullopt;
    return out;
  }

 private:
  // Writes at `at` and moves it forward, leaving the descriptor's own position alone. The caller's
  // offset is therefore right for whatever writes next.
  static bool write_all(int fd, std::string_view bytes, off_t& at) {
    while (!bytes.empty()) {
      const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
      at += n;
    }
    return true;
  }
  // The slow path, through memory: used when no pipe can be made or the socket refuses to be
  // spliced. Receives are capped at `left` so that the next request is not swallowed.
  bool copy_into(int file, std::size_t left, off_t& at) {
    char tmp[65536];
    while (left > 0) {
      const ssize_t n = ::recv(fd_, tmp, std::min(left, sizeof tmp), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      if (!write_all(file, std::string_view(tmp, static_cast<std::size_t>(n)), at)) return false;
      left -= static_cast<std::size_t>(n);
    }
    return true;
  }
  // Made at the first body received into a file; false when it cannot be.
  bool open_pipe() {
    if (pipe_[0] >= 0) return true;
    if (::pipe2(pipe_, O_CLOEXEC) != 0) {
      // Back to -1, so that the destructor closes nothing and the next body tries again.
      pipe_[0] = pipe_[1] = -1;
      return false;
    }
    // A larger pipe takes more of the socket per call; the default one still works.
    const int size = ::fcntl(pipe_[1], F_SETPIPE_SZ, kSplicePipeBytes);
    // The kernel may round the size up and returns what it really set; on failure the initial
    // 65536 stays as the most to splice per call.
    if (size > 0) pipe_bytes_ = static_cast<std::size_t>(size);
    return true;
  }
  bool fill() {
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
  int pipe_[2] = {-1, -1};
  std::size_t pipe_bytes_ = 65536;
};

// Method names are compared with case, unlike header names.
bool method_matches(std::string_view rule, std::string_view method) {
  return rule == "*" || rule == method;
}

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::map<std::string, std::string> FakeRequest::query_params() const { return parse_pairs(query); }
std::map<std::string, std::string> FakeRequest::form_params() const { return parse_pairs(body); }

FakeResponse FakeResponse::text(int status, std::string body, std::string content_type) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

// Shares the stored bytes instead of copying them; the pointer keeps them alive until the answer
// has been sent, even if the handler's store drops them meanwhile.
FakeResponse FakeResponse::bytes(int status, std::shared_ptr<const std::string> body,
                                 std::string content_type) {
  FakeResponse r;
  r.status = status;
  r.shared_body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

FakeHttpServer::FakeHttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake server: socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one it chose.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fake server: bind/listen on 127.0.0.1 failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fake server: pipe failed");
  }
  // Started last, since the loop uses the listening socket and the wake pipe at once. The throws
  // above close the socket by hand because the destructor does not run for a constructor that
  // failed.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() { stop(); }

std::string FakeHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeHttpServer::route(std::string method, const std::string& path_pattern,
                           FakeHandler handler) {
  std::lock_guard lock(mutex_);
  // std::regex throws on a malformed pattern, in which case no route is added.
  routes_.push_back({std::move(method), std::regex(path_pattern), std::move(handler)});
}

void FakeHttpServer::fail(std::string method, std::string path_prefix, FakeFault fault,
                          std::size_t times) {
  std::lock_guard lock(mutex_);
  faults_.push_back({std::move(method), std::move(path_prefix), std::move(fault), times});
}

void FakeHttpServer::fail_always(std::string method, std::string path_prefix, FakeFault fault) {
  fail(std::move(method), std::move(path_prefix), std::move(fault), SIZE_MAX);
}

void FakeHttpServer::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

void FakeHttpServer::release_held() {
  std::lock_guard lock(mutex_);
  // A counter rather than a flag: each held connection waits for a change from the value it saw,
  // so a release frees those waiting now and a request held later waits anew.
  ++held_generation_;
  held_cv_.notify_all();
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  // A copy taken under the lock. An entry may still lack its body while its handler is running,
  // because the body is added only afterwards.
  return log_;
}

std::size_t FakeHttpServer::count(std::string_view method, std::string_view path_prefix) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const auto& r) {
    return method_matches(method, r.method) && r.path.starts_with(path_prefix);
  }));
}

void FakeHttpServer::set_log_body_limit(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  // Compared when a body is about to join its entry, so bodies already in the log are unaffected.
  log_body_limit_ = bytes;
}

void FakeHttpServer::set_body_sink(FakeBodySink sink) {
  std::lock_guard lock(mutex_);
  // Used only for bodies announced by Content-Length; chunked ones are read into memory
  // regardless.
  body_sink_ = std::move(sink);
}

void FakeHttpServer::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
  ++log_generation_;
}

void FakeHttpServer::stop() {
  // Only the first call does the work, so an explicit stop() followed by the destructor does not
  // join or close twice.
  if (stopping_.exchange(true)) return;
  const char c = 'x';
  // The accept thread sleeps in poll without a timeout; this byte is what wakes it.
  [[maybe_unused]] ssize_t ignored = ::write(wake_pipe_[1], &c, 1);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Shutdown makes a blocked receive return, but the descriptor is left open: its own connection
    // thread closes it.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    ++held_generation_;
    held_cv_.notify_all();
    workers.swap(workers_);
  }
  // Joined without the lock, because each connection thread takes it on its way out and would
  // otherwise deadlock with this one.
  for (auto& t : workers) t.join();
  // Connections accepted while the first ones were being joined.
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

std::uint16_t FakeHttpServer::unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // The port has to be read before the close, while the descriptor still has an address.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

void FakeHttpServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopping_ || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++accepted_;
    std::lock_guard lock(mutex_);
    // Checked again under the lock, so a connection accepted while the server is stopping is
    // closed here instead of getting a thread.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.insert(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

std::optional<FakeFault> FakeHttpServer::take_fault(const FakeRequest& req) {
  std::lock_guard lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!method_matches(it->method, req.method) || !req.path.starts_with(it->prefix)) continue;
    // Copied before the rule may be erased, which would destroy it. With times = 2 the first match
    // leaves 1 and the second removes the rule; SIZE_MAX is never counted down.
    FakeFault f = it->fault;
    if (it->left != SIZE_MAX && --it->left == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

FakeResponse FakeHttpServer::dispatch(FakeRequest& req) {
  // The handler is copied under the lock and called after it is released. Handlers can then run at
  // once on several connections and may call the server's own methods, which take the same
  // non-recursive mutex.
  FakeHandler handler;
  {
    std::lock_guard lock(mutex_);
    for (const auto& r : routes_) {
      std::smatch m;
      if (method_matches(r.method, req.method) && std::regex_match(req.path, m, r.pattern)) {
        // Stored as strings of their own. For the pattern "/files/(.*)" and the path "/files/a/b"
        // the single capture is "a/b"; a group that took no part gives an empty string, so
        // positions stay aligned with the pattern.
        for (std::size_t i = 1; i < m.size(); ++i) req.captures.push_back(m[i].str());
        handler = r.handler;
        break;
      }
    }
  }
  if (!handler) return FakeResponse::text(404, "no route");
  return handler(req);
}

void FakeHttpServer::serve(int fd) {
  Reader in(fd);
  // The last large body, once nothing holds it, for the next one.
  std::string spare;
  for (;;) {
    auto head = in.until("\r\n\r\n");
    if (!head) break;
    FakeRequest req;
    std::string_view h = *head;
    // Always found, since the head ends with the blank line it was read up to.
    const auto eol = h.find("\r\n");
    std::string_view line = h.substr(0, eol);
    const auto sp1 = line.find(' ');
    // The target lies between the first and the last blank. With fewer than two blanks the line
    // cannot be split into three parts and the connection is closed without an answer.
    const auto sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) break;
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    const auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    std::string_view rest = h.substr(eol + 2);
    while (!rest.empty()) {
      const auto e = rest.find("\r\n");
      std::string_view l = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
      if (l.empty()) break;
      const auto colon = l.find(':');
      if (colon == std::string_view::npos) continue;
      req.headers.emplace_back(trim(l.substr(0, colon)), trim(l.substr(colon + 1)));
    }
    // A client that sends this header may hold its body back until it gets the interim answer, so
    // it must go out before the body is read.
    if (auto expect = req.header("Expect"); expect && iequals(*expect, "100-continue")) {
      if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) break;
    }
    bool ok = true;
    // Chunked coding is looked at first, so a Content-Length sent beside it is ignored.
    if (auto te = req.header("Transfer-Encoding"); te && iequals(*te, "chunked")) {
      for (;;) {
        auto size_line = in.until("\r\n");
        if (!size_line) {
          ok = false;
          break;
        }
        // strtoul stops at the first character that is not a hex digit, so "1a;x=y" is read as 26
        // and the extension is passed over.
        const std::size_t n = std::strtoul(size_line->c_str(), nullptr, 16);
        if (n == 0) {
          // Trailers, then the blank line.
          while (auto t = in.until("\r\n")) {
            if (*t == "\r\n") break;
          }
          break;
        }
        // The two extra bytes are the line end after the chunk's data. They are consumed here so
        // that the next size line starts cleanly, and only the first n are appended.
        auto chunk = in.exactly(n + 2);
        if (!chunk) {
          ok = false;
          break;
        }
        req.body.append(*chunk, 0, n);
      }
    } else if (auto cl = req.header("Content-Length")) {
      const std::size_t length = std::strtoul(cl->c_str(), nullptr, 10);
      FakeBodySink sink;
      if (length > 0) {
        std::lock_guard lock(mutex_);
        // Copied out so that the sink runs without the lock, like a handler.
        sink = body_sink_;
      }
      if (sink) req.file_body = sink(req, length);
      // A span of another size is not used: the body then goes to memory, and file_body is cleared
      // so that the handler does not see a file that was never filled.
      if (req.file_body && req.file_body->size == length) {
        ok = in.into_file(*req.file_body, length);
      } else {
        req.file_body.reset();
        auto body = in.exactly(length, std::move(spare));
        if (!body) ok = false;
        if (body) req.body = std::move(*body);
      }
    }
    // A request whose body did not arrive whole is neither logged nor answered.
    if (!ok) break;

    // Logged before it is served; the body joins its entry once nothing
    // reads it any more, moved rather than copied (bodies may be large).
    std::size_t logged_at = 0;
    // The entry is found again by index and generation, not by pointer: the log may reallocate as
    // other connections append, and after clear_log the same index may belong to another request.
    std::uint64_t log_gen = 0;
    {
      FakeRequest logged;
      logged.method = req.method;
      logged.target = req.target;
      logged.path = req.path;
      logged.query = req.query;
      logged.headers = req.headers;
      std::lock_guard lock(mutex_);
      logged_at = log_.size();
      log_gen = log_generation_;
      log_.push_back(std::move(logged));
    }
    // Runs after the fault is chosen or the handler has returned, as it moves the body away. A
    // body over the limit stays in the request, where its buffer can still be reused; one taken by
    // the handler leaves the entry's body empty.
    const auto log_body = [&] {
      std::lock_guard lock(mutex_);
      if (log_gen == log_generation_ && logged_at < log_.size() && req.body.size() <= log_body_limit_)
        log_[logged_at].body = std::move(req.body);
    };
    if (auto fault = take_fault(req)) {
      log_body();
      if (fault->kind == FakeFault::Kind::Reset) {
        // Lingering with a zero timeout makes the close at the end of this function send a reset
        // instead of an orderly end of stream.
        linger lg{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        break;
      }
      if (fault->kind == FakeFault::Kind::Blackhole) {
        std::unique_lock lock(mutex_);
        // Read under the same lock as the wait, so a release cannot slip in between unnoticed. A
        // release made before this point does not count for this request.
        const auto gen = held_generation_;
        held_cv_.wait(lock, [&] { return held_generation_ != gen || stopping_; });
        break;
      }
      FakeResponse r = FakeResponse::text(fault->status, fault->body);
      std::string out = "HTTP/1.1 " + http::status_text(fault->status) + "\r\n";
      out += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(r.body.size()) +
             "\r\n\r\n" + r.body;
      if (!send_all(fd, out)) break;
      // A scripted status leaves the connection open, and the next request is read from it.
      continue;
    }

    FakeResponse r = dispatch(req);
    log_body();
    std::string out = "HTTP/1.1 " + http::status_text(r.status) + "\r\n";
    // A handler may set its own Content-Length, for instance to give the size of a resource in
    // answer to HEAD; adding a second one would contradict it.
    bool has_length = false;
    for (const auto& [k, v] : r.headers) {
      if (iequals(k, "Content-Length")) has_length = true;
      out += k + ": " + v + "\r\n";
    }
    if (!has_length) out += "Content-Length: " + std::to_string(r.sent_size()) + "\r\n";
    out += "\r\n";
    // HEAD gets the headers alone, whatever body the handler supplied. Otherwise a file body comes
    // before a shared one and that before a plain one, the same order sent_size() uses for the
    // length.
    const bool sent = req.method == "HEAD"       ? send_all(fd, out)
                      : r.file_body != nullptr ? send_file_answer(fd, out, *r.file_body)
                                               : send_answer(fd, out, r.sent_body());
    if (!sent) break;
    if (auto c = req.header("Connection"); c && iequals(*c, "close")) break;
    // Neither logged nor taken by the handler: kept for the next body.
    if (req.body.capacity() >= kReusedBodyCapacity) spare = std::move(req.body);
  }
  // Erased and closed under one lock, so stop() cannot shut down a descriptor number that has
  // already been closed and given to something else.
  std::lock_guard lock(mutex_);
  open_fds_.erase(fd);
  ::close(fd);
}

}  // namespace velmora::testing
