#include "backends/onedrive/onedrive_protocol.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

const std::string kBase = "https://graph.example/v1.0";

TEST(OneDriveItemUrl, TrimsEncodesAndAddressesTheAppFolder) {
  struct Case {
    const char* key;
    const char* suffix;
    std::string url;
  };
  const Case cases[] = {
      {"disks/abc/obj/def", "content",
       kBase + "/me/drive/special/approot:/disks/abc/obj/def:/content"},
      {"/disks/abc/obj/def/", "content",
       kBase + "/me/drive/special/approot:/disks/abc/obj/def:/content"},
      {"", "children", kBase + "/me/drive/special/approot/children"},
      {"/", "children", kBase + "/me/drive/special/approot/children"},
      {"a b/\xC3\xA9", "content", kBase + "/me/drive/special/approot:/a%20b/%C3%A9:/content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(onedrive_item_url(kBase, c.key, c.suffix), c.url);
  }
  EXPECT_EQ(onedrive_delete_url(kBase, "disks/abc/"),
            kBase + "/me/drive/special/approot:/disks/abc");
}

TEST(OneDriveListPage, ReadsChildrenAndRefusesWhatIsNoPage) {
  auto page = onedrive_parse_list_page(
      R"({"value":[{"name":"f","file":{}},{"name":"d","folder":{"childCount":1}},{"id":"x"},)"
      R"({"name":5},{"name":"n","folder":null},{"name":"e","folder":{}},{"name":"g","folder":false}],)"
      R"("@odata.nextLink":"https://graph.example/next?p=2"})");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->entries, (std::vector<OneDriveListEntry>{
                               {"f", false}, {"d", true}, {"n", false}, {"e", true}, {"g", true}}));
  EXPECT_EQ(page->next_link, "https://graph.example/next?p=2");

  auto last = onedrive_parse_list_page(R"({"value":[],"@odata.nextLink":7})");
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->next_link);
  for (const char* bad : {"<html>", "", R"({"error":"x"})", R"({"value":{}})", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(onedrive_parse_list_page(bad));
  }
}

TEST(OneDriveOAuth, AuthorizeUrlFormsAndLabels) {
  OneDriveConfig config{"https://login.example", "https://graph.example", "app-id"};
  EXPECT_EQ(onedrive_authorize_url(config, "app-id", "CH_ALL-ENGE", "http://localhost:53682/"),
            "https://login.example/common/oauth2/v2.0/authorize?client_id=app-id&response_type=code"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A53682%2F"
            "&scope=Files.ReadWrite.AppFolder%20offline_access&code_challenge=CH_ALL-ENGE"
            "&code_challenge_method=S256&prompt=select_account&response_mode=query");
  EXPECT_EQ(oauth::form_encode(onedrive_refresh_form("rt", "app")),
            "grant_type=refresh_token&refresh_token=rt&client_id=app"
            "&scope=Files.ReadWrite.AppFolder+offline_access");
  EXPECT_EQ(oauth::form_encode(onedrive_exchange_form("app", "c0de", "ver", "http://x/")),
            "code=c0de&grant_type=authorization_code&client_id=app&code_verifier=ver"
            "&redirect_uri=http%3A%2F%2Fx%2F&scope=Files.ReadWrite.AppFolder+offline_access");
  EXPECT_EQ(onedrive_missing_refresh_token().text(),
            "Microsoft non ha restituito un refresh token (serve lo scope offline_access)");
  EXPECT_EQ(onedrive_owner_label(R"({"owner":{"user":{"displayName":"Ada","email":"a@x"}}})"),
            "Ada");
  EXPECT_EQ(onedrive_owner_label(R"({"owner":{"user":{"email":"a@x"}}})"), "a@x");
  EXPECT_EQ(onedrive_owner_label(R"({"owner":{"user":{"userPrincipalName":"u@x"}}})"), "u@x");
  EXPECT_EQ(onedrive_owner_label(R"({"owner":{}})"), std::nullopt);
  EXPECT_EQ(onedrive_owner_label("nope"), std::nullopt);
}

TEST(OneDriveUpload, ContentRangesOfA25MiBSession) {
  const std::uint64_t n = 26214400;
  std::vector<std::string> ranges;
  for (std::uint64_t off = 0; off < n; off += kOneDriveUploadPiece) {
    ranges.push_back(
        onedrive_content_range(off, std::min<std::uint64_t>(off + kOneDriveUploadPiece, n), n));
  }
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes 0-10485759/26214400",
                                              "bytes 10485760-20971519/26214400",
                                              "bytes 20971520-26214399/26214400"}));
  EXPECT_EQ(onedrive_content_range(0, 4194305, 4194305), "bytes 0-4194304/4194305");
}

}  // namespace
}  // namespace velmora
