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
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/webview/page_files.hpp"
#include "platform/webview/page_host.hpp"


namespace velmora::platform::webview {

inline constexpr std::string_view kTokenHeader = "X-Velmora-Token";

// Files that travel between the program and a browser, which has no pickers
// of ours: a download is offered at a one-time address, an upload is taken
// whole into a file and named by a one-time ticket. Addresses and tickets are
// random, used once, and live kTransferLife; no part of a request names a
// file, the host keeps the paths.
struct Transfers {
  // Owner-only; uploads land here.
  std::filesystem::path folder;
  // The largest upload taken, asked at each upload's head.
  std::function<std::uint64_t()> upload_limit;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};
inline constexpr auto kTransferLife = std::chrono::minutes(2);
// The upload's address: a POST whose body is the file, with the token header
// and its length; the answer is {"upload": ticket}.
inline constexpr std::string_view kUploadPath = "/bridge/upload";
// Downloads: kDownloadPrefix followed by the ticket. A browser's download
// cannot carry the token header: the address itself is the proof, and only
// a call that showed the token can have it made.
inline constexpr std::string_view kDownloadPrefix = "/transfer/";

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

  // Set before start; without it there are no transfers.
  void set_transfers(Transfers t);
  // Offers `file`, which the host then owns and removes, for one download
  // named `name`: the address's path, or nullopt without transfers (the
  // file is then removed at once).
  std::optional<std::string> offer_download(std::filesystem::path file, std::string name);
  // The file uploaded under `ticket`, now the caller's to remove; nullopt for
  // a ticket unknown, used or expired.
  std::optional<std::filesystem::path> take_upload(const std::string& ticket);
  // Whether the program answers file choices itself even here: the page then
  // asks it, as in the window, instead of using the browser's means. Set
  // before start.
  void set_program_pickers(bool yes) { program_pickers_ = yes; }

 private:
  struct Ticket {
    std::string id;
    std::filesystem::path file;
    std::string name;
    std::chrono::steady_clock::time_point expires;
  };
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
  // Under transfers_mu_: tickets past their life go, with their files.
  void expire_transfers();
  static std::optional<Ticket> take_ticket(std::vector<Ticket>& from, const std::string& id);
  std::optional<Ticket> take_download(const std::string& id);
  // The largest upload taken now; 0 without transfers.
  std::uint64_t upload_limit();
  // Receives an upload's body of `length` bytes, `already` of which were
  // read, into a new file; its ticket, or nullopt (the file gone).
  std::optional<std::string> receive_upload(int fd, std::string_view already, std::uint64_t length);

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

  std::mutex transfers_mu_;
  Transfers transfers_;
  bool transfers_closed_ = false;  // the host stopped
  std::vector<Ticket> downloads_;
  std::vector<Ticket> uploads_;
  bool program_pickers_ = false;
};

// 32 random bytes as 64 hexadecimal digits, from the system's random source.
std::string random_token();

}  // namespace velmora::platform::webview
