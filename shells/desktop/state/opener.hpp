#pragma once

// The system opener: opens a file with its default application, a folder in
// the file manager, a web address in the browser. The desktop layer drives
// xdg-open; tests use a recording fake.

#include <expected>
#include <filesystem>
#include <string>

#include "types/result.hpp"

namespace velmora::shell {

class SystemOpener {
 public:
  virtual ~SystemOpener() = default;
  // A file or folder; the error is the opener's text.
  virtual Result<void, std::string> open_path(const std::filesystem::path& path) = 0;
  virtual Result<void, std::string> open_url(const std::string& url) = 0;
};

}  // namespace velmora::shell
