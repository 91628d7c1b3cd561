#include "backends/oauth/oauth.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <set>

namespace velmora::oauth {
namespace {

using namespace std::chrono_literals;

const RefreshRules kMicrosoft{"Microsoft", {"AADSTS50173", "AADSTS70000", "AADSTS700082"}};
const RefreshRules kGoogle{"Google", {}};
const RefreshRules kDropbox{"Dropbox", {}, kDropboxDefaultLifetime};

std::chrono::seconds lifetime_of(const RefreshRules& rules, const std::string& body) {
  auto r = read_refresh_answer(rules, 200, body, "rt", {});
  EXPECT_TRUE(r) << body;
  return r ? r->lifetime : 0s;
}

TEST(TokenLifetime, EachProvidersTableOfExpiresIn) {
  struct Case {
    const RefreshRules* rules;
    const char* expires_in;  // the member as written, or null for none
    std::chrono::seconds lifetime;
  };
  const Case cases[] = {
      {&kMicrosoft, "3600", 3540s},   {&kMicrosoft, "90", 30s},
      {&kMicrosoft, "0", 30s},        {&kMicrosoft, "91", 31s},
      {&kMicrosoft, nullptr, 3540s},  {&kMicrosoft, "3600.0", 3540s},
      {&kMicrosoft, "-5", 3540s},     {&kMicrosoft, "\"3600\"", 3540s},
      {&kMicrosoft, "null", 3540s},   {&kMicrosoft, "3599.5", 3540s},
      {&kGoogle, "3600", 3540s},      {&kGoogle, "true", 3540s},
      {&kDropbox, "14400", 14340s},   {&kDropbox, "90", 30s},
      {&kDropbox, "60", 30s},         {&kDropbox, "30", 30s},
      {&kDropbox, "0", 30s},          {&kDropbox, nullptr, 14340s},
      {&kDropbox, "14400.5", 14340s}, {&kDropbox, "\"14400\"", 14340s},
      {&kDropbox, "-5", 14340s},
  };
  for (const auto& c : cases) {
    std::string body = R"({"access_token":"at")";
    if (c.expires_in) body += std::string(R"(,"expires_in":)") + c.expires_in;
    body += "}";
    SCOPED_TRACE(c.rules->provider + " " + body);
    EXPECT_EQ(lifetime_of(*c.rules, body), c.lifetime);
  }
}

TEST(TokenCache, HandsOutUntilJustBeforeExpiryAndForgetsOnInvalidate) {
  TokenCache cache;
  const Clock::TimePoint t0{};
  EXPECT_FALSE(cache.valid(t0));
  cache.store({"tok", t0 + 3540s});
  EXPECT_EQ(cache.valid(t0 + 3540s - 1ns), "tok");
  EXPECT_FALSE(cache.valid(t0 + 3540s));
  // An expired entry stays but is never handed out.
  ASSERT_TRUE(cache.peek());
  EXPECT_EQ(cache.peek()->access_token, "tok");
  cache.store({"new", t0 + 7000s});
  EXPECT_EQ(cache.valid(t0 + 3600s), "new");
  cache.invalidate();
  EXPECT_FALSE(cache.valid(t0));
  EXPECT_FALSE(cache.peek());
}

TEST(RefreshAnswer, StatusesAndBodiesGiveTheProvidersOutcomes) {
  struct Case {
    const RefreshRules* rules;
    int status;
    std::string body;
    StorageErrorKind kind;
    std::string text;  // Backend text, or empty
  };
  const std::string body300(300, 'x');
  const Case cases[] = {
      {&kMicrosoft, 401, "", StorageErrorKind::AuthRevoked, ""},
      {&kMicrosoft, 400, R"({"error":"invalid_grant","error_description":"x"})",
       StorageErrorKind::AuthRevoked, ""},
      {&kMicrosoft, 400, "AADSTS700082: expired", StorageErrorKind::AuthRevoked, ""},
      {&kMicrosoft, 400, "AADSTS50173", StorageErrorKind::AuthRevoked, ""},
      {&kMicrosoft, 400, R"({"error":"invalid_client"})", StorageErrorKind::Backend,
       R"(refresh token Microsoft: 400 Bad Request {"error":"invalid_client"})"},
      {&kMicrosoft, 403, "invalid_grant", StorageErrorKind::Backend,
       "refresh token Microsoft: 403 Forbidden invalid_grant"},
      {&kMicrosoft, 500, body300, StorageErrorKind::Backend,
       "refresh token Microsoft: 500 Internal Server Error " + std::string(200, 'x')},
      // Markers are Microsoft's alone; case matters.
      {&kGoogle, 400, "AADSTS700082", StorageErrorKind::Backend,
       "refresh token Google: 400 Bad Request AADSTS700082"},
      {&kGoogle, 400, "INVALID_GRANT", StorageErrorKind::Backend,
       "refresh token Google: 400 Bad Request INVALID_GRANT"},
      {&kDropbox, 400, R"({"error": "invalid_grant"})", StorageErrorKind::AuthRevoked, ""},
      {&kDropbox, 599, "", StorageErrorKind::Backend,
       "refresh token Dropbox: 599 <unknown status code> "},
      {&kGoogle, 200, R"({"expires_in":3600})", StorageErrorKind::Backend,
       "risposta refresh senza access_token"},
      {&kGoogle, 200, R"({"access_token":5})", StorageErrorKind::Backend,
       "risposta refresh senza access_token"},
      {&kDropbox, 200, R"(["access_token"])", StorageErrorKind::Backend,
       "risposta refresh senza access_token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules->provider + " " + std::to_string(c.status) + " " + c.body);
    auto r = read_refresh_answer(*c.rules, c.status, c.body, "rt", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
  // A 2xx body that is not JSON: Backend with the reader's text, not the body.
  auto bad = read_refresh_answer(kGoogle, 200, "at-SECRET-not-json", "rt", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), StorageErrorKind::Backend);
  EXPECT_EQ(bad.error().text().find("SECRET"), std::string::npos) << bad.error().text();
  // The empty access token is a token.
  auto empty = read_refresh_answer(kDropbox, 200, R"({"access_token":""})", "rt", {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->access_token, "");
}

TEST(RefreshAnswer, ARotatedRefreshTokenIsReportedOnlyWhenNew) {
  struct Case {
    const char* body;
    std::optional<std::string> rotated;
  };
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"rt2"})", "rt2"},
      {R"({"access_token":"a","refresh_token":"rt"})", std::nullopt},
      {R"({"access_token":"a","refresh_token":""})", std::nullopt},
      {R"({"access_token":"a","refresh_token":null})", std::nullopt},
      {R"({"access_token":"a"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = read_refresh_answer(kMicrosoft, 200, c.body, "rt", {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rotated_refresh_token, c.rotated);
  }
}

TEST(ErrorBodies, SecretsAreCutBeforeTheBodyIsQuoted) {
  const std::vector<std::string> secrets = {"my-refresh-token-123", "client-secret-xyz"};
  struct Case {
    std::string body;
    std::string quoted;
  };
  const Case cases[] = {
      {R"({"access_token":"ya29.abc","token_type":"Bearer"})",
       R"({"access_token":"***","token_type":"Bearer"})"},
      {R"({"refresh_token" : "r\"x", "id_token":"eyJ"})",
       R"({"refresh_token" : "***", "id_token":"***"})"},
      {"echo: grant_type=refresh_token&refresh_token=abc&client_secret=s3&code=c1",
       "echo: grant_type=refresh_token&refresh_token=***&client_secret=***&code=***"},
      {"bad token my-refresh-token-123 for client-secret-xyz", "bad token *** for ***"},
      {R"({"error":"invalid_grant","error_code":5})",
       R"({"error":"invalid_grant","error_code":5})"},
      // A value cut by the end of the body is still cut out.
      {R"({"code":"4/0Adeu5BW)", R"({"code":"***)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(quote_body(c.body, secrets), c.quoted);
  }
  auto r = read_refresh_answer(kGoogle, 500, R"({"echo":"my-refresh-token-123"})",
                               "my-refresh-token-123", secrets);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), R"(refresh token Google: 500 Internal Server Error {"echo":"***"})");
}

TEST(ErrorBodies, CutAtTwoHundredCharactersNotBytes) {
  std::string two_byte;
  for (int i = 0; i < 250; ++i) two_byte += "\xC3\xA8";
  EXPECT_EQ(truncate_chars(two_byte).size(), 400u);
  EXPECT_EQ(truncate_chars(std::string(1000, 'a')), std::string(200, 'a'));
  EXPECT_EQ(truncate_chars("short"), "short");
  EXPECT_EQ(quote_body(std::string(300, 'b')), std::string(200, 'b'));
}

TEST(StatusText, NumberAndStandardPhrase) {
  EXPECT_EQ(status_text(400), "400 Bad Request");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(409), "409 Conflict");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

TEST(RetryAfter, WaitsOfEveryHeaderForm) {
  struct Case {
    std::optional<std::string> header;
    std::chrono::seconds wait;
  };
  const Case cases[] = {
      {"0", 1s},
      {"5", 5s},
      {"120", 30s},
      {"+7", 7s},
      {"-5", 1s},
      {"5.5", 1s},
      {std::nullopt, 1s},
      {"30", 30s},
      {"31", 30s},
      {"", 1s},
      {"+", 1s},
      {"-", 1s},
      {" 5", 1s},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 1s},
      {"18446744073709551616", 1s},
      {"18446744073709551615", 30s},
      {"5\x80", 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("<absent>"));
    EXPECT_EQ(retry_after_wait(c.header), c.wait);
  }
  EXPECT_EQ(visible_header("5"), "5");
  EXPECT_EQ(visible_header("a\tb"), "a\tb");
  EXPECT_FALSE(visible_header("\xC3\xA9"));
  EXPECT_FALSE(visible_header(std::nullopt));
}

TEST(Encodings, QueryPathAndForm) {
  EXPECT_EQ(encode_query("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(encode_path("a b/c"), "a%20b/c");
  EXPECT_EQ(encode_query("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(encode_path("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(encode_query("-._~"), "-._~");
  EXPECT_EQ(encode_query("x\xC3\xA8:"), "x%C3%A8%3A");
  EXPECT_EQ(form_encode({{"$select", "name,folder"}, {"$top", "999"}}),
            "%24select=name%2Cfolder&%24top=999");
  EXPECT_EQ(form_encode({{"scope", "Files.ReadWrite.AppFolder offline_access"}}),
            "scope=Files.ReadWrite.AppFolder+offline_access");
  EXPECT_EQ(form_encode({{"q", "name = 'a' and trashed = false"}}),
            "q=name+%3D+%27a%27+and+trashed+%3D+false");
}

TEST(Pkce, PairsAreFreshUrlSafeAndTheChallengeIsTheVerifiersDigest) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto p = pkce_pair();
    for (const auto* s : {&p.verifier, &p.challenge}) {
      EXPECT_EQ(s->size(), 43u);
      for (char ch : *s) {
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_') << *s;
      }
    }
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(p.verifier.data()), p.verifier.size(), digest);
    EXPECT_EQ(p.challenge, base64url(ByteView(digest, sizeof digest)));
    EXPECT_TRUE(seen.insert(p.verifier).second);
  }
  // RFC 7636 appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(base64url(to_bytes("f")), "Zg");
  EXPECT_EQ(base64url(to_bytes("fo")), "Zm8");
  EXPECT_EQ(base64url(to_bytes("foo")), "Zm9v");
  EXPECT_EQ(base64url(Bytes{0xfb, 0xff}), "-_8");
}

TEST(StoreName, SixteenLowerHexDigitsOfTheTokensDigest) {
  // SHA-256("abc") = ba7816bf8f01cfea...
  EXPECT_EQ(store_name("onedrive:", "abc"), "onedrive:ba7816bf8f01cfea");
  EXPECT_EQ(store_name("gdrive:", "abc"), "gdrive:ba7816bf8f01cfea");
  EXPECT_EQ(store_name("dropbox:", "t1"), store_name("dropbox:", "t1"));
  EXPECT_NE(store_name("dropbox:", "t1"), store_name("dropbox:", "t2"));
}

TEST(UsageCount, IntegersAndDigitStrings) {
  struct Case {
    const char* json;
    std::optional<std::uint64_t> count;
  };
  const Case cases[] = {
      {"123", 123},
      {"\"123\"", 123},
      {"\"+5\"", 5},
      {"\"-5\"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"\"1.5\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"\"+\"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull},
      {"\"18446744073709551616\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = nlohmann::json::parse(c.json);
    EXPECT_EQ(usage_count(&v), c.count);
  }
  EXPECT_EQ(usage_count(nullptr), std::nullopt);
}

TEST(ExchangeAnswer, RefreshTokenRequiredAndNeverEmpty) {
  const ExchangeRules rules{"scambio codice Dropbox: ",
                            "Dropbox non ha restituito un refresh token (serve "
                            "token_access_type=offline)"};
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> error;  // Backend text
    std::string refresh, access;
  };
  const Case cases[] = {
      {200, R"({"refresh_token":"r","access_token":"a"})", std::nullopt, "r", "a"},
      {200, R"({"refresh_token":"r"})", std::nullopt, "r", ""},
      {200, R"({"refresh_token":"r","access_token":7})", std::nullopt, "r", ""},
      {200, R"({"refresh_token":null})", rules.missing_refresh_token, "", ""},
      {200, R"({"refresh_token":""})", rules.missing_refresh_token, "", ""},
      {200, R"({"access_token":"a"})", rules.missing_refresh_token, "", ""},
      {400, std::string(1000, 'e'),
       "scambio codice Dropbox: 400 Bad Request " + std::string(200, 'e'), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    auto r = read_exchange_answer(rules, c.status, c.body, {});
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), StorageErrorKind::Backend);
      EXPECT_EQ(r.error().text(), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->refresh_token, c.refresh);
      EXPECT_EQ(r->access_token, c.access);
    }
  }
  auto not_json = read_exchange_answer(rules, 200, "<html>", {});
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().kind(), StorageErrorKind::Backend);
}

TEST(FirstString, FallsBackAlongThePaths) {
  const std::vector<std::vector<std::string>> paths = {{"name", "display_name"}, {"email"}};
  EXPECT_EQ(first_string(R"({"name":{"display_name":"Ada"},"email":"a@x"})", paths), "Ada");
  EXPECT_EQ(first_string(R"({"name":{"display_name":5},"email":"a@x"})", paths), "a@x");
  EXPECT_EQ(first_string(R"({"name":{"display_name":""}})", paths), "");
  EXPECT_EQ(first_string(R"({"name":"Ada"})", paths), std::nullopt);
  EXPECT_EQ(first_string("not json", paths), std::nullopt);
}

}  // namespace
}  // namespace velmora::oauth

namespace velmora::oauth {
namespace {

TEST(BaseAddress, HttpsOrLoopbackOnly) {
  struct Case {
    const char* configured;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"graph.microsoft.com", "https://graph.microsoft.com"},
      {"https://api.dropboxapi.com/", "https://api.dropboxapi.com"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://localhost:1", "http://localhost:1"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"http://graph.microsoft.com", std::nullopt},
      {"http://127.0.0.1.evil.example", std::nullopt},
      {"ftp://x", std::nullopt},
      // The host is what follows '@': the text before it is user information.
      {"http://localhost:1@evil.example/", std::nullopt},
      {"http://127.0.0.1:80@evil.example", std::nullopt},
      {"https://user:secret@graph.microsoft.com", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    auto r = base_address(c.configured);
    if (c.address) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.address);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(),
                "indirizzo del servizio non sicuro: serve https (http solo su 127.0.0.1)");
    }
  }
}

}  // namespace
}  // namespace velmora::oauth
