#include "shells/desktop/commands/register.hpp"

#include "shells/desktop/app_state.hpp"
#include "shells/desktop/commands/account.hpp"
#include "shells/desktop/commands/disks.hpp"
#include "shells/desktop/commands/drive_host.hpp"
#include "shells/desktop/commands/drives.hpp"
#include "shells/desktop/commands/file_trash.hpp"
#include "shells/desktop/commands/snapshots.hpp"
#include "shells/desktop/commands/versions.hpp"
#include "shells/desktop/commands/views.hpp"
#include "shells/desktop/commands/space_dir.hpp"
#include "shells/desktop/dispatcher.hpp"
#include "shells/desktop/framework.hpp"
#include "shells/desktop/opener.hpp"
#include "platform/dialogs/dialogs.hpp"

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
      s->drive_host = make_fuse_drive_host();
      shell::App* app = &ctx.app;
      s->opener = [app](const std::filesystem::path& p) { (void)app->opener().open_path(p); };
      s->config_path = ctx.state.config_path();
      // The native pickers run on the main thread; without a window there is
      // no one to ask, which reads as cancelled.
      s->save_dialog = [app](const SaveDialogRequest& r) -> std::optional<std::string> {
        if (!app->main_window()) return std::nullopt;
        auto asked = std::make_shared<std::promise<std::optional<std::string>>>();
        auto answer = asked->get_future();
        app->run_on_main([asked, r] {
          platform::dialogs::NativeDialogs dialogs;
          asked->set_value(dialogs.pick_save_file({r.title, r.suggested_name}));
        });
        return answer.get();
      };
      state_ = std::move(s);
    });
    return *state_;
  }
  ShellState* peek() { return state_.get(); }

 private:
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
  register_history_commands(d, h);
  // No cloud account can be connected in this build.
  d.add("cloud_status", [](CommandContext&) -> CommandResult {
    Json j = Json::object();
    j["connected"] = false;
    j["email"] = nullptr;
    j["online"] = false;
    return j;
  });
}

std::expected<void, std::string> close_registered_session() {
  std::shared_ptr<Holder> h;
  {
    std::lock_guard lock(g_mutex);
    h = g_holder.lock();
  }
  ShellState* s = h ? h->peek() : nullptr;
  return s ? close_session(*s) : std::expected<void, std::string>{};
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
