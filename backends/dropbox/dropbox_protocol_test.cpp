/*
 * Pins the exact bytes of the Dropbox arguments, forms and authorize URL, and the rules for
 * reading listing pages and account labels. Everything runs on literal strings, without a server,
 * so a failure points at the text building or parsing itself and not at the store's request
 * handling.
 */
#include "backends/dropbox/dropbox_protocol.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Whole strings are compared, so a change in member order, spacing or escaping fails here even
// when the JSON would still mean the same.
TEST(DropboxArguments, GoldenJsonOfEveryRequest) {
  EXPECT_EQ(dropbox_path("disks/ab/obj/cd"), "/disks/ab/obj/cd");
  EXPECT_EQ(dropbox_path("//x"), "/x");
  EXPECT_EQ(dropbox_trim("/disks/ab/"), "disks/ab");
  EXPECT_EQ(
      dropbox_upload_arg("/disks/ab/obj/cd"),
      R"({"mode":"overwrite","mute":true,"path":"/disks/ab/obj/cd","strict_conflict":false})");
  EXPECT_EQ(dropbox_path_arg("/disks/ab/obj/cd"), R"({"path":"/disks/ab/obj/cd"})");
  EXPECT_EQ(dropbox_list_body("/disks/d1"), R"({"path":"/disks/d1","recursive":true})");
  // The empty path stands for the root folder and must stay empty, without a '/'.
  EXPECT_EQ(dropbox_list_body(""), R"({"path":"","recursive":true})");
  EXPECT_EQ(dropbox_continue_body("c1"), R"({"cursor":"c1"})");
  // Standard escapes only; non-ASCII stays raw UTF-8.
  EXPECT_EQ(dropbox_path_arg("/a\"b\\c\x01\t\xC3\xA8"),
            "{\"path\":\"/a\\\"b\\\\c\\u0001\\t\xC3\xA8\"}");
}

// Six entries give three keys: the folder, the deleted entry and the file without a path drop out,
// path_display wins over path_lower, and "//two" loses both slashes.
TEST(DropboxListPage, FileEntriesCursorsAndWhatIsNoPage) {
  auto page = dropbox_parse_list_page(
      R"({"entries":[{".tag":"file","path_display":"/disks/d1/obj/ab","path_lower":"/x"},)"
      R"({".tag":"folder","path_display":"/disks"},{".tag":"file","path_lower":"/only/lower"},)"
      R"({".tag":"file"},{".tag":"deleted","path_display":"/gone"},)"
      R"({".tag":"file","path_display":"//two"}],"cursor":"c2","has_more":true})");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->keys, (std::vector<std::string>{"disks/d1/obj/ab", "only/lower", "two"}));
  EXPECT_EQ(page->cursor, "c2");
  EXPECT_TRUE(page->has_more);
  // Values that merely resemble true leave a valid page that is the last one.
  for (const char* more : {R"("true")", "1"}) {
    auto p = dropbox_parse_list_page(std::string(R"({"entries":[],"has_more":)") + more + "}");
    ASSERT_TRUE(p) << more;
    EXPECT_FALSE(p->has_more);
  }
  // In turn: not JSON, no entries array, and more pages promised with the cursor absent or empty.
  for (const char* bad : {"<html>", R"({"cursor":"c"})", R"({"entries":[],"has_more":true})",
                          R"({"entries":[],"has_more":true,"cursor":""})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(dropbox_parse_list_page(bad));
  }
}

TEST(DropboxOAuth, AuthorizeUrlFormsAndLabels) {
  DropboxConfig c{"https://api.example", "https://content.example", "https://web.example", "key"};
  EXPECT_EQ(dropbox_authorize_url(c, "appkey123", "ch", "http://localhost:53682/cb"),
            "https://web.example/oauth2/authorize?client_id=appkey123&response_type=code"
            "&token_access_type=offline&code_challenge=ch&code_challenge_method=S256"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A53682%2Fcb");
  // Field order is part of the expectation, since the form is encoded in the order it was built.
  EXPECT_EQ(oauth::form_encode(dropbox_refresh_form("rt", "k")),
            "grant_type=refresh_token&refresh_token=rt&client_id=k");
  EXPECT_EQ(oauth::form_encode(dropbox_exchange_form("k", "c", "v", "r")),
            "code=c&grant_type=authorization_code&client_id=k&code_verifier=v&redirect_uri=r");
  EXPECT_EQ(dropbox_label(R"({"name":{"display_name":"Ada"},"email":"a@x"})"), "Ada");
  // A name object without display_name does not stop the search; the email is tried next.
  EXPECT_EQ(dropbox_label(R"({"name":{},"email":"a@x"})"), "a@x");
  EXPECT_EQ(dropbox_exchange_rules().missing_refresh_token,
            "Dropbox non ha restituito un refresh token (serve token_access_type=offline)");
}

}  // namespace
}  // namespace velmora
