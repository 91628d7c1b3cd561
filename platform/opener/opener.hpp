#pragma once
// The system opener for files, folders and web addresses (GIO, which
// follows the desktop's xdg-open choices). Never through a shell.
#include <expected>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::platform::opener {

class Opener {
 public:
  virtual ~Opener() = default;
  // A local file or folder by its path.
  [[nodiscard]] virtual std::expected<void, std::string> open_path(const std::string& path) = 0;
  // Only http and https addresses.
  [[nodiscard]] virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
};

class SystemOpener final : public Opener {
 public:
  [[nodiscard]] std::expected<void, std::string> open_path(const std::string& path) override;
  [[nodiscard]] std::expected<void, std::string> open_url(const std::string& url) override;
};

class FakeOpener final : public Opener {
 public:
  [[nodiscard]] std::expected<void, std::string> open_path(const std::string& path) override {
    std::lock_guard lk(mu_);
    opened.push_back("path:" + path);
    return {};
  }
  [[nodiscard]] std::expected<void, std::string> open_url(const std::string& url) override {
    std::lock_guard lk(mu_);
    opened.push_back("url:" + url);
    return {};
  }
  std::vector<std::string> opened;

 private:
  std::mutex mu_;
};

}  // namespace velmora::platform::opener
