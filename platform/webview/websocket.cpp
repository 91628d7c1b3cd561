/*
 * The server's side of the WebSocket protocol, worked on strings alone; the caller does the
 * reading and writing. An opening request is parsed and checked first, and its key then goes into
 * the 101 answer. After that, outgoing payloads are wrapped into frames, while the Decoder takes
 * incoming bytes in pieces of any size and hands out whole messages. The Decoder keeps unfinished
 * frames and unfinished messages between calls, wipes its buffers when it drops them, and takes
 * nothing more after its first fault.
 */
#include "platform/webview/websocket.hpp"

#include <string.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

namespace velmora::platform::webview::ws {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is defined only for unsigned char values and EOF, so a byte above 0x7F must not arrive
  // as a negative char.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated list holds token (compared in lower case).
bool list_has(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    if (lower(trim(list.substr(0, comma))) == token) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// 16 bytes make 22 base64 digits and two padding signs, 24 characters in all. Only the form is
// checked; the key is never decoded.
bool base64_of_16_bytes(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  return std::ranges::all_of(key.substr(0, 22), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '/';
  });
}

}  // namespace

// Headers may come in any order, and reading stops at the first blank line. A missing Host or
// Origin is not refused here: the field stays as it was, and judging it is left to the caller.
std::optional<Upgrade> parse_upgrade(std::string_view head) {
  auto eol = head.find("\r\n");
  std::string_view request = head.substr(0, eol);
  if (!request.starts_with("GET ") || !request.ends_with(" HTTP/1.1")) return std::nullopt;
  Upgrade up;
  // Cuts "GET " (4) and " HTTP/1.1" (9): "GET /x HTTP/1.1" has 15 characters, which leaves the 2
  // of "/x".
  up.path = std::string(request.substr(4, request.size() - 4 - 9));
  if (up.path.empty() || up.path.find(' ') != std::string::npos) return std::nullopt;

  bool upgrade = false, connection = false, version = false;
  bool seen_host = false, seen_origin = false, seen_key = false;
  std::string_view rest = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string name = lower(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    // A second Host, Origin or key would leave open which one was checked.
    auto once = [&](bool& seen, std::string& field) {
      if (seen) return false;
      seen = true;
      field = std::string(value);
      return true;
    };
    if (name == "host") {
      if (!once(seen_host, up.host)) return std::nullopt;
    } else if (name == "origin") {
      if (!once(seen_origin, up.origin)) return std::nullopt;
    } else if (name == "sec-websocket-key") {
      if (!once(seen_key, up.key)) return std::nullopt;
    } else if (name == "upgrade") {
      upgrade = upgrade || list_has(value, "websocket");
    } else if (name == "connection") {
      // The header may list several values or be repeated, as in "keep-alive, Upgrade"; one match
      // anywhere is enough.
      connection = connection || list_has(value, "upgrade");
    } else if (name == "sec-websocket-version") {
      version = trim(value) == "13";
    }
  }
  if (!upgrade || !connection || !version || !base64_of_16_bytes(up.key)) return std::nullopt;
  return up;
}

std::string accept_key(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string joined(key);
  joined += kGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(joined.data(), joined.size(), digest, &len, EVP_sha1(), nullptr);
  // A SHA-1 digest of 20 bytes gives 4 * 7 = 28 characters. The extra one is for the NUL that
  // EVP_EncodeBlock writes, and the resize below drops it.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string upgrade_answer(std::string_view key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         accept_key(key) + "\r\n\r\n";
}

// Builds one unmasked frame with the final bit set, so a payload is never split. The length takes
// the shortest form, high byte first: 300 becomes 126, 0x01, 0x2C. The head is at most 10 bytes,
// hence the reserve.
std::string frame(std::uint8_t opcode, std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 10);
  out += static_cast<char>(0x80 | opcode);
  const std::uint64_t n = payload.size();
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  }
  out += payload;
  return out;
}

std::string close_frame(std::uint16_t code) {
  // The code goes high byte first: 1002 is sent as 0x03 0xEA.
  const char body[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return frame(kClose, std::string_view(body, 2));
}

namespace {
void clear_all(std::string& s) {
  if (s.capacity() > 0) {
    // Growing to the full capacity brings leftovers beyond the current size into reach without
    // moving the buffer. explicit_bzero is used because the compiler may not drop it as a dead
    // write.
    s.resize(s.capacity());
    ::explicit_bzero(s.data(), s.size());
  }
  s.clear();
}
}  // namespace

Decoder::~Decoder() {
  clear_all(buf_);
  clear_all(partial_);
}

// Keeps the close code and returns false, so that feed can end with it directly. Since fault_ is
// never reset here, each later feed fails too.
bool Decoder::fail(std::uint16_t code) {
  fault_ = code;
  clear_all(buf_);
  clear_all(partial_);
  return false;
}

// Appends to what earlier calls left over and decodes as many whole frames as there are; a frame
// cut short waits in buf_ for the next call. On a fault, messages completed earlier in the same
// call are still in out.
bool Decoder::feed(std::string_view bytes, std::vector<Message>& out) {
  if (fault_ != 0) return false;
  buf_ += bytes;
  std::size_t at = 0;
  for (;;) {
    const std::size_t have = buf_.size() - at;
    if (have < 2) break;
    const auto b0 = static_cast<std::uint8_t>(buf_[at]);
    const auto b1 = static_cast<std::uint8_t>(buf_[at + 1]);
    const bool fin = (b0 & 0x80) != 0;
    const std::uint8_t op = b0 & 0x0F;
    if ((b0 & 0x70) != 0) return fail(1002);  // no extension was agreed
    if ((b1 & 0x80) == 0) return fail(1002);  // clients must mask
    std::uint64_t len = b1 & 0x7F;
    std::size_t head = 2;
    if (len == 126) {
      if (have < 4) break;
      len = (static_cast<std::uint64_t>(static_cast<std::uint8_t>(buf_[at + 2])) << 8) |
            static_cast<std::uint8_t>(buf_[at + 3]);
      head = 4;
    } else if (len == 127) {
      if (have < 10) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<std::uint8_t>(buf_[at + 2 + static_cast<std::size_t>(i)]);
      head = 10;
    }
    const bool control = (op & 0x08) != 0;
    if (control && (!fin || len > 125)) return fail(1002);
    if (!control && op != kContinuation && op != kText && op != kBinary) return fail(1002);
    if (control && op != kClose && op != kPing && op != kPong) return fail(1002);
    // A non-zero first_max_ is the limit until the first data message is complete; control frames
    // do not end that stage.
    const std::size_t max = first_max_ != 0 && !first_done_ ? first_max_ : max_;
    // Judged from the head, before the payload has arrived. The limit covers the whole message:
    // with max 100 and 60 bytes gathered, a fragment of 41 is refused. Subtracting avoids a sum
    // that a 64-bit length could wrap.
    if (!control && len > max - std::min<std::uint64_t>(max, partial_.size())) return fail(1009);
    if (have < head + 4 + len) break;

    const char* mask = buf_.data() + at + head;
    std::string payload(buf_.data() + at + head + 4, static_cast<std::size_t>(len));
    // The 4 mask bytes repeat over the payload, so byte 5 is combined with mask[1].
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i & 3]);
    at += head + 4 + static_cast<std::size_t>(len);

    // A control frame may come between the fragments of a message; it is handed out at once and
    // leaves partial_ untouched.
    if (control) {
      out.push_back({op, std::move(payload)});
      continue;
    }
    if (op == kContinuation) {
      if (!in_message_) return fail(1002);
      partial_ += payload;
      // The bytes were copied into partial_, so this second copy is wiped.
      clear_all(payload);
    } else {
      if (in_message_) return fail(1002);  // a new message inside an unfinished one
      partial_op_ = op;
      partial_ = std::move(payload);
      in_message_ = true;
    }
    if (fin) {
      first_done_ = true;
      // The message carries the opcode of its first frame: a text frame "ab" without the final
      // bit, then a final continuation "c", comes out as one kText message "abc".
      out.push_back({partial_op_, std::move(partial_)});
      partial_.clear();
      in_message_ = false;
    }
  }
  if (at > 0) {
    // The rest moves to the front; what it leaves behind is cleared.
    std::string rest = buf_.substr(at);
    clear_all(buf_);
    buf_ = std::move(rest);
  }
  return true;
}

}  // namespace velmora::platform::webview::ws
