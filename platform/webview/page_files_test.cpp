/*
 * Checks the embedded page table against the source files it was made from, the refusal of altered
 * entries, and the fixed form of the script hash and policy. The sources are read by a relative
 * path, so the tests depend on the working directory.
 */
#include "platform/webview/page_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velmora::platform::webview {
namespace {

std::string read_source(const std::string& name) {
  std::ifstream f("../../shells/desktop/ui/" + name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(PageFiles, EveryEmbeddedFileUnpacksToTheFileItWasMadeFrom) {
  EmbeddedPages pages(embedded_page_files());
  for (const char* name : {"index.html", "app.js", "style.css", "loopback.js"}) {
    SCOPED_TRACE(name);
    auto f = pages.load(std::string("/") + name);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->body, read_source(name));
    EXPECT_EQ(f->is_html, std::string_view(name).ends_with(".html"));
  }
  auto root = pages.load("/");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->is_html);
  EXPECT_FALSE(pages.load("/config.json"));
  EXPECT_FALSE(pages.load("index.html"));
}

TEST(PageFiles, ADamagedStreamOrHashIsRefused) {
  const auto& real = embedded_page_files().front();
  std::vector<unsigned char> bytes(real.brotli.begin(), real.brotli.end());
  // One changed byte is enough: either the decoder rejects the stream or the plain bytes miss
  // their hash.
  bytes[bytes.size() / 2] ^= 0x5a;
  PageFile damaged = real;
  damaged.brotli = bytes;
  EXPECT_FALSE(unpack(damaged));
  PageFile wrong_hash = real;
  wrong_hash.sha256_hex = "00";
  EXPECT_FALSE(unpack(wrong_hash));
  EXPECT_TRUE(unpack(real));
}

TEST(PageFiles, ScriptHashAndPolicyHaveTheirFixedForm) {
  auto h = embedded_script_hash();
  // 8 characters of 'sha256- with its quote, 44 of base64 for 32 bytes, and the closing quote: 53.
  EXPECT_EQ(h.size(), 53u);
  EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("='"));
  EXPECT_EQ(kContentSecurityPolicy.size(), 167u);
}

}  // namespace
}  // namespace velmora::platform::webview
