#include "shells/desktop/commands/register.hpp"

#include "shells/desktop/app_state.hpp"
#include "shells/desktop/commands/account.hpp"
#include "shells/desktop/commands/backup.hpp"
#include "shells/desktop/commands/cloud_commands.hpp"
#include "shells/desktop/commands/cloud_disks.hpp"
#include "shells/desktop/commands/debug.hpp"
#include "shells/desktop/commands/disk_cache.hpp"
#include "shells/desktop/commands/disk_edit.hpp"
#include "shells/desktop/commands/diagnostics.hpp"
#include "shells/desktop/commands/feedback.hpp"
#include "shells/desktop/commands/oauth_link.hpp"
#include "shells/desktop/commands/promotions.hpp"
#include "shells/desktop/commands/cloud_mfa.hpp"
#include "shells/desktop/commands/cloud_passkeys.hpp"
#include "shells/desktop/commands/cloud_versions.hpp"
#include "shells/desktop/commands/disks.hpp"
#include "shells/desktop/commands/drive_host.hpp"
#include "shells/desktop/commands/drives.hpp"
#include "shells/desktop/commands/file_trash.hpp"
#include "shells/desktop/commands/snapshots.hpp"
#include "shells/desktop/commands/versions.hpp"
#include "shells/desktop/commands/views.hpp"
#include "shells/desktop/commands/space_dir.hpp"
#include "shells/desktop/commands/uploads.hpp"
#include "shells/desktop/desktop_framework.hpp"
#include "shells/desktop/dispatcher.hpp"
#include "shells/desktop/framework.hpp"
#include "shells/desktop/opener.hpp"
#include "shells/desktop/settings.hpp"
#include "shells/desktop/shell_log.hpp"
#include "platform/dialogs/dialogs.hpp"
#include "types/result.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <future>

namespace velmora::commands {

namespace {

using shell::CommandContext;
using shell::CommandResult;

// The command state of the program, made from the application state at the
// first command: the data-space folder and its stores, the shared reclaim
// counter, the real drive host and the system opener.
class Holder {
 public:
  ShellState& get(CommandContext& ctx) {
    std::call_once(once_, [&] {
      auto s = std::make_unique<ShellState>();
      {
        auto session = ctx.state.lock_session();
        s->session.space_dir = session->space_dir;
        s->session.chunks = session->local_backend.objects;
        s->session.meta = session->local_backend.blobs;
      }
      s->reclaim_running = ctx.state.reclaim_running;
      s->config_file = ctx.state.config_path();
      s->product_dir = s->config_file.parent_path();
      shell::App* app = &ctx.app;
      app_.store(app);
      // Security keys, their PIN and touch asked in the page's dialog.
      install_program_passkeys(*s, s->shell_env, pins_);
      // Only the end-to-end tests set this: on a loaded test machine the
      // cloud step of a sign-in can outlast the product's limit and fall back
      // to the cache, which is not what those tests look at.
      if (auto ms = s->shell_env("VELMORA_TEST_SIGNIN_LIMIT_MS")) {
        try {
          s->login_cloud_limit = std::chrono::milliseconds(std::stoul(*ms));
        } catch (const std::exception&) { /* the product's limit stays */ }
      }
      s->drive_host = make_fuse_drive_host();
      s->opener = [app](const std::filesystem::path& p) { (void)app->opener().open_path(p); };
      // Pickers only beside our own window: GTK runs there, on the main thread.
      if (auto* desktop = dynamic_cast<shell::DesktopFramework*>(app); desktop && desktop->windowed()) {
        s->dialogs = std::make_shared<platform::dialogs::OnMainDialogs>(
            [app](std::function<void()> fn) { app->run_on_main(std::move(fn)); },
            std::make_shared<platform::dialogs::NativeDialogs>());
      }
      // Only the end-to-end tests set this: on the loopback host the pickers
      // then answer from the file it names instead of as cancelled.
      if (!s->dialogs)
        if (auto answers = s->shell_env("VELMORA_TEST_DIALOG_ANSWERS"); answers && !answers->empty())
          s->dialogs = make_answer_file_dialogs(*answers);
      // Without a window there is no one to ask, which reads as cancelled.
      s->save_dialog = [dialogs = s->dialogs](const SaveDialogRequest& r) -> std::optional<std::string> {
        if (!dialogs) return std::nullopt;
        return dialogs->pick_save_file({r.title, r.suggested_name, std::nullopt});
      };
      state_ = std::move(s);
    });
    return *state_;
  }
  ShellState* peek() { return state_.get(); }
  PinPrompter& pins() { return *pins_; }

 private:
  // The program's events reach the page through the framework the first
  // command came with.
  std::atomic<shell::App*> app_{nullptr};
  std::shared_ptr<PinPrompter> pins_ = std::make_shared<PinPrompter>([this](std::string_view event, const Json& payload) {
    if (shell::App* app = app_.load()) app->emit(event, nlohmann::json::parse(payload.dump()));
  });
  std::once_flag once_;
  std::unique_ptr<ShellState> state_;
};

std::mutex g_mutex;
std::weak_ptr<Holder> g_holder;

using Text = std::string;
using U64 = std::uint64_t;
using OptU64 = std::optional<std::uint64_t>;

// Snapshots, views, intervals, live file versions and the file trash.
void register_history_commands(shell::Dispatcher& d, const std::shared_ptr<Holder>& h) {
  d.add("snapshot_list", [h](CommandContext& c, Text n, Text sp) -> CommandResult {
    return snapshot_list(h->get(c), n, sp);
  });
  d.add("snapshot_would_duplicate", [h](CommandContext& c, Text n, Text sp) -> CommandResult {
    return snapshot_would_duplicate(h->get(c), n, sp);
  });
  d.add("snapshot_create", [h](CommandContext& c, Text n, Text sp, Text label) -> CommandResult {
    return snapshot_create(h->get(c), n, sp, label);
  });
  d.add("snapshot_restore", [h](CommandContext& c, Text n, Text sp, U64 seq) -> CommandResult {
    return snapshot_restore(h->get(c), n, sp, seq);
  });
  d.add("snapshot_delete", [h](CommandContext& c, Text n, Text sp, U64 seq) -> CommandResult {
    return snapshot_delete(h->get(c), n, sp, seq);
  });
  d.add("snapshot_view", [h](CommandContext& c, Text n, Text sp, U64 seq) -> CommandResult {
    return snapshot_view(h->get(c), n, sp, seq);
  });
  d.add("snapshot_view_status",
        [h](CommandContext& c, Text n) -> CommandResult { return snapshot_view_status(h->get(c), n); });
  d.add("snapshot_view_open",
        [h](CommandContext& c, Text n) -> CommandResult { return snapshot_view_open(h->get(c), n); });
  d.add("snapshot_close_view",
        [h](CommandContext& c, Text n) -> CommandResult { return snapshot_close_view(h->get(c), n); });
  d.add("snapshot_settings", [h](CommandContext& c) -> CommandResult { return snapshot_settings(h->get(c)); });
  d.add("set_global_snapshot_interval", [h](CommandContext& c, OptU64 secs) -> CommandResult {
    return set_global_snapshot_interval(h->get(c), secs);
  });
  d.add("disk_snapshot_interval", [h](CommandContext& c, Text n, Text sp) -> CommandResult {
    return disk_snapshot_interval(h->get(c), n, sp);
  });
  d.add("set_disk_snapshot_interval", [h](CommandContext& c, Text n, Text sp, OptU64 secs) -> CommandResult {
    return set_disk_snapshot_interval(h->get(c), n, sp, secs);
  });
  d.add("live_file_versions", [h](CommandContext& c, Text n, Text sp, Text path) -> CommandResult {
    return live_file_versions(h->get(c), n, sp, path);
  });
  d.add("live_file_version_restore", [h](CommandContext& c, Text n, Text sp, Text path, Text node) -> CommandResult {
    return live_file_version_restore(h->get(c), n, sp, path, node);
  });
  d.add("live_file_version_export", [h](CommandContext& c, Text n, Text sp, Text path, Text node) -> CommandResult {
    return live_file_version_export(h->get(c), n, sp, path, node);
  });
  d.add("live_file_version_view", [h](CommandContext& c, Text n, Text sp, Text path, Text node) -> CommandResult {
    return live_file_version_view(h->get(c), n, sp, path, node);
  });
  d.add("live_file_version_text", [h](CommandContext& c, Text n, Text sp, Text path, Text node) -> CommandResult {
    return live_file_version_text(h->get(c), n, sp, path, node);
  });
  d.add("live_file_current_text", [h](CommandContext& c, Text n, Text sp, Text path) -> CommandResult {
    return live_file_current_text(h->get(c), n, sp, path);
  });
  d.add("trash_list",
        [h](CommandContext& c, Text n, Text sp) -> CommandResult { return trash_list(h->get(c), n, sp); });
  d.add("trash_restore", [h](CommandContext& c, Text n, Text sp, Text id, bool replace) -> CommandResult {
    return trash_restore(h->get(c), n, sp, id, replace);
  });
  d.add("trash_delete", [h](CommandContext& c, Text n, Text sp, Text id) -> CommandResult {
    return trash_delete(h->get(c), n, sp, id);
  });
  d.add("trash_empty",
        [h](CommandContext& c, Text n, Text sp) -> CommandResult { return trash_empty(h->get(c), n, sp); });
  d.add("trash_clean_technical", [h](CommandContext& c, Text n, Text sp, bool dry) -> CommandResult {
    return trash_clean_technical(h->get(c), n, sp, dry);
  });
  // Stored versions of cloud disks.
  d.add("cloud_disk_versions",
        [h](CommandContext& c, Text n) -> CommandResult { return cloud_disk_versions(h->get(c), n); });
  d.add("cloud_disk_version_summary", [h](CommandContext& c, Text n, U64 at) -> CommandResult {
    return cloud_disk_version_summary(h->get(c), n, at);
  });
  d.add("cloud_view_disk_version", [h](CommandContext& c, Text n, U64 at) -> CommandResult {
    return cloud_view_disk_version(h->get(c), n, at);
  });
  d.add("cloud_disk_version_view_open",
        [h](CommandContext& c, Text n) -> CommandResult { return cloud_disk_version_view_open(h->get(c), n); });
  d.add("cloud_open_disk_version_view",
        [h](CommandContext& c, Text n) -> CommandResult { return cloud_open_disk_version_view(h->get(c), n); });
  d.add("cloud_close_disk_version_view",
        [h](CommandContext& c, Text n) -> CommandResult { return cloud_close_disk_version_view(h->get(c), n); });
  d.add("cloud_recover_disk", [h](CommandContext& c, Text n, U64 at) -> CommandResult {
    return cloud_recover_disk(h->get(c), n, at);
  });
}

}  // namespace

void register_product_commands(shell::Dispatcher& d) {
  auto h = std::make_shared<Holder>();
  {
    std::lock_guard lock(g_mutex);
    g_holder = h;
  }
  d.add("has_account", [h](CommandContext& c) -> CommandResult { return has_account(h->get(c)); });
  d.add("create", [h](CommandContext& c, std::string pw) -> CommandResult { return create_account_cmd(h->get(c), pw); });
  d.add("login", [h](CommandContext& c, std::string pw) -> CommandResult { return login(h->get(c), pw); });
  d.add("logout", [h](CommandContext& c) -> CommandResult { return logout(h->get(c)); });
  d.add("change_password", [h](CommandContext& c, std::string cur, std::string np) -> CommandResult {
    return change_password(h->get(c), cur, np);
  });
  d.add("generate_recovery",
        [h](CommandContext& c, std::string cur) -> CommandResult { return generate_recovery(h->get(c), cur); });
  d.add("has_recovery", [h](CommandContext& c) -> CommandResult { return has_recovery(h->get(c)); });
  d.add("recover", [h](CommandContext& c, std::string key, std::string np) -> CommandResult {
    return recover(h->get(c), key, np);
  });
  d.add("list_disks", [h](CommandContext& c) -> CommandResult { return list_disks(h->get(c)); });
  d.add("create_disk", [h](CommandContext& c, std::string n) -> CommandResult { return create_disk(h->get(c), n); });
  d.add("create_velmora_disk", [h](CommandContext& c, std::string n, bool ephemeral) -> CommandResult {
    return create_velmora_disk(h->get(c), n, ephemeral);
  });
  d.add("create_byo_disk", [h](CommandContext& c, std::string n, std::vector<shell::BackendDto> backends,
                               std::uint8_t data, std::uint8_t parity, bool ephemeral) -> CommandResult {
    return create_byo_disk(h->get(c), n, backends, data, parity, ephemeral);
  });
  d.add("cache_stats", [h](CommandContext& c, std::string n) -> CommandResult { return cache_stats(h->get(c), n); });
  d.add("clear_cache", [h](CommandContext& c, std::string n) -> CommandResult { return clear_cache(h->get(c), n); });
  d.add("pin_offline", [h](CommandContext& c, std::string n, std::string path) -> CommandResult {
    return pin_offline(h->get(c), n, path);
  });
  d.add("unpin_offline", [h](CommandContext& c, std::string n, std::string path) -> CommandResult {
    return unpin_offline(h->get(c), n, path);
  });
  d.add("set_offline", [h](CommandContext& c, std::string n, std::string path, bool pinned) -> CommandResult {
    return set_offline(h->get(c), n, path, pinned);
  });
  d.add("pin_disk", [h](CommandContext& c, std::string n) -> CommandResult { return pin_disk(h->get(c), n); });
  d.add("mount_disk", [h](CommandContext& c, std::string n, std::string drive, std::string sp) -> CommandResult {
    return mount_disk(h->get(c), n, drive, sp);
  });
  d.add("unmount_disk", [h](CommandContext& c, std::string n, std::string sp) -> CommandResult {
    return unmount_disk(h->get(c), n, sp);
  });
  d.add("delete_disk", [h](CommandContext& c, std::string n, std::string sp) -> CommandResult {
    return delete_disk(h->get(c), n, sp);
  });
  d.add("trashed_disks", [h](CommandContext& c, std::string sp) -> CommandResult { return trashed_disks(h->get(c), sp); });
  d.add("restore_disk", [h](CommandContext& c, std::string n, std::string sp) -> CommandResult {
    return restore_disk(h->get(c), n, sp);
  });
  d.add("purge_disk",
        [h](CommandContext& c, std::string n, std::string sp, std::optional<bool> secure) -> CommandResult {
          return purge_disk(h->get(c), n, sp, secure);
        });
  d.add("free_drives", [h](CommandContext& c) -> CommandResult { return free_drives(h->get(c)); });
  d.add("open_in_explorer", [h](CommandContext& c, std::string n, std::string sp) -> CommandResult {
    return open_in_explorer(h->get(c), n, sp);
  });
  d.add("space_dir", [h](CommandContext& c) -> CommandResult { return space_dir(h->get(c)); });
  d.add("space_dir_status", [](CommandContext&, std::string path) -> CommandResult { return space_dir_status(path); });
  // Reports, feedback, promotions and the audit go with the cloud account's
  // service session when one is online, anonymously otherwise. The session is
  // copied under the sign-in lock and the lock is let go before any request.
  auto cloud_session_of = [h](CommandContext& c) {
    ShellState* s = &h->get(c);
    return [s]() -> std::optional<cloud::CpSession> {
      std::lock_guard lock(s->session_mutex);
      const auto& cloud = s->session.cloud;
      if (!cloud || !cloud->online || !cloud->session) return std::nullopt;
      return *cloud->session;
    };
  };
  auto report = [cloud_session_of](CommandContext& c) {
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
    p.open_url = [app](const std::string& url) { (void)app->opener().open_url(url); };
    return p;
  };
  d.add("ads_fetch", [promo](CommandContext& c) -> CommandResult { return ads_fetch(promo(c), ads_cache()); });
  d.add("ads_click", [promo](CommandContext& c, std::string id) -> CommandResult {
    return ads_click(promo(c), ads_cache(), id);
  });
  d.add("ads_impression",
        [promo](CommandContext& c, std::string id) -> CommandResult { return ads_impression(promo(c), id); });
  d.add("debug_disk_info", [h](CommandContext& c) -> CommandResult { return debug_disk_info(h->get(c), {}); });
  d.add("debug_trash_filter", [h](CommandContext& c) -> CommandResult { return debug_trash_filter(h->get(c)); });
  d.add("pick_space_dir", [h](CommandContext& c) -> CommandResult { return pick_space_dir(h->get(c)); });
  // The backup archive: the save, open and folder dialogs, then the archive
  // work on a thread of its own, its progress sent to the page as events.
  auto page_events = [](CommandContext& c) -> EventSink {
    return [app = &c.app](std::string_view event, const Json& payload) {
      app->emit(event, nlohmann::json::parse(payload.dump()));
    };
  };
  d.add("export_backup",
        [h, page_events](CommandContext& c) -> CommandResult { return export_backup(h->get(c), page_events(c)); });
  d.add("import_backup",
        [h, page_events](CommandContext& c) -> CommandResult { return import_backup(h->get(c), page_events(c)); });
  register_history_commands(d, h);
  // Rename, format conversion, reconnection and the data-space folder change.
  d.add("rename_disk", [h](CommandContext& c, Text n, Text sp, Text new_name,
                           std::optional<std::string> desc) -> CommandResult {
    return rename_disk(h->get(c), n, sp, new_name, desc);
  });
  d.add("convert_disk_format",
        [h](CommandContext& c, Text n, Text sp) -> CommandResult { return convert_disk_format(h->get(c), n, sp); });
  d.add("reconnect_byo_disk",
        [h](CommandContext& c, Text n, Text sp) -> CommandResult { return reconnect_byo_disk(h->get(c), n, sp); });
  d.add("set_space_dir", [h](CommandContext& c, Text path, bool move) -> CommandResult {
    ShellState& s = h->get(c);
    auto done = set_space_dir(s, path, move);
    if (!done) return done;
    // The application state names the same folder and stores from now on.
    shell::LocalBackend backend;
    std::filesystem::path folder;
    {
      std::lock_guard lock(s.session_mutex);
      folder = s.session.space_dir;
      backend = {s.session.chunks, s.session.meta};
    }
    auto session = c.state.lock_session();
    session->space_dir = std::move(folder);
    session->local_backend = std::move(backend);
    return done;
  });
  d.add("pending_status", [h](CommandContext& c, Text n) -> CommandResult { return pending_status(h->get(c), n); });
  d.add("upload_status", [h](CommandContext& c, Text n, Text sp) -> CommandResult {
    return upload_status(h->get(c), n, sp);
  });
  d.add("publish_disk", [h](CommandContext& c, Text n) -> CommandResult { return publish_disk(h->get(c), n); });
  d.add("sync_now", [h](CommandContext& c, Text n) -> CommandResult { return sync_now(h->get(c), n); });
  d.add("cloud_connect", [h](CommandContext& c, std::string email, std::string pw) -> CommandResult {
    return cloud_connect(h->get(c), email, pw);
  });
  d.add("cloud_status", [h](CommandContext& c) -> CommandResult { return cloud_status(h->get(c)); });
  d.add("cloud_disconnect", [h](CommandContext& c) -> CommandResult { return cloud_disconnect(h->get(c)); });
  d.add("debug_simulate_offline", [h](CommandContext& c) -> CommandResult { return debug_simulate_offline(h->get(c)); });
  d.add("cloud_server_get", [h](CommandContext& c) -> CommandResult { return cloud_server_get(h->get(c)); });
  d.add("cloud_server_set",
        [h](CommandContext& c, std::string url) -> CommandResult { return cloud_server_set(h->get(c), url); });
  d.add("cloud_server_reachable", [h](CommandContext& c) -> CommandResult { return cloud_server_reachable(h->get(c)); });
  d.add("request_email_verification",
        [h](CommandContext& c) -> CommandResult { return request_email_verification(h->get(c)); });
  d.add("confirm_email", [h](CommandContext& c, std::string code) -> CommandResult { return confirm_email(h->get(c), code); });
  d.add("email_verified", [h](CommandContext& c) -> CommandResult { return email_verified(h->get(c)); });
  d.add("mfa_stato", [h](CommandContext& c) -> CommandResult { return mfa_stato(h->get(c)); });
  d.add("mfa_politica",
        [h](CommandContext& c, std::uint8_t p) -> CommandResult { return mfa_politica(h->get(c), p); });
  d.add("mfa_aggiungi_passkey",
        [h](CommandContext& c, std::string nome) -> CommandResult { return mfa_aggiungi_passkey(h->get(c), nome); });
  d.add("mfa_rimuovi_passkey",
        [h](CommandContext& c, std::string id) -> CommandResult { return mfa_rimuovi_passkey(h->get(c), id); });
  d.add("mfa_revoca_dispositivo",
        [h](CommandContext& c, std::string id) -> CommandResult { return mfa_revoca_dispositivo(h->get(c), id); });
  d.add("cloud_probe", [h](CommandContext& c) -> CommandResult { return cloud_probe(h->get(c)); });
  // Account links of brought storage: the consent in the browser, the
  // redirect on the loopback listener, the refresh token kept in the session.
  const auto link = [h](LinkProvider provider, std::shared_ptr<shell::Notify> shell::AppState::*signal) {
    return [h, provider, signal](CommandContext& c) -> CommandResult {
      std::shared_ptr<shell::Notify> cancel = c.state.*signal;
      LinkOptions options;
      shell::App* app = &c.app;
      options.open_url = [app](const std::string& url) { return app->opener().open_url(url); };
      return oauth_connect(h->get(c), provider, *cancel, options);
    };
  };
  const auto unlink_wait = [](std::shared_ptr<shell::Notify> shell::AppState::*signal) {
    return [signal](CommandContext& c) -> CommandResult { return oauth_connect_cancel(*(c.state.*signal)); };
  };
  d.add("dropbox_connect", link(LinkProvider::Dropbox, &shell::AppState::dropbox_cancel));
  d.add("gdrive_connect", link(LinkProvider::Gdrive, &shell::AppState::gdrive_cancel));
  d.add("onedrive_connect", link(LinkProvider::OneDrive, &shell::AppState::onedrive_cancel));
  d.add("dropbox_connect_cancel", unlink_wait(&shell::AppState::dropbox_cancel));
  d.add("gdrive_connect_cancel", unlink_wait(&shell::AppState::gdrive_cancel));
  d.add("onedrive_connect_cancel", unlink_wait(&shell::AppState::onedrive_cancel));
  d.add("oauth_linked", [h](CommandContext& c, std::string provider) -> CommandResult {
    return oauth_linked(h->get(c), provider);
  });
  d.add("passkey_pin", [h](CommandContext&, std::optional<std::string> pin) -> CommandResult {
    return passkey_pin(h->pins(), std::move(pin));
  });
}

Result<void, std::string> close_registered_session() {
  std::shared_ptr<Holder> h;
  {
    std::lock_guard lock(g_mutex);
    h = g_holder.lock();
  }
  ShellState* s = h ? h->peek() : nullptr;
  return s ? close_session(*s) : Result<void, std::string>{};
}

bool registered_session_unlocked() {
  std::shared_ptr<Holder> h;
  {
    std::lock_guard lock(g_mutex);
    h = g_holder.lock();
  }
  ShellState* s = h ? h->peek() : nullptr;
  if (!s) return false;
  std::lock_guard lock(s->session_mutex);
  return s->session.local || s->session.user_key;
}

std::size_t registered_copies_in_progress() {
  std::shared_ptr<Holder> h;
  {
    std::lock_guard lock(g_mutex);
    h = g_holder.lock();
  }
  ShellState* s = h ? h->peek() : nullptr;
  return s ? copies_in_progress(*s) : 0;
}

}  // namespace velmora::commands

namespace velmora::commands {

std::optional<RegisteredFile> registered_resolve_mounted_path(const std::string& path) {
  std::shared_ptr<Holder> h;
  {
    std::lock_guard lock(g_mutex);
    h = g_holder.lock();
  }
  ShellState* s = h ? h->peek() : nullptr;
  if (!s) return std::nullopt;
  auto found = resolve_mounted_path(*s, path);
  if (!found) return std::nullopt;
  return RegisteredFile{found->space, found->name, found->path};
}

}  // namespace velmora::commands
