#pragma once
// Native pickers (GtkFileChooserNative, which goes through the desktop
// portal where there is one). Called on the main thread; nothing when the
// user cancels.
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform::dialogs {

struct SaveRequest {
  std::string title;
  std::string suggested_name;  // "velmora-backup.zip"
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual std::optional<std::string> pick_folder(const std::string& title) = 0;
  virtual std::optional<std::string> pick_open_file(const std::string& title) = 0;
  virtual std::optional<std::string> pick_save_file(const SaveRequest& request) = 0;
};

class NativeDialogs final : public Dialogs {
 public:
  std::optional<std::string> pick_folder(const std::string& title) override;
  std::optional<std::string> pick_open_file(const std::string& title) override;
  std::optional<std::string> pick_save_file(const SaveRequest& request) override;
};

// Answers from a script of results and records what was asked.
class FakeDialogs final : public Dialogs {
 public:
  std::deque<std::optional<std::string>> answers;
  std::vector<std::string> asked;
  std::optional<std::string> pick_folder(const std::string& title) override { return next("folder:" + title); }
  std::optional<std::string> pick_open_file(const std::string& title) override { return next("open:" + title); }
  std::optional<std::string> pick_save_file(const SaveRequest& r) override {
    return next("save:" + r.title + ":" + r.suggested_name);
  }

 private:
  std::optional<std::string> next(std::string what) {
    asked.push_back(std::move(what));
    if (answers.empty()) return std::nullopt;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
};

}  // namespace velmora::platform::dialogs
