// The storage a brought-storage scenario needs, as a child of the test:
//   byo_servers webdav     Apache httpd with WebDAV under /dav/ (user "velmora",
//                          password "app-pass e2e"); prints "base <url>".
//   byo_servers dropbox    the Dropbox fake, whose consent page issues the
//                          code "4/0Ab+e2e/x" for the refresh token "rt-e2e";
//                          prints "base <url>".
// Then answers one line per command read from stdin:
//   files   (dropbox) "files <n>": how many files the fake holds
//   revoke  (dropbox) the grant of "rt-e2e" and every access token issued
//           stop working; the next consent issues "4/0Ab+e2e/y" for
//           "rt-e2e-2"; answers "ok"
//   rotate  (dropbox) every refresh from now on answers a new refresh token
//           and retires the one it was asked with; answers "ok"
//   refreshes (dropbox) "refreshes <n>": refresh requests received so far
//   quit    ends (so does the end of the input, or SIGTERM)

#include <signal.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "tests/fakes/fake_drives.hpp"
#include "tests/fakes/loopback_server.hpp"

using namespace velmora::testing;

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s webdav|dropbox\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // No SA_RESTART: a SIGTERM ends the read below, so Apache is still stopped.
  struct sigaction sa {};
  sa.sa_handler = on_term;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  const std::string kind = argv[1];
  std::unique_ptr<ApacheDav> dav;
  std::unique_ptr<FakeDropbox> dropbox;
  if (kind == "webdav") {
    dav = ApacheDav::start("velmora", "app-pass e2e");
    if (!dav->running()) {
      std::cout << "error " << dav->error() << std::endl;
      return 1;
    }
    std::cout << "base " << dav->base_url() << std::endl;
  } else if (kind == "dropbox") {
    dropbox = std::make_unique<FakeDropbox>();
    dropbox->oauth().set_consent({"4/0Ab+e2e/x", "rt-e2e", "at-e2e", {}});
    std::cout << "base " << dropbox->base_url() << std::endl;
  } else {
    std::fprintf(stderr, "unknown kind: %s\n", argv[1]);
    return 2;
  }
  std::string line;
  while (!g_stop && std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (dropbox && line == "files") {
      std::cout << "files " << dropbox->files().size() << std::endl;
      continue;
    }
    if (dropbox && line == "rotate") {
      dropbox->oauth().set_rotation(true);
      std::cout << "ok" << std::endl;
      continue;
    }
    if (dropbox && line == "refreshes") {
      std::cout << "refreshes " << dropbox->oauth().refreshes() << std::endl;
      continue;
    }
    if (dropbox && line == "revoke") {
      dropbox->oauth().revoke("rt-e2e");
      dropbox->oauth().expire_access_tokens();
      dropbox->oauth().set_consent({"4/0Ab+e2e/y", "rt-e2e-2", "at-e2e-2", {}});
      std::cout << "ok" << std::endl;
      continue;
    }
    std::cout << "error unknown command" << std::endl;
  }
  if (dav) dav->stop();
  return 0;
}
