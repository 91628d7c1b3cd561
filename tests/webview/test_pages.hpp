#pragma once
// Pages of the bridge tests: a small page that reports through the bridge
// itself, served like the program's own files.
#include <map>
#include <string>

#include "platform/webview/page_files.hpp"

namespace velmora::testing {

class MapPages final : public platform::webview::PageSource {
 public:
  std::map<std::string, std::string> files;
  std::optional<platform::webview::LoadedFile> load(std::string_view key) const override {
    std::string k(key == "/" ? "/index.html" : key);
    auto it = files.find(k);
    if (it == files.end()) return std::nullopt;
    bool html = k.ends_with(".html");
    std::string type = html ? "text/html; charset=utf-8"
                       : k.ends_with(".js") ? "text/javascript; charset=utf-8"
                                            : "text/plain; charset=utf-8";
    return platform::webview::LoadedFile{type, it->second, html};
  }
};

}  // namespace velmora::testing
