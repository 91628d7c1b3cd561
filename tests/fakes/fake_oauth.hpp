#pragma once

// The token side of the fake OAuth providers (Microsoft, Google, Dropbox): which
// refresh tokens and authorization codes are good, the access tokens it issued,
// their announced lifetime, rotation of refresh tokens, and revocation. Every
// provider fake answers its token endpoint through token_endpoint() and checks
// the bearer token of its API calls with authorized().
//
// Safe for concurrent use (handlers run on the server's connection threads).

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/fakes/fake_http_server.hpp"

namespace velmora::testing {

// Answers a test puts in front of a fake's routes: the next `times` requests
// whose method matches ("*" any) and whose path starts with the prefix get the
// answer instead of the route's (headers included, unlike the server's faults).
class ScriptedAnswers {
 public:
  void add(std::string method, std::string path_prefix, FakeResponse answer, std::size_t times = 1);
  std::optional<FakeResponse> take(const FakeRequest& req);

 private:
  struct Rule {
    std::string method;
    std::string prefix;
    FakeResponse answer;
    std::size_t left;
  };
  std::mutex mutex_;
  std::vector<Rule> rules_;
};

class FakeOAuth {
 public:
  // A refresh token the provider accepts from now on.
  void accept_refresh_token(const std::string& token);
  // The token is refused from now on (400 invalid_grant).
  void revoke(const std::string& token);
  // An authorization code, redeemable once for the refresh token. With an
  // access token the answer carries it; the label lookups use it.
  void add_code(const std::string& code, std::optional<std::string> refresh_token,
                std::optional<std::string> access_token = "at-code");
  // What the next consent (authorize()) answers: the code it issues and the
  // refresh token that code redeems for (with the access token the label
  // lookups use), or, with `error` set, a refusal redirect carrying it.
  struct Consent {
    std::string code = "consent-code";
    std::string refresh_token = "linked-refresh";
    std::optional<std::string> access_token = "at-code";
    std::optional<std::string> error;
  };
  void set_consent(Consent consent);
  // The consent page: a GET with client_id, redirect_uri, code_challenge and
  // code_challenge_method=S256 answers 302 to redirect_uri with the code, which
  // the token endpoint then redeems only with the verifier of that challenge
  // and the same redirect_uri. Anything missing answers 400. A `state` is
  // sent back with the redirect.
  FakeResponse authorize(const FakeRequest& req);
  // The client_id the last consent was asked for.
  std::string last_client_id() const;

  // "expires_in" as written into refresh answers (JSON text); nothing leaves it out.
  void set_expires_in(std::optional<std::string> json);
  // When on, every refresh answer carries a new refresh token and the old one
  // stops working, as providers that rotate tokens do.
  void set_rotation(bool on);
  // Every access token issued so far stops working (API calls answer 401).
  void expire_access_tokens();

  // The answer of a POST to the token endpoint (both grants).
  FakeResponse token_endpoint(const FakeRequest& req);
  // The request carries "Bearer <t>" with a live access token.
  bool authorized(const FakeRequest& req) const;

  std::uint64_t refreshes() const;
  std::set<std::string> good_refresh_tokens() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> refresh_tokens_;
  struct Code {
    std::optional<std::string> refresh_token;
    std::optional<std::string> access_token;
    // Bound by a consent: the S256 challenge and the redirect address.
    std::optional<std::string> challenge;
    std::string redirect_uri;
  };
  Consent consent_;
  std::string last_client_id_;
  std::map<std::string, Code> codes_;
  std::set<std::string> access_tokens_;
  std::optional<std::string> expires_in_ = "3600";
  bool rotate_ = false;
  std::uint64_t issued_ = 0;
  std::uint64_t refreshes_ = 0;
};

}  // namespace velmora::testing
