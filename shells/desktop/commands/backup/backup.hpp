#pragma once

// Saving the data-space folder to a ZIP archive and restoring one into an
// empty folder, which then becomes the data-space folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "shells/desktop/state/app_state.hpp"

namespace velmora::commands {

// Events to the page: a name and its payload. Called from the thread that
// does the archive work.
using EventSink = std::function<void(std::string_view event, const Json& payload)>;

// While the archive is written or restored the page gets "backup-progress"
// events, {"kind": "export" or "import", "done": bytes, "total": bytes}: one
// when the work starts, then at most one every 250 ms (on the state's steady
// clock), and a last one with done equal to total once the work succeeded.

// The written archive's path, or null when the save dialog is cancelled.
CmdResult export_backup(ShellState& state, const EventSink& events = {});
// The restored folder, now the data-space folder, or null when either
// dialog is cancelled.
CmdResult import_backup(ShellState& state, const EventSink& events = {});

// A long piece of data-space work told to the page as "backup-progress"
// events of its kind, in the style above. Reports come from one thread;
// `finish` runs after it is done.
class ProgressEvents {
 public:
  ProgressEvents(const EventSink& sink, const char* kind, const ShellState& state);
  // Null without a sink.
  std::function<void(std::uint64_t done, std::uint64_t total)> reporter();
  void finish();

 private:
  void send(std::uint64_t done, std::uint64_t total);
  const EventSink& sink_;
  const char* kind_;
  std::function<std::chrono::steady_clock::time_point()> now_;
  bool sent_ = false;
  std::chrono::steady_clock::time_point last_{};
  std::uint64_t total_ = 0;
};

// Where the page shown in a browser takes and gives files, having no
// pickers of ours: the page host's one-time addresses and upload tickets.
struct BrowserTransfers {
  // Owner-only; archives wait here for the browser.
  std::filesystem::path folder;
  // Offers a file (then the host's) for one download under a name: the
  // address, or nullopt.
  std::function<std::optional<std::string>(const std::filesystem::path& file, const std::string& name)> offer;
  // The file of an upload ticket, then the caller's; nullopt when unknown,
  // used or expired.
  std::function<std::optional<std::filesystem::path>(const std::string& ticket)> take;
};

// The archive written for the browser to download: the address it is
// offered at once, as "velmora-backup.zip".
CmdResult export_backup_download(ShellState& state, const BrowserTransfers& transfers, const EventSink& events = {});
// Restores the uploaded archive into `folder` (a full path, missing or
// empty), which becomes the data-space folder; the folder. The upload is
// removed whatever the outcome.
CmdResult import_backup_upload(ShellState& state, const BrowserTransfers& transfers, const std::string& upload,
                               const std::string& folder, const EventSink& events = {});

// Pickers that answer from a file of lines, for the end-to-end tests of the
// program where no window of ours runs: each question takes the first line
// (an empty line answers as cancelled) and is recorded, one line each, in the
// same path followed by ".asked".
std::shared_ptr<platform::dialogs::Dialogs> make_answer_file_dialogs(const std::filesystem::path& file);

}  // namespace velmora::commands
