// One provider fake (onedrive, gdrive or dropbox) as a program of its own, so a benchmark
// can compare a store against curl without the fake sharing the store's process.
//
// It listens on 127.0.0.1 on a free port, writes "base <url>" on stdout, then answers one
// line per command read from stdin:
//   accept <token>   the refresh token is good from now on     -> "ok"
//   refreshes        refresh requests answered so far         -> a number
//   clear            empties the request log                  -> "ok"
//   count            requests in the log                      -> a number
//   accepted         connections accepted so far              -> a number
//   files            (gdrive) "<name> <id>" per file, oldest first, then "end"
// It ends at the end of its input or on SIGTERM.

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "tests/fakes/fake_drives.hpp"

using namespace velmora::testing;

namespace {

struct Fake {
  virtual ~Fake() = default;
  virtual FakeHttpServer& server() = 0;
  virtual FakeOAuth& oauth() = 0;
  virtual void list_files(std::ostream&) {}
};

template <class T>
struct Holder : Fake {
  T fake;
  FakeHttpServer& server() override { return fake.server(); }
  FakeOAuth& oauth() override { return fake.oauth(); }
  void list_files(std::ostream& out) override {
    if constexpr (std::is_same_v<T, FakeGoogleDrive>) {
      for (const auto& f : fake.files()) out << f.name << ' ' << f.id << '\n';
    }
  }
};

std::unique_ptr<Fake> make(const std::string& provider) {
  if (provider == "onedrive") return std::make_unique<Holder<FakeOneDrive>>();
  if (provider == "gdrive") return std::make_unique<Holder<FakeGoogleDrive>>();
  if (provider == "dropbox") return std::make_unique<Holder<FakeDropbox>>();
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s onedrive|gdrive|dropbox\n", argv[0]);
    return 2;
  }
  // A parent that goes away closes our input; a write to it then must not kill us mid-line.
  std::signal(SIGPIPE, SIG_IGN);
  auto fake = make(argv[1]);
  if (!fake) {
    std::fprintf(stderr, "unknown provider: %s\n", argv[1]);
    return 2;
  }
  std::cout << "base " << fake->server().base_url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.starts_with("accept ")) {
      fake->oauth().accept_refresh_token(line.substr(7));
      std::cout << "ok\n";
    } else if (line == "refreshes") {
      std::cout << fake->oauth().refreshes() << '\n';
    } else if (line == "clear") {
      fake->server().clear_log();
      std::cout << "ok\n";
    } else if (line == "count") {
      std::cout << fake->server().count() << '\n';
    } else if (line == "accepted") {
      std::cout << fake->server().connections_accepted() << '\n';
    } else if (line == "files") {
      fake->list_files(std::cout);
      std::cout << "end\n";
    } else {
      std::cout << "error unknown command\n";
    }
    std::cout.flush();
  }
  return 0;
}
