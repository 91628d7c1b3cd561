/*
 * Runs server.mjs under Node as a child process and talks to it by HTTP on the loopback address.
 * The constructor blocks until the child prints its port, which every later call uses; a port of 0
 * means the start failed. The destructor ends the child and waits for it, so no zombie is left.
 * The base64url helpers below are independent of the process.
 */
#include "tests/vendor/opaque_node.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#ifndef VELMORA_OPAQUE_SERVER_DIR
#error "VELMORA_OPAQUE_SERVER_DIR must name tests/vendor/opaque_server"
#endif

namespace velmora::testing {

OpaqueNode::OpaqueNode() {
  const std::filesystem::path dir = VELMORA_OPAQUE_SERVER_DIR;
  if (!std::filesystem::exists(dir / "node_modules/@serenity-kit/opaque")) {
    ADD_FAILURE() << "@serenity-kit/opaque is not installed in " << dir << ": run scripts/setup";
    return;
  }
  int out[2];
  if (::pipe(out) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    // The child leaves by _exit, which skips the exit handlers and stdio buffers it inherited from
    // the test process.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execlp("node", "node", "server.mjs", "0", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The first line is "listening <port>"; a process that dies first gives EOF.
  FILE* f = ::fdopen(out[0], "r");
  // EOF can arrive only because the parent closed its own write end above; otherwise fgets would
  // wait forever on a dead child.
  char line[128] = {};
  if (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
    std::sscanf(line, "listening %d", &port_);
  }
  if (f != nullptr) std::fclose(f);
  if (port_ == 0) ADD_FAILURE() << "the OPAQUE Node server did not start (is node installed?)";
}

OpaqueNode::~OpaqueNode() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool OpaqueNode::call(const std::string& route, const std::string& json,
                      std::string& answer) const {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(60, 0);
  auto r = c.Post(route, json, "application/json");
  if (!r || r->status != 200) return false;
  answer = r->body;
  return true;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

std::string b64url_encode(const std::string& bytes) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  // Left-over bits are padded with zeros on the right: "a" (0x61) gives 24 and then 1 << 4 = 16,
  // so "YQ".
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

bool b64url_decode(const std::string& text, std::string& bytes) {
  bytes.clear();
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    if (ch == '=') break;
    const char* p = std::strchr(kAlphabet, ch);
    // strchr also finds the terminating zero, so a NUL character needs its own test.
    if (p == nullptr || ch == 0) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return true;
}

}  // namespace velmora::testing
