#pragma once

// Linking a Dropbox, Google Drive or OneDrive account: an authorization-code
// flow with PKCE through the default browser and a one-shot HTTP listener on
// the loopback address. The refresh token it yields stays in the sign-in
// state (memory only) until the disk creation or reconnection takes it.
//
// The listener answers every connection until the awaited redirect arrives:
// only a request for the redirect address's path that carries the random
// `state` sent with the consent ends the link. Anything else (a site icon, a
// wrong path or state, a client that connects and sends nothing) gets a short
// answer or is dropped, and the wait goes on: another local program cannot
// end the link with a code of its own, nor hold the listener.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shells/desktop/state/app_state.hpp"
#include "shells/desktop/commands/disks/cloud_disks.hpp"
#include "shells/desktop/state/app_state.hpp"
#include "types/result.hpp"

namespace velmora::commands {

enum class LinkProvider { Dropbox, Gdrive, OneDrive };

// "Dropbox", "Google Drive", "OneDrive".
std::string_view oauth_provider_display_name(LinkProvider provider);

inline constexpr std::uint16_t kLoopbackPort = 53682;
inline constexpr std::string_view kLoopbackRedirect = "http://localhost:53682";
inline constexpr std::size_t kLoopbackBuffer = 4096;

struct LinkOptions {
  // The wait for the browser's redirect.
  std::chrono::milliseconds limit{120'000};
  // The loopback port, which the redirect address names too; 0 lets the
  // system choose a free one (a registration that allows any loopback port).
  std::uint16_t port = kLoopbackPort;
  // Hosts and the application's registrations (configuration, never code).
  ProviderSettings providers;
  // Opens the consent address in the default browser; the error is the
  // opener's text.
  std::function<Result<void, std::string>(const std::string& url)> open_url;
};

// The raw value of the first `key=` pair of the target's query (no decoding,
// '+' kept); an empty value counts as present.
std::optional<std::string> redirect_query_param(std::string_view target, std::string_view key);

// %XX escapes decoded once; anything else (also '+' and a broken escape) kept.
std::string percent_decode_once(std::string_view text);

// The answer page the browser gets, whatever the request held.
std::string loopback_answer_page(std::string_view display_name);

// The answer of a request that is not the awaited redirect.
std::string loopback_stray_answer();

// The redirect address of a listener on the port: "http://localhost:{port}".
std::string loopback_redirect(std::uint16_t port);

// A loopback listener on 127.0.0.1 and the port (SO_REUSEADDR; 0: a free port
// of the system's choice). The error is the system's text.
class LoopbackListener {
 public:
  static Result<LoopbackListener, std::string> open(std::uint16_t port);
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&&) = delete;
  ~LoopbackListener();
  int fd() const { return fd_; }
  // The port it is bound to.
  std::uint16_t port() const;

 private:
  explicit LoopbackListener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// How one run of the responder ended.
struct LoopbackOutcome {
  enum class Kind { Code, Failed, TimedOut, Stopped };
  Kind kind = Kind::Failed;
  // The code (still percent-escaped, as sent) or the failure text.
  std::string text;
};

// Serves connections until the redirect arrives: a request (its first line,
// read within 4096 bytes) for the path "/" whose query's `state` equals
// `expected_state` gets the answer page and gives the verdict of its query
// ("error", else "code", else no code). Every other request gets the stray
// answer; a connection that closes or fails before a request line is dropped;
// idle connections are held (the oldest dropped past a small bound) without
// delaying the others. Ends with TimedOut at the deadline or Stopped when
// `stop_fd` becomes readable (-1: none); Failed only when accepting fails.
LoopbackOutcome oauth_loopback_respond(const LoopbackListener& listener, std::string_view display_name,
                                       std::string_view expected_state,
                                       std::chrono::steady_clock::time_point deadline, int stop_fd = -1);

// The connect command of one provider: {account_label} or the flow's text.
CmdResult oauth_connect(ShellState& state, LinkProvider provider, shell::Notify& cancel,
                        const LinkOptions& options);
// Raises the provider's cancel signal; never fails.
CmdResult oauth_connect_cancel(shell::Notify& cancel);
// Whether the session holds a token of "dropbox", "gdrive" or "onedrive".
CmdResult oauth_linked(ShellState& state, const std::string& provider);

}  // namespace velmora::commands
