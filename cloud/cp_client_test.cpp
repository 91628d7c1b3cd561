// What the client checks before any request: the base address.

#include "cloud/cp_client.hpp"

#include <gtest/gtest.h>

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
                           "http://10.0.0.1"};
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

}  // namespace
}  // namespace velmora::cloud
