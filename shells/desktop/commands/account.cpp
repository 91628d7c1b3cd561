#include "shells/desktop/commands/account.hpp"

#include "core/catalog/upkeep.hpp"
#include "shells/desktop/commands/cloud_commands.hpp"
#include "shells/desktop/commands/disks.hpp"
#include "shells/desktop/settings.hpp"
#include "shells/desktop/shell_log.hpp"
#include "types/result.hpp"

namespace velmora::commands {

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

CmdResult has_account(ShellState& state) {
  std::lock_guard lock(state.session_mutex);
  auto exists = account_exists(*state.session.meta, state.account_options);
  if (!exists) return fail(exists.error().display());
  return Json(*exists);
}

CmdResult create_account_cmd(ShellState& state, const std::string& password) {
  if (password.empty()) return fail("La password non può essere vuota.");
  std::lock_guard lock(state.session_mutex);
  Session& s = state.session;
  auto key = create_account(*s.meta, password, state.account_options);
  if (!key) return fail(key.error().display());
  s.user_key = std::make_shared<const SecretBytes>(std::move(*key));
  s.local.emplace(open_local_space(s.user_key, s.meta, s.chunks));
  return Json(nullptr);
}

CmdResult login(ShellState& state, const std::string& password) {
  const auto start = state.steady_now();
  auto ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(state.steady_now() - start).count();
  };
  bool cloud_timed_out = false;
  {
    std::lock_guard lock(state.session_mutex);
    Session& s = state.session;
    auto key = unlock_user_key(*s.meta, password, state.account_options);
    if (!key) {
      std::string text = key.error().display();
      if (text.find("formato dei dati") != std::string::npos) text = kInstallationFormatText;
      return fail(text);
    }
    s.user_key = std::make_shared<const SecretBytes>(std::move(*key));
    s.local.emplace(open_local_space(s.user_key, s.meta, s.chunks));
    shell::timing_log(fill("login.local ms={} (core_login locale, Argon2id)", {std::to_string(ms())}), state.shell_env);
    // Disks past the disk trash's retention go for good; a failure here
    // never stops the sign-in.
    (void)purge_expired_disks(*s.local, state.now_secs(), kDiskTrashRetentionSecs);
    cloud_timed_out = login_cloud_step(state, password);
  }
  // After a cloud step that ran out of time the service is not answering:
  // uploads wait for the next connection.
  if (!cloud_timed_out && state.resume_pending_sync) state.resume_pending_sync(state);
  shell::timing_log(fill("login.total ms={}", {std::to_string(ms())}), state.shell_env);
  resume_reclaim_tasks(state);
  return Json(take_core_notice_flag());
}

CmdResult logout(ShellState& state) {
  if (copies_in_progress(state) > 0) return fail(kCopyRunningLockText);
  auto closed = close_session(state);
  if (!closed) return fail(closed.error());
  return Json(nullptr);
}

Result<void, std::string> close_session(ShellState& state) {
  {
    std::lock_guard lock(state.session_mutex);
    state.session.local.reset();
    state.session.user_key.reset();
    state.session.cloud.reset();
  }
  std::map<DiskKey, OpenDiskPtr> taken;
  {
    std::lock_guard lock(state.disks_mutex);
    taken.swap(state.open_disks);
  }
  if (taken.empty()) return {};
  return run_blocking([&taken] { taken.clear(); });
}

namespace {

// Linked: a cloud connection, or failing that the settings' link.
bool linked_to_cloud(ShellState& state) {
  return state.session.cloud || shell::load_config(state.config_file, state.shell_env).cloud.has_value();
}

}  // namespace

CmdResult change_password(ShellState& state, const std::string& current, const std::string& new_password) {
  if (new_password.size() < 8) return fail(kShortPasswordText);
  std::lock_guard lock(state.session_mutex);
  Session& s = state.session;
  if (!s.local) return fail(kNotSignedIn);
  const std::shared_ptr<cloud::CpSession> cp = s.cloud ? s.cloud->session : nullptr;
  if (!cp && linked_to_cloud(state)) return fail(kConnectToChangePasswordText);
  if (!unlock_user_key(*s.meta, current, state.account_options)) return fail("Password attuale non corretta.");
  if (cp) {
    // The cloud record goes first: while the service still takes the
    // current password, the record it guards must never be under a password
    // the service refuses.
    if (auto rewrapped = change_account_password(*cp, current, new_password, state.account_options); !rewrapped)
      return fail("Aggiornamento identità cloud non riuscito: " + rewrapped.error().display());
    if (auto changed = cp->change_password(s.cloud->email, new_password); !changed) {
      (void)change_account_password(*cp, new_password, current, state.account_options);
      return fail("Cambio password cloud non riuscito: " + changed.error().display());
    }
  }
  if (auto changed = change_account_password(*s.meta, current, new_password, state.account_options); !changed) {
    // Back to the current password everywhere, so the two never differ.
    if (cp && cp->change_password(s.cloud->email, current))
      (void)change_account_password(*cp, new_password, current, state.account_options);
    return fail(changed.error().display());
  }
  return Json(nullptr);
}

CmdResult generate_recovery(ShellState& state, const std::string& current) {
  std::lock_guard lock(state.session_mutex);
  Session& s = state.session;
  if (!s.local) return fail(kNotSignedIn);
  auto key = generate_recovery_key(*s.meta, current, state.account_options);
  if (!key) return fail(key.error().display());
  if (s.cloud && s.cloud->session) {
    // The local record replaces the cloud one only when both hold the same
    // key; else the cloud record gets a wrap of its own key under the same
    // recovery key, and keeps its access to the cloud space.
    if (s.user_key && s.cloud->core->user_key_ref() == *s.user_key)
      (void)copy_account_record(*s.cloud->session, *s.meta, true, state.account_options);
    else
      (void)add_recovery_wrap(*s.cloud->session, current, *key, state.account_options);
  }
  return Json(*key);
}

CmdResult has_recovery(ShellState& state) {
  std::lock_guard lock(state.session_mutex);
  auto has = account_has_recovery(*state.session.meta, state.account_options);
  if (!has) return fail(has.error().display());
  return Json(*has);
}

CmdResult recover(ShellState& state, const std::string& recovery_key, const std::string& new_password) {
  if (new_password.size() < 8) return fail(kShortPasswordText);
  std::lock_guard lock(state.session_mutex);
  auto done = recover_account(*state.session.meta, recovery_key, new_password, state.account_options);
  if (!done) return fail(done.error().display());
  return Json(nullptr);
}

}  // namespace velmora::commands
