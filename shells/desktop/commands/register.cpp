/*
 * Connects the desktop program's state to its surroundings and gives the page its commands.
 * install_program_seams fills the hooks in AppState that command code calls, such as the drive
 * host, the opener and the dialogs, choosing pickers by where the page is shown. register_commands
 * then maps command names to small handlers that unpack typed arguments and forward them to the
 * command functions. Handlers reach state and app through the CommandContext of their call; those
 * needing more build it per call from shared factories for report contexts, event sinks and
 * account links. Hooks and sinks keep plain pointers to the app, so it has to outlive them.
 */
#include "shells/desktop/commands/register.hpp"

#include "shells/desktop/state/app_state.hpp"
#include "shells/desktop/commands/account/account.hpp"
#include "shells/desktop/commands/backup/backup.hpp"
#include "shells/desktop/commands/account/cloud_commands.hpp"
#include "shells/desktop/commands/disks/cloud_disks.hpp"
#include "shells/desktop/commands/reports/debug.hpp"
#include "shells/desktop/commands/disks/disk_cache.hpp"
#include "shells/desktop/commands/disks/disk_edit.hpp"
#include "shells/desktop/commands/reports/diagnostics.hpp"
#include "shells/desktop/commands/reports/feedback.hpp"
#include "shells/desktop/commands/account/oauth_link.hpp"
#include "shells/desktop/commands/reports/promotions.hpp"
#include "shells/desktop/commands/account/cloud_mfa.hpp"
#include "shells/desktop/commands/account/cloud_passkeys.hpp"
#include "shells/desktop/commands/history/cloud_versions.hpp"
#include "shells/desktop/commands/disks/disks.hpp"
#include "shells/desktop/commands/disks/drive_host.hpp"
#include "shells/desktop/commands/disks/drives.hpp"
#include "shells/desktop/commands/history/file_trash.hpp"
#include "shells/desktop/commands/history/snapshots.hpp"
#include "shells/desktop/commands/history/versions.hpp"
#include "shells/desktop/commands/history/views.hpp"
#include "shells/desktop/commands/disks/space_dir.hpp"
#include "shells/desktop/commands/disks/uploads.hpp"
#include "shells/desktop/host/desktop_framework.hpp"
#include "shells/desktop/dispatch/dispatcher.hpp"
#include "shells/desktop/dispatch/framework.hpp"
#include "shells/desktop/state/opener.hpp"
#include "shells/desktop/state/settings.hpp"
#include "shells/desktop/commands/shell/shell_commands.hpp"
#include "shells/desktop/shell_log.hpp"
#include "platform/dialogs/dialogs.hpp"
#include "platform/webview/loopback_host.hpp"
#include "shells/desktop/backup/backup_zip.hpp"
#include "types/result.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>

namespace velmora::commands {

namespace {

using shell::CommandContext;
using shell::CommandResult;

// The native pickers while the page is in our window; else the fallback (or
// a cancel when there is none).
class WindowDialogs final : public platform::dialogs::Dialogs {
 public:
  // Keeps a plain reference to the framework, which must outlive this object, and shares ownership
  // of both pickers. The fallback may be null; the native one is expected to be set.
  WindowDialogs(shell::DesktopFramework& desktop, std::shared_ptr<Dialogs> native, std::shared_ptr<Dialogs> fallback)
      : desktop_(desktop), native_(std::move(native)), fallback_(std::move(fallback)) {}
  std::optional<std::string> pick_folder(const platform::dialogs::FolderRequest& r) override {
    // Null only when the page is outside our window and no fallback was given; answering nullopt
    // then looks to the caller like a user who cancelled.
    Dialogs* d = pick();
    return d ? d->pick_folder(r) : std::nullopt;
  }
  std::optional<std::string> pick_open_file(const platform::dialogs::OpenRequest& r) override {
    Dialogs* d = pick();
    return d ? d->pick_open_file(r) : std::nullopt;
  }
  std::optional<std::string> pick_save_file(const platform::dialogs::SaveRequest& r) override {
    Dialogs* d = pick();
    return d ? d->pick_save_file(r) : std::nullopt;
  }

 private:
  // Asked again at every pick instead of once in the constructor, because this object is built
  // before the framework runs and windowed() has its final answer only later. The raw pointer is
  // good for the call, as the members keep both pickers alive.
  Dialogs* pick() { return desktop_.windowed() ? native_.get() : fallback_.get(); }
  shell::DesktopFramework& desktop_;
  std::shared_ptr<Dialogs> native_;
  std::shared_ptr<Dialogs> fallback_;
};

// Where archives wait between the program and a browser: a folder of the
// product's own, owner-only, emptied at each start (what a run left behind
// is of no use to the next).
std::filesystem::path transfer_folder(const AppState& s) { return s.product_dir / "transfer"; }

void prepare_transfer_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // Creates only the parents. The folder itself is left to mkdir so that it is born with mode 0700
  // and is never open to other users in between. If it already exists, mkdir fails harmlessly and
  // chmod brings its mode to 0700.
  std::filesystem::create_directories(folder.parent_path(), ec);
  ::mkdir(folder.c_str(), 0700);
  ::chmod(folder.c_str(), 0700);
  // The error_code forms do not throw: a folder that cannot be read sets ec and the loop does not
  // run, and a failed step ends it. Either way start-up goes on, with leftovers possibly still
  // there.
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    // Separate from ec, which the loop condition tests, so one entry that cannot be removed does
    // not stop the removal of the others.
    std::error_code rec;
    std::filesystem::remove_all(it->path(), rec);
  }
}

// The page host's transfers, when the page is in a browser.
BrowserTransfers browser_transfers(CommandContext& c) {
  BrowserTransfers t;
  // The cast gives null when the app is not the desktop framework, and loopback() may give null as
  // well. Both lead to the same early return.
  auto* desktop = dynamic_cast<shell::DesktopFramework*>(&c.app);
  platform::webview::LoopbackHost* host = desktop ? desktop->loopback() : nullptr;
  // The empty value has no folder and no callbacks, so whoever receives it must check before
  // calling offer or take.
  if (!host) return t;
  t.folder = transfer_folder(c.state);
  // Both callbacks hold the bare host pointer, so they may be used only while the page host
  // exists. The value is built afresh for each command and not kept here.
  t.offer = [host](const std::filesystem::path& file, const std::string& name) { return host->offer_download(file, name); };
  t.take = [host](const std::string& ticket) { return host->take_upload(ticket); };
  return t;
}

using Text = std::string;
using U64 = std::uint64_t;
using OptU64 = std::optional<std::uint64_t>;

// Snapshots, views, intervals, live file versions and the file trash.
void register_history_commands(shell::Dispatcher& d) {
  d.add("snapshot_list", [](CommandContext& c, Text n, Text sp) -> CommandResult {
    return snapshot_list(c.state, n, sp);
  });
  d.add("snapshot_would_duplicate", [](CommandContext& c, Text n, Text sp) -> CommandResult {
    return snapshot_would_duplicate(c.state, n, sp);
  });
  d.add("snapshot_create", [](CommandContext& c, Text n, Text sp, Text label) -> CommandResult {
    return snapshot_create(c.state, n, sp, label);
  });
  d.add("snapshot_restore", [](CommandContext& c, Text n, Text sp, U64 seq) -> CommandResult {
    return snapshot_restore(c.state, n, sp, seq);
  });
  d.add("snapshot_delete", [](CommandContext& c, Text n, Text sp, U64 seq) -> CommandResult {
    return snapshot_delete(c.state, n, sp, seq);
  });
  // This one takes the space as well, to find the snapshot, but the open view is keyed by name
  // alone. That is why the status, open and close commands below carry no space, and why viewing a
  // disk of the same name from another space replaces the earlier view.
  d.add("snapshot_view", [](CommandContext& c, Text n, Text sp, U64 seq) -> CommandResult {
    return snapshot_view(c.state, n, sp, seq);
  });
  d.add("snapshot_view_status",
        [](CommandContext& c, Text n) -> CommandResult { return snapshot_view_status(c.state, n); });
  d.add("snapshot_view_open",
        [](CommandContext& c, Text n) -> CommandResult { return snapshot_view_open(c.state, n); });
  d.add("snapshot_close_view",
        [](CommandContext& c, Text n) -> CommandResult { return snapshot_close_view(c.state, n); });
  d.add("snapshot_settings", [](CommandContext& c) -> CommandResult { return snapshot_settings(c.state); });
  // An absent number is passed on as nullopt and not turned into 0 here, so the command function
  // can tell the two apart. The per-disk variant below does the same.
  d.add("set_global_snapshot_interval", [](CommandContext& c, OptU64 secs) -> CommandResult {
    return set_global_snapshot_interval(c.state, secs);
  });
  d.add("disk_snapshot_interval", [](CommandContext& c, Text n, Text sp) -> CommandResult {
    return disk_snapshot_interval(c.state, n, sp);
  });
  d.add("set_disk_snapshot_interval", [](CommandContext& c, Text n, Text sp, OptU64 secs) -> CommandResult {
    return set_disk_snapshot_interval(c.state, n, sp, secs);
  });
  d.add("live_file_versions", [](CommandContext& c, Text n, Text sp, Text path) -> CommandResult {
    return live_file_versions(c.state, n, sp, path);
  });
  d.add("live_file_version_restore", [](CommandContext& c, Text n, Text sp, Text path, Text node) -> CommandResult {
    return live_file_version_restore(c.state, n, sp, path, node);
  });
  d.add("live_file_version_export", [](CommandContext& c, Text n, Text sp, Text path, Text node) -> CommandResult {
    return live_file_version_export(c.state, n, sp, path, node);
  });
  d.add("live_file_version_view", [](CommandContext& c, Text n, Text sp, Text path, Text node) -> CommandResult {
    return live_file_version_view(c.state, n, sp, path, node);
  });
  d.add("live_file_version_text", [](CommandContext& c, Text n, Text sp, Text path, Text node) -> CommandResult {
    return live_file_version_text(c.state, n, sp, path, node);
  });
  d.add("live_file_current_text", [](CommandContext& c, Text n, Text sp, Text path) -> CommandResult {
    return live_file_current_text(c.state, n, sp, path);
  });
  d.add("trash_list",
        [](CommandContext& c, Text n, Text sp) -> CommandResult { return trash_list(c.state, n, sp); });
  // The replace flag is the page's decision and is passed through untouched; this handler does not
  // look for a clash itself.
  d.add("trash_restore", [](CommandContext& c, Text n, Text sp, Text id, bool replace) -> CommandResult {
    return trash_restore(c.state, n, sp, id, replace);
  });
  d.add("trash_delete", [](CommandContext& c, Text n, Text sp, Text id) -> CommandResult {
    return trash_delete(c.state, n, sp, id);
  });
  d.add("trash_empty",
        [](CommandContext& c, Text n, Text sp) -> CommandResult { return trash_empty(c.state, n, sp); });
  d.add("trash_clean_technical", [](CommandContext& c, Text n, Text sp, bool dry) -> CommandResult {
    return trash_clean_technical(c.state, n, sp, dry);
  });
  // Stored versions of cloud disks.
  d.add("cloud_disk_versions",
        [](CommandContext& c, Text n) -> CommandResult { return cloud_disk_versions(c.state, n); });
  d.add("cloud_disk_version_summary", [](CommandContext& c, Text n, U64 at) -> CommandResult {
    return cloud_disk_version_summary(c.state, n, at);
  });
  d.add("cloud_view_disk_version", [](CommandContext& c, Text n, U64 at) -> CommandResult {
    return cloud_view_disk_version(c.state, n, at);
  });
  d.add("cloud_disk_version_view_open",
        [](CommandContext& c, Text n) -> CommandResult { return cloud_disk_version_view_open(c.state, n); });
  d.add("cloud_open_disk_version_view",
        [](CommandContext& c, Text n) -> CommandResult { return cloud_open_disk_version_view(c.state, n); });
  d.add("cloud_close_disk_version_view",
        [](CommandContext& c, Text n) -> CommandResult { return cloud_close_disk_version_view(c.state, n); });
  d.add("cloud_recover_disk", [](CommandContext& c, Text n, U64 at) -> CommandResult {
    return cloud_recover_disk(c.state, n, at);
  });
}

}  // namespace

void install_program_seams(AppState& s, shell::App& app) {
  // The hooks below are stored in the state and run long after this function returns, so they copy
  // this pointer instead of capturing the reference parameter.
  shell::App* a = &app;
  // Security keys, their PIN and touch asked in the page's dialog.
  s.pins = std::make_shared<PinPrompter>([a](std::string_view event, const Json& payload) {
    // The payload goes through text because emit takes a plain nlohmann::json, which need not be
    // the same type as Json. PinPrompter thus needs to know nothing about the app.
    a->emit(event, nlohmann::json::parse(payload.dump()));
  });
  // Has to follow the creation of s.pins, since the prompter is handed over here; called earlier
  // it would receive a null pointer.
  install_program_passkeys(s, s.shell_env, s.pins);
  // Only the end-to-end tests set this: on a loaded test machine the cloud
  // step of a sign-in can outlast the product's limit and fall back to the
  // cache, which is not what those tests look at.
  if (auto ms = s.shell_env("VELMORA_TEST_SIGNIN_LIMIT_MS")) {
    try {
      // stoul throws on text without a leading number and on one too large, and both end in the
      // catch. "1500" gives a limit of 1500 ms, while "abc" leaves the limit as it was.
      s.login_cloud_limit = std::chrono::milliseconds(std::stoul(*ms));
    } catch (const std::exception&) { /* the product's limit stays */ }
  }
  // Uploads left pending resume after a sign-in or a cloud link, on a task of
  // the state that nobody waits for.
  s.resume_pending_sync = [](AppState& st) { st.tasks.spawn([&st] { commands::resume_pending_sync(st); }); };
  // Needed before any view can be mounted: place_view gives its letter back and answers an error
  // while this is null.
  s.drive_host = make_fuse_drive_host();
  // Hands back the result of open_path; open_view_drive chooses to ignore it.
  s.opener = [a](const std::filesystem::path& p) { return a->opener().open_path(p); };
  // Only the end-to-end tests set this: on the loopback host the pickers then
  // answer from the file it names instead of as cancelled.
  std::shared_ptr<platform::dialogs::Dialogs> elsewhere;
  // A variable that is set but empty counts as not set, so elsewhere stays null and pickers
  // outside the window read as cancelled.
  if (auto answers = s.shell_env("VELMORA_TEST_DIALOG_ANSWERS"); answers && !answers->empty())
    elsewhere = make_answer_file_dialogs(*answers);
  // Pickers only beside our own window: GTK runs there, on the main thread.
  // Whether the window exists is known once the framework runs.
  if (auto* desktop = dynamic_cast<shell::DesktopFramework*>(a)) {
    // In a browser the page takes and gives files through the page host; it
    // asks the program only when the program answers the pickers itself.
    const bool program_pickers = elsewhere != nullptr;
    // The setup is kept and run later, so it captures the folder and the flag by value. The flag
    // must be worked out before this point, because elsewhere is moved away further down and would
    // then always test as null.
    desktop->set_loopback_setup([folder = transfer_folder(s), program_pickers](platform::webview::LoopbackHost& host) {
      // Emptied before the host learns of the folder through set_transfers, so the clean-up cannot
      // remove a transfer that this run has begun.
      prepare_transfer_folder(folder);
      host.set_program_pickers(program_pickers);
      // An upload larger than the room left could only fail half-way.
      host.set_transfers({.folder = folder, .upload_limit = [folder]() -> std::uint64_t {
                            // Measured each time the limit is asked for, so it follows the disk as
                            // it fills. If the free space cannot be read the limit is 0 bytes, not
                            // unlimited.
                            return backup::free_space(folder).value_or(0);
                          }});
    });
    // Two layers: WindowDialogs decides whether the native pickers may be used at all, and
    // OnMainDialogs moves each native call to the main thread through run_on_main. Commands can
    // therefore call s.dialogs from another thread and wait for the answer.
    s.dialogs = std::make_shared<WindowDialogs>(
        *desktop,
        std::make_shared<platform::dialogs::OnMainDialogs>(
            [a](std::function<void()> fn) { a->run_on_main(std::move(fn)); },
            std::make_shared<platform::dialogs::NativeDialogs>()),
        std::move(elsewhere));
  } else {
    // No desktop framework means no native pickers: s.dialogs is then either the answer file or
    // null.
    s.dialogs = std::move(elsewhere);
  }
  // Without a window there is no one to ask, which reads as cancelled.
  s.save_dialog = [dialogs = s.dialogs](const SaveDialogRequest& r) -> std::optional<std::string> {
    // The shared pointer was copied when the hook was made, so this tests the dialogs chosen
    // above; replacing s.dialogs later does not change what save_dialog uses.
    if (!dialogs) return std::nullopt;
    // The request has no filter to pass on, so the picker gets nullopt in that place.
    return dialogs->pick_save_file({r.title, r.suggested_name, std::nullopt});
  };
}

// Only fills the dispatcher; no command runs here. Handlers with an empty capture depend on
// nothing but their context, while the others copy small factories defined in this function, which
// is why those lambdas must capture by value and not by reference.
void register_commands(shell::Dispatcher& d) {
  shell::register_shell_commands(d);
  // The page's "Esci" during a copy: the loop ends, and the program's close
  // saves and unmounts every disk.
  d.add("quit_force", [](CommandContext& c) -> CommandResult {
    c.app.exit(0);
    return nullptr;
  });
  d.add("has_account", [](CommandContext& c) -> CommandResult { return has_account(c.state); });
  d.add("create", [](CommandContext& c, std::string pw) -> CommandResult { return create_account_cmd(c.state, pw); });
  d.add("login", [](CommandContext& c, std::string pw) -> CommandResult { return login(c.state, pw); });
  d.add("logout", [](CommandContext& c) -> CommandResult { return logout(c.state); });
  d.add("change_password", [](CommandContext& c, std::string cur, std::string np) -> CommandResult {
    return change_password(c.state, cur, np);
  });
  d.add("generate_recovery",
        [](CommandContext& c, std::string cur) -> CommandResult { return generate_recovery(c.state, cur); });
  d.add("has_recovery", [](CommandContext& c) -> CommandResult { return has_recovery(c.state); });
  d.add("recover", [](CommandContext& c, std::string key, std::string np) -> CommandResult {
    return recover(c.state, key, np);
  });
  d.add("list_disks", [](CommandContext& c) -> CommandResult { return list_disks(c.state); });
  d.add("create_disk", [](CommandContext& c, std::string n) -> CommandResult { return create_disk(c.state, n); });
  d.add("create_velmora_disk", [](CommandContext& c, std::string n, bool ephemeral) -> CommandResult {
    return create_velmora_disk(c.state, n, ephemeral);
  });
  // The handler's parameter types state what the page must send: a list of backends, then the data
  // and parity counts as 8-bit numbers. Whether the counts fit the list is left to
  // create_byo_disk.
  d.add("create_byo_disk", [](CommandContext& c, std::string n, std::vector<shell::BackendDto> backends,
                               std::uint8_t data, std::uint8_t parity, bool ephemeral) -> CommandResult {
    return create_byo_disk(c.state, n, backends, data, parity, ephemeral);
  });
  d.add("cache_stats", [](CommandContext& c, std::string n) -> CommandResult { return cache_stats(c.state, n); });
  d.add("clear_cache", [](CommandContext& c, std::string n) -> CommandResult { return clear_cache(c.state, n); });
  d.add("pin_offline", [](CommandContext& c, std::string n, std::string path) -> CommandResult {
    return pin_offline(c.state, n, path);
  });
  d.add("unpin_offline", [](CommandContext& c, std::string n, std::string path) -> CommandResult {
    return unpin_offline(c.state, n, path);
  });
  d.add("set_offline", [](CommandContext& c, std::string n, std::string path, bool pinned) -> CommandResult {
    return set_offline(c.state, n, path, pinned);
  });
  d.add("pin_disk", [](CommandContext& c, std::string n) -> CommandResult { return pin_disk(c.state, n); });
  d.add("mount_disk", [](CommandContext& c, std::string n, std::string drive, std::string sp) -> CommandResult {
    return mount_disk(c.state, n, drive, sp);
  });
  d.add("unmount_disk", [](CommandContext& c, std::string n, std::string sp) -> CommandResult {
    return unmount_disk(c.state, n, sp);
  });
  d.add("delete_disk", [](CommandContext& c, std::string n, std::string sp) -> CommandResult {
    return delete_disk(c.state, n, sp);
  });
  d.add("trashed_disks", [](CommandContext& c, std::string sp) -> CommandResult { return trashed_disks(c.state, sp); });
  d.add("restore_disk", [](CommandContext& c, std::string n, std::string sp) -> CommandResult {
    return restore_disk(c.state, n, sp);
  });
  // The flag is optional and forwarded as such, so purge_disk can tell "not given" from an
  // explicit false.
  d.add("purge_disk",
        [](CommandContext& c, std::string n, std::string sp, std::optional<bool> secure) -> CommandResult {
          return purge_disk(c.state, n, sp, secure);
        });
  d.add("free_drives", [](CommandContext& c) -> CommandResult { return free_drives(c.state); });
  d.add("open_in_explorer", [](CommandContext& c, std::string n, std::string sp) -> CommandResult {
    return open_in_explorer(c.state, n, sp);
  });
  d.add("space_dir", [](CommandContext& c) -> CommandResult { return space_dir(c.state); });
  // Takes the path alone and leaves its context unnamed: the answer is about a folder the page
  // proposes and does not draw on the program state.
  d.add("space_dir_status", [](CommandContext&, std::string path) -> CommandResult { return space_dir_status(path); });
  // Reports, feedback, promotions and the audit go with the cloud account's
  // service session when one is online, anonymously otherwise. The session is
  // copied under the sign-in lock and the lock is let go before any request.
  auto cloud_session_of = [](CommandContext& c) {
    // Captures the state and not the context, because the returned function is stored in a report
    // or promotion context and should not depend on a reference to the call's CommandContext.
    AppState* s = &c.state;
    return [s]() -> std::optional<cloud::CpSession> {
      std::lock_guard lock(s->session_mutex);
      const auto& cloud = s->session.cloud;
      // All three must hold: a cloud account in the session, marked online, with a service
      // session. An account that is linked but offline therefore sends anonymously, like no
      // account at all.
      if (!cloud || !cloud->online || !cloud->session) return std::nullopt;
      // The copy is made before the lock guard is destroyed, so a logout or reconnection on
      // another thread cannot change the session half-way through it.
      return *cloud->session;
    };
  };
  auto report = [cloud_session_of](CommandContext& c) {
    // Built anew for each command from the config path, so a changed path is picked up. The
    // session is not read here: the context receives a function that looks it up when called.
    ReportContext r = default_report_context(c.state.config_path());
    r.service_session = cloud_session_of(c);
    return r;
  };
  d.add("diag_consent_get", [report](CommandContext& c) -> CommandResult { return diag_consent_get(report(c)); });
  d.add("diag_consent_set", [report](CommandContext& c, std::string mode) -> CommandResult {
    return diag_consent_set(report(c), mode);
  });
  d.add("send_diag_report", [report](CommandContext& c, std::optional<std::string> context) -> CommandResult {
    return send_diag_report(report(c), context);
  });
  d.add("feedback_should_prompt",
        [report](CommandContext& c) -> CommandResult { return feedback_should_prompt(report(c)); });
  d.add("feedback_send", [report](CommandContext& c, std::uint8_t rating) -> CommandResult {
    return feedback_send(report(c), rating);
  });
  d.add("feedback_dismiss", [report](CommandContext& c, std::string kind) -> CommandResult {
    return feedback_dismiss(report(c), kind);
  });
  auto promo = [cloud_session_of](CommandContext& c) {
    PromoContext p = default_promo_context(c.state.config_path());
    p.service_session = cloud_session_of(c);
    shell::App* app = &c.app;
    // The result is dropped on purpose with the cast: the promotion code gets no word on whether
    // the browser opened, unlike the account links further down.
    p.open_url = [app](const std::string& url) { (void)app->opener().open_url(url); };
    return p;
  };
  // Fetch and click are given the same ads_cache(), so a click can be matched by its id with what
  // was fetched. Impressions need only the id and the promotion context.
  d.add("ads_fetch", [promo](CommandContext& c) -> CommandResult { return ads_fetch(promo(c), ads_cache()); });
  d.add("ads_click", [promo](CommandContext& c, std::string id) -> CommandResult {
    return ads_click(promo(c), ads_cache(), id);
  });
  d.add("ads_impression",
        [promo](CommandContext& c, std::string id) -> CommandResult { return ads_impression(promo(c), id); });
  d.add("debug_disk_info", [](CommandContext& c) -> CommandResult {
    AppState& s = c.state;
    // Called under the sign-in lock: the cloud space as it is connected now.
    return debug_disk_info(s, [&s]() -> std::optional<Core> {
      // Without a cloud account there is no core to show, and nullopt says so. Otherwise the core
      // is copied into the optional, so the caller holds its own value.
      if (!s.session.cloud) return std::nullopt;
      return *s.session.cloud->core;
    });
  });
  d.add("debug_trash_filter", [](CommandContext& c) -> CommandResult { return debug_trash_filter(c.state); });
  d.add("pick_space_dir", [](CommandContext& c) -> CommandResult { return pick_space_dir(c.state); });
  // The backup archive: the save, open and folder dialogs, then the archive
  // work on a thread of its own, its progress sent to the page as events.
  auto page_events = [](CommandContext& c) -> EventSink {
    // Captures the app's address and not c, since the sink goes along with work on another thread
    // and may emit after the handler's context is gone.
    return [app = &c.app](std::string_view event, const Json& payload) {
      app->emit(event, nlohmann::json::parse(payload.dump()));
    };
  };
  d.add("export_backup",
        [page_events](CommandContext& c) -> CommandResult { return export_backup(c.state, page_events(c)); });
  d.add("import_backup",
        [page_events](CommandContext& c) -> CommandResult { return import_backup(c.state, page_events(c)); });
  // The same in a browser: a download and an upload through the page host.
  d.add("export_backup_download", [page_events](CommandContext& c) -> CommandResult {
    // Outside a browser browser_transfers gives the empty value, so the command is still callable
    // there and has to deal with a missing offer callback itself.
    return export_backup_download(c.state, browser_transfers(c), page_events(c));
  });
  d.add("import_backup_upload", [page_events](CommandContext& c, Text upload, Text folder) -> CommandResult {
    return import_backup_upload(c.state, browser_transfers(c), upload, folder, page_events(c));
  });
  register_history_commands(d);
  // Rename, format conversion, reconnection and the data-space folder change.
  d.add("rename_disk", [](CommandContext& c, Text n, Text sp, Text new_name,
                           std::optional<std::string> desc) -> CommandResult {
    // The description is optional, so leaving it out stays distinct from sending an empty one.
    return rename_disk(c.state, n, sp, new_name, desc);
  });
  d.add("convert_disk_format",
        [](CommandContext& c, Text n, Text sp) -> CommandResult { return convert_disk_format(c.state, n, sp); });
  d.add("reconnect_byo_disk",
        [](CommandContext& c, Text n, Text sp) -> CommandResult { return reconnect_byo_disk(c.state, n, sp); });
  d.add("set_space_dir", [page_events](CommandContext& c, Text path, bool move) -> CommandResult {
    // The steps of the folder change are passed in as a value, which lets set_space_dir run with
    // others; here it gets the default ones, and the same event sink as the backup commands.
    return set_space_dir(c.state, path, move, default_space_dir_steps(), page_events(c));
  });
  d.add("pending_status", [](CommandContext& c, Text n) -> CommandResult { return pending_status(c.state, n); });
  d.add("upload_status", [](CommandContext& c, Text n, Text sp) -> CommandResult {
    return upload_status(c.state, n, sp);
  });
  d.add("publish_disk", [](CommandContext& c, Text n) -> CommandResult { return publish_disk(c.state, n); });
  d.add("sync_now", [](CommandContext& c, Text n) -> CommandResult { return sync_now(c.state, n); });
  d.add("cloud_connect", [](CommandContext& c, std::string email, std::string pw) -> CommandResult {
    return cloud_connect(c.state, email, pw);
  });
  d.add("cloud_status", [](CommandContext& c) -> CommandResult { return cloud_status(c.state); });
  d.add("cloud_disconnect", [](CommandContext& c) -> CommandResult { return cloud_disconnect(c.state); });
  d.add("debug_simulate_offline", [](CommandContext& c) -> CommandResult { return debug_simulate_offline(c.state); });
  d.add("cloud_server_get", [](CommandContext& c) -> CommandResult { return cloud_server_get(c.state); });
  d.add("cloud_server_set",
        [](CommandContext& c, std::string url) -> CommandResult { return cloud_server_set(c.state, url); });
  d.add("cloud_server_reachable", [](CommandContext& c) -> CommandResult { return cloud_server_reachable(c.state); });
  d.add("request_email_verification",
        [](CommandContext& c) -> CommandResult { return request_email_verification(c.state); });
  d.add("confirm_email", [](CommandContext& c, std::string code) -> CommandResult { return confirm_email(c.state, code); });
  d.add("email_verified", [](CommandContext& c) -> CommandResult { return email_verified(c.state); });
  d.add("mfa_stato", [](CommandContext& c) -> CommandResult { return mfa_stato(c.state); });
  d.add("mfa_politica",
        [](CommandContext& c, std::uint8_t p) -> CommandResult { return mfa_politica(c.state, p); });
  d.add("mfa_aggiungi_passkey",
        [](CommandContext& c, std::string nome) -> CommandResult { return mfa_aggiungi_passkey(c.state, nome); });
  d.add("mfa_rimuovi_passkey",
        [](CommandContext& c, std::string id) -> CommandResult { return mfa_rimuovi_passkey(c.state, id); });
  d.add("mfa_revoca_dispositivo",
        [](CommandContext& c, std::string id) -> CommandResult { return mfa_revoca_dispositivo(c.state, id); });
  d.add("cloud_probe", [](CommandContext& c) -> CommandResult { return cloud_probe(c.state); });
  // Account links of brought storage: the consent in the browser, the
  // redirect on the loopback listener, the refresh token kept in the session.
  const auto link = [](LinkProvider provider, shell::Notify AppState::*signal) {
    // The outer lambda runs once per provider during registration and returns the real handler. It
    // keeps a pointer to member, not to a Notify object, so the signal is found in the state of
    // the call.
    return [provider, signal](CommandContext& c) -> CommandResult {
      LinkOptions options;
      shell::App* app = &c.app;
      // Here the result is returned, so oauth_connect can learn that the browser did not open
      // instead of only waiting for a redirect.
      options.open_url = [app](const std::string& url) { return app->opener().open_url(url); };
      return oauth_connect(c.state, provider, c.state.*signal, options);
    };
  };
  // Makes the handler that ends a waiting link. It works only through the shared Notify, so it
  // must be given the same member as the matching connect command.
  const auto unlink_wait = [](shell::Notify AppState::*signal) {
    return [signal](CommandContext& c) -> CommandResult { return oauth_connect_cancel(c.state.*signal); };
  };
  // Each provider has a signal of its own: dropbox_connect and dropbox_connect_cancel both use
  // dropbox_cancel. Crossing the members would make a cancel reach another provider's wait and
  // leave its own running. A new provider needs a connect line, a cancel line and a Notify of its
  // own.
  d.add("dropbox_connect", link(LinkProvider::Dropbox, &AppState::dropbox_cancel));
  d.add("gdrive_connect", link(LinkProvider::Gdrive, &AppState::gdrive_cancel));
  d.add("onedrive_connect", link(LinkProvider::OneDrive, &AppState::onedrive_cancel));
  d.add("dropbox_connect_cancel", unlink_wait(&AppState::dropbox_cancel));
  d.add("gdrive_connect_cancel", unlink_wait(&AppState::gdrive_cancel));
  d.add("onedrive_connect_cancel", unlink_wait(&AppState::onedrive_cancel));
  d.add("oauth_linked", [](CommandContext& c, std::string provider) -> CommandResult {
    return oauth_linked(c.state, provider);
  });
  d.add("passkey_pin", [](CommandContext& c, std::optional<std::string> pin) -> CommandResult {
    // No ceremony can wait without the program's authenticator.
    if (!c.state.pins) return Json(nullptr);
    // A missing pin is passed on as nullopt and not rejected here, so the prompter code decides
    // what it means. The state keeps ownership of the prompter; passkey_pin only borrows it, which
    // is why the null check must come first.
    return passkey_pin(*c.state.pins, std::move(pin));
  });
}

}  // namespace velmora::commands
