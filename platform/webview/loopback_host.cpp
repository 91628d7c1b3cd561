#include "platform/webview/loopback_host.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>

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

}  // namespace

LoopbackHost::LoopbackHost(const PageSource& pages, std::string token)
    : pages_(pages), token_(token.empty() ? random_token() : std::move(token)) {}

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
  std::string text = line.dump() + "\n";
  std::lock_guard lk(mu_);
  if (streams_.empty()) {
    held_.push_back(std::move(text));
  } else {
    for (auto& s : streams_) s->lines.push_back(text);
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
      res.set_content("Richiesta rifiutata.", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path.starts_with("/bridge/") && !token_ok(req.get_header_value(std::string(kTokenHeader)))) {
      res.status = 401;
      res.set_content("Richiesta rifiutata.", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  svr.Post("/bridge/invoke", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("cmd") || !body["cmd"].is_string()) {
      res.status = 400;
      res.set_content("Richiesta non valida.", "text/plain; charset=utf-8");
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
            std::string line = std::move(stream->lines.front());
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
      res.set_content("Non trovato.", "text/plain; charset=utf-8");
      return;
    }
    if (file->is_html) {
      // The browser has no bridge of its own: our script brings it, before the
      // page's script takes it.
      auto at = file->body.find("<script src=\"app.js\"");
      if (at != std::string::npos) file->body.insert(at, "<script src=\"loopback.js\"></script>\n");
      res.set_header("Content-Security-Policy", std::string(kContentSecurityPolicy));
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(file->body, file->content_type.c_str());
  });

  port_ = svr.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    server_.reset();
    port_ = 0;
    return false;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the loop runs would be lost; start returns once it runs.
  for (int i = 0; i < 10000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void LoopbackHost::stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (server_) {
    server_->stop();
    // Workers on connections a browser left open would hold the join below.
    if (port_ > 0) end_connections_on(port_);
  }
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace velmora::platform::webview
