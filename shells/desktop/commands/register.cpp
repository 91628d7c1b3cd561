#include "shells/desktop/commands/register.hpp"

#include "shells/desktop/app_state.hpp"
#include "shells/desktop/commands/account.hpp"
#include "shells/desktop/commands/cloud_commands.hpp"
#include "shells/desktop/commands/cloud_mfa.hpp"
#include "shells/desktop/commands/cloud_passkeys.hpp"
#include "platform/passkeys/fido2_authenticator.hpp"
#include "shells/desktop/commands/disks.hpp"
#include "shells/desktop/commands/drive_host.hpp"
#include "shells/desktop/commands/drives.hpp"
#include "shells/desktop/commands/space_dir.hpp"
#include "shells/desktop/dispatcher.hpp"
#include "shells/desktop/framework.hpp"
#include "shells/desktop/opener.hpp"
#include "shells/desktop/settings.hpp"
#include "shells/desktop/shell_log.hpp"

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
      // Security keys; the page's PIN dialog is not wired yet, so a key that
      // asks for its PIN ends the ceremony as cancelled.
      install_passkeys(*s, std::make_shared<passkeys::Fido2Authenticator>(passkeys::Fido2Prompts{}));
      s->drive_host = make_fuse_drive_host();
      shell::App* app = &ctx.app;
      s->opener = [app](const std::filesystem::path& p) { (void)app->opener().open_path(p); };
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
