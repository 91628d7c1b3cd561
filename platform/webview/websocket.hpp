#pragma once
// The server's side of the WebSocket protocol (RFC 6455) that the loopback
// host needs to talk to one page: the opening handshake's request and answer,
// frames going out, and frames coming in. A browser's fetch costs several
// milliseconds per call on loopback; a message on an open socket a fraction
// of one.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform::webview::ws {

inline constexpr std::uint8_t kContinuation = 0x0;
inline constexpr std::uint8_t kText = 0x1;
inline constexpr std::uint8_t kBinary = 0x2;
inline constexpr std::uint8_t kClose = 0x8;
inline constexpr std::uint8_t kPing = 0x9;
inline constexpr std::uint8_t kPong = 0xA;

// The fields of an opening request that the host checks. Header names are
// matched without regard to case, as HTTP wants.
struct Upgrade {
  std::string path;
  std::string host;
  std::string origin;
  std::string key;
};

// The request head (up to and without the blank line) of a valid opening:
// GET over HTTP/1.1, an Upgrade to websocket, a Connection naming upgrade,
// version 13 and a key of 16 bytes in base64. Anything else gives nothing.
std::optional<Upgrade> parse_upgrade(std::string_view head);

// The Sec-WebSocket-Accept value for a client's key.
std::string accept_key(std::string_view key);

// "101 Switching Protocols" with the accept value for key.
std::string upgrade_answer(std::string_view key);

// One whole, unmasked frame from the server.
std::string frame(std::uint8_t opcode, std::string_view payload);

// A close frame with a status code.
std::string close_frame(std::uint16_t code);

struct Message {
  std::uint8_t opcode = kText;  // kText, kBinary, kClose, kPing or kPong
  std::string payload;
};

// Client frames in, whole messages out. A client must mask every frame;
// fragments of one message are joined, control frames may come between
// them. Any breach of the protocol, or a message over max_message bytes,
// ends the decoder: feed returns false from then on.
class Decoder {
 public:
  explicit Decoder(std::size_t max_message) : max_(max_message) {}
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  // The first message may be at most this long (a connection proves who it
  // is with it before it may send more); the later ones max_message.
  Decoder(std::size_t max_first, std::size_t max_message) : max_(max_message), first_max_(max_first) {}
  // What was read is cleared from the decoder's buffers as it is handed on:
  // messages carry a command's arguments.
  bool feed(std::string_view bytes, std::vector<Message>& out);
  // The close status that names the fault: 1002 (protocol) or 1009 (too big).
  std::uint16_t fault() const { return fault_; }

 private:
  bool fail(std::uint16_t code);
  std::size_t max_;
  std::size_t first_max_ = 0;  // 0: the first is as any other
  bool first_done_ = false;
  std::string buf_;
  std::string partial_;
  std::uint8_t partial_op_ = 0;
  bool in_message_ = false;
  std::uint16_t fault_ = 0;
};

}  // namespace velmora::platform::webview::ws
