// Linking Dropbox, Google Drive and OneDrive through the loopback listener,
// against the providers' fakes: the fake consent page issues a code bound to
// the PKCE challenge, a scripted browser follows its redirect to the listener,
// and the fake token endpoint redeems the code only with the right verifier.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shells/desktop/commands/account/oauth_link.hpp"
#include "tests/fakes/fake_drives.hpp"

namespace velmora::commands {
namespace {

using namespace std::chrono_literals;
using testing::FakeDropbox;
using testing::FakeGoogleDrive;
using testing::FakeOAuth;
using testing::FakeOneDrive;

// Sends the bytes to 127.0.0.1:port and reads the answer until the peer
// closes. Empty bytes: connects and closes at once.
std::string exchange_raw(std::uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket failed";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  std::string answer;
  if (!bytes.empty()) {
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

std::string get_request(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
}

// "http://host:port/rest" → port and "/rest".
std::pair<std::uint16_t, std::string> split_url(const std::string& url) {
  const auto host = url.find("://") + 3;
  const auto colon = url.find(':', host);
  const auto slash = url.find('/', colon);
  return {static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, slash - colon - 1))),
          slash == std::string::npos ? "/" : url.substr(slash)};
}

// A query value of an address, escapes decoded.
std::string url_param(const std::string& url, const char* key) {
  return percent_decode_once(redirect_query_param(url, key).value_or(""));
}

// The listener's port, from the redirect address the consent names.
std::uint16_t listener_port(const std::string& authorize_url) {
  return split_url(url_param(authorize_url, "redirect_uri") + "/").first;
}

// Request lines to send to the listener: "{state}" stands for the state the
// consent carries; kEmpty connects and closes, kHold connects and stays
// silent until the script ends.
const std::string kEmpty = "<empty>";
const std::string kHold = "<hold>";

// A browser run by the opener: on its own thread (the listener waits only
// after the opener returns), it asks the consent page, follows the redirect to
// the listener and keeps what the listener answered. Or it sends a scripted
// series of requests of its own instead of following.
class Browser {
 public:
  ~Browser() { join(); }
  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // How the next opening behaves: nothing (the user ignores the browser), a
  // script of requests to the listener, or the consent page followed.
  enum class Mode { Follow, Script, Idle, Refuse };
  Mode mode = Mode::Follow;
  std::vector<std::string> script;
  // Run on the browser's thread with the consent address before the script.
  std::function<void(const std::string&)> first;

  std::function<Result<void, std::string>(const std::string&)> opener() {
    return [this](const std::string& url) -> Result<void, std::string> {
      {
        std::lock_guard lock(mu_);
        opened_.push_back(url);
      }
      if (mode == Mode::Refuse) return std::unexpected(std::string("nessun browser"));
      if (mode == Mode::Idle) return {};
      threads_.emplace_back([this, url, mode = mode, script = script, first = first] {
        if (first) first(url);
        std::vector<std::string> requests = script;
        if (mode == Mode::Follow) {
          auto [port, target] = split_url(url);
          const std::string consent = exchange_raw(port, get_request(target));
          const auto at = consent.find("Location: ");
          if (at == std::string::npos) {
            requests = {get_request("/no-redirect")};
          } else {
            const auto end = consent.find("\r\n", at);
            requests = {get_request(split_url(consent.substr(at + 10, end - at - 10)).second)};
          }
        }
        const std::uint16_t port = listener_port(url);
        const std::string state = url_param(url, "state");
        std::vector<int> held;
        for (std::string request : requests) {
          if (request == kHold) {
            held.push_back(hold_open(port));
            continue;
          }
          if (request == kEmpty) request.clear();
          if (auto at = request.find("{state}"); at != std::string::npos) request.replace(at, 7, state);
          std::string answer = exchange_raw(port, request);
          std::lock_guard lock(mu_);
          answers_.push_back(std::move(answer));
        }
        for (int fd : held) ::close(fd);
      });
      return {};
    };
  }

  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::vector<std::string> answers() {
    join();
    std::lock_guard lock(mu_);
    return answers_;
  }

 private:
  static int hold_open(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    return fd;
  }

  std::mutex mu_;
  std::vector<std::string> opened_;
  std::vector<std::string> answers_;
  std::vector<std::thread> threads_;
};

// The three fakes behind one provider setting each.
struct Providers {
  FakeDropbox dropbox;
  FakeGoogleDrive gdrive;
  FakeOneDrive onedrive;

  ProviderSettings settings() {
    ProviderSettings s;
    const std::string d = dropbox.base_url();
    const std::string g = gdrive.base_url();
    const std::string o = onedrive.base_url();
    s.dropbox = [d] { return StorageResult<DropboxConfig>(DropboxConfig{d, d, d, "app-key-d"}); };
    s.gdrive = [g] { return StorageResult<GdriveConfig>(GdriveConfig{g, g, g, "client-g", "secret-g"}); };
    s.onedrive = [o] { return StorageResult<OneDriveConfig>(OneDriveConfig{o, o, "client-o"}); };
    return s;
  }
  FakeOAuth& oauth(LinkProvider p) {
    switch (p) {
      case LinkProvider::Dropbox: return dropbox.oauth();
      case LinkProvider::Gdrive: return gdrive.oauth();
      case LinkProvider::OneDrive: break;
    }
    return onedrive.oauth();
  }
};

const char* key_of(LinkProvider p) {
  switch (p) {
    case LinkProvider::Dropbox: return "dropbox";
    case LinkProvider::Gdrive: return "gdrive";
    case LinkProvider::OneDrive: break;
  }
  return "onedrive";
}

std::string expected_page(const std::string& display) {
  const std::string body =
      "<!doctype html><meta charset=utf-8><body style=\"font-family:sans-serif;padding:2rem\">"
      "<h3>Velmora \xC2\xB7 " + display + " collegato</h3>"
      "<p>Puoi chiudere questa scheda e tornare all'app.</p></body>";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class OAuthLink : public ::testing::Test {
 protected:
  // On a port of the system's choice: the tests never need the product's one.
  CmdResult connect(LinkProvider p, std::chrono::milliseconds limit = 60s) {
    LinkOptions o;
    o.limit = limit;
    o.port = 0;
    o.providers = providers.settings();
    o.open_url = browser.opener();
    return oauth_connect(state, p, cancel_of(p), o);
  }
  shell::Notify& cancel_of(LinkProvider p) {
    return p == LinkProvider::Dropbox ? dropbox_cancel : p == LinkProvider::Gdrive ? gdrive_cancel : onedrive_cancel;
  }
  bool linked(const char* key) { return oauth_linked(state, key)->get<bool>(); }

  Providers providers;
  Browser browser;
  ShellState state;
  shell::Notify dropbox_cancel, gdrive_cancel, onedrive_cancel;
};

TEST_F(OAuthLink, EachProviderLinksThroughTheBrowserWithPkce) {
  struct Case {
    LinkProvider provider;
    const char* client_id;
    const char* label;
  };
  // A code holding '/' and '+' (Google's look like "4/0Ab…") reaches the
  // provider as issued, not with the redirect's escapes.
  std::vector<std::string> states;
  for (const Case& c : {Case{LinkProvider::Dropbox, "app-key-d", "Ada Lovelace"},
                        Case{LinkProvider::Gdrive, "client-g", "ada@example.com"},
                        Case{LinkProvider::OneDrive, "client-o", "Ada Lovelace"}}) {
    SCOPED_TRACE(key_of(c.provider));
    const std::string display(oauth_provider_display_name(c.provider));
    providers.oauth(c.provider).set_consent({"4/0Ab+x/" + std::string(key_of(c.provider)), "rt-1", "at-1", {}});
    EXPECT_FALSE(linked(key_of(c.provider)));
    auto r = connect(c.provider);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)["account_label"], c.label);
    EXPECT_EQ(r->dump(), "{\"account_label\":\"" + std::string(c.label) + "\"}");
    EXPECT_EQ(providers.oauth(c.provider).last_client_id(), c.client_id);
    EXPECT_TRUE(linked(key_of(c.provider)));
    const auto opened = browser.opened();
    ASSERT_FALSE(opened.empty());
    // The redirect names the listener's own port, on the loopback host name.
    EXPECT_EQ(url_param(opened.back(), "redirect_uri"),
              "http://localhost:" + std::to_string(listener_port(opened.back())));
    states.push_back(url_param(opened.back(), "state"));
    EXPECT_EQ(states.back().size(), 43u) << states.back();
    EXPECT_EQ(browser.answers().back(), expected_page(display));
  }
  // A fresh state for every link.
  EXPECT_NE(states[0], states[1]);
  EXPECT_NE(states[1], states[2]);
  std::lock_guard lock(state.session_mutex);
  EXPECT_EQ(state.session.dropbox_token, "rt-1");
  EXPECT_EQ(state.session.gdrive_token, "rt-1");
  EXPECT_EQ(state.session.onedrive_token, "rt-1");
}

TEST_F(OAuthLink, OnlyTheRedirectWithItsStateEndsTheWait) {
  // Whatever reaches the port first (another program on this machine, the
  // browser's site icon, a client that never speaks) gets a short answer or
  // is dropped; the redirect that follows still links, with its own code.
  const std::string real = get_request("/?code=c1&state={state}");
  struct Case {
    const char* what;
    std::vector<std::string> before;
  };
  std::vector<std::string> many_idle(20, kHold);
  const std::vector<Case> cases = {
      {"site icon", {get_request("/favicon.ico")}},
      {"another path with a code", {get_request("/evil/path?code=ATTACKER-CODE")}},
      {"another path with the state", {get_request("/evil/path?code=ATTACKER-CODE&state={state}")}},
      {"no state", {get_request("/?code=ATTACKER-CODE")}},
      {"wrong state", {get_request("/?code=ATTACKER-CODE&state=guess")}},
      {"longer state", {get_request("/?code=ATTACKER-CODE&state={state}x")}},
      {"a refusal without the state", {get_request("/?error=access_denied")}},
      {"empty connection", {kEmpty}},
      {"garbage", {std::string("\xff\xfe\n\n")}},
      {"an idle connection held open", {kHold}},
      {"more idle connections than are kept", many_idle},
      {"all of them", {kHold, get_request("/favicon.ico"), kEmpty, get_request("/?code=ATTACKER-CODE")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(state.session_mutex);
      state.session.dropbox_token = "before";
    }
    providers.dropbox.oauth().add_code("c1", "after", std::nullopt);
    providers.dropbox.oauth().add_code("ATTACKER-CODE", "attacker", std::nullopt);
    browser.mode = Browser::Mode::Script;
    browser.script = c.before;
    browser.script.push_back(real);
    const std::size_t earlier = browser.answers().size();
    auto r = connect(LinkProvider::Dropbox);
    ASSERT_TRUE(r.has_value()) << r.error();
    // No access token with the code: no label lookup, the display name stands.
    EXPECT_EQ((*r)["account_label"], "Dropbox");
    const auto answers = browser.answers();
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back(), expected_page("Dropbox"));
    for (std::size_t i = earlier; i + 1 < answers.size(); ++i) {
      EXPECT_TRUE(answers[i].empty() || answers[i] == loopback_stray_answer()) << answers[i];
    }
    std::lock_guard lock(state.session_mutex);
    EXPECT_EQ(state.session.dropbox_token, "after");
  }
}

TEST_F(OAuthLink, WhatTheAwaitedRedirectCarriesDecides) {
  struct Case {
    const char* what;
    std::string target;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"refused consent", "/?error=access_denied&state={state}", "Autorizzazione Dropbox negata (access_denied)."},
      {"refusal wins over a code", "/?code=c1&error=x%20y&state={state}", "Autorizzazione Dropbox negata (x%20y)."},
      {"key without value sign", "/?code&state={state}", "Nessun codice ricevuto da Dropbox."},
      {"state alone", "/?state={state}", "Nessun codice ricevuto da Dropbox."},
      {"first code wins", "/?state={state}&code=c1&code=c2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(state.session_mutex);
      state.session.dropbox_token = "before";
    }
    providers.dropbox.oauth().add_code("c1", "after", std::nullopt);
    browser.mode = Browser::Mode::Script;
    browser.script = {get_request(c.target)};
    auto r = connect(LinkProvider::Dropbox);
    const auto answers = browser.answers();
    ASSERT_FALSE(answers.empty()) << (r ? std::string() : r.error());
    EXPECT_EQ(answers.back(), expected_page("Dropbox"));
    std::lock_guard lock(state.session_mutex);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_EQ(state.session.dropbox_token, "before");
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(state.session.dropbox_token, "after");
    }
  }
}

TEST_F(OAuthLink, ExchangeFailuresKeepTheFormerLink) {
  {
    std::lock_guard lock(state.session_mutex);
    state.session.gdrive_token = "before";
  }
  // A code the provider never issued: the token endpoint's refusal, quoted.
  browser.mode = Browser::Mode::Script;
  browser.script = {get_request("/?code=nope&state={state}")};
  auto r = connect(LinkProvider::Gdrive);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("invalid_grant"), std::string::npos) << r.error();

  std::lock_guard lock(state.session_mutex);
  EXPECT_EQ(state.session.gdrive_token, "before");
}

TEST_F(OAuthLink, ACodeIsRedeemedOnlyWithTheVerifierOfItsChallenge) {
  // The consent page binds the code to the challenge it was asked with; a
  // redirect carrying that code into a link with another verifier is refused.
  providers.onedrive.oauth().set_consent({"bound", "rt-new", std::nullopt, {}});
  browser.first = [this](const std::string& url) {
    auto [port, target] = split_url(
        onedrive_authorize_url(*providers.settings().onedrive(), "client-o",
                               "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM", url_param(url, "redirect_uri")));
    (void)exchange_raw(port, get_request(target));
  };
  browser.mode = Browser::Mode::Script;
  browser.script = {get_request("/?code=bound&state={state}")};
  auto r = connect(LinkProvider::OneDrive);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("PKCE"), std::string::npos) << r.error();
  EXPECT_FALSE(linked("onedrive"));
}

TEST_F(OAuthLink, TheWaitEndsAtItsLimit) {
  browser.mode = Browser::Mode::Idle;
  auto r = connect(LinkProvider::Gdrive, 200ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Tempo scaduto per l'autorizzazione Google Drive.");
  // The port is free again.
  LinkOptions o;
  o.port = listener_port(browser.opened().back());
  o.providers = providers.settings();
  o.open_url = browser.opener();
  browser.mode = Browser::Mode::Script;
  browser.script = {get_request("/?state={state}")};
  EXPECT_EQ(oauth_connect(state, LinkProvider::Gdrive, gdrive_cancel, o).error(),
            "Nessun codice ricevuto da Google Drive.");
}

TEST_F(OAuthLink, CancelEndsTheWaitAndASecondLinkFindsThePortTaken) {
  browser.mode = Browser::Mode::Idle;
  auto first = std::async(std::launch::async, [&] { return connect(LinkProvider::OneDrive); });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (browser.opened().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_FALSE(browser.opened().empty());

  // Whatever the provider, only one link waits at a time on a port.
  const std::uint16_t port = listener_port(browser.opened().front());
  LinkOptions o;
  o.port = port;
  o.providers = providers.settings();
  bool second_opened = false;
  o.open_url = [&](const std::string&) -> Result<void, std::string> {
    second_opened = true;
    return {};
  };
  auto second = oauth_connect(state, LinkProvider::Dropbox, dropbox_cancel, o);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().starts_with("Porta " + std::to_string(port) +
                                         " non disponibile per il collegamento Dropbox: "))
      << second.error();
  EXPECT_FALSE(second_opened);

  // A cancel of another provider does nothing; the right one ends the wait
  // (sent again until it lands: one sent before the wait starts is lost).
  EXPECT_EQ(oauth_connect_cancel(dropbox_cancel)->dump(), "null");
  while (first.wait_for(20ms) != std::future_status::ready) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    (void)oauth_connect_cancel(onedrive_cancel);
  }
  auto r = first.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Collegamento a OneDrive annullato.");
  EXPECT_FALSE(linked("onedrive"));
}

TEST_F(OAuthLink, ABrowserThatCannotOpenEndsTheLink) {
  browser.mode = Browser::Mode::Refuse;
  EXPECT_EQ(connect(LinkProvider::Dropbox).error(), "Impossibile aprire il browser: nessun browser");
  // The listener went with it.
  browser.mode = Browser::Mode::Follow;
  providers.dropbox.oauth().set_consent({"c", "rt", std::nullopt, {}});
  EXPECT_TRUE(connect(LinkProvider::Dropbox).has_value());
}

TEST_F(OAuthLink, ASecondLinkReplacesTheTokenAndNamesTheNewAccount) {
  providers.dropbox.oauth().set_consent({"c1", "rt-1", "at-1", {}});
  ASSERT_TRUE(connect(LinkProvider::Dropbox).has_value());
  providers.dropbox.set_account_json(R"({"name":{"display_name":"Grace Hopper"}})");
  providers.dropbox.oauth().set_consent({"c2", "rt-2", "at-2", {}});
  auto r = connect(LinkProvider::Dropbox);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["account_label"], "Grace Hopper");
  std::lock_guard lock(state.session_mutex);
  EXPECT_EQ(state.session.dropbox_token, "rt-2");
}

TEST_F(OAuthLink, ARefusalFromTheConsentPageReachesTheCommand) {
  providers.gdrive.oauth().set_consent({"c", "rt", std::nullopt, std::string("access_denied")});
  EXPECT_EQ(connect(LinkProvider::Gdrive).error(), "Autorizzazione Google Drive negata (access_denied).");
  EXPECT_EQ(browser.answers().back(), expected_page("Google Drive"));
}

TEST_F(OAuthLink, WithoutARegistrationNothingIsOpened) {
  LinkOptions o;
  o.providers = providers.settings();
  o.providers.onedrive = [] { return StorageResult<OneDriveConfig>(OneDriveConfig{"https://l", "https://g", ""}); };
  o.open_url = browser.opener();
  auto r = oauth_connect(state, LinkProvider::OneDrive, onedrive_cancel, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(browser.opened().empty());
}

TEST(OAuthLinkParts, QueryValuesAndDecoding) {
  struct Case {
    const char* target;
    const char* key;
    std::optional<std::string> value;
  };
  for (const Case& c : {Case{"/?code=a%2Fb+c", "code", "a%2Fb+c"}, Case{"/?code=", "code", ""},
                        Case{"/?x=1&code=a&code=b", "code", "a"}, Case{"/?Code=a", "code", std::nullopt},
                        Case{"/?code", "code", std::nullopt}, Case{"/code=a", "code", std::nullopt},
                        Case{"/?a=1?code=2", "code", std::nullopt}, Case{"/?a&code=x=y", "code", "x=y"}}) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(redirect_query_param(c.target, c.key), c.value);
  }
  EXPECT_EQ(percent_decode_once("4%2F0Ab%2Bx"), "4/0Ab+x");
  EXPECT_EQ(percent_decode_once("a+b%252F"), "a+b%2F");  // once, '+' kept
  EXPECT_EQ(percent_decode_once("bad%2%zz%"), "bad%2%zz%");
}

TEST(OAuthLinkParts, LinkedAsksTheSessionByExactKey) {
  ShellState state;
  state.session.gdrive_token = "t";
  for (auto [key, want] : std::vector<std::pair<std::string, bool>>{
           {"gdrive", true}, {"dropbox", false}, {"onedrive", false}, {"Gdrive", false}, {"", false}}) {
    EXPECT_EQ(oauth_linked(state, key)->get<bool>(), want) << key;
  }
}

}  // namespace
}  // namespace velmora::commands
