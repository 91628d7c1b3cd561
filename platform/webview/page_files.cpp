/*
 * Serves the page's files from a table built into the program. A load finds the key's entry, and
 * unpack then decompresses it anew on each call and checks it against the recorded size and hash,
 * so a damaged entry and an unknown key both come back as nullopt.
 */
#include "platform/webview/page_files.hpp"

#include <brotli/decode.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>

namespace velmora::platform::webview {

namespace {
std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}
}  // namespace

std::optional<std::string> unpack(const PageFile& file) {
  std::string out(file.plain_size, '\0');
  // In: the room in out; out: the bytes written. A stream shorter than plain_size decodes without
  // error, so only the comparison of decoded catches it.
  std::size_t decoded = out.size();
  auto rc = BrotliDecoderDecompress(file.brotli.size(), file.brotli.data(), &decoded,
                                    reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.plain_size) return std::nullopt;
  if (sha256_hex(out) != file.sha256_hex) return std::nullopt;
  return out;
}

std::optional<LoadedFile> EmbeddedPages::load(std::string_view key) const {
  if (key == "/" || key.empty()) key = "/index.html";
  for (const auto& f : table_) {
    if (f.key != key) continue;
    auto body = unpack(f);
    if (!body) return std::nullopt;
    return LoadedFile{std::string(f.content_type), std::move(*body),
                      f.content_type.starts_with("text/html")};
  }
  return std::nullopt;
}

}  // namespace velmora::platform::webview
