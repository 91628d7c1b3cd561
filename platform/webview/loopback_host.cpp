#include "platform/webview/loopback_host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/webview/json_guard.hpp"
#include "platform/webview/websocket.hpp"

namespace velmora::platform::webview {

struct LoopbackHost::Stream {
  std::deque<std::string> lines;
  bool closed = false;
};

std::string random_token() {
  unsigned char raw[32];
  std::size_t got = 0;
  while (got < sizeof raw) {
    auto n = getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

namespace {

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A connection that has not shown the token gets little: a small first
// message, a few seconds, and a place among a few others like it. Without
// these, idle connections each held a thread and up to a whole message's
// buffer, and enough of them ended the process.
constexpr std::size_t kMaxSocketMessage = kMaxCallBytes;
constexpr std::size_t kMaxFirstMessage = 4096;
constexpr std::size_t kMaxUpgradeHead = 8192;
constexpr std::size_t kMaxUnprovenSockets = 16;
constexpr std::size_t kMaxStreams = 8;
constexpr auto kProveWithin = std::chrono::seconds(10);
// Out of descriptors (or threads): the listener is left alone this long, as
// the connection it reports stays pending and polling it again at once spun.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

bool out_of_resources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

// One page's WebSocket. Its own thread answers the opening; from then on the
// main loop reads the connection, so the bytes of a command wake the main
// thread, which decodes the command, runs it and writes its answer in the
// same turn. Reading on the socket's thread and posting each command to the
// main loop woke two threads per call, and on a busy machine the second
// wake-up was much of the host's slowest calls.
// A frame is written by whoever sends it, at once and without waiting. What
// the connection does not take at once is queued, and the socket's thread
// writes it, waiting for the browser with nothing locked; frames sent
// meanwhile queue behind it, so the order holds and neither the main thread
// nor an emitter ever waits for the browser. An open page is waited for as
// long as it stays still (a busy tab, a loaded machine): ending its
// connection would lose what is queued for it without a word.
struct LoopbackHost::Socket {
  int fd = -1;
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::mutex mu;
  std::deque<std::string> out;  // frames not yet written (the first may be a frame's rest)
  bool writing = false;         // the socket's thread is writing, mu released
  bool closing = false;         // only control frames go out now
  bool close_sent = false;      // a close frame went: nothing may follow it
  bool read_ended = false;      // the main loop stopped reading: the connection ends
  std::atomic<bool> done{false};
  std::thread thread;
  GSource* watch = nullptr;  // the main loop's watch on fd; the socket's thread's

  // The reading side: the socket's thread's until the watch is attached, the
  // main thread's after.
  ws::Decoder decoder{kMaxFirstMessage, kMaxSocketMessage};
  std::vector<ws::Message> inbox;  // decoded; those from taken on not yet handled
  std::size_t taken = 0;
  bool authed = false;
  bool reading = true;
  std::atomic<bool> proven{false};  // authed, as the socket's thread sees it
  bool counted = true;              // still among the host's unproven connections (under its mu_)

  explicit Socket(int f) : fd(f) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }
  void signal() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  }
  // From any thread; dropped once the connection is closing.
  void send(std::string frame) {
    {
      std::lock_guard lk(mu);
      if (closing) return;
      if (!write_now(frame)) return;
    }
    signal();
  }
  // Control frames, also while closing; a last one (the close) ends what may
  // be sent.
  void put(std::string frame, bool last = false) {
    {
      std::lock_guard lk(mu);
      if (close_sent) return;
      if (last) closing = close_sent = true;
      if (!write_now(frame)) return;
    }
    signal();
  }
  // The main thread: nothing more is read; the socket's thread ends the
  // connection once what is queued went out.
  void stop_reading() {
    reading = false;
    inbox.clear();
    taken = 0;
    {
      std::lock_guard lk(mu);
      read_ended = true;
    }
    signal();
  }
  void shut() {
    {
      std::lock_guard lk(mu);
      closing = true;
    }
    signal();
  }
  // Writes every queued frame, waiting for the browser with mu released;
  // false when the connection failed.
  bool drain() {
    std::unique_lock lk(mu);
    while (!out.empty()) {
      std::string f = std::move(out.front());
      out.pop_front();
      writing = true;
      lk.unlock();
      const bool ok = write_all(f);
      wipe(f);  // answers carry keys
      lk.lock();
      writing = false;
      if (!ok) return false;
    }
    return true;
  }

 private:
  // The socket's thread, mu released. While the connection is open it waits
  // for the browser without a limit, and looks again when woken; once the
  // connection is ending, the socket's send time limit bounds each wait, so a
  // page that stopped reading holds no stop.
  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
      {
        std::lock_guard lk(mu);
        if (closing || read_ended) return send_all(fd, bytes);
      }
      pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return false;
      if (p[1].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto r = ::read(wake, &count, sizeof count);
      }
    }
    return true;
  }
  // Under mu. Writes what the connection takes of frame now and queues the
  // rest; behind frames already queued or being written it only queues.
  // True when it queued a rest, for which the socket's thread must be woken
  // (a frame queued behind others is written by the same drain as they are).
  // A broken connection leaves the rest queued too: the socket's thread then
  // fails on it and ends the connection.
  bool write_now(std::string& frame) {
    if (writing || !out.empty()) {
      out.push_back(std::move(frame));
      return false;
    }
    std::size_t at = 0;
    while (at < frame.size()) {
      const ssize_t n = ::send(fd, frame.data() + at, frame.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    if (at == frame.size()) {
      wipe(frame);  // answers carry keys
      return false;
    }
    frame.erase(0, at);
    out.push_back(std::move(frame));
    return true;
  }
};

struct LoopbackHost::Reads {
  std::mutex mu;
  std::condition_variable cv;
  int under_way = 0;
  bool closed = false;
};

namespace {

// The watch on a socket: ready when the connection has bytes, or at once for
// what came with the opening.
gboolean dispatch_watch(GSource* source, GSourceFunc callback, gpointer data) {
  g_source_set_ready_time(source, -1);
  return callback(data);
}
GSourceFuncs watch_funcs = {nullptr, nullptr, dispatch_watch, nullptr, nullptr, nullptr};

// Sends a file or a short text uncompressed. The server compresses a text
// answer itself when the browser accepts it, with brotli at its slowest
// setting: the page's 60 KB script took 70 ms where sending it plainly takes
// 2, and each small error text paid the compressor's set-up. On loopback the
// bytes saved buy nothing. An answer of known length from a provider is sent
// as it is.
void set_plain(httplib::Response& res, std::string body, const std::string& content_type) {
  if (body.empty()) {
    res.set_content(std::string(), content_type);
    return;
  }
  // Cleared when the answer is gone: a command's answer may carry a key.
  struct Held {
    std::string text;
    ~Held() { wipe(text); }
  };
  auto held = std::make_shared<const Held>(Held{std::move(body)});
  res.set_content_provider(held->text.size(), content_type,
                           [held](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(held->text.data() + offset, length);
                           });
}

}  // namespace

namespace http_detail {

using Clock = std::chrono::steady_clock;

// httplib reads, routes and answers a request we have read whole ourselves,
// so that a connection that is idle, or slow to send its request, holds no
// thread: the library's own loop gave each connection a worker of a pool of
// 32 for as long as it stayed open, and 40 idle ones stopped the page.
class PageServer final : public httplib::Server {
 public:
  // The library ends an answer being written when it sees no listening socket.
  void set_listening(int fd) { svr_sock_ = fd; }
  bool serve(httplib::Stream& strm, bool& closed) { return process_request(strm, false, closed, nullptr); }
};

// One whole request, read from memory; the answer goes to the connection,
// waiting a bounded time for a client that reads slowly.
class RequestStream final : public httplib::Stream {
 public:
  RequestStream(int fd, std::string_view request) : fd_(fd), in_(request) {}
  bool is_readable() const override { return !in_.empty(); }
  bool is_writable() const override { return wait_writable(); }
  ssize_t read(char* ptr, std::size_t size) override {
    const std::size_t n = std::min(size, in_.size());
    std::memcpy(ptr, in_.data(), n);
    in_.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, std::size_t size) override {
    std::size_t at = 0;
    while (at < size) {
      const ssize_t n = ::send(fd_, ptr + at, size - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        at += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable()) continue;
      return -1;
    }
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  int socket() const override { return fd_; }

 private:
  bool wait_writable() const {
    pollfd p{fd_, POLLOUT, 0};
    int n;
    do n = ::poll(&p, 1, 5000);
    while (n < 0 && errno == EINTR);
    return n > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
  }
  int fd_;
  std::string_view in_;
};

// The value of header `name` (any case) in a request head, without the
// spaces around it; nullopt when it is not there.
std::optional<std::string_view> header_value(std::string_view head, std::string_view name) {
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end == std::string_view::npos ? head.npos : end - start);
    const std::size_t colon = line.find(':');
    if (colon == name.size() &&
        std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return v;
    }
    at = end;
  }
  return std::nullopt;
}

}  // namespace http_detail

using namespace http_detail;

// The HTTP side. One thread holds every connection that waits for a request
// (accepting, reading, timing out); a whole request goes to a worker, which
// answers it through httplib and hands the connection back. Requests that
// show the token go first, and those that do not (the page's files, refused
// calls) never take more than half the workers.
struct LoopbackHost::Http {
  static constexpr std::size_t kWorkers = 32;
  static constexpr std::size_t kPlainWorkers = kWorkers / 2;
  static constexpr std::size_t kMaxConnections = 256;  // waiting for a request
  static constexpr std::size_t kMaxHead = 16384;
  static constexpr auto kHeadTime = std::chrono::seconds(5);     // from a request's first byte
  static constexpr auto kIdleUnproven = std::chrono::seconds(10);  // never showed the token
  static constexpr auto kKeepAlive = std::chrono::seconds(30);

  struct Conn {
    int fd;
    std::string in;             // bytes read and not yet answered
    std::size_t request = 0;    // length of the whole request at in's front, once complete
    bool urgent = false;        // that request shows the token
    bool trusted = false;       // some request on this connection showed it
    bool ended = false;         // the client sends nothing more
    bool is_upload = false;     // the request is an upload's head; its body is read by the worker
    std::uint64_t upload = 0;   // that body's length
    Clock::time_point since;    // accepted or last answered
    Clock::time_point started;  // the first byte of the request being read
    explicit Conn(int f) : fd(f), since(Clock::now()) {}
    ~Conn() {
      wipe(in);
      ::close(fd);
    }
    Clock::time_point deadline() const {
      if (!in.empty()) return started + kHeadTime;
      return since + (trusted ? Clock::duration(kKeepAlive) : Clock::duration(kIdleUnproven));
    }
  };
  using ConnPtr = std::shared_ptr<Conn>;

  LoopbackHost& host;
  PageServer server;
  int listen_fd = -1;
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::thread front;
  std::vector<std::thread> workers;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::deque<ConnPtr> urgent, plain;  // whole requests waiting for a worker
  std::deque<ConnPtr> back;           // answered, waiting for the next request
  std::vector<ConnPtr> busy;          // being answered
  std::size_t plain_busy = 0;

  explicit Http(LoopbackHost& h) : host(h) {}
  ~Http() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake >= 0) ::close(wake);
  }

  void signal() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  }

  // Starts the threads; false when none could be started.
  bool run() {
    server.set_listening(listen_fd);
    try {
      front = std::thread([this] { read_requests(); });
    } catch (const std::system_error&) {
      return false;
    }
    for (std::size_t i = 0; i < kWorkers; ++i) {
      try {
        workers.emplace_back([this] { answer_requests(); });
      } catch (const std::system_error&) {
        break;  // fewer workers still answer
      }
    }
    return !workers.empty();
  }

  void stop() {
    {
      std::lock_guard lk(mu);
      stopping = true;
      // A worker writing to a client that does not read stops at once.
      for (auto& c : busy) ::shutdown(c->fd, SHUT_RDWR);
    }
    server.set_listening(-1);
    signal();
    cv.notify_all();
    if (front.joinable()) front.join();
    for (auto& w : workers)
      if (w.joinable()) w.join();
    workers.clear();
    std::lock_guard lk(mu);
    urgent.clear();
    plain.clear();
    back.clear();
    busy.clear();
  }

  // What a request needs: nullopt while more is to come, 0 when the
  // connection is to be refused (the answer already sent), else the whole
  // request's length.
  std::optional<std::size_t> complete(Conn& c) {
    const std::size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (c.in.size() > kMaxHead) return refuse(c, "431 Request Header Fields Too Large");
      return std::nullopt;
    }
    if (end > kMaxHead) return refuse(c, "431 Request Header Fields Too Large");
    const std::string_view head(c.in.data(), end + 2);
    if (is_upload_request(head)) return upload_head(c, head, end);
    // The page sends whole bodies with their length; a body in chunks is
    // nothing of ours.
    if (header_value(head, "Transfer-Encoding")) return refuse(c, "400 Bad Request");
    std::size_t length = 0;
    if (auto v = header_value(head, "Content-Length")) {
      auto r = std::from_chars(v->data(), v->data() + v->size(), length);
      if (r.ec != std::errc{} || r.ptr != v->data() + v->size()) return refuse(c, "400 Bad Request");
      if (length > kMaxCallBytes) return refuse(c, "413 Payload Too Large");
    }
    if (c.in.size() < end + 4 + length) return std::nullopt;
    auto token = header_value(head, kTokenHeader);
    c.urgent = token && host.token_ok(std::string(*token));
    c.trusted = c.trusted || c.urgent;
    return end + 4 + length;
  }
  static bool is_upload_request(std::string_view head) {
    const std::string_view line = head.substr(0, head.find("\r\n"));
    const std::size_t from = line.find(' ');
    if (from == std::string_view::npos) return false;
    std::string_view target = line.substr(from + 1);
    target = target.substr(0, target.find(' '));
    target = target.substr(0, target.find('?'));
    return target == kUploadPath;
  }
  // An upload is judged on its head alone: nothing of a body that is not
  // taken is read, and a body that is goes to a file, never whole into
  // memory.
  std::optional<std::size_t> upload_head(Conn& c, std::string_view head, std::size_t end) {
    const std::string host_header(header_value(head, "Host").value_or(""));
    const std::string origin(header_value(head, "Origin").value_or(""));
    if (!host.allowed_host(host_header, origin)) return refuse(c, "403 Forbidden");
    const auto token = header_value(head, kTokenHeader);
    if (!token || !host.token_ok(std::string(*token))) return refuse(c, "401 Unauthorized");
    if (!head.starts_with("POST ")) return refuse(c, "405 Method Not Allowed");
    if (header_value(head, "Transfer-Encoding")) return refuse(c, "411 Length Required");
    const auto v = header_value(head, "Content-Length");
    if (!v) return refuse(c, "411 Length Required");
    std::uint64_t length = 0;
    auto r = std::from_chars(v->data(), v->data() + v->size(), length);
    if (r.ec != std::errc{} || r.ptr != v->data() + v->size()) return refuse(c, "400 Bad Request");
    const std::uint64_t limit = host.upload_limit();
    if (limit == 0) return refuse(c, "404 Not Found");
    if (length > limit) return refuse(c, "413 Payload Too Large");
    c.is_upload = true;
    c.upload = length;
    c.urgent = c.trusted = true;
    return end + 4;
  }
  // The worker's part of an upload: the body into a file, then the ticket.
  // The connection ends after the answer.
  void serve_upload(Conn& c) {
    const std::string_view request(c.in);
    std::string_view already = request.substr(c.request);
    if (already.size() > c.upload) already = already.substr(0, c.upload);
    if (already.size() < c.upload) {
      if (auto expect = header_value(request.substr(0, c.request), "Expect");
          expect && expect->size() == 12 && std::equal(expect->begin(), expect->end(), "100-continue", [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == b;
          }))
        send_waiting(c.fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    const auto ticket = host.receive_upload(c.fd, already, c.upload);
    std::string answer;
    if (ticket) {
      const std::string body = nlohmann::json{{"upload", *ticket}}.dump();
      answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\n"
               "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    } else {
      answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    send_waiting(c.fd, answer);
  }
  // Writes to a non-blocking connection, waiting a bounded time for a
  // client that reads slowly.
  static bool send_waiting(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 5000) > 0) continue;
      }
      return false;
    }
    return true;
  }
  static std::size_t refuse(Conn& c, std::string_view status) {
    const std::string answer = "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    [[maybe_unused]] auto n = ::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return 0;
  }

  // The front thread.
  void read_requests() {
    std::vector<ConnPtr> conns;
    Clock::time_point paused_until{};
    std::vector<pollfd> polls;
    auto hand_over = [&](const ConnPtr& c) {
      std::lock_guard lk(mu);
      (c->urgent ? urgent : plain).push_back(c);
      cv.notify_one();
    };
    // Reads what a connection has; false when it is to be closed.
    auto take = [&](const ConnPtr& c) {
      char buf[16384];
      for (;;) {
        const ssize_t n = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          if (c->in.empty()) c->started = Clock::now();
          c->in.append(buf, static_cast<std::size_t>(n));
          if (c->in.size() > kMaxHead + kMaxCallBytes + 4) break;  // complete() refuses it
          if (static_cast<std::size_t>(n) < sizeof buf) break;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        ::explicit_bzero(buf, sizeof buf);
        // A client that ended its side after a whole request still gets
        // the answer; the connection ends after it.
        if (n == 0) c->ended = true;
        return n == 0 || errno == EAGAIN || errno == EWOULDBLOCK;
      }
      ::explicit_bzero(buf, sizeof buf);
      return true;
    };
    // A connection is waiting to be answered once its request is whole.
    auto settle = [&](const ConnPtr& c) {
      auto need = complete(*c);
      if (!need) return !c->ended;
      if (*need == 0) return false;
      c->request = *need;
      hand_over(c);
      return false;  // no longer the front's
    };
    // Makes room for one more: the oldest connection that never showed the
    // token, an idle one first.
    auto make_room = [&] {
      auto pick = conns.end();
      for (auto it = conns.begin(); it != conns.end(); ++it) {
        if ((*it)->trusted) continue;
        if (pick == conns.end() || ((*it)->in.empty() && !(*pick)->in.empty()) ||
            ((*it)->in.empty() == (*pick)->in.empty() && (*it)->since < (*pick)->since))
          pick = it;
      }
      if (pick == conns.end()) return false;
      conns.erase(pick);
      return true;
    };
    for (;;) {
      {
        std::lock_guard lk(mu);
        if (stopping) return;
        while (!back.empty()) {
          ConnPtr c = std::move(back.front());
          back.pop_front();
          // A request that came behind the one answered may be whole already.
          if (c->in.empty() || [&] {
                auto need = complete(*c);
                if (!need) return true;
                if (*need == 0) return false;
                c->request = *need;
                (c->urgent ? urgent : plain).push_back(c);
                cv.notify_one();
                return false;
              }()) {
            if (!c->in.empty()) c->started = Clock::now();
            conns.push_back(std::move(c));
          }
        }
      }
      const auto now = Clock::now();
      const bool accepting = now >= paused_until;
      auto next = now + std::chrono::seconds(1);
      if (!accepting) next = std::min(next, paused_until);
      polls.clear();
      polls.push_back({wake, POLLIN, 0});
      polls.push_back({accepting ? listen_fd : -1, POLLIN, 0});
      for (auto& c : conns) {
        polls.push_back({c->fd, POLLIN, 0});
        next = std::min(next, c->deadline());
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
      if (::poll(polls.data(), polls.size(), static_cast<int>(std::max<long long>(wait, 0) + 1)) < 0 &&
          errno != EINTR)
        return;
      if (polls[0].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(wake, &count, sizeof count);
      }
      // Reads first, so that a connection closed below is not looked at.
      std::vector<ConnPtr> kept;
      kept.reserve(conns.size());
      const auto at = Clock::now();
      for (std::size_t i = 0; i < conns.size(); ++i) {
        const ConnPtr& c = conns[i];
        if (polls[i + 2].revents != 0) {
          if (!take(c) || !settle(c)) continue;
        }
        if (at >= c->deadline()) continue;  // too slow, or idle too long
        kept.push_back(c);
      }
      conns.swap(kept);
      if (accepting && polls[1].revents != 0) {
        for (;;) {
          const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (out_of_resources(errno)) {
              // The pending connection stays pending: wait for a descriptor
              // to free, and free one that waits for nothing.
              paused_until = Clock::now() + kAcceptPause;
              make_room();
            }
            break;
          }
          const int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          auto c = std::make_shared<Conn>(fd);
          if (conns.size() >= kMaxConnections && !make_room()) continue;  // c closes it
          conns.push_back(std::move(c));
        }
      }
    }
  }

  // Answers a whole request through httplib; whether the connection stays.
  bool answer(Conn& c) {
    // The request's buffers carry a command's arguments: the library's
    // copies are cleared as it frees them, ours here, the stack after.
    WipeFreed wiping;
    RequestStream strm(c.fd, std::string_view(c.in).substr(0, c.request));
    bool closed = false;
    const bool keep = server.serve(strm, closed) && !closed && !c.ended;
    std::string rest = c.in.substr(c.request);
    wipe(c.in);
    c.in = std::move(rest);
    c.request = 0;
    c.urgent = false;
    return keep;
  }

  // A worker.
  void answer_requests() {
    for (;;) {
      ConnPtr c;
      bool is_plain = false;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return stopping || !urgent.empty() || (!plain.empty() && plain_busy < kPlainWorkers); });
        if (stopping) return;
        if (!urgent.empty()) {
          c = std::move(urgent.front());
          urgent.pop_front();
        } else {
          c = std::move(plain.front());
          plain.pop_front();
          is_plain = true;
          ++plain_busy;
        }
        busy.push_back(c);
      }
      bool keep = false;
      if (c->is_upload) serve_upload(*c);
      else {
        keep = answer(*c);
        scrub_stack();
      }
      std::lock_guard lk(mu);
      std::erase(busy, c);
      if (is_plain) --plain_busy;
      if (keep && !stopping) {
        c->since = Clock::now();
        back.push_back(std::move(c));
        signal();
      }
      cv.notify_all();
    }
  }
};

LoopbackHost::LoopbackHost(const PageSource& pages, std::string token)
    : pages_(pages), token_(token.empty() ? random_token() : std::move(token)), reads_(std::make_shared<Reads>()) {}

LoopbackHost::~LoopbackHost() { stop(); }

std::string LoopbackHost::address() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/index.html#t=" + token_;
}

void LoopbackHost::set_command_handler(CommandHandler handler) {
  std::lock_guard lk(mu_);
  handler_ = std::make_shared<CommandHandler>(std::move(handler));
}

bool LoopbackHost::allowed_host(const std::string& host, const std::string& origin) const {
  const std::string own = "127.0.0.1:" + std::to_string(port_);
  if (host != own) return false;
  return origin.empty() || origin == "http://" + own;
}

namespace {

// Compares in a time that does not depend on where the texts differ.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

bool LoopbackHost::token_ok(const std::string& presented) const { return same_text(presented, token_); }

void LoopbackHost::set_transfers(Transfers t) {
  std::lock_guard lk(transfers_mu_);
  transfers_ = std::move(t);
}

namespace {

void remove_file(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

bool write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void LoopbackHost::expire_transfers() {
  const auto now = transfers_.now();
  for (auto* list : {&downloads_, &uploads_}) {
    std::erase_if(*list, [&](const Ticket& t) {
      if (now < t.expires) return false;
      remove_file(t.file);
      return true;
    });
  }
}

std::optional<LoopbackHost::Ticket> LoopbackHost::take_ticket(std::vector<Ticket>& from, const std::string& id) {
  // Every entry is compared, in time that does not tell how much matched.
  auto found = from.end();
  for (auto it = from.begin(); it != from.end(); ++it)
    if (same_text(it->id, id)) found = it;
  if (found == from.end()) return std::nullopt;
  Ticket t = std::move(*found);
  from.erase(found);
  return t;
}

std::optional<std::string> LoopbackHost::offer_download(std::filesystem::path file, std::string name) {
  std::lock_guard lk(transfers_mu_);
  if (transfers_.folder.empty() || transfers_closed_) {
    remove_file(file);
    return std::nullopt;
  }
  expire_transfers();
  Ticket t{random_token(), std::move(file), std::move(name), transfers_.now() + kTransferLife};
  std::string address = std::string(kDownloadPrefix) + t.id;
  downloads_.push_back(std::move(t));
  return address;
}

std::optional<LoopbackHost::Ticket> LoopbackHost::take_download(const std::string& id) {
  std::lock_guard lk(transfers_mu_);
  expire_transfers();
  return take_ticket(downloads_, id);
}

std::optional<std::filesystem::path> LoopbackHost::take_upload(const std::string& ticket) {
  std::lock_guard lk(transfers_mu_);
  expire_transfers();
  auto t = take_ticket(uploads_, ticket);
  if (!t) return std::nullopt;
  return std::move(t->file);
}

std::uint64_t LoopbackHost::upload_limit() {
  std::function<std::uint64_t()> limit;
  {
    std::lock_guard lk(transfers_mu_);
    if (transfers_.folder.empty()) return 0;
    limit = transfers_.upload_limit;
  }
  return limit ? limit() : 0;
}

std::optional<std::string> LoopbackHost::receive_upload(int fd, std::string_view already, std::uint64_t length) {
  std::filesystem::path file;
  {
    std::lock_guard lk(transfers_mu_);
    if (transfers_.folder.empty()) return std::nullopt;
    file = transfers_.folder / ("upload-" + random_token().substr(0, 32));
  }
  const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) return std::nullopt;
  bool ok = write_fd(out, already);
  std::uint64_t got = already.size();
  std::vector<char> buf(1 << 16);
  while (ok && got < length) {
    // A client that stops sending ends the upload; so does the host's stop,
    // which shuts the connection.
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 30000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ok = false;
      break;
    }
    const ssize_t n = ::recv(fd, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length - got)), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    ok = write_fd(out, std::string_view(buf.data(), static_cast<std::size_t>(n)));
    got += static_cast<std::uint64_t>(n);
  }
  if (::close(out) != 0) ok = false;
  std::lock_guard lk(transfers_mu_);
  if (!ok || transfers_closed_) {
    remove_file(file);
    return std::nullopt;
  }
  expire_transfers();
  Ticket t{random_token(), std::move(file), {}, transfers_.now() + kTransferLife};
  std::string id = t.id;
  uploads_.push_back(std::move(t));
  return id;
}

void LoopbackHost::emit(const std::string& event, const std::string& payload_json) {
  nlohmann::json line = {{"event", event}, {"payload", nlohmann::json::parse(payload_json, nullptr, false)}};
  if (line["payload"].is_discarded()) line["payload"] = nullptr;
  std::string text = line.dump();
  std::lock_guard lk(mu_);
  if (streams_.empty() && listeners_.empty()) {
    held_.push_back(std::move(text));
  } else {
    for (auto& s : streams_) s->lines.push_back(text);
    if (!listeners_.empty()) {
      const std::string f = ws::frame(ws::kText, text);
      for (auto& s : listeners_) s->send(f);
    }
  }
  cv_.notify_all();
}

bool LoopbackHost::start() {
  http_ = std::make_unique<Http>(*this);
  auto& svr = http_->server;
  // Told to the browser in each answer's Keep-Alive header.
  svr.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(Http::kKeepAlive).count());
  // The page keeps calling on the connections it has; closing each after a
  // handful of requests made the browser connect anew every few calls.
  svr.set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
  svr.set_payload_max_length(kMaxCallBytes);

  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!allowed_host(req.get_header_value("Host"), req.get_header_value("Origin"))) {
      res.status = 403;
      set_plain(res, "Richiesta rifiutata.", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path.starts_with("/bridge/") && !token_ok(req.get_header_value(std::string(kTokenHeader)))) {
      res.status = 401;
      set_plain(res, "Richiesta rifiutata.", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  svr.Post("/bridge/invoke", [this](const httplib::Request& req, httplib::Response& res) {
    // Checked before any JSON code recurses into it (see json_guard.hpp).
    auto body = json_depth_within(req.body) ? nlohmann::json::parse(req.body, nullptr, false)
                                            : nlohmann::json(nlohmann::json::value_t::discarded);
    // The body is the library's and goes with the request; cleared now, as
    // the command's arguments are taken from the tree.
    wipe(const_cast<std::string&>(req.body));
    if (body.is_discarded() || !body.is_object() || !body.contains("cmd") || !body["cmd"].is_string()) {
      wipe_json(body);
      res.status = 400;
      set_plain(res, "Richiesta non valida.", "text/plain; charset=utf-8");
      return;
    }
    std::string name = body["cmd"].get<std::string>();
    std::string args = body.contains("args") ? body["args"].dump() : "{}";
    wipe_json(body);
    auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto fut = answer->get_future();
    std::shared_ptr<CommandHandler> handler;
    {
      std::lock_guard lk(mu_);
      handler = handler_;
    }
    Responder reply([answer](bool ok, std::string text) { answer->set_value({ok, std::move(text)}); });
    post_to_main([handler, name, args = std::move(args), reply = std::move(reply)]() mutable {
      WipeFreed wiping;  // the handler's copies of the arguments
      if (!handler || !*handler) {
        reply.reject("Command " + name + " not found");
      } else {
        (*handler)(name, args, reply);
      }
      wipe(args);
    });
    while (fut.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      std::lock_guard lk(mu_);
      if (stopping_) {
        res.status = 503;
        return;
      }
    }
    auto [ok, text] = fut.get();
    res.set_header("Cache-Control", "no-store");
    // With its charset named the answer is not compressed by the server: on
    // loopback, compressing a 100 KB listing cost several times what sending
    // it plainly does, and a small answer's compressor set-up doubled a round
    // trip.
    set_plain(res, answer_record(ok, text), "application/json; charset=utf-8");
    wipe(text);
  });

  svr.Get("/bridge/events", [this](const httplib::Request&, httplib::Response& res) {
    auto stream = std::make_shared<Stream>();
    {
      std::lock_guard lk(mu_);
      // Each stream holds a worker for as long as it is open: a page has one.
      if (streams_.size() >= kMaxStreams) {
        res.status = 503;
        set_plain(res, "Troppe connessioni.", "text/plain; charset=utf-8");
        return;
      }
      stream->lines.swap(held_);
      streams_.push_back(stream);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "application/x-ndjson",
        [this, stream](std::size_t, httplib::DataSink& sink) {
          std::unique_lock lk(mu_);
          cv_.wait_for(lk, std::chrono::seconds(1),
                       [&] { return stopping_ || !stream->lines.empty(); });
          if (stopping_) return false;
          while (!stream->lines.empty()) {
            std::string line = std::move(stream->lines.front()) + "\n";
            stream->lines.pop_front();
            lk.unlock();
            if (!sink.write(line.data(), line.size())) return false;
            lk.lock();
          }
          return sink.is_writable();
        },
        [this, stream](bool) {
          std::lock_guard lk(mu_);
          std::erase(streams_, stream);
        });
  });

  // A download offered once: the ticket is taken at the first request, and
  // the file's name goes from the folder at once (the open descriptor still
  // reads it), so a broken transfer leaves nothing behind.
  svr.Get(std::string(kDownloadPrefix) + "([0-9a-f]{1,128})", [this](const httplib::Request& req, httplib::Response& res) {
    auto t = take_download(req.matches[1].str());
    const int fd = t ? ::open(t->file.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (t) remove_file(t->file);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      res.status = 404;
      set_plain(res, "Non trovato.", "text/plain; charset=utf-8");
      return;
    }
    struct Fd {
      explicit Fd(int f) : fd(f) {}
      Fd(const Fd&) = delete;
      Fd& operator=(const Fd&) = delete;
      ~Fd() { ::close(fd); }
      int fd;
    };
    auto held = std::make_shared<Fd>(fd);
    std::string name;
    for (char ch : t->name)
      if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == '_') name += ch;
    if (name.empty()) name = "download";
    res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content_provider(static_cast<std::size_t>(st.st_size), "application/octet-stream",
                             [held](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               char buf[65536];
                               const ssize_t n = ::pread(held->fd, buf, std::min(length, sizeof buf),
                                                         static_cast<off_t>(offset));
                               return n > 0 && sink.write(buf, static_cast<std::size_t>(n));
                             });
  });

  svr.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    auto file = pages_.load(req.path);
    if (!file && req.path == "/favicon.ico") {
      // Every browser asks for it; without an icon of its own the page has
      // nothing missing, so it gets no error either.
      res.status = 204;
      res.set_header("Cache-Control", "max-age=86400");
      return;
    }
    if (!file) {
      res.status = 404;
      set_plain(res, "Non trovato.", "text/plain; charset=utf-8");
      return;
    }
    if (file->is_html) {
      // The browser has no bridge of its own: our script brings it, before the
      // page's script takes it.
      // It learns the socket's port from its own tag.
      auto at = file->body.find("<script src=\"app.js\"");
      std::string tag = "<script src=\"loopback.js\"";
      if (socket_port_ > 0) tag += " data-socket=\"" + std::to_string(socket_port_) + "\"";
      if (program_pickers_) tag += " data-pickers=\"program\"";
      tag += "></script>\n";
      if (at != std::string::npos) file->body.insert(at, tag);
      std::string policy(kContentSecurityPolicy);
      // A socket on another port is another origin: named here, and nothing else.
      if (socket_port_ > 0) policy += "; connect-src 'self' ws://127.0.0.1:" + std::to_string(socket_port_);
      res.set_header("Content-Security-Policy", policy);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    set_plain(res, std::move(file->body), file->content_type);
  });

  {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof addr;
    if (fd < 0 || http_->wake < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 128) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) {
      if (fd >= 0) ::close(fd);
      http_.reset();
      return false;
    }
    http_->listen_fd = fd;
    port_ = ntohs(addr.sin_port);
  }
  // The socket is a faster path, not a needed one: without it the page
  // stays on HTTP. Bound before the page is served, whose script tag names it.
  socket_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof addr;
  socket_wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (socket_fd_ >= 0 && socket_wake_ >= 0 && ::bind(socket_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::listen(socket_fd_, 16) == 0 && ::getsockname(socket_fd_, reinterpret_cast<sockaddr*>(&addr), &alen) == 0) {
    socket_port_ = ntohs(addr.sin_port);
    try {
      socket_thread_ = std::thread([this] { accept_sockets(); });
    } catch (const std::system_error&) {
      socket_port_ = 0;
    }
  }
  if (socket_port_ == 0) {
    if (socket_fd_ >= 0) ::close(socket_fd_);
    socket_fd_ = -1;
  }
  if (!http_->run()) {
    stop();
    return false;
  }
  return true;
}

void LoopbackHost::accept_sockets() {
  bool paused = false;
  for (;;) {
    // Out of descriptors, the pending connection keeps the listener readable:
    // only the stop is waited for until the pause is over.
    pollfd p[2] = {{socket_wake_, POLLIN, 0}, {paused ? -1 : socket_fd_, POLLIN, 0}};
    const int timeout = paused ? static_cast<int>(kAcceptPause.count()) : -1;
    const int ready = ::poll(p, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[0].revents != 0) return;
    paused = false;
    if ((p[1].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(socket_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (out_of_resources(errno)) paused = true;
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A browser that stops reading must not hold the host's stop forever:
    // the writes of an ending connection give up after this.
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    auto s = std::make_shared<Socket>(fd);
    std::lock_guard lk(mu_);
    if (stopping_) return;  // s closes its descriptor
    // Pages come and go with every reload: finished connections are reaped
    // here rather than kept until the host stops.
    std::erase_if(sockets_, [](const std::shared_ptr<Socket>& old) {
      if (!old->done) return false;
      old->thread.join();
      return true;
    });
    // Connections that have not shown the token are few at a time: the rest
    // are closed at once (s closes its descriptor).
    if (unproven_ >= kMaxUnprovenSockets || s->wake < 0) continue;
    try {
      s->thread = std::thread([this, s] { serve_socket(s); });
    } catch (const std::system_error&) {
      paused = true;  // no thread to be had now: s closes its descriptor
      continue;
    }
    ++unproven_;
    sockets_.push_back(s);
  }
}

void LoopbackHost::serve_socket(const std::shared_ptr<Socket>& s) {
  auto finish = [&] {
    // Closing before leaving the listeners: a token shown meanwhile on the
    // main thread is refused rather than listed again.
    s->shut();  // answers still under way are dropped, not queued for no one
    {
      std::lock_guard lk(mu_);
      std::erase(listeners_, s);
      if (s->counted) {
        s->counted = false;
        --unproven_;
      }
    }
    if (s->watch) {
      g_source_destroy(s->watch);
      g_source_unref(s->watch);
      s->watch = nullptr;
    }
    ::shutdown(s->fd, SHUT_RDWR);
    s->done = true;
  };
  // The opening request, within a bounded size and time.
  std::string head;
  const auto deadline = std::chrono::steady_clock::now() + kProveWithin;
  std::size_t end = std::string::npos;
  char buf[65536];
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || head.size() > kMaxUpgradeHead) return finish();
    pollfd p[2] = {{s->fd, POLLIN, 0}, {s->wake, POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) return finish();
    if (p[1].revents != 0) return finish();
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t n = ::recv(s->fd, buf, sizeof buf, 0);
    if (n <= 0) return finish();
    head.append(buf, static_cast<std::size_t>(n));
  }
  auto up = ws::parse_upgrade(std::string_view(head).substr(0, end + 2));
  if (!up) {
    send_all(s->fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return finish();
  }
  // Only our page, on our own address, may open it: another site's page in
  // the same browser brings its own origin.
  if (up->path != "/bridge/socket" || up->host != "127.0.0.1:" + std::to_string(socket_port_) ||
      up->origin != "http://127.0.0.1:" + std::to_string(port_)) {
    send_all(s->fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return finish();
  }
  if (!send_all(s->fd, ws::upgrade_answer(up->key))) return finish();

  // What came with the opening is decoded here; the main loop takes the
  // rest, and handles these first.
  s->decoder.feed(std::string_view(head).substr(end + 4), s->inbox);
  watch_socket(s);

  // From here on this thread only writes what the connection did not take
  // at once, and ends the connection: when the main loop stopped reading
  // (the page closed it, broke the protocol or went away), or when the host
  // or a failed write closes it. What ends it is looked at after a drain,
  // which may have taken the wake-up that told of it.
  for (;;) {
    if (!s->drain()) return finish();
    bool go_away = false, last = false;
    {
      std::lock_guard lk(s->mu);
      go_away = s->closing && !s->close_sent;
      last = s->closing || s->read_ended;
    }
    if (go_away) s->put(ws::close_frame(1001), true);
    if (last) {
      s->drain();
      return finish();
    }
    // A page that has not shown the token by the deadline is closed.
    int timeout = -1;
    if (!s->proven) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        s->put(ws::close_frame(1008), true);
        s->drain();
        return finish();
      }
      timeout = static_cast<int>(left.count()) + 1;
    }
    pollfd p{s->wake, POLLIN, 0};
    if (::poll(&p, 1, timeout) < 0 && errno != EINTR) return finish();
    std::uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(s->wake, &count, sizeof count);
  }
}

struct LoopbackHost::Watch {
  LoopbackHost* host;
  std::shared_ptr<Reads> reads;  // kept by the watch: the host may be gone when a turn begins
  std::shared_ptr<Socket> socket;
  GSource* source;
};

void LoopbackHost::watch_socket(const std::shared_ptr<Socket>& s) {
  GSource* watch = g_source_new(&watch_funcs, sizeof(GSource));
  g_source_add_unix_fd(watch, s->fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  // A command that turns the main loop itself (a nested loop) still has the
  // commands behind it run meanwhile, as posted ones would be.
  g_source_set_can_recurse(watch, TRUE);
  g_source_set_callback(watch, &LoopbackHost::on_socket, new Watch{this, reads_, s, watch},
                        [](gpointer data) { delete static_cast<Watch*>(data); });
  if (!s->inbox.empty() || s->decoder.fault() != 0) g_source_set_ready_time(watch, 0);
  s->watch = watch;
  g_source_attach(watch, nullptr);
}

int LoopbackHost::on_socket(void* data) {
  auto* w = static_cast<Watch*>(data);
  // The turn may have begun as the host stopped on another thread: it then
  // touches nothing of the host's.
  {
    std::lock_guard lk(w->reads->mu);
    if (w->reads->closed) return G_SOURCE_REMOVE;
    ++w->reads->under_way;
  }
  struct Leave {
    Reads& reads;
    ~Leave() {
      std::lock_guard lk(reads.mu);
      if (--reads.under_way == 0) reads.cv.notify_all();
    }
  } leave{*w->reads};
  return w->host->read_socket(*w) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// The main thread: what the connection has, then every whole message in
// order. False once nothing more is to be read.
bool LoopbackHost::read_socket(const Watch& w) {
  const auto& s = w.socket;
  if (!s->reading) return false;

  // Messages carry a command's arguments: what is freed meanwhile is
  // cleared, and so is the buffer they were read into.
  WipeFreed wiping;
  bool gone = false;
  char buf[65536];
  const ssize_t n = ::recv(s->fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) {
    s->decoder.feed(std::string_view(buf, static_cast<std::size_t>(n)), s->inbox);
    ::explicit_bzero(buf, static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    gone = true;
  }
  // A close frame is the last one: nothing sent after it goes out.
  auto close_with = [&](std::uint16_t code) {
    s->put(ws::close_frame(code), true);
    s->stop_reading();
  };
  // Taken one at a time: a nested turn of the main loop goes on from the next.
  // The watch is kept ready while some are left, as the connection may have
  // nothing more to read that would wake it.
  while (s->reading && s->taken < s->inbox.size()) {
    ws::Message m = std::move(s->inbox[s->taken++]);
    g_source_set_ready_time(w.source, s->taken < s->inbox.size() ? 0 : -1);
    if (m.opcode == ws::kPing) {
      s->put(ws::frame(ws::kPong, m.payload));
    } else if (m.opcode == ws::kClose) {
      close_with(1000);
    } else if (m.opcode == ws::kBinary) {
      close_with(1003);
    } else if (m.opcode == ws::kText && !socket_message(s, m.payload)) {
      close_with(1008);
    }
    wipe(m.payload);
  }
  if (s->taken == s->inbox.size()) {
    s->inbox.clear();
    s->taken = 0;
  }
  if (s->reading && s->decoder.fault() != 0) close_with(s->decoder.fault());
  if (s->reading && gone) s->stop_reading();
  return s->reading;
}

// One text message: first the token, then commands {"id", "cmd", "args"},
// each run here on the main thread. False ends the connection.
bool LoopbackHost::socket_message(const std::shared_ptr<Socket>& s, const std::string& text) {
  // What nests deeper than any command's arguments is dropped as it is read
  // (the reader itself does not recurse; JSON code after it would, see
  // json_guard.hpp), and the call it came with refused.
  bool too_deep = false;
  auto msg = nlohmann::json::parse(
      text,
      [&too_deep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (depth < kMaxMessageDepth) return true;
        too_deep = true;
        return false;
      },
      false);
  if (!msg.is_object()) return false;
  if (!s->authed) {
    if (too_deep) return false;
    auto t = msg.find("t");
    if (t == msg.end() || !t->is_string() || !token_ok(t->get<std::string>())) return false;
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    {
      std::lock_guard sl(s->mu);
      if (s->closing) return false;
    }
    s->authed = true;
    s->proven = true;
    if (s->counted) {
      s->counted = false;
      --unproven_;
    }
    std::deque<std::string> held;
    held.swap(held_);
    listeners_.push_back(s);
    // Ready goes first, the held events after it, all before anything new.
    s->send(ws::frame(ws::kText, R"({"ready":true})"));
    for (auto& e : held) s->send(ws::frame(ws::kText, e));
    return true;
  }
  auto id = msg.find("id");
  if (id == msg.end() || !id->is_number_unsigned()) return false;
  const std::string id_text = id->dump();
  std::weak_ptr<Socket> weak = s;
  Responder reply([weak, id_text](bool ok, std::string answer) {
    if (auto live = weak.lock()) {
      // The answer's record with the call's number in front; answers carry
      // keys, so what held it is cleared.
      std::string record = answer_record(ok, answer);
      std::string body = "{\"id\":" + id_text + ",";
      body.append(record, 1);
      live->send(ws::frame(ws::kText, body));
      wipe(record);
      wipe(body);
    }
    wipe(answer);
  });
  auto cmd = msg.find("cmd");
  if (too_deep || cmd == msg.end() || !cmd->is_string()) {
    wipe_json(msg);
    reply.reject("Richiesta non valida.");
    return true;
  }
  const std::string name = cmd->get<std::string>();
  auto a = msg.find("args");
  std::string args = a == msg.end() ? "{}" : a->dump();
  wipe_json(msg);
  std::shared_ptr<CommandHandler> handler;
  {
    std::lock_guard lk(mu_);
    handler = handler_;
  }
  if (!handler || !*handler) {
    reply.reject("Command " + name + " not found");
  } else {
    (*handler)(name, args, std::move(reply));
  }
  wipe(args);  // the handler took what it needs
  return true;
}

void LoopbackHost::stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  {
    std::lock_guard lk(reads_->mu);
    reads_->closed = true;
  }
  cv_.notify_all();
  if (http_) http_->stop();
  {
    // The workers are gone: no transfer is under way, none starts.
    std::lock_guard lk(transfers_mu_);
    transfers_closed_ = true;
    for (auto* list : {&downloads_, &uploads_}) {
      for (const auto& t : *list) remove_file(t.file);
      list->clear();
    }
  }

  if (socket_thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(socket_wake_, &one, sizeof one);
    socket_thread_.join();
  }
  std::vector<std::shared_ptr<Socket>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(sockets_);
    listeners_.clear();
  }
  for (auto& s : all) s->shut();
  for (auto& s : all)
    if (s->thread.joinable()) s->thread.join();
  // A read the main loop is in the middle of on another thread uses this
  // host: it ends first. On the main thread itself none is under way.
  if (!g_main_context_is_owner(g_main_context_default())) {
    std::unique_lock lk(reads_->mu);
    reads_->cv.wait(lk, [&] { return reads_->under_way == 0; });
  }
  if (socket_fd_ >= 0) ::close(socket_fd_);
  if (socket_wake_ >= 0) ::close(socket_wake_);
  socket_fd_ = socket_wake_ = -1;
}

}  // namespace velmora::platform::webview
