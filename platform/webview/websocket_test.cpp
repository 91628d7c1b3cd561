// The WebSocket pieces the loopback host relies on: the opening request it
// accepts, the accept value browsers check, and frames from a client.
#include "platform/webview/websocket.hpp"

#include <gtest/gtest.h>

namespace velmora::platform::webview::ws {
namespace {

// The head ends right after its last header's CRLF, so a case can append one more header line to
// it directly. Connection lists two tokens, which means a parser has to look for upgrade among
// them instead of comparing the whole value.
const std::string kGood =
    "GET /bridge/socket HTTP/1.1\r\nHost: 127.0.0.1:4000\r\nUpgrade: websocket\r\n"
    "Connection: keep-alive, Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Origin: http://127.0.0.1:3000\r\nSec-WebSocket-Version: 13\r\n";

// A client's frame: masked, as browsers send them.
std::string client_frame(std::uint8_t first, std::string_view payload, bool masked = true) {
  std::string out;
  out += static_cast<char>(first);
  const std::size_t n = payload.size();
  // The top bit of the second byte says whether a mask follows; the other seven bits hold the
  // length or one of the markers 126 and 127.
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  // Lengths up to 125 are stored directly; 126 announces a two-byte length and 127 an eight-byte
  // one. A payload of 300 is written as 126, 0x01, 0x2C.
  if (n < 126) {
    out += static_cast<char>(mask_bit | static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(mask_bit | 127);
    // Most significant byte first: 70000 is 0x11170 and goes out as 00 00 00 00 00 01 11 70.
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  }
  // A fixed mask keeps the bytes the same from run to run; a browser picks a new one for each
  // frame.
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) out.append(mask, 4);
  // The four mask bytes repeat over the payload, so byte 4 is XORed with mask[0] again.
  for (std::size_t i = 0; i < n; ++i) out += masked ? static_cast<char>(payload[i] ^ mask[i & 3]) : payload[i];
  return out;
}

TEST(WebSocketHandshake, TakesAValidOpeningAndAnswersWithTheKeysDigest) {
  auto up = parse_upgrade(kGood);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->path, "/bridge/socket");
  EXPECT_EQ(up->host, "127.0.0.1:4000");
  EXPECT_EQ(up->origin, "http://127.0.0.1:3000");
  // The worked example of the protocol's own definition.
  EXPECT_EQ(accept_key(up->key), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_NE(upgrade_answer(up->key).find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
}

TEST(WebSocketHandshake, RefusesWhatIsNotAnOpening) {
  // Replaces the first occurrence of from in a copy of kGood. The text must occur there: otherwise
  // find gives npos and replace throws.
  auto with = [](std::string from, std::string to) {
    std::string s = kGood;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"POST", with("GET ", "POST ")},
      {"HTTP/1.0", with("HTTP/1.1", "HTTP/1.0")},
      {"no upgrade", with("Upgrade: websocket", "Upgrade: h2c")},
      {"no connection upgrade", with("keep-alive, Upgrade", "keep-alive")},
      {"old version", with("Version: 13", "Version: 8")},
      {"short key", with("dGhlIHNhbXBsZSBub25jZQ==", "dGhl")},
      {"two hosts", kGood + "Host: evil.example\r\n"},
      {"two origins", kGood + "Origin: http://evil.example\r\n"},
      {"header without name", kGood + ": x\r\n"},
  };
  // Printing the name tells which case was accepted, since all of them share this one expectation.
  for (const auto& [name, head] : cases) EXPECT_FALSE(parse_upgrade(head)) << name;
}

TEST(WebSocketFrames, JoinsFragmentsAroundControlFramesAcrossReads) {
  // The sizes pick the longer length forms: 300 needs the two-byte one, and 70000, being over
  // 65535, the eight-byte one.
  const std::string big(70000, 'b');
  const std::string mid(300, 'm');
  // The first byte is the final-fragment bit 0x80 plus the opcode: 0x01 opens a text message, 0x89
  // is a whole ping, 0x80 the last continuation and 0x88 a close whose payload 03 E8 is status
  // 1000.
  const std::string bytes = client_frame(0x01, "ciao ") + client_frame(0x89, "p") + client_frame(0x80, "mondo") +
                            client_frame(0x81, mid) + client_frame(0x81, big) + client_frame(0x88, "\x03\xe8");
  Decoder d(1 << 20);
  std::vector<Message> got;
  // One byte at a time: a frame's head and body may arrive in any pieces.
  for (char c : bytes) ASSERT_TRUE(d.feed(std::string_view(&c, 1), got));
  // Six frames give five messages. The ping is complete before the text it interrupts, so it comes
  // out first.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].opcode, kPing);
  EXPECT_EQ(got[0].payload, "p");
  EXPECT_EQ(got[1].opcode, kText);
  EXPECT_EQ(got[1].payload, "ciao mondo");
  EXPECT_EQ(got[2].payload, mid);
  EXPECT_EQ(got[3].payload, big);
  EXPECT_EQ(got[4].opcode, kClose);
}

TEST(WebSocketFrames, EndsOnABreachOfTheProtocolOrAnOversizeMessage) {
  // 0xC1 sets the reserved bit 0x40 on a text frame, 0x83 uses an undefined opcode and 0x09 is a
  // ping without its final bit. In the last case each piece of 90 bytes fits the limit of 128, but
  // the joined 180 do not.
  const std::vector<std::tuple<const char*, std::string, std::uint16_t>> cases = {
      {"unmasked", client_frame(0x81, "x", false), 1002},
      {"reserved bit", client_frame(0xC1, "x"), 1002},
      {"unknown opcode", client_frame(0x83, "x"), 1002},
      {"fragmented ping", client_frame(0x09, "x"), 1002},
      {"continuation first", client_frame(0x80, "x"), 1002},
      {"new message inside one", client_frame(0x01, "a") + client_frame(0x81, "b"), 1002},
      {"too big", client_frame(0x81, std::string(200, 'x')), 1009},
      {"too big in pieces", client_frame(0x01, std::string(90, 'x')) + client_frame(0x80, std::string(90, 'x')), 1009},
  };
  for (const auto& [name, bytes, code] : cases) {
    // A fresh decoder for each case, because a fault is permanent and would carry over to the next
    // one.
    Decoder d(128);
    std::vector<Message> got;
    EXPECT_FALSE(d.feed(bytes, got)) << name;
    EXPECT_EQ(d.fault(), code) << name;
    EXPECT_FALSE(d.feed(client_frame(0x81, "ok"), got)) << name << ": the decoder stays ended";
  }
}

TEST(WebSocketFrames, ServerFramesCarryTheirLengthInTheShortestForm) {
  EXPECT_EQ(frame(kText, "hi"), std::string("\x81\x02hi", 4));
  const std::string mid = frame(kText, std::string(300, 'x'));
  EXPECT_EQ(mid.substr(0, 4), std::string("\x81\x7e\x01\x2c", 4));
  const std::string large = frame(kBinary, std::string(70000, 'x'));
  // The explicit length is needed because the text holds zero bytes, at which a plain literal
  // would end.
  EXPECT_EQ(large.substr(0, 10), std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10));
  // The payload is the status in two bytes, high byte first: 1008 is 0x03F0.
  EXPECT_EQ(close_frame(1008), std::string("\x88\x02\x03\xf0", 4));
}

}  // namespace
}  // namespace velmora::platform::webview::ws
