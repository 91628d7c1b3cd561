// What the client checks before any request: the base address.

#include "cloud/cp_client.hpp"

#include <gtest/gtest.h>

#include "tests/fakes/fake_http_server.hpp"
#include "tests/fakes/loopback_server.hpp"

namespace velmora::cloud {
namespace {

TEST(CpBaseUrl, HttpsOrLoopbackHttpOnly) {
  const char* accepted[] = {"https://cloud.example.com", "https://cloud.example.com/api",
                            "http://127.0.0.1:8080",     "http://127.5.6.7",
                            "http://localhost:1",        "http://[::1]:9"};
  for (const char* url : accepted) EXPECT_TRUE(check_cp_base_url(url).has_value()) << url;
  const char* refused[] = {"http://cloud.example.com",
                           "http://127.0.0.1.example.com",
                           "http://127.0.0.1@example.com",
                           "ftp://127.0.0.1",
                           "cloud.example.com",
                           "",
                           "http://10.0.0.1",
                           "http://localhost:1@evil.example/"};
  for (const char* url : refused) {
    auto r = check_cp_base_url(url);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().kind(), StorageErrorKind::Backend);
  }
  // Refused before anything is sent: no server is needed to see it.
  auto login = cp_login("http://cloud.example.com", "a@b", "pw", std::nullopt);
  ASSERT_FALSE(login.has_value());
  EXPECT_NE(login.error().text().find("https://"), std::string::npos);
  EXPECT_FALSE(cp_health("http://cloud.example.com"));
}

TEST(CpHttpClient, AClientNeedsItsTimeLimit) {
  CpOptions bad;
  bad.limits.request = std::chrono::milliseconds(0);
  EXPECT_FALSE(cp_http_client(bad).has_value());
  EXPECT_FALSE(CpSession::create("https://cloud.example.com", "t", bad).has_value());
  EXPECT_TRUE(cp_http_client().has_value());
}

// A certificate the system does not trust: the service is "not reachable" for the page, as
// with a refused connection, but the error's text names the TLS cause for the diagnostics.
TEST(CpHttpClient, ARefusedCertificateIsOfflineWithItsCause) {
  auto tls = testing::SelfSignedTls::start();
  ASSERT_TRUE(tls->running()) << tls->error();
  auto login = cp_login(tls->base_url(), "a@b", "pw", std::nullopt);
  ASSERT_FALSE(login.has_value());
  EXPECT_EQ(login.error().kind(), StorageErrorKind::Offline);
  const std::string text = login.error().display();
  EXPECT_TRUE(text.starts_with("offline: server non raggiungibile (TLS: ")) << text;
  EXPECT_NE(text.find("certificate"), std::string::npos) << text;
  // A refused connection stays the plain offline error.
  auto refused =
      cp_login("http://127.0.0.1:" + std::to_string(testing::FakeHttpServer::unused_port()), "a@b",
               "pw", std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), StorageError::offline());
}

}  // namespace
}  // namespace velmora::cloud
