// The fake vendor service as a program of its own, for the browser tests:
// it listens on 127.0.0.1 on a free port, writes "base <url>" on stdout, then
// answers one line per command read from stdin:
//   manifest <json>   the promotions manifest from now on       -> "ok"
//   reports           error reports received                    -> a number
//   feedback          each feedback body, one a line, then "end"
//   ad-events         each promotion event, one a line, then "end"
//   down              every request is answered by a reset from now on -> "ok"
//   up                requests are served again                 -> "ok"
//   refuse <M> <path> only requests of method M under path are reset from now on -> "ok"
//   chunk-delay <ms>  a wait before each chunk request          -> "ok"
//   chunks            how many chunk objects it holds            -> "chunks <n>"
//   code <email>      the e-mail code last sent to it           -> "CODE <code, or empty>"
//   second-factor <email> on|off                                 -> "ok"
//   hold before|after <M> <path> [key]  the next such request waits, before it
//                     is served or with its answer made, until "release" -> "ok"
//   held              how many requests wait                    -> "held <n>"
//   release           the waiting requests go on                -> "ok"
//   quit              ends it
// It ends at the end of its input or on SIGTERM.

#include <chrono>
#include <csignal>
#include <iostream>
#include <sstream>
#include <string>

#include "tests/vendor/vendor_server.hpp"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  velmora::testing::VendorServer server;
  // The program's passkey ceremonies name this origin; its host is the relying party.
  server.service().use_webauthn("velmora.app", "https://velmora.app");
  std::cout << "base " << server.base_url() << std::endl;
  auto lines = [](const std::vector<std::string>& items) {
    for (const std::string& item : items) {
      std::string one = item;
      for (char& c : one)
        if (c == '\n' || c == '\r') c = ' ';
      std::cout << one << '\n';
    }
    std::cout << "end" << std::endl;
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (line.starts_with("code ")) {
      auto code = server.service().email_code(line.substr(5));
      std::cout << "CODE " << code.value_or("") << std::endl;
    } else if (line.starts_with("second-factor ")) {
      const std::string rest = line.substr(14);
      const auto space = rest.rfind(' ');
      server.service().require_second_factor(rest.substr(0, space), rest.substr(space + 1) == "on");
      std::cout << "ok" << std::endl;
    } else if (line.starts_with("manifest ")) {
      server.service().set_manifest(line.substr(9));
      std::cout << "ok" << std::endl;
    } else if (line == "reports") {
      std::cout << server.service().error_reports().size() << std::endl;
    } else if (line == "feedback") {
      lines(server.service().feedback());
    } else if (line == "ad-events") {
      lines(server.service().ad_events());
    } else if (line == "down") {
      server.http().fail_always("*", "/", velmora::testing::FakeFault::reset());
      std::cout << "ok" << std::endl;
    } else if (line.starts_with("refuse ")) {
      // "refuse METHOD /path": from now on only those requests are reset.
      const std::string rest = line.substr(7);
      const auto space = rest.find(' ');
      server.http().clear_faults();
      server.http().fail_always(rest.substr(0, space), rest.substr(space + 1), velmora::testing::FakeFault::reset());
      std::cout << "ok" << std::endl;
    } else if (line.starts_with("chunk-delay ")) {
      server.set_chunk_delay(std::chrono::milliseconds(std::stoll(line.substr(12))));
      std::cout << "ok" << std::endl;
    } else if (line == "chunks") {
      std::cout << "chunks " << server.service().chunk_count() << std::endl;
    } else if (line.starts_with("hold ")) {
      std::istringstream words(line.substr(5));
      std::string when, method, path, key;
      words >> when >> method >> path >> key;
      server.service().hold_next(method, path, key, when == "after");
      std::cout << "ok" << std::endl;
    } else if (line == "held") {
      std::cout << "held " << server.service().held() << std::endl;
    } else if (line == "release") {
      server.service().release_held();
      std::cout << "ok" << std::endl;
    } else if (line == "up") {
      server.http().clear_faults();
      std::cout << "ok" << std::endl;
    } else {
      std::cout << "?" << std::endl;
    }
  }
  // A request still held would keep the server from stopping.
  server.service().release_held();
  return 0;
}
