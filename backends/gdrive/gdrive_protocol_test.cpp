/*
 * Pins the exact text the Drive protocol helpers produce and the way they read Drive's answers,
 * with no request ever sent. Queries, forms and upload bodies are compared as whole strings, so
 * the order of their pairs and parts is checked along with the content. The parsing cases feed
 * small bodies, broken ones included, and tell an empty result from no result at all.
 */
#include "backends/gdrive/gdrive_protocol.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(GdriveRequests, SearchAndListQueries) {
  // The input is the five characters a'b\c. The backslash has to be doubled before the quote is
  // escaped; in the other order the quote's own new backslash would be doubled too.
  EXPECT_EQ(gdrive_escape_name("a'b\\c"), "a\\'b\\\\c");
  EXPECT_EQ(gdrive_escape_name("disks/x/obj/y"), "disks/x/obj/y");
  // Decoded, the condition begins name = 'a\'b', where %5C%27 is the escaped quote that keeps the
  // name from ending its literal early.
  EXPECT_EQ(oauth::form_encode(gdrive_search_query("a'b")),
            "q=name+%3D+%27a%5C%27b%27+and+%27appDataFolder%27+in+parents+and+trashed+%3D+false"
            "&spaces=appDataFolder&fields=files%28id%2Cname%29&pageSize=10"
            "&orderBy=createdTime+desc");
  EXPECT_EQ(oauth::form_encode(gdrive_list_query(std::nullopt)),
            "q=%27appDataFolder%27+in+parents+and+trashed+%3D+false&spaces=appDataFolder"
            "&fields=nextPageToken%2Cfiles%28id%2Cname%29&pageSize=1000");
  auto second = gdrive_list_query("tok2");
  // The first page sends four pairs, so the token becomes the fifth, at index 4.
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(second[4], (std::pair<std::string, std::string>{"pageToken", "tok2"}));
}

TEST(GdriveMultipart, GoldenBodies) {
  const std::string b = "gdwzwtb_fngdlb_rzeecgvd_7c3d0i2o2d39";
  EXPECT_EQ(gdrive_multipart_content_type(), "multipart/related; boundary=" + b);
  EXPECT_EQ(gdrive_metadata("disks/a/obj/b"),
            R"({"name":"disks/a/obj/b","parents":["appDataFolder"]})");
  EXPECT_EQ(gdrive_metadata("q\"\\"), R"({"name":"q\"\\","parents":["appDataFolder"]})");
  const std::string meta = gdrive_metadata("k");
  EXPECT_EQ(to_string(gdrive_multipart_body(meta, to_bytes("DATA"))),
            "--" + b + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
                R"({"name":"k","parents":["appDataFolder"]})" + "\r\n--" + b +
                "\r\nContent-Type: application/octet-stream\r\n\r\nDATA\r\n--" + b + "--\r\n");
  // An empty object keeps its part: the blank line that ends the part's headers is followed at
  // once by the line break of the closing delimiter.
  EXPECT_EQ(to_string(gdrive_multipart_body(meta, {})),
            "--" + b + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
                R"({"name":"k","parents":["appDataFolder"]})" + "\r\n--" + b +
                "\r\nContent-Type: application/octet-stream\r\n\r\n\r\n--" + b + "--\r\n");
  // The object's bytes are never scanned for the boundary.
  const std::string tricky = "--" + b + "--";
  auto body = to_string(gdrive_multipart_body(meta, to_bytes(tricky)));
  EXPECT_NE(body.find("\r\n\r\n" + tricky + "\r\n--"), std::string::npos);
}

TEST(GdriveFilesPage, EntriesTokensAndWhatIsNoPage) {
  // Two of the four elements survive: "b" has no id, and the id of "c" is a number. Both files
  // named "a" stay, in the order of the answer, because merging names is left to the caller.
  auto page = gdrive_parse_files_page(
      R"({"nextPageToken":"p2","files":[{"id":"1","name":"a"},{"name":"b"},{"id":2,"name":"c"},)"
      R"({"id":"3","name":"a"}]})");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->entries, (std::vector<GdriveListEntry>{{"a", "1"}, {"a", "3"}}));
  EXPECT_EQ(page->next_page_token, "p2");
  // A null token reads like an absent one, which is what ends a listing. An empty "files" array is
  // still a page, unlike the missing one below.
  auto last = gdrive_parse_files_page(R"({"files":[],"nextPageToken":null})");
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->next_page_token);
  for (const char* bad : {"not json", R"({"kind":"drive#fileList"})", R"({"files":{}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(gdrive_parse_files_page(bad));
  }
}

TEST(GdriveOAuth, AuthorizeUrlFormsLabelsAndRateLimits) {
  GdriveConfig c{"https://api.example", "https://oauth.example", "https://accounts.example", "cid",
                 "sec"};
  EXPECT_EQ(gdrive_authorize_url(c, "cid", "chal", "http://127.0.0.1:53682/"),
            "https://accounts.example/o/oauth2/v2/auth?client_id=cid&response_type=code"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A53682%2F"
            "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.appdata&code_challenge=chal"
            "&code_challenge_method=S256&access_type=offline&prompt=consent");
  EXPECT_EQ(oauth::form_encode(gdrive_refresh_form("rt", "cid", "sec")),
            "grant_type=refresh_token&refresh_token=rt&client_id=cid&client_secret=sec");
  EXPECT_EQ(oauth::form_encode(gdrive_exchange_form("cid", "sec", "c", "v", "r")),
            "code=c&grant_type=authorization_code&client_id=cid&client_secret=sec"
            "&code_verifier=v&redirect_uri=r");
  EXPECT_EQ(gdrive_label(R"({"user":{"emailAddress":"a@x","displayName":"Ada"}})"), "a@x");
  EXPECT_EQ(gdrive_label(R"({"user":{"displayName":"Ada"}})"), "Ada");
  EXPECT_EQ(gdrive_label(R"({"user":null})"), std::nullopt);
  EXPECT_TRUE(gdrive_rate_limited(429, ""));
  EXPECT_TRUE(gdrive_rate_limited(403, R"({"reason":"userRateLimitExceeded"})"));
  // The reason is recognised in plain text as well, so the body need not be JSON.
  EXPECT_TRUE(gdrive_rate_limited(403, "rateLimitExceeded"));
  EXPECT_FALSE(gdrive_rate_limited(403, "insufficientPermissions"));
  // The reason counts only together with a 403; a 500 carrying the same text is not a rate limit.
  EXPECT_FALSE(gdrive_rate_limited(500, "rateLimitExceeded"));
}

}  // namespace
}  // namespace velmora
