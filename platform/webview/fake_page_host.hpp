#pragma once
// A recording page host for tests of the shell: events are kept in order and
// commands are called as the page would, their answer captured.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/webview/page_host.hpp"

namespace velmora::platform::webview {

class FakePageHost final : public PageHost {
 public:
  struct Answer {
    bool ok = false;
    std::string text;
  };

  void set_command_handler(CommandHandler handler) override { handler_ = std::move(handler); }
  void emit(const std::string& event, const std::string& payload_json) override {
    std::lock_guard lk(mu_);
    events_.emplace_back(event, payload_json);
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }
  // Calls the handler and returns the answer when it came during the call.
  std::optional<Answer> invoke(const std::string& name, const std::string& args = "{}") {
    auto got = std::make_shared<std::optional<Answer>>();
    Responder r([got](bool ok, std::string text) { *got = Answer{ok, std::move(text)}; });
    if (handler_) handler_(name, args, r);
    return *got;
  }

 private:
  mutable std::mutex mu_;
  CommandHandler handler_;
  std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace velmora::platform::webview
