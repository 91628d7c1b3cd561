// The loopback page host over real HTTP: who may call, what is answered, and
// how events travel.
#include "platform/webview/loopback_host.hpp"

#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/webview/test_pages.hpp"

namespace velmora::platform::webview {
namespace {

using nlohmann::json;

// The main thread's loop, run on a thread of the test: commands land there.
struct MainLoop {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread t{[this] { g_main_loop_run(loop); }};
  ~MainLoop() {
    post_to_main([l = loop] { g_main_loop_quit(l); });
    t.join();
    g_main_loop_unref(loop);
  }
};

struct Fixture : ::testing::Test {
  testing::MapPages pages;
  MainLoop main;
  std::unique_ptr<LoopbackHost> host;
  std::thread::id handler_thread;
  std::atomic<int> handled{0};  // commands that reached the handler
  std::atomic<bool> released{false};

  void SetUp() override {
    pages.files["/index.html"] = "<!doctype html><html><body><script src=\"app.js\"></script></body></html>";
    pages.files["/app.js"] = "1;";
    host = std::make_unique<LoopbackHost>(pages);
    host->set_command_handler([this](const std::string& name, const std::string& args, Responder r) {
      handler_thread = std::this_thread::get_id();
      ++handled;
      if (name == "echo") return r.resolve(args);
      if (name == "fail") return r.reject("Disco non trovato.");
      if (name == "garbled") return r.resolve("{\"a\":1} trailing");
      if (name == "later") {  // answered from another thread
        std::thread([r] { r.resolve("42"); }).detach();
        return;
      }
      if (name == "twice") {
        r.resolve("1");
        r.resolve("2");
        r.reject("3");
        return;
      }
      if (name == "dropped") return;  // never answered by the command
      if (name == "nested") {  // turns the main loop itself until released
        GSource* tick = g_timeout_source_new(20);  // so the wait below looks again
        g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
        g_source_attach(tick, nullptr);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!released && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
        g_source_destroy(tick);
        g_source_unref(tick);
        return r.resolve(released ? "\"dopo\"" : "\"mai\"");
      }
      if (name == "release") {
        released = true;
        return r.resolve("null");
      }
      if (name == "flood") {  // events from the main thread, then the answer
        const auto a = json::parse(args);
        for (int i = 0; i < a["n"].get<int>(); ++i)
          host->emit("flood", json{{"i", i}, {"testo", std::string(a["size"].get<std::size_t>(), 'a' + i % 26)}}.dump());
        return r.resolve("\"fine\"");
      }
      r.reject("Command " + name + " not found");
    });
    ASSERT_TRUE(host->start());
  }
  void TearDown() override { host.reset(); }

  httplib::Headers headers(const std::string& token, std::string origin = "") {
    httplib::Headers h{{std::string(kTokenHeader), token}};
    if (!origin.empty()) h.emplace("Origin", origin);
    return h;
  }
  std::string own() { return "127.0.0.1:" + std::to_string(host->port()); }
  httplib::Result call(const std::string& cmd, json args, const httplib::Headers& h) {
    httplib::Client c("127.0.0.1", host->port());
    c.set_read_timeout(60, 0);
    return c.Post("/bridge/invoke", h, json{{"cmd", cmd}, {"args", args}}.dump(), "application/json");
  }
};

TEST_F(Fixture, AddressCarriesTheTokenInItsFragment) {
  EXPECT_EQ(host->token().size(), 64u);
  EXPECT_EQ(host->address(), "http://" + own() + "/index.html#t=" + host->token());
  LoopbackHost other(pages);
  EXPECT_NE(other.token(), host->token());
}

TEST_F(Fixture, CommandsAreAnsweredExactlyOnceOnTheMainThread) {
  struct Case {
    std::string cmd;
    json expected;
  };
  const std::vector<Case> cases = {
      {"echo", {{"ok", true}, {"value", {{"a", 1}, {"b", "è"}}}}},
      {"fail", {{"ok", false}, {"error", "Disco non trovato."}}},
      {"later", {{"ok", true}, {"value", 42}}},
      {"twice", {{"ok", true}, {"value", 1}}},
      {"garbled", {{"ok", true}, {"value", nullptr}}},
      {"nessuno", {{"ok", false}, {"error", "Command nessuno not found"}}},
      {"dropped", {{"ok", false}, {"error", "Nessuna risposta dal programma."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto res = call(c.cmd, {{"a", 1}, {"b", "è"}}, headers(host->token()));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(json::parse(res->body), c.expected);
  }
  EXPECT_NE(handler_thread, std::this_thread::get_id());
}

TEST_F(Fixture, RefusesCallsWithoutTheTokenOrFromElsewhere) {
  struct Case {
    std::string what;
    httplib::Headers h;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token", {}, 401},
      {"wrong token", headers(std::string(64, 'a')), 401},
      {"short token", headers(host->token().substr(0, 10)), 401},
      {"foreign origin", headers(host->token(), "http://evil.example"), 403},
      {"other port", headers(host->token(), "http://127.0.0.1:1"), 403},
      {"foreign host", [&] { auto h = headers(host->token()); h.emplace("Host", "evil.example"); return h; }(), 403},
      {"localhost name", [&] { auto h = headers(host->token()); h.emplace("Host", "localhost:" + std::to_string(host->port())); return h; }(), 403},
      {"own origin", headers(host->token(), "http://" + own()), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = call("echo", {}, c.h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }
  // The event stream is guarded the same way.
  httplib::Client c("127.0.0.1", host->port());
  auto res = c.Get("/bridge/events");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
}

TEST_F(Fixture, ServesThePageWithItsPolicyAndOurBridgeBeforeThePageScript) {
  httplib::Client c("127.0.0.1", host->port());
  auto page = c.Get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // The socket's port is another origin: the policy names it for
  // connections and nothing else.
  const std::string socket = std::to_string(host->socket_port());
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"),
            std::string(kContentSecurityPolicy) + "; connect-src 'self' ws://127.0.0.1:" + socket);
  auto bridge = page->body.find("<script src=\"loopback.js\" data-socket=\"" + socket + "\">");
  ASSERT_NE(bridge, std::string::npos);
  EXPECT_LT(bridge, page->body.find("<script src=\"app.js\">"));
  auto js = c.Get("/app.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->body, "1;");
  EXPECT_EQ(js->get_header_value("Content-Security-Policy"), "");
  auto missing = c.Get("/segreto.txt");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

// The browser's own request for an icon: no content without one, the icon
// when the pages have it.
TEST_F(Fixture, TheIconRequestIsNoError) {
  httplib::Client c("127.0.0.1", host->port());
  auto none = c.Get("/favicon.ico");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 204);
  EXPECT_EQ(none->body, "");
  // Only that one name: other missing files still fail.
  auto other = c.Get("/favicon.png");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);

  testing::MapPages with_icon;
  with_icon.files["/favicon.ico"] = "icona";
  LoopbackHost own_icon(with_icon);
  ASSERT_TRUE(own_icon.start());
  httplib::Client ci("127.0.0.1", own_icon.port());
  auto icon = ci.Get("/favicon.ico");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 200);
  EXPECT_EQ(icon->body, "icona");
}

// Files and texts go out as they are even to a browser that takes
// compressed answers: compressing them cost many times sending them.
TEST_F(Fixture, FilesAndTextsGoOutUncompressed) {
  httplib::Client c("127.0.0.1", host->port());
  c.set_decompress(false);
  const httplib::Headers accepts{{"Accept-Encoding", "gzip, deflate, br"}};
  struct Case {
    std::string path;
    int status;
    std::string body;  // empty: only the head is checked
  };
  for (const Case& k : {Case{"/index.html", 200, ""}, Case{"/app.js", 200, "1;"},
                        Case{"/segreto.txt", 404, "Non trovato."}, Case{"/bridge/invoke", 401, "Richiesta rifiutata."}}) {
    SCOPED_TRACE(k.path);
    auto res = c.Get(k.path, accepts);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status);
    EXPECT_FALSE(res->has_header("Content-Encoding"));
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(res->body.size()));
    if (!k.body.empty()) {
      EXPECT_EQ(res->body, k.body);
    }
  }
  auto page = c.Get("/index.html", accepts);
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<script src=\"loopback.js\""), std::string::npos);
}

// One browser connection carries call after call: the page's polling and its
// commands share a few connections, and a new one for every few calls, or a
// compressed answer, costs more than the command itself.
TEST_F(Fixture, ManyCallsShareOneConnectionAndAnswersComePlain) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(host->port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  std::string pending;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const std::string body = json{{"cmd", "echo"}, {"args", {{"i", i}, {"testo", std::string(2000, 'x')}}}}.dump();
    const std::string req = "POST /bridge/invoke HTTP/1.1\r\nHost: " + own() + "\r\n" + std::string(kTokenHeader) +
                            ": " + host->token() +
                            "\r\nAccept-Encoding: gzip, deflate, br\r\nContent-Type: application/json\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    auto fill = [&](std::size_t want) {
      char buf[4096];
      while (pending.size() < want) {
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending.append(buf, static_cast<std::size_t>(n));
      }
      return true;
    };
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) ASSERT_TRUE(fill(pending.size() + 1)) << "connection closed";
    std::string head = pending.substr(0, end + 2);
    pending.erase(0, end + 4);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(head.starts_with("http/1.1 200")) << head;
    EXPECT_EQ(head.find("content-encoding"), std::string::npos) << head;
    EXPECT_EQ(head.find("connection: close"), std::string::npos) << head;
    auto at = head.find("content-length: ");
    ASSERT_NE(at, std::string::npos) << head;
    const std::size_t length = std::stoul(head.substr(at + 16));
    ASSERT_TRUE(fill(length));
    EXPECT_EQ(json::parse(pending.substr(0, length)), (json{{"ok", true}, {"value", json::parse(body)["args"]}}));
    pending.erase(0, length);
  }
}

TEST_F(Fixture, EventsSentBeforeTheStreamOpensArriveInOrder) {
  host->emit("sessione-bloccata", "null");
  host->emit("quit-copia-in-corso", "2");
  httplib::Client c("127.0.0.1", host->port());
  c.set_read_timeout(60, 0);
  std::string got;
  bool live_sent = false;
  auto res = c.Get("/bridge/events", headers(host->token()), [&](const char* data, size_t n) {
    got.append(data, n);
    if (!live_sent && std::count(got.begin(), got.end(), '\n') == 2) {
      live_sent = true;
      host->emit("offline-pin-error", json("Non è un file su un disco Velmora montato.").dump());
    }
    return std::count(got.begin(), got.end(), '\n') < 3;
  });
  std::vector<json> lines;
  std::size_t at = 0;
  while (true) {
    auto nl = got.find('\n', at);
    if (nl == std::string::npos) break;
    lines.push_back(json::parse(got.substr(at, nl - at)));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], (json{{"event", "sessione-bloccata"}, {"payload", nullptr}}));
  EXPECT_EQ(lines[1], (json{{"event", "quit-copia-in-corso"}, {"payload", 2}}));
  EXPECT_EQ(lines[2], (json{{"event", "offline-pin-error"}, {"payload", "Non è un file su un disco Velmora montato."}}));
}

// A client of the page's WebSocket, as a browser would be: masked frames out,
// plain frames in.
struct SocketClient {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::string pending;
  ~SocketClient() { ::close(fd); }

  // The first line of the host's answer to an opening with these headers.
  bool connect_to(int port) {
    timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  static std::string opening(const std::string& host_header, const std::string& origin,
                             const std::string& path = "/bridge/socket") {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host_header +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
           "Origin: " + origin + "\r\n\r\n";
  }
  std::string open(int port, const std::string& host_header, const std::string& origin,
                   const std::string& path = "/bridge/socket") {
    if (!connect_to(port)) return "no connection";
    send_all(opening(host_header, origin, path));
    return answer_line();
  }
  // The first line of the host's answer to the opening.
  std::string answer_line() {
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos)
      if (!fill(pending.size() + 1)) return "closed";
    std::string head = pending.substr(0, pending.find("\r\n"));
    pending.erase(0, end + 4);
    return head;
  }
  bool fill(std::size_t want) {
    char buf[4096];
    while (pending.size() < want) {
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      pending.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  static std::string client_frame(const std::string& text, std::uint8_t first = 0x81, bool masked = true) {
    std::string out(1, static_cast<char>(first));
    const char bit = masked ? static_cast<char>(0x80) : 0;
    if (text.size() < 126) {
      out += static_cast<char>(bit | static_cast<char>(text.size()));
    } else if (text.size() <= 0xFFFF) {
      out += static_cast<char>(bit | 126);
      out += static_cast<char>(text.size() >> 8);
      out += static_cast<char>(text.size() & 0xFF);
    } else {
      out += static_cast<char>(bit | 127);
      for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((text.size() >> shift) & 0xFF);
    }
    const char mask[4] = {0x5a, 0x01, 0x7f, 0x33};
    if (masked) out.append(mask, 4);
    for (std::size_t i = 0; i < text.size(); ++i) out += masked ? static_cast<char>(text[i] ^ mask[i & 3]) : text[i];
    return out;
  }
  void send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void send_text(const std::string& text, std::uint8_t first = 0x81, bool masked = true) {
    send_all(client_frame(text, first, masked));
  }
  // The next frame's opcode and payload; opcode -1 when the connection ended.
  std::pair<int, std::string> next() {
    if (!fill(2)) return {-1, ""};
    const int op = static_cast<unsigned char>(pending[0]) & 0x0F;
    std::size_t len = static_cast<unsigned char>(pending[1]) & 0x7F, head = 2;
    if (len == 126) {
      if (!fill(4)) return {-1, ""};
      len = (static_cast<std::size_t>(static_cast<unsigned char>(pending[2])) << 8) | static_cast<unsigned char>(pending[3]);
      head = 4;
    } else if (len == 127) {
      if (!fill(10)) return {-1, ""};
      len = 0;
      for (std::size_t i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(pending[i]);
      head = 10;
    }
    if (!fill(head + len)) return {-1, ""};
    std::string payload = pending.substr(head, len);
    pending.erase(0, head + len);
    return {op, payload};
  }
  json next_json() {
    auto [op, text] = next();
    return op == 1 ? json::parse(text) : json{{"opcode", op}, {"text", text}};
  }
};

TEST_F(Fixture, TheSocketCarriesAnswersAndEventsInOrderOnceTheTokenIsShown) {
  ASSERT_GT(host->socket_port(), 0);
  host->emit("sessione-bloccata", "null");  // held until a page listens
  SocketClient c;
  ASSERT_EQ(c.open(host->socket_port(), "127.0.0.1:" + std::to_string(host->socket_port()), "http://" + own()),
            "HTTP/1.1 101 Switching Protocols");
  c.send_text(json{{"t", host->token()}}.dump());
  EXPECT_EQ(c.next_json(), (json{{"ready", true}}));
  EXPECT_EQ(c.next_json(), (json{{"event", "sessione-bloccata"}, {"payload", nullptr}}));

  c.send_text(json{{"id", 1}, {"cmd", "echo"}, {"args", {{"testo", std::string(3000, 'x')}}}}.dump());
  EXPECT_EQ(c.next_json(), (json{{"id", 1}, {"ok", true}, {"value", {{"testo", std::string(3000, 'x')}}}}));
  EXPECT_EQ(handler_thread, main.t.get_id());
  c.send_text(json{{"id", 2}, {"cmd", "fail"}}.dump());
  EXPECT_EQ(c.next_json(), (json{{"id", 2}, {"ok", false}, {"error", "Disco non trovato."}}));
  // A command never answered is rejected, not left waiting; one answered
  // twice arrives once.
  c.send_text(json{{"id", 3}, {"cmd", "dropped"}}.dump());
  auto dropped = c.next_json();
  EXPECT_EQ(dropped["id"], 3);
  EXPECT_EQ(dropped["ok"], false);
  c.send_text(json{{"id", 4}, {"cmd", "twice"}}.dump());
  c.send_text(json{{"id", 5}, {"cmd", "echo"}, {"args", 7}}.dump());
  EXPECT_EQ(c.next_json(), (json{{"id", 4}, {"ok", true}, {"value", 1}}));
  EXPECT_EQ(c.next_json(), (json{{"id", 5}, {"ok", true}, {"value", 7}}));

  // An event emitted after an answer comes after it on the socket.
  c.send_text(json{{"id", 6}, {"cmd", "echo"}, {"args", 1}}.dump());
  EXPECT_EQ(c.next_json()["id"], 6);
  host->emit("quit-copia-in-corso", "2");
  EXPECT_EQ(c.next_json(), (json{{"event", "quit-copia-in-corso"}, {"payload", 2}}));
  // Pings are answered.
  c.send_text("battito", 0x89);
  EXPECT_EQ(c.next(), (std::pair<int, std::string>{0xA, "battito"}));
}

// A browser may send its first messages with the opening itself, and a
// large command arrives over many reads: both reach the main thread whole.
TEST_F(Fixture, MessagesThatComeWithTheOpeningOrOverManyReadsAreHandled) {
  const std::string sock = "127.0.0.1:" + std::to_string(host->socket_port());
  for (const std::size_t size : {std::size_t{10}, std::size_t{300000}}) {
    SCOPED_TRACE(size);
    const json args = {{"testo", std::string(size, 'y')}};
    SocketClient c;
    ASSERT_TRUE(c.connect_to(host->socket_port()));
    c.send_all(SocketClient::opening(sock, "http://" + own()) + SocketClient::client_frame(json{{"t", host->token()}}.dump()) +
               SocketClient::client_frame(json{{"id", 1}, {"cmd", "echo"}, {"args", args}}.dump()));
    ASSERT_EQ(c.answer_line(), "HTTP/1.1 101 Switching Protocols");
    EXPECT_EQ(c.next_json(), (json{{"ready", true}}));
    EXPECT_EQ(c.next_json(), (json{{"id", 1}, {"ok", true}, {"value", args}}));
  }
}

// A command that turns the main loop itself (as a modal dialog does) does not
// hold the commands behind it, also those that came in the same read.
TEST_F(Fixture, CommandsBehindOneThatTurnsTheMainLoopStillRun) {
  for (const bool together : {true, false}) {
    SCOPED_TRACE(together ? "in one read" : "apart");
    released = false;
    SocketClient c;
    ASSERT_EQ(c.open(host->socket_port(), "127.0.0.1:" + std::to_string(host->socket_port()), "http://" + own()),
              "HTTP/1.1 101 Switching Protocols");
    c.send_text(json{{"t", host->token()}}.dump());
    ASSERT_EQ(c.next_json(), (json{{"ready", true}}));
    const std::string nested = SocketClient::client_frame(json{{"id", 1}, {"cmd", "nested"}}.dump());
    const std::string release = SocketClient::client_frame(json{{"id", 2}, {"cmd", "release"}}.dump());
    if (together) {
      c.send_all(nested + release);
    } else {
      c.send_all(nested);
      for (int i = 0; handled < 1; ++i) {
        ASSERT_LT(i, 6000) << "the command never ran";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      c.send_all(release);
    }
    EXPECT_EQ(c.next_json(), (json{{"id", 2}, {"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(c.next_json(), (json{{"id", 1}, {"ok", true}, {"value", "dopo"}}));
    handled = 0;
  }
}

// A page that stops reading does not hold the main thread: what the
// connection cannot take is queued, and once the page reads again, however
// long it stayed still, every frame arrives whole and in order, answers after
// the events sent before them.
TEST_F(Fixture, ASocketThatStopsReadingHoldsNoOneAndLosesNothing) {
  SocketClient c;
  const int small = 4096;
  ::setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(c.open(host->socket_port(), "127.0.0.1:" + std::to_string(host->socket_port()), "http://" + own()),
            "HTTP/1.1 101 Switching Protocols");
  c.send_text(json{{"t", host->token()}}.dump());
  ASSERT_EQ(c.next_json(), (json{{"ready", true}}));

  // Far more than the connection's buffers hold (a few MB on loopback).
  constexpr int kFromMain = 100, kFromHere = 60;
  constexpr std::size_t kSize = 60000;
  c.send_text(json{{"id", 1}, {"cmd", "flood"}, {"args", {{"n", kFromMain}, {"size", kSize}}}}.dump());
  c.send_text(json{{"id", 2}, {"cmd", "echo"}, {"args", 2}}.dump());
  // Nothing is read yet: the main thread goes on to the next command.
  for (int i = 0; handled < 2; ++i) {
    ASSERT_LT(i, 6000) << "the main thread waits for the page";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A busy tab or a loaded machine keeps a page still for seconds: here
  // longer than the send time limit that bounds a connection's ending.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  // More while the queue is being written out as the page reads: they go
  // behind it, not into the middle of a frame.
  std::thread emitter([&] {
    for (int i = 0; i < kFromHere; ++i)
      host->emit("flood", json{{"i", kFromMain + i}, {"testo", std::string(kSize, 'z')}}.dump());
  });
  struct Joiner {
    std::thread& t;
    ~Joiner() { t.join(); }
  } joiner{emitter};

  for (int i = 0; i < kFromMain + kFromHere; ++i) {
    SCOPED_TRACE(i);
    auto e = c.next_json();
    ASSERT_EQ(e["event"], "flood");
    ASSERT_EQ(e["payload"]["i"], i);
    ASSERT_EQ(e["payload"]["testo"].get<std::string>().size(), kSize);
    if (i == kFromMain - 1) {
      // The command's answer went out after its events, and the next
      // command's after it, both before the events emitted later.
      EXPECT_EQ(c.next_json(), (json{{"id", 1}, {"ok", true}, {"value", "fine"}}));
      EXPECT_EQ(c.next_json(), (json{{"id", 2}, {"ok", true}, {"value", 2}}));
    }
  }
}

// The host's stop is not held by a page that stopped reading with much
// queued for it: its connection ends, and what it got until then is whole
// frames in order.
TEST_F(Fixture, StoppingEndsASocketWhosePageStoppedReading) {
  SocketClient c;
  const int small = 4096;
  ::setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(c.open(host->socket_port(), "127.0.0.1:" + std::to_string(host->socket_port()), "http://" + own()),
            "HTTP/1.1 101 Switching Protocols");
  c.send_text(json{{"t", host->token()}}.dump());
  ASSERT_EQ(c.next_json(), (json{{"ready", true}}));
  // Far more than the connection's buffers hold, all queued once the next
  // command runs.
  c.send_text(json{{"id", 1}, {"cmd", "flood"}, {"args", {{"n", 100}, {"size", 60000}}}}.dump());
  c.send_text(json{{"id", 2}, {"cmd", "echo"}, {"args", 2}}.dump());
  for (int i = 0; handled < 2; ++i) {
    ASSERT_LT(i, 6000) << "the main thread waits for the page";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  host->stop();
  int next = 0;
  for (auto [op, text] = c.next(); op != -1; std::tie(op, text) = c.next()) {
    SCOPED_TRACE(next);
    if (op == 8) continue;  // going away, when it fitted
    ASSERT_EQ(op, 1);
    const auto e = json::parse(text);
    if (e.contains("id")) continue;  // the answers, when they fitted
    ASSERT_EQ(e["event"], "flood");
    ASSERT_EQ(e["payload"]["i"], next++);
  }
}

TEST_F(Fixture, TheSocketRefusesOtherOriginsWrongTokensAndBrokenFrames) {
  const std::string sock = "127.0.0.1:" + std::to_string(host->socket_port());
  struct Opening {
    const char* name;
    std::string host_header, origin, path;
  };
  const std::vector<Opening> refused = {
      {"another site's page", sock, "http://evil.example", "/bridge/socket"},
      {"a page of no origin", sock, "null", "/bridge/socket"},
      {"the page's port named as host", own(), "http://" + own(), "/bridge/socket"},
      {"a name for the address", "localhost:" + std::to_string(host->socket_port()), "http://" + own(), "/bridge/socket"},
      {"another path", sock, "http://" + own(), "/altro"},
  };
  for (const auto& o : refused) {
    SocketClient c;
    EXPECT_EQ(c.open(host->socket_port(), o.host_header, o.origin, o.path), "HTTP/1.1 403 Forbidden") << o.name;
  }

  // After the opening: each of these ends the connection with the status
  // that names why, and no command runs.
  const std::vector<std::tuple<const char*, std::string, std::uint8_t, bool, int>> after = {
      {"a wrong token", json{{"t", std::string(64, 'f')}}.dump(), 0x81, true, 1008},
      {"a command before the token", json{{"id", 1}, {"cmd", "echo"}}.dump(), 0x81, true, 1008},
      {"no JSON", "ciao", 0x81, true, 1008},
      {"an unmasked frame", json{{"t", host->token()}}.dump(), 0x81, false, 1002},
      {"a binary frame", json{{"t", host->token()}}.dump(), 0x82, true, 1003},
  };
  handler_thread = {};
  for (const auto& [name, text, first, masked, code] : after) {
    SocketClient c;
    ASSERT_EQ(c.open(host->socket_port(), sock, "http://" + own()), "HTTP/1.1 101 Switching Protocols") << name;
    c.send_text(text, first, masked);
    if (std::string_view(name) == "a command before the token") c.send_text(json{{"t", host->token()}}.dump());
    auto [op, body] = c.next();
    EXPECT_EQ(op, 8) << name;
    ASSERT_EQ(body.size(), 2u) << name;
    EXPECT_EQ((static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1]), code) << name;
    EXPECT_EQ(c.next().first, -1) << name << ": the connection ends";
  }
  EXPECT_EQ(handler_thread, std::thread::id{});
}

TEST_F(Fixture, StoppingEndsOpenSocketsAtOnce) {
  SocketClient c;
  ASSERT_EQ(c.open(host->socket_port(), "127.0.0.1:" + std::to_string(host->socket_port()), "http://" + own()),
            "HTTP/1.1 101 Switching Protocols");
  c.send_text(json{{"t", host->token()}}.dump());
  EXPECT_EQ(c.next_json(), (json{{"ready", true}}));
  SocketClient idle;  // opened, never upgraded
  ASSERT_TRUE(idle.connect_to(host->socket_port()));
  host->stop();
  auto [op, body] = c.next();
  EXPECT_EQ(op, 8);
  EXPECT_EQ(body, std::string("\x03\xe9", 2));  // going away
  EXPECT_FALSE(idle.fill(1));
}


// Files to and from a browser: a download at a one-time address, an upload
// taken into the transfer folder under a one-time ticket.
struct TransferFixture : Fixture {
  std::filesystem::path folder;
  std::atomic<std::int64_t> later_ms{0};  // added to the host's clock
  std::atomic<std::uint64_t> limit{1 << 20};

  void SetUp() override {
    folder = std::filesystem::temp_directory_path() / ("velmora-transfer-" + random_token().substr(0, 12));
    std::filesystem::create_directory(folder);
    pages.files["/index.html"] = "<!doctype html><html><body><script src=\"app.js\"></script></body></html>";
    host = std::make_unique<LoopbackHost>(pages);
    host->set_transfers({.folder = folder,
                         .upload_limit = [this] { return limit.load(); },
                         .now = [this] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(later_ms.load()); }});
    host->set_command_handler([](const std::string&, const std::string&, Responder r) { r.resolve("null"); });
    ASSERT_TRUE(host->start());
  }
  void TearDown() override {
    host.reset();
    std::filesystem::remove_all(folder);
  }
  std::filesystem::path file_with(const std::string& name, const std::string& bytes) {
    const auto p = folder / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::size_t files_left() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
  }
  // One request on its own connection, which then sends nothing more: the
  // whole answer.
  std::string exchange(const std::string& request) {
    SocketClient c;
    if (!c.connect_to(host->port())) return "no connection";
    c.send_all(request);
    ::shutdown(c.fd, SHUT_WR);
    while (c.fill(c.pending.size() + 1)) {
    }
    return c.pending;
  }
  std::string upload_head(const std::string& extra) {
    return "POST /bridge/upload HTTP/1.1\r\nHost: " + own() + "\r\n" + extra + "\r\n";
  }
};

TEST_F(TransferFixture, ADownloadIsServedOnceAndLeavesNothing) {
  const std::string bytes(300000, 'z');
  auto address = host->offer_download(file_with("archivio", bytes), "velmora-backup.zip");
  ASSERT_TRUE(address);
  ASSERT_TRUE(address->starts_with(kDownloadPrefix));
  EXPECT_EQ(address->size(), kDownloadPrefix.size() + 64);
  httplib::Client c("127.0.0.1", host->port());
  // Elsewhere's page cannot take it; the address stays for ours.
  auto foreign = c.Get(*address, {{"Host", "evil.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  auto got = c.Get(*address);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, bytes);
  EXPECT_EQ(got->get_header_value("Content-Disposition"), "attachment; filename=\"velmora-backup.zip\"");
  EXPECT_EQ(files_left(), 0u);
  const std::string other = std::string(kDownloadPrefix) + random_token();
  for (const std::string& wrong : {*address, other, std::string(kDownloadPrefix) + "../archivio", address->substr(0, 20)}) {
    SCOPED_TRACE(wrong);
    auto res = c.Get(wrong);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
  }
}

TEST_F(TransferFixture, UnclaimedTransfersExpireAndGoWithTheHost) {
  auto address = host->offer_download(file_with("archivio", "abc"), "b.zip");
  ASSERT_TRUE(address);
  const std::string body = "contenuto";
  const auto answer = exchange(upload_head("X-Velmora-Token: " + host->token() + "\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n") + body);
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  const std::string ticket = json::parse(answer.substr(answer.find("\r\n\r\n") + 4))["upload"];
  EXPECT_EQ(files_left(), 2u);
  later_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kTransferLife).count();
  httplib::Client c("127.0.0.1", host->port());
  auto res = c.Get(*address);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(host->take_upload(ticket), std::nullopt);
  EXPECT_EQ(files_left(), 0u);
  // What is still offered when the host stops goes with it.
  later_ms = 0;
  ASSERT_TRUE(host->offer_download(file_with("altro", "abc"), "b.zip"));
  host->stop();
  EXPECT_EQ(files_left(), 0u);
  EXPECT_EQ(host->offer_download(file_with("dopo", "abc"), "b.zip"), std::nullopt);
  EXPECT_EQ(files_left(), 0u);
}

TEST_F(TransferFixture, AnUploadNeedsTheTokenAndALengthWithinTheLimit) {
  struct Case {
    std::string what;
    std::string head;
    std::string status;
  };
  const std::string token = "X-Velmora-Token: " + host->token() + "\r\n";
  const std::vector<Case> cases = {
      {"no token", upload_head("Content-Length: 4\r\n"), "HTTP/1.1 401"},
      {"wrong token", upload_head("X-Velmora-Token: " + std::string(64, 'a') + "\r\nContent-Length: 4\r\n"), "HTTP/1.1 401"},
      {"foreign origin", upload_head(token + "Origin: http://evil.example\r\nContent-Length: 4\r\n"), "HTTP/1.1 403"},
      {"no length", upload_head(token), "HTTP/1.1 411"},
      {"in chunks", upload_head(token + "Transfer-Encoding: chunked\r\n"), "HTTP/1.1 411"},
      {"not a number", upload_head(token + "Content-Length: 4x\r\n"), "HTTP/1.1 400"},
      {"over the limit", upload_head(token + "Content-Length: " + std::to_string((1 << 20) + 1) + "\r\n"), "HTTP/1.1 413"},
      {"far over it", upload_head(token + "Content-Length: 1125899906842624\r\n"), "HTTP/1.1 413"},
      {"not a POST", "GET /bridge/upload HTTP/1.1\r\nHost: " + own() + "\r\n" + token + "Content-Length: 4\r\n\r\n", "HTTP/1.1 405"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the head is sent: a refusal comes without the body being waited for.
    EXPECT_TRUE(exchange(c.head).starts_with(c.status)) << exchange(c.head);
  }
  EXPECT_EQ(files_left(), 0u);

  // Taken: bigger than any one read, arriving in pieces, the client waiting
  // for the go-ahead first.
  std::string body(700000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  SocketClient client;
  ASSERT_TRUE(client.connect_to(host->port()));
  client.send_all(upload_head(token + "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"));
  EXPECT_EQ(client.answer_line(), "HTTP/1.1 100 Continue");
  for (std::size_t at = 0; at < body.size(); at += 100000) client.send_all(std::string_view(body).substr(at, 100000));
  EXPECT_EQ(client.answer_line(), "HTTP/1.1 200 OK");
  while (client.fill(client.pending.size() + 1)) {
  }
  const std::string ticket = json::parse(client.pending)["upload"];
  EXPECT_EQ(ticket.size(), 64u);
  auto file = host->take_upload(ticket);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->parent_path(), folder);
  std::ifstream in(*file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);
  struct stat st {};
  ASSERT_EQ(::stat(file->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(host->take_upload(ticket), std::nullopt);  // once
  EXPECT_EQ(host->take_upload(std::string(64, '0')), std::nullopt);

  // A body that stops short leaves no file.
  EXPECT_TRUE(exchange(upload_head(token + "Content-Length: 1000\r\n") + "corto").starts_with("HTTP/1.1 400"));
  std::filesystem::remove(*file);
  EXPECT_EQ(files_left(), 0u);
}

TEST_F(TransferFixture, ThePageLearnsWhetherTheProgramAsksItself) {
  for (bool program : {false, true}) {
    SCOPED_TRACE(program);
    LoopbackHost other(pages);
    other.set_program_pickers(program);
    ASSERT_TRUE(other.start());
    httplib::Client c("127.0.0.1", other.port());
    auto page = c.Get("/index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body.find("data-pickers=\"program\"") != std::string::npos, program);
  }
}

}  // namespace
}  // namespace velmora::platform::webview
