/*
 * Writes the data-space folder to a ZIP archive and restores one, either through file dialogs or
 * through a browser's download and upload. Each command first refuses while a disk is open or
 * mounting, and an import also while the session is signed in. The archive work then runs on
 * another thread as ProgressEvents passes its counts to the event sink. Both imports end in
 * restore_backup, which extracts, opens the new folder, saves it in the configuration and only
 * then switches the session. A scripted set of dialogs, answering from a file, closes the code.
 */
#include "shells/desktop/commands/backup/backup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "shells/desktop/backup/backup_zip.hpp"
#include "shells/desktop/commands/disks/space_dir.hpp"
#include "shells/desktop/state/settings.hpp"
#include "platform/webview/loopback_host.hpp"

namespace velmora::commands {

namespace fs = std::filesystem;

namespace {

constexpr platform::dialogs::FileFilter kZipFilter{"Archivio ZIP", "zip"};

// A disk still being mounted counts as open, since its files may already be in use.
bool any_disk_open(ShellState& state) {
  std::lock_guard lock(state.disks_mutex);
  return !state.open_disks.empty() || !state.mounting.empty();
}

// Lossy: a part that is not valid UTF-8 would break the JSON writer.
Json path_text(const std::string& text) {
  // The dump replaces invalid bytes with U+FFFD, and parsing its quoted output gives back a JSON
  // string that later dumps can write without throwing.
  return Json::parse(Json(text).dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Runs the archive work off the command's thread and waits for it.
Result<void, std::string> run_archive_work(const std::function<Result<void, std::string>()>& work) {
  Result<void, std::string> out{};
  // Capturing by reference works because run_blocking is waited for here. Two failures are kept
  // apart: `task` says the work could not be run, `out` holds the error of the work itself.
  auto task = run_blocking([&] { out = work(); });
  if (!task) return std::unexpected(task.error());
  return out;
}

CmdResult restore_backup(ShellState& state, const fs::path& archive, const fs::path& folder, const EventSink& events);

}  // namespace

ProgressEvents::ProgressEvents(const EventSink& sink, const char* kind, const ShellState& state)
    : sink_(sink), kind_(kind), now_(state.steady_now) {}

// The returned function holds `this`, so the ProgressEvents object must outlive the archive work
// that calls it. Without a sink an empty function is returned.
std::function<void(std::uint64_t, std::uint64_t)> ProgressEvents::reporter() {
  if (!sink_) return {};
  return [this](std::uint64_t done, std::uint64_t total) {
    // Stored before the rate limit can drop the report, so finish knows the total even if the last
    // reports were never sent.
    total_ = total;
    const auto t = now_();
    // At most one event per 250 ms, with the first always let through. Reports at 0, 100 and 260
    // ms send the first and the third.
    if (sent_ && t - last_ < std::chrono::milliseconds(250)) return;
    sent_ = true;
    last_ = t;
    send(done, total);
  };
}

// Sends done equal to total, as the rate limit may have swallowed the last report. The commands
// call it only after success, so a failed run never shows as complete.
void ProgressEvents::finish() {
  if (sink_) send(total_, total_);
}

void ProgressEvents::send(std::uint64_t done, std::uint64_t total) {
  Json payload = Json::object();
  payload["kind"] = kind_;
  payload["done"] = done;
  payload["total"] = total;
  sink_("backup-progress", payload);
}

CmdResult export_backup(ShellState& state, const EventSink& events) {
  if (any_disk_open(state)) return std::unexpected(std::string("Smonta i dischi prima di esportare."));
  fs::path folder;
  {
    std::lock_guard lock(state.session_mutex);
    // Copied under the lock and used after it, so the long archive work does not hold
    // session_mutex.
    folder = state.session.space_dir;
  }
  if (!state.dialogs) return Json(nullptr);
  auto chosen = state.dialogs->pick_save_file(
      {.title = "Salva il backup Velmora", .suggested_name = "velmora-backup.zip", .filter = kZipFilter});
  if (!chosen) return Json(nullptr);
  const fs::path target(*chosen);
  // Written beside the target and renamed at the end: the chosen name never shows a half-written
  // archive, and staying in one directory keeps the rename on one file system.
  const fs::path part(*chosen + ".part");
  const auto started =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ProgressEvents progress(events, "export", state);
  auto written =
      run_archive_work([&] { return backup::write_backup_zip(folder, part, started, progress.reporter()); });
  if (!written) return std::unexpected(written.error());
  std::error_code ec;
  fs::rename(part, target, ec);
  if (ec) return std::unexpected(sys_error(ec.message()));
  // Comes after the rename, so the final event means the archive is in place under its chosen
  // name.
  progress.finish();
  return path_text(*chosen);
}

CmdResult import_backup(ShellState& state, const EventSink& events) {
  if (any_disk_open(state)) return std::unexpected(std::string("Smonta i dischi prima di importare."));
  {
    std::lock_guard lock(state.session_mutex);
    // Checked before the dialogs open, so the user is not asked for paths that would then be
    // refused.
    if (state.session.local) return std::unexpected(std::string("Esci prima di importare un backup."));
  }
  if (!state.dialogs) return Json(nullptr);
  auto archive = state.dialogs->pick_open_file({.title = "Scegli il backup Velmora (.zip)", .filter = kZipFilter});
  if (!archive) return Json(nullptr);
  auto chosen = state.dialogs->pick_folder({.title = "Cartella vuota dove ripristinare il backup", .start_folder = ""});
  if (!chosen) return Json(nullptr);
  return restore_backup(state, *archive, fs::path(*chosen), events);
}

namespace {

// The restore shared by both ways in: into a missing or empty folder, which
// then becomes the data-space folder.
CmdResult restore_backup(ShellState& state, const fs::path& archive, const fs::path& folder, const EventSink& events) {
  // A folder that cannot be listed might hold anything: it is refused, not
  // taken as empty. A missing one is created by the restore.
  std::error_code ec;
  // The error_code form reports a failure instead of throwing. A fresh iterator equal to the end
  // iterator means the folder has no entries.
  fs::directory_iterator it(folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(sys_error(ec.message()));
  if (!ec && it != fs::directory_iterator())
    return std::unexpected(std::string("Scegli una cartella vuota per il ripristino."));
  ProgressEvents progress(events, "import", state);
  auto extracted =
      run_archive_work([&] { return backup::extract_backup_zip(archive, folder, progress.reporter()); });
  if (!extracted) return std::unexpected(extracted.error());
  progress.finish();
  // Opened before anything is recorded: an extracted folder that does not open as a backend leaves
  // both the configuration and the session on the old one.
  auto backend = open_local_backend(folder);
  if (!backend) return std::unexpected(backend.error());
  const std::string folder_text = folder.string();
  // Saved before the session switches, so a failed write does not leave the running program on a
  // folder that the next start would not know.
  auto saved = shell::update_config(state.config_file, [&](shell::Config& c) { c.space_dir = folder_text; }, state.shell_env);
  if (!saved) return std::unexpected(sys_error(saved.error()));
  {
    std::lock_guard lock(state.session_mutex);
    switch_space(state.session, folder, *backend);
  }
  return path_text(folder_text);
}

}  // namespace

CmdResult export_backup_download(ShellState& state, const BrowserTransfers& transfers, const EventSink& events) {
  if (any_disk_open(state)) return std::unexpected(std::string("Smonta i dischi prima di esportare."));
  // Both the transfer folder and the offer call are needed; without either there is nowhere to
  // write the archive or no address to give the browser.
  if (transfers.folder.empty() || !transfers.offer)
    return std::unexpected(std::string("Lo scaricamento del backup è disponibile solo nel browser."));
  fs::path folder;
  {
    std::lock_guard lock(state.session_mutex);
    folder = state.session.space_dir;
  }
  // The archive would take itself in.
  if (lies_within(transfers.folder, folder))
    return std::unexpected(std::string("La cartella dei dati contiene quella del programma: il backup non può essere scritto."));
  // The random part of the name keeps simultaneous downloads from writing to the same file. The
  // browser is offered the plain name further down.
  const fs::path part = transfers.folder / ("backup-" + platform::webview::random_token().substr(0, 32) + ".zip");
  const auto started =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ProgressEvents progress(events, "export", state);
  auto written = run_archive_work([&] { return backup::write_backup_zip(folder, part, started, progress.reporter()); });
  if (!written) {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing, so the caller still gets the
    // archive's own error.
    fs::remove(part, ec);
    return std::unexpected(written.error());
  }
  auto address = transfers.offer(part, "velmora-backup.zip");
  if (!address) return std::unexpected(std::string("Lo scaricamento del backup è disponibile solo nel browser."));
  progress.finish();
  return Json(*address);
}

CmdResult import_backup_upload(ShellState& state, const BrowserTransfers& transfers, const std::string& upload,
                               const std::string& folder, const EventSink& events) {
  // Taken before any check, so that the guard below owns the upload on every way out, refusals
  // included.
  std::optional<fs::path> archive = transfers.take ? transfers.take(upload) : std::nullopt;
  // Deletes the uploaded archive when the function returns, after a restore as well as after an
  // error. It refers to `archive`, so it must be declared after it and is destroyed first.
  struct Removed {
    const std::optional<fs::path>& file;
    ~Removed() {
      std::error_code ec;
      if (file) fs::remove(*file, ec);
    }
  } removed{archive};
  if (any_disk_open(state)) return std::unexpected(std::string("Smonta i dischi prima di importare."));
  {
    std::lock_guard lock(state.session_mutex);
    if (state.session.local) return std::unexpected(std::string("Esci prima di importare un backup."));
  }
  // `archive` is empty when there is no take function or it no longer knows this upload.
  if (!archive) return std::unexpected(std::string("Il backup caricato non è più disponibile: caricalo di nuovo."));
  // A relative path would land wherever the program was started from.
  const fs::path target(folder);
  if (!target.is_absolute())
    return std::unexpected(std::string("Scrivi il percorso completo della cartella (inizia con /)."));
  return restore_backup(state, *archive, target, events);
}

namespace {

class AnswerFileDialogs final : public platform::dialogs::Dialogs {
 public:
  explicit AnswerFileDialogs(fs::path file) : file_(std::move(file)) {}
  std::optional<std::string> pick_folder(const platform::dialogs::FolderRequest& r) override {
    // The prefix records which kind of picker was asked, so the ".asked" file tells apart
    // questions with the same title.
    return next("folder:" + r.title);
  }
  std::optional<std::string> pick_open_file(const platform::dialogs::OpenRequest& r) override {
    return next("open:" + r.title);
  }
  std::optional<std::string> pick_save_file(const platform::dialogs::SaveRequest& r) override {
    return next("save:" + r.title + ":" + r.suggested_name);
  }

 private:
  // Each call uses up one line of the file. With the lines "a", "" and "b", three questions get
  // "a", cancelled and "b", and a fourth is cancelled because nothing is left.
  std::optional<std::string> next(const std::string& asked) {
    // Covers both the record and the read-and-rewrite, so two questions at once cannot take the
    // same answer.
    std::lock_guard lock(mutex_);
    {
      // Owner-only, as everything the program writes.
      const std::string line = asked + "\n";
      // O_APPEND keeps earlier questions. If the file cannot be opened, the question goes
      // unrecorded and is still answered.
      const int fd = ::open((file_.string() + ".asked").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) {
        [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
        ::close(fd);
      }
    }
    std::ifstream in(file_);
    std::string first;
    if (!std::getline(in, first)) return std::nullopt;
    std::ostringstream tail;
    tail << in.rdbuf();
    in.close();
    // The rest is already in memory and the reader closed, since opening with trunc empties the
    // file. The answered line is dropped even when it was empty, so the next question moves on.
    std::ofstream(file_, std::ios::trunc) << tail.str();
    if (first.empty()) return std::nullopt;
    return first;
  }

  fs::path file_;
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<platform::dialogs::Dialogs> make_answer_file_dialogs(const fs::path& file) {
  return std::make_shared<AnswerFileDialogs>(file);
}

}  // namespace velmora::commands
