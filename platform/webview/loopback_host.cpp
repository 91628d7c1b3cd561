#include "platform/webview/loopback_host.hpp"

#include <arpa/inet.h>
#include <glib.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>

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

// Ends the reading side of every connection accepted on 127.0.0.1:port. A
// browser keeps its connections open between requests, and the server's
// workers wait on them until their keep-alive time runs out, so a tab left
// open would hold the program's exit that long. The writing side stays open:
// an answer being sent still goes out. Called once the listening socket is
// closed, so no new connection on that port can appear meanwhile, and a
// socket is only touched when its own address says it is one of ours.
void end_connections_on(int port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{}) continue;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    if (len != sizeof local || local.sin_family != AF_INET) continue;
    if (ntohs(local.sin_port) != port || local.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) continue;
    int type = 0;
    socklen_t tlen = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 || type != SOCK_STREAM) continue;
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    ::shutdown(fd, SHUT_RD);
  }
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A command's arguments may be large (a text being saved); anything above
// this is no page of ours.
constexpr std::size_t kMaxSocketMessage = std::size_t{64} << 20;
constexpr std::size_t kMaxUpgradeHead = 8192;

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
  ws::Decoder decoder{kMaxSocketMessage};
  std::vector<ws::Message> inbox;  // decoded; those from taken on not yet handled
  std::size_t taken = 0;
  bool authed = false;
  bool reading = true;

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
    if (at == frame.size()) return false;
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
  auto text = std::make_shared<const std::string>(std::move(body));
  res.set_content_provider(text->size(), content_type,
                           [text](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(text->data() + offset, length);
                           });
}

}  // namespace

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

bool LoopbackHost::token_ok(const std::string& presented) const {
  if (presented.size() != token_.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token_.size(); ++i)
    diff |= static_cast<unsigned char>(presented[i] ^ token_[i]);
  return diff == 0;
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
  server_ = std::make_unique<httplib::Server>();
  auto& svr = *server_;
  // Event streams and waiting commands each hold a worker.
  svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
  svr.set_keep_alive_timeout(30);
  // The page keeps calling on the connections it has; closing each after a
  // handful of requests made the browser connect anew every few calls.
  svr.set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
  // Small answers go out at once (no Nagle wait on the round trip). Accepted
  // sockets take the option from the listening one.
  svr.set_tcp_nodelay(true);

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
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("cmd") || !body["cmd"].is_string()) {
      res.status = 400;
      set_plain(res, "Richiesta non valida.", "text/plain; charset=utf-8");
      return;
    }
    std::string name = body["cmd"].get<std::string>();
    std::string args = body.contains("args") ? body["args"].dump() : "{}";
    auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto fut = answer->get_future();
    std::shared_ptr<CommandHandler> handler;
    {
      std::lock_guard lk(mu_);
      handler = handler_;
    }
    Responder reply([answer](bool ok, std::string text) { answer->set_value({ok, std::move(text)}); });
    post_to_main([handler, name, args, reply = std::move(reply)]() mutable {
      if (!handler || !*handler) {
        reply.reject("Command " + name + " not found");
        return;
      }
      (*handler)(name, args, reply);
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
    res.set_content(answer_record(ok, text), "application/json; charset=utf-8");
  });

  svr.Get("/bridge/events", [this](const httplib::Request&, httplib::Response& res) {
    auto stream = std::make_shared<Stream>();
    {
      std::lock_guard lk(mu_);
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

  svr.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    auto file = pages_.load(req.path);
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

  port_ = svr.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    server_.reset();
    port_ = 0;
    return false;
  }
  // The socket is a faster path, not a needed one: without it the page
  // stays on HTTP. Bound before the page is served, whose script tag names it.
  socket_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof addr;
  socket_wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (socket_fd_ >= 0 && socket_wake_ >= 0 && ::bind(socket_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::listen(socket_fd_, 16) == 0 && ::getsockname(socket_fd_, reinterpret_cast<sockaddr*>(&addr), &alen) == 0) {
    socket_port_ = ntohs(addr.sin_port);
    socket_thread_ = std::thread([this] { accept_sockets(); });
  } else {
    if (socket_fd_ >= 0) ::close(socket_fd_);
    socket_fd_ = -1;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the loop runs would be lost; start returns once it runs.
  for (int i = 0; i < 10000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void LoopbackHost::accept_sockets() {
  for (;;) {
    pollfd p[2] = {{socket_fd_, POLLIN, 0}, {socket_wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(socket_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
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
    s->thread = std::thread([this, s] { serve_socket(s); });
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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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
    pollfd p{s->wake, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return finish();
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

  bool gone = false;
  char buf[65536];
  const ssize_t n = ::recv(s->fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) {
    s->decoder.feed(std::string_view(buf, static_cast<std::size_t>(n)), s->inbox);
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
  auto msg = nlohmann::json::parse(text, nullptr, false);
  if (!msg.is_object()) return false;
  if (!s->authed) {
    auto t = msg.find("t");
    if (t == msg.end() || !t->is_string() || !token_ok(t->get<std::string>())) return false;
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    {
      std::lock_guard sl(s->mu);
      if (s->closing) return false;
    }
    s->authed = true;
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
      // The answer's record with the call's number in front.
      std::string record = answer_record(ok, answer);
      live->send(ws::frame(ws::kText, "{\"id\":" + id_text + "," + record.substr(1)));
    }
  });
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) {
    reply.reject("Richiesta non valida.");
    return true;
  }
  const std::string name = cmd->get<std::string>();
  auto a = msg.find("args");
  const std::string args = a == msg.end() ? "{}" : a->dump();
  std::shared_ptr<CommandHandler> handler;
  {
    std::lock_guard lk(mu_);
    handler = handler_;
  }
  if (!handler || !*handler) {
    reply.reject("Command " + name + " not found");
    return true;
  }
  (*handler)(name, args, std::move(reply));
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
  if (server_) {
    server_->stop();
    // Workers on connections a browser left open would hold the join below.
    if (port_ > 0) end_connections_on(port_);
  }
  if (thread_.joinable()) thread_.join();
  server_.reset();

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
