#pragma once
// The page served over HTTP on 127.0.0.1 for a browser: a random port, a
// random per-run token that the page takes from the address's fragment and
// sends in a header with every command and with its event stream. Commands
// run on the main thread like the window's; the HTTP worker waits for the
// answer. A second port on 127.0.0.1 takes one WebSocket per page, which
// carries commands, answers and events in order at a fraction of a fetch's
// cost; the page proves the token in its first message there, and falls back
// to plain HTTP when the socket cannot be opened. The main loop itself reads
// an open socket, so a command wakes one thread, the one that runs it.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/webview/page_files.hpp"
#include "platform/webview/page_host.hpp"


namespace velmora::platform::webview {

inline constexpr std::string_view kTokenHeader = "X-Velmora-Token";

class LoopbackHost final : public PageHost {
 public:
  // pages must outlive the host. An empty token draws a random one.
  explicit LoopbackHost(const PageSource& pages, std::string token = {});
  ~LoopbackHost() override;
  LoopbackHost(const LoopbackHost&) = delete;
  LoopbackHost& operator=(const LoopbackHost&) = delete;

  // Binds 127.0.0.1 on a free port and serves on a thread of its own; false
  // when no port could be bound.
  bool start();
  void stop();
  int port() const { return port_; }
  // The WebSocket's port (0 when it could not be bound).
  int socket_port() const { return socket_port_; }
  // "http://127.0.0.1:{port}/index.html#t={token}": the address to open.
  std::string address() const;
  const std::string& token() const { return token_; }

  void set_command_handler(CommandHandler handler) override;
  void emit(const std::string& event, const std::string& payload_json) override;

 private:
  struct Stream;
  struct Socket;
  struct Watch;
  struct Reads;
  struct Http;
  void accept_sockets();
  void serve_socket(const std::shared_ptr<Socket>& s);
  void watch_socket(const std::shared_ptr<Socket>& s);
  // The main loop's turn on a readable socket (a GSourceFunc).
  static int on_socket(void* data);
  bool read_socket(const Watch& w);
  bool socket_message(const std::shared_ptr<Socket>& s, const std::string& text);
  bool allowed_host(const std::string& host, const std::string& origin) const;
  bool token_ok(const std::string& presented) const;

  const PageSource& pages_;
  std::string token_;
  // The HTTP side: its connections, the thread that reads requests and the
  // workers that answer them.
  std::unique_ptr<Http> http_;
  int port_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::shared_ptr<CommandHandler> handler_;
  std::deque<std::string> held_;  // events (JSON records) sent while no page listened
  std::vector<std::shared_ptr<Stream>> streams_;

  int socket_fd_ = -1;
  int socket_wake_ = -1;  // eventfd: the accepting thread stops
  int socket_port_ = 0;
  std::thread socket_thread_;
  std::vector<std::shared_ptr<Socket>> sockets_;    // every open connection
  std::vector<std::shared_ptr<Socket>> listeners_;  // those that proved the token
  std::size_t unproven_ = 0;  // open connections that have not shown the token yet

  // The main loop's reads of the sockets: none starts once the host stops,
  // and stop waits for one under way on another thread.
  std::shared_ptr<Reads> reads_;
};

// 32 random bytes as 64 hexadecimal digits, from the system's random source.
std::string random_token();

}  // namespace velmora::platform::webview
