/*
 * Links a cloud account by sending the browser to the provider's consent page and trading the code
 * it brings back for tokens. oauth_connect drives it: it binds the loopback listener, builds the
 * provider's Flow around that redirect address, opens the browser, and waits in
 * oauth_loopback_respond, a single poll loop over the listener, a stop pipe and the held
 * connections. Only a Code outcome goes on to the exchange, whose refresh token is stored in the
 * session under session_mutex. A cancel from another thread reaches the loop through a waiter
 * thread that writes to the pipe.
 */
#include "shells/desktop/commands/account/oauth_link.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "backends/dropbox/dropbox_store.hpp"
#include "backends/gdrive/gdrive_store.hpp"
#include "backends/oauth/oauth.hpp"
#include "backends/onedrive/onedrive_store.hpp"
#include "crypto/random.hpp"
#include "types/text.hpp"

namespace velmora::commands {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::string errno_text(int err) { return std::strerror(err); }

// Closes a descriptor once, in every path.
struct Fd {
  // A negative value means nothing is owned, so the destructor skips it. Copying is deleted
  // because two owners would close the same number twice, the second time perhaps hitting an
  // unrelated descriptor that had reused it.
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The second whitespace-separated word of the first line.
std::string request_target(std::string_view request) {
  // With no newline, find gives npos and the whole text counts as the line. For "GET
  // /?code=a&state=b HTTP/1.1" the first pass skips over "GET" and the second returns
  // "/?code=a&state=b".
  std::string_view line = request.substr(0, request.find('\n'));
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t pos = 0;
  for (int word = 0; word < 2; ++word) {
    while (pos < line.size() && is_space(line[pos])) ++pos;
    std::size_t end = pos;
    while (end < line.size() && !is_space(line[end])) ++end;
    // Fewer than two words give an empty target. Its path then differs from "/", so the responder
    // treats the request as a stray one.
    if (pos == end) return {};
    if (word == 1) return std::string(line.substr(pos, end - pos));
    pos = end;
  }
  return {};
}

// How many connections may wait for their request line at once; past it the
// oldest is dropped, so idle clients cannot shut the browser out.
constexpr std::size_t kMaxWaitingConnections = 16;

// A connection whose request line has not arrived yet.
struct Pending {
  // Fd can be neither copied nor moved, so the pointer is what lets a Pending move inside a
  // vector. Erasing the element closes the connection.
  std::unique_ptr<Fd> fd;
  // What has been received so far; a request line may arrive split over several reads. It stays
  // under kLoopbackBuffer bytes while the connection waits.
  std::string bytes;
};

// Equal texts, in a time that does not depend on where they differ.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered with OR and looked at only after the last byte, so a mismatch in the
  // first character costs as much as one in the last. Only a difference in length returns early.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// One write of the whole answer (it fits any socket buffer); failures ignored,
// then the sending side shut.
void answer_and_shut(int fd, const std::string& answer) {
  std::size_t sent = 0;
  while (sent < answer.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it the process
    // would get SIGPIPE, which ends it by default.
    const ssize_t w = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;  // the client went away: nothing more to tell it
    sent += static_cast<std::size_t>(w);
  }
  (void)::shutdown(fd, SHUT_WR);
}

// 32 random bytes as base64url text. That alphabet has no '+', '/' or '&', so the value can be
// appended to the consent address as it is and compared with the redirect's raw, undecoded
// parameter.
std::string random_state() {
  std::uint8_t bytes[32];
  fill_random(bytes);
  return oauth::base64url(ByteView(bytes, sizeof bytes));
}

// What oauth_connect needs from a provider once the switch in make_flow is done: the address to
// open and a call that turns a code and its verifier into a linked account.
struct Flow {
  std::string display;
  std::string authorize_url;
  std::function<StorageResult<oauth::LinkedAccount>(const std::string& code, const std::string& verifier)> exchange;
};

// The PKCE challenge goes into the address now, while the verifier is handed to `exchange` only
// once a code has arrived. The same redirect text is used in both steps, because the
// authorization-code flow requires the two to match. An unreadable configuration and an empty
// application identifier both fail here, before any browser opens.
Result<Flow, std::string> make_flow(LinkProvider provider, const ProviderSettings& settings,
                                    const oauth::PkcePair& pkce, const std::string& redirect) {
  Flow f;
  f.display = std::string(oauth_provider_display_name(provider));
  const std::string missing = "Collegamento " + f.display +
                              " non configurato: manca l'identificativo dell'applicazione.";
  switch (provider) {
    case LinkProvider::Dropbox: {
      auto cfg = settings.dropbox();
      if (!cfg) return fail(cfg.error().display());
      if (cfg->app_key.empty()) return fail(missing);
      f.authorize_url = dropbox_authorize_url(*cfg, cfg->app_key, pkce.challenge, redirect);
      // The configuration and redirect are captured by value: `cfg` ends with this case, while the
      // function is called much later.
      f.exchange = [c = *cfg, redirect](const std::string& code, const std::string& verifier) {
        return dropbox_exchange_code(c, c.app_key, code, verifier, redirect);
      };
      break;
    }
    case LinkProvider::Gdrive: {
      auto cfg = settings.gdrive();
      if (!cfg) return fail(cfg.error().display());
      if (cfg->client_id.empty()) return fail(missing);
      f.authorize_url = gdrive_authorize_url(*cfg, cfg->client_id, pkce.challenge, redirect);
      f.exchange = [c = *cfg, redirect](const std::string& code, const std::string& verifier) {
        // This exchange takes the client secret as well as the identifier; the other two
        // providers' calls pass the identifier alone.
        return gdrive_exchange_code(c, c.client_id, c.client_secret, code, verifier, redirect);
      };
      break;
    }
    case LinkProvider::OneDrive: {
      auto cfg = settings.onedrive();
      if (!cfg) return fail(cfg.error().display());
      if (cfg->client_id.empty()) return fail(missing);
      f.authorize_url = onedrive_authorize_url(*cfg, cfg->client_id, pkce.challenge, redirect);
      f.exchange = [c = *cfg, redirect](const std::string& code, const std::string& verifier) {
        return onedrive_exchange_code(c, c.client_id, code, verifier, redirect);
      };
      break;
    }
  }
  return f;
}

// Returns a reference into the session, so the caller must hold session_mutex for as long as it
// uses it. OneDrive leaves the switch and is served by the final return, which gives every path a
// value.
std::string& token_slot(Session& s, LinkProvider provider) {
  switch (provider) {
    case LinkProvider::Dropbox: return s.dropbox_token;
    case LinkProvider::Gdrive: return s.gdrive_token;
    case LinkProvider::OneDrive: break;
  }
  return s.onedrive_token;
}

}  // namespace

std::string_view oauth_provider_display_name(LinkProvider provider) {
  switch (provider) {
    case LinkProvider::Dropbox: return "Dropbox";
    case LinkProvider::Gdrive: return "Google Drive";
    case LinkProvider::OneDrive: break;
  }
  return "OneDrive";
}

std::optional<std::string> redirect_query_param(std::string_view target, std::string_view key) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  // Takes one '&'-separated piece per turn. With key "code", "/?state=x&code=a=b" gives "a=b",
  // since only the first '=' splits a piece. A piece without '=' is skipped, and the piece without
  // a following '&' is the last one tried.
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == key) return std::string(piece.substr(eq + 1));
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

std::string percent_decode_once(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must lie inside the text, so a '%' among the last two characters is copied
    // as it stands. "%2F" becomes '/' (2 * 16 + 15 = 47), and "%zz" stays "%zz".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own step passes the '%'. Output is never scanned again,
        // so "%252F" gives "%2F" and not "/".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string loopback_answer_page(std::string_view display_name) {
  const std::string body =
      "<!doctype html><meta charset=utf-8><body style=\"font-family:sans-serif;padding:2rem\"><h3>Velmora \xC2\xB7 " +
      std::string(display_name) + " collegato</h3><p>Puoi chiudere questa scheda e tornare all'app.</p></body>";
  // Content-Length counts bytes, and size() does too: the middle dot in the heading is one
  // character but two bytes of UTF-8.
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

Result<LoopbackListener, std::string> LoopbackListener::open(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_text(errno));
  // The listener takes over the descriptor before the next calls, so each failure return below
  // closes it. The error text is built before that close can change errno.
  LoopbackListener l(fd);
  const int one = 1;
  // Lets a new link bind while connections of the last one linger in
  // TIME_WAIT; never SO_REUSEPORT, which would let two listeners share it.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail(errno_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Binding to the loopback address alone keeps the port unreachable from other machines.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(errno_text(errno));
  if (::listen(fd, 8) != 0) return fail(errno_text(errno));
  return l;
}

// The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
// open relies on this when it moves its local listener into the result.
LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

// Asks the system instead of remembering the requested number, since after open(0) only the system
// knows which port was chosen. Returns 0 when the query fails.
std::uint16_t LoopbackListener::port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

std::string loopback_stray_answer() {
  return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

std::string loopback_redirect(std::uint16_t port) { return "http://localhost:" + std::to_string(port); }

LoopbackOutcome oauth_loopback_respond(const LoopbackListener& listener, std::string_view display_name,
                                       std::string_view expected_state,
                                       std::chrono::steady_clock::time_point deadline, int stop_fd) {
  using K = LoopbackOutcome::Kind;
  std::vector<Pending> waiting;
  std::vector<pollfd> fds;
  for (;;) {
    // Worked out again each turn from a fixed deadline, so a stream of stray connections cannot
    // lengthen the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0) return {K::TimedOut, {}};
    // Rebuilt each turn as listener, stop descriptor, then one slot per waiting connection:
    // waiting[i] is at fds[i + 2]. `waiting` must therefore keep its order until the revents have
    // been read.
    fds.clear();
    fds.push_back({listener.fd(), POLLIN, 0});
    // poll ignores a negative descriptor and reports no events for it, so -1 needs no separate
    // layout.
    fds.push_back({stop_fd, POLLIN, 0});
    for (const Pending& p : waiting) fds.push_back({p.fd->fd, POLLIN, 0});
    // The remaining time was cut to whole milliseconds, so one is added to keep poll from waking
    // just short of the deadline. The cap keeps the value within int; a longer wait simply takes
    // more turns.
    const int timeout = static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1'000'000));
    const int r = ::poll(fds.data(), fds.size(), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return {K::Failed, errno_text(errno)};
    }
    // Nothing happened in time; the check at the top of the loop decides whether the deadline has
    // really passed.
    if (r == 0) continue;
    // Looked at before any connection, so a cancel wins over a redirect that arrives in the same
    // wake-up.
    if (stop_fd >= 0 && (fds[1].revents & POLLIN)) return {K::Stopped, {}};

    // The waiting connections first (their slots in `fds` follow the first two).
    std::vector<std::size_t> done;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (fds[i + 2].revents == 0) continue;
      Pending& p = waiting[i];
      char buf[kLoopbackBuffer];
      // Never zero: a connection whose text reaches kLoopbackBuffer is answered and removed in the
      // same turn.
      const std::size_t room = kLoopbackBuffer - p.bytes.size();
      const ssize_t got = ::recv(p.fd->fd, buf, room, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (got <= 0) {
        // Closed or broken before a whole request line: nothing to answer.
        if (got < 0 || p.bytes.find('\n') == std::string::npos) {
          done.push_back(i);
          continue;
        }
      } else {
        p.bytes.append(buf, static_cast<std::size_t>(got));
        // Keeps waiting while the line is unfinished and there is room. At 4096 bytes without a
        // newline the request is judged on what it holds.
        if (p.bytes.find('\n') == std::string::npos && p.bytes.size() < kLoopbackBuffer) continue;
      }

      const std::string request = utf8_lossy(p.bytes);
      const std::string target = request_target(request);
      const std::string_view path = std::string_view(target).substr(0, target.find('?'));
      const auto state = redirect_query_param(target, "state");
      // All three must hold: the root path, a state, and the one sent with this consent. A request
      // that fails any of them gets the 404 and the loop continues.
      if (path != "/" || !state || !same_text(*state, expected_state)) {
        answer_and_shut(p.fd->fd, loopback_stray_answer());
        done.push_back(i);
        continue;
      }

      answer_and_shut(p.fd->fd, loopback_answer_page(display_name));
      const std::string name(display_name);
      // "error" is looked up before "code", so a request holding both counts as a refusal.
      if (auto error = redirect_query_param(target, "error")) {
        return {K::Failed, "Autorizzazione " + name + " negata (" + *error + ")."};
      }
      if (auto code = redirect_query_param(target, "code")) return {K::Code, *code};
      return {K::Failed, "Nessun codice ricevuto da " + name + "."};
    }
    // Erases from the highest index down, as removing an element shifts those behind it. With {0,
    // 2}, erasing 0 first would make index 2 point at the former fourth connection.
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(*it));
    }

    if (fds[0].revents != 0) {
      // The accepted socket is non-blocking, so a recv with nothing to read returns EAGAIN instead
      // of stalling the other connections. Its request is read in a later turn, once poll reports
      // it.
      const int c = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        // A client that gave up before we took it, or nothing to take after all.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED ||
            errno == EPROTO)
          continue;
        return {K::Failed, errno_text(errno)};
      }
      if (waiting.size() >= kMaxWaitingConnections) waiting.erase(waiting.begin());
      waiting.push_back({std::make_unique<Fd>(c), {}});
    }
  }
}

CmdResult oauth_connect(ShellState& state, LinkProvider provider, shell::Notify& cancel,
                        const LinkOptions& options) {
  const std::string display(oauth_provider_display_name(provider));
  const oauth::PkcePair pkce = oauth::pkce_pair();
  // Listening starts before the browser opens, so even an immediate redirect finds the port bound.
  auto listener = LoopbackListener::open(options.port);
  if (!listener) {
    return fail("Porta " + std::to_string(options.port) + " non disponibile per il collegamento " + display + ": " +
                listener.error());
  }
  auto flow = make_flow(provider, options.providers, pkce, loopback_redirect(listener->port()));
  if (!flow) return fail(flow.error());
  // The consent carries a random state that the redirect must bring back: a
  // request without it, from whatever else runs on this machine, never ends
  // the link (the code challenge alone would not stop a code of its own).
  const std::string state_token = random_state();
  // Appended with '&', which relies on the provider's address already having a query.
  flow->authorize_url += "&state=" + state_token;
  if (!options.open_url) return fail("Impossibile aprire il browser: nessun browser disponibile");
  if (auto opened = options.open_url(flow->authorize_url); !opened) {
    return fail("Impossibile aprire il browser: " + opened.error());
  }

  // The cancel signal is a notification without memory: one thread waits on
  // it for the whole wait and stops the responder through a pipe.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(errno_text(errno));
  Fd stop_read(pipe_fds[0]);
  Fd stop_write(pipe_fds[1]);
  std::atomic<bool> finished{false};
  std::atomic<bool> waiter_done{false};
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  std::thread waiter([&] {
    while (!finished.load()) {
      // Waits five seconds longer than the responder may, 125 s with the default limit, so the
      // responder normally ends first. A wait that runs out just goes round and checks `finished`
      // again.
      if (cancel.wait_for(options.limit + std::chrono::seconds(5))) {
        // Separates a real cancel from the wake-up sent below after the responder has returned,
        // which must not write to the pipe.
        if (!finished.load()) {
          const char b = 1;
          (void)!::write(stop_write.fd, &b, 1);
        }
        break;
      }
    }
    waiter_done.store(true);
  });
  LoopbackOutcome outcome = oauth_loopback_respond(*listener, display, state_token, deadline, stop_read.fd);
  // Set before the notifications, so the waiter they wake sees it and leaves without signalling a
  // stop.
  finished.store(true);
  // Wakes our waiter, also when it had not reached its wait yet. Nobody else
  // can be waiting on this provider's signal: a second link cannot have bound
  // the port, which is still ours.
  while (!waiter_done.load()) {
    cancel.notify();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  waiter.join();
  { auto closed = std::move(*listener); }

  switch (outcome.kind) {
    case LoopbackOutcome::Kind::Stopped: return fail("Collegamento a " + display + " annullato.");
    case LoopbackOutcome::Kind::TimedOut: return fail("Tempo scaduto per l'autorizzazione " + display + ".");
    case LoopbackOutcome::Kind::Failed: return fail(outcome.text);
    case LoopbackOutcome::Kind::Code: break;
  }

  // The redirect carries the code query-escaped; the provider wants it as issued.
  auto linked = flow->exchange(percent_decode_once(outcome.text), pkce.verifier);
  if (!linked) return fail(linked.error().display());
  {
    // Taken only after the exchange has finished, so other users of the session do not wait for
    // the provider's answer.
    std::lock_guard lock(state.session_mutex);
    token_slot(state.session, provider) = linked->refresh_token;
  }
  Json out = Json::object();
  // A provider that gives no account label is shown under its display name.
  out["account_label"] = linked->label.value_or(display);
  return out;
}

CmdResult oauth_connect_cancel(shell::Notify& cancel) {
  cancel.notify();
  return Json(nullptr);
}

// Reports only whether a token is present, not its value. An unknown provider name gives false,
// not an error.
CmdResult oauth_linked(ShellState& state, const std::string& provider) {
  std::lock_guard lock(state.session_mutex);
  const Session& s = state.session;
  if (provider == "dropbox") return Json(!s.dropbox_token.empty());
  if (provider == "gdrive") return Json(!s.gdrive_token.empty());
  if (provider == "onedrive") return Json(!s.onedrive_token.empty());
  return Json(false);
}

}  // namespace velmora::commands
