#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::testing {

// A fresh folder per test under the system temporary folder, removed with
// everything in it when the test ends.
class TempDir {
 public:
  explicit TempDir(std::string_view tag = "velmora") {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velmora::testing
