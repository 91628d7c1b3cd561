#pragma once
// Native pickers (GtkFileChooserNative, which goes through the desktop
// portal where there is one). Called on the main thread; nothing when the
// user cancels.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform::dialogs {

// One file type offered by a picker: "Archivio ZIP" with extension "zip".
struct FileFilter {
  std::string name;
  std::string extension;
};

struct FolderRequest {
  std::string title;
  std::string start_folder;  // empty: the toolkit's choice
};

struct OpenRequest {
  std::string title;
  std::optional<FileFilter> filter;
};

struct SaveRequest {
  std::string title;
  std::string suggested_name;  // "velmora-backup.zip"
  std::optional<FileFilter> filter;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual std::optional<std::string> pick_folder(const FolderRequest& request) = 0;
  virtual std::optional<std::string> pick_open_file(const OpenRequest& request) = 0;
  virtual std::optional<std::string> pick_save_file(const SaveRequest& request) = 0;
};

class NativeDialogs final : public Dialogs {
 public:
  std::optional<std::string> pick_folder(const FolderRequest& request) override;
  std::optional<std::string> pick_open_file(const OpenRequest& request) override;
  std::optional<std::string> pick_save_file(const SaveRequest& request) override;
};

// Runs each picker of `inner` where the toolkit lives, through `post` (which
// queues a function on the main thread), and waits for the answer: for
// commands that run on worker threads. A function dropped unrun (the main
// loop has ended) answers as cancelled. Never call it on the main thread.
class OnMainDialogs final : public Dialogs {
 public:
  using Post = std::function<void(std::function<void()>)>;
  OnMainDialogs(Post post, std::shared_ptr<Dialogs> inner) : post_(std::move(post)), inner_(std::move(inner)) {}
  std::optional<std::string> pick_folder(const FolderRequest& request) override;
  std::optional<std::string> pick_open_file(const OpenRequest& request) override;
  std::optional<std::string> pick_save_file(const SaveRequest& request) override;

 private:
  std::optional<std::string> on_main(std::function<std::optional<std::string>(Dialogs&)> ask);
  Post post_;
  std::shared_ptr<Dialogs> inner_;
};

// Answers from a script of results and records what was asked.
class FakeDialogs final : public Dialogs {
 public:
  std::deque<std::optional<std::string>> answers;
  std::vector<std::string> asked;
  std::optional<std::string> pick_folder(const FolderRequest& r) override {
    return next("folder:" + r.title + ":" + r.start_folder);
  }
  std::optional<std::string> pick_open_file(const OpenRequest& r) override {
    return next("open:" + r.title + filter_text(r.filter));
  }
  std::optional<std::string> pick_save_file(const SaveRequest& r) override {
    return next("save:" + r.title + ":" + r.suggested_name + filter_text(r.filter));
  }

 private:
  static std::string filter_text(const std::optional<FileFilter>& f) {
    return f ? ":" + f->name + " (*." + f->extension + ")" : std::string();
  }
  std::optional<std::string> next(std::string what) {
    asked.push_back(std::move(what));
    if (answers.empty()) return std::nullopt;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
};

}  // namespace velmora::platform::dialogs
