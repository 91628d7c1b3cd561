// A WebSocket server that does nothing but send each text message back, one
// thread per connection: the bridge benchmark's floor for the loopback
// host's socket. It prints its port, then serves until it is ended.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/webview/websocket.hpp"

namespace ws = velmora::platform::webview::ws;

namespace {

// One send may take only part of the bytes, so it repeats with the rest. MSG_NOSIGNAL turns a
// vanished peer into a false return instead of a SIGPIPE that would end the whole process.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Owns fd and closes it on each way out.
void serve(int fd) {
  // Without this, small echoes could wait in the kernel to be merged, and the benchmark would time
  // that delay.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string head;
  char buf[65536];
  std::size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || head.size() > 8192) return (void)::close(fd);
    head.append(buf, static_cast<std::size_t>(n));
  }
  // end + 2 keeps the line break that ends the last header.
  auto up = ws::parse_upgrade(std::string_view(head).substr(0, end + 2));
  if (!up || !send_all(fd, ws::upgrade_answer(up->key))) return (void)::close(fd);
  ws::Decoder decoder(std::size_t{64} << 20);
  std::vector<ws::Message> inbox;
  // Frames may arrive in the same read as the opening; what follows the blank line must reach the
  // decoder first.
  bool ok = decoder.feed(std::string_view(head).substr(end + 4), inbox);
  while (ok) {
    for (auto& m : inbox)
      if (m.opcode == ws::kText && !send_all(fd, ws::frame(ws::kText, m.payload))) ok = false;
    inbox.clear();
    // After a failure n becomes 0, so the loop ends without blocking in another read.
    const ssize_t n = ok ? ::recv(fd, buf, sizeof buf, 0) : 0;
    if (n <= 0) break;
    ok = decoder.feed(std::string_view(buf, static_cast<std::size_t>(n)), inbox);
  }
  ::close(fd);
}

}  // namespace

int main() {
  // The port stays 0, so the kernel picks a free one and getsockname reads it back into addr.
  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 16) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 1;
  std::printf("%d\n", ntohs(addr.sin_port));
  // On a pipe stdout is buffered, and main loops on after this: unflushed, the port would not
  // reach the reader.
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) std::thread(serve, fd).detach();
  }
}
