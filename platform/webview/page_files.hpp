#pragma once
// The page's files, embedded at build time as brotli streams beside the
// SHA-256 of their plain bytes, and the fixed content security policy.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::platform::webview {

struct PageFile {
  std::string_view key;           // "/index.html"
  std::string_view content_type;  // "text/html; charset=utf-8"
  std::span<const unsigned char> brotli;
  std::size_t plain_size;
  std::string_view sha256_hex;    // of the plain bytes
};

// Every response carrying HTML gets exactly this header value.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'";

struct LoadedFile {
  std::string content_type;
  std::string body;
  bool is_html = false;
};

// A source of page files by key. The embedded table is the program's one;
// tests give their own pages.
class PageSource {
 public:
  virtual ~PageSource() = default;
  virtual std::optional<LoadedFile> load(std::string_view key) const = 0;
};

// Decompresses one table entry, checking its size and hash; nothing when the
// stream is damaged.
std::optional<std::string> unpack(const PageFile& file);

// A page source over a table of embedded files ("/" serves "/index.html").
class EmbeddedPages final : public PageSource {
 public:
  explicit EmbeddedPages(std::span<const PageFile> table) : table_(table) {}
  std::optional<LoadedFile> load(std::string_view key) const override;

 private:
  std::span<const PageFile> table_;
};

// Defined by the generated table of the program's page (velmora_page_files).
std::span<const PageFile> embedded_page_files();
// "'sha256-…'" of the page's script with CR LF turned into LF.
std::string_view embedded_script_hash();

}  // namespace velmora::platform::webview
