#include "shells/desktop/commands/account/cloud_commands.hpp"


#include "platform/webview/json_guard.hpp"
#include "shells/desktop/commands/disks/cloud_disks.hpp"
#include "shells/desktop/state/settings.hpp"
#include "shells/desktop/shell_log.hpp"
#include "types/result.hpp"

namespace velmora::commands {

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

long long ms_since(ShellState& state, std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(state.steady_now() - t).count();
}

// What an establishment running on its own thread hands back.
struct Attempt {
  Attempt(std::chrono::milliseconds limit, std::function<std::chrono::steady_clock::time_point()> now)
      : deadline(limit, std::move(now)) {}
  SignInDeadline deadline;
  std::mutex mutex;
  std::optional<Result<EstablishOutcome, std::string>> result;
};

}  // namespace

bool login_cloud_step(ShellState& state, const std::string& password) {
  Session& s = state.session;
  const shell::Config config = shell::load_config(state.config_file, state.shell_env);
  if (!config.cloud) return false;
  const std::string base = shell::control_plane_url(config, state.shell_env);
  const std::string email = config.cloud->email;
  const auto start = state.steady_now();

  // The attempt runs on a thread of its own over copies of what it needs, so
  // that it can be left behind when the limit runs out; what it finds is
  // installed here, under the caller's lock, only when it finished in time.
  auto attempt = std::make_shared<Attempt>(state.login_cloud_limit, state.steady_now);
  state.tasks.spawn([&state, attempt, in = establish_inputs(s), base, email,
                     pw = std::string(password)]() mutable {
    {
      // This thread is not a command's: what the attempt frees on it (the
      // sign-in's copies of the password) is wiped here, and so is the
      // attempt's own copy.
      platform::webview::WipeFreed wiping;
      auto r = establish_cloud(state, in, base, email, pw, &attempt->deadline);
      platform::webview::wipe(pw);
      {
        std::lock_guard lock(attempt->mutex);
        attempt->result.emplace(std::move(r));
      }
    }
    platform::webview::scrub_stack();
    attempt->deadline.finish();
  });
  const bool in_time = attempt->deadline.wait();
  // A join the attempt stored stays whatever came after it (a give-up, a
  // later failure): the local account record now holds that key.
  if (auto joined = attempt->deadline.joined(); joined && s.user_key != joined) {
    s.user_key = joined;
    s.local.emplace(open_local_space(s.user_key, s.meta, s.chunks));
  }
  if (in_time) {
    std::lock_guard lock(attempt->mutex);
    // Success or failure alike: a wrong cloud password or an unreachable
    // service does not fail the sign-in.
    if (attempt->result && *attempt->result) apply_establish(s, std::move(**attempt->result));
  } else {
    // The attempt's result is dropped.
    s.cloud.reset();
    auto offline = open_cloud_space_offline(state, s.user_key, email, s.chunks, &password);
    if (offline) {
      s.cloud = std::move(*offline);
      shell::debug_log("login establish_cloud: timeout -> spazio cloud dalla cache L1 (offline)", state.shell_env);
    } else {
      shell::debug_log(fill("login establish_cloud: timeout e nessuna cache ({}) -> solo locale", {offline.error()}),
                       state.shell_env);
    }
  }
  shell::timing_log(fill("login.establish ms={} (riconnessione cloud, timed_out={})",
                         {std::to_string(ms_since(state, start)), flag_text(!in_time)}),
                    state.shell_env);
  return !in_time;
}

CmdResult cloud_connect(ShellState& state, const std::string& email, const std::string& password) {
  std::string base;
  EstablishInputs in;
  {
    std::lock_guard lock(state.session_mutex);
    if (!state.session.user_key) return fail(kSignInLocalFirstText);
    base = shell::control_plane_url(shell::load_config(state.config_file, state.shell_env), state.shell_env);
    in = establish_inputs(state.session);
  }
  // The sign-in lock is not held across the network: other commands answer
  // meanwhile. The session must still be the one the inputs came from.
  auto same_session = [&] { return state.session.user_key == in.user_key; };
  in.under_session_lock = [&](const std::function<void(Session*)>& step) {
    std::lock_guard lock(state.session_mutex);
    if (same_session()) step(&state.session);
  };
  auto out = establish_cloud(state, in, base, email, password);
  if (!out) return fail(out.error());
  {
    std::lock_guard lock(state.session_mutex);
    const bool current = out->joined_key ? state.session.user_key == out->joined_key : same_session();
    if (!current) return fail(kSignInLocalFirstText);
    apply_establish(state.session, std::move(*out));
  }
  // The link is added to the settings as they are now: a change another
  // command made during the sign-in stays.
  auto saved = shell::update_config(
      state.config_file, [&](shell::Config& c) { c.cloud = shell::CloudLink{base, email}; }, state.shell_env);
  if (!saved) return fail(saved.error());
  if (state.resume_pending_sync) state.resume_pending_sync(state);
  return Json(nullptr);
}

CmdResult cloud_status(ShellState& state) {
  std::lock_guard lock(state.session_mutex);
  const auto& c = state.session.cloud;
  Json j = Json::object();
  j["connected"] = c.has_value();
  j["email"] = c ? Json(c->email) : Json(nullptr);
  j["online"] = c && c->online;
  return j;
}

CmdResult cloud_disconnect(ShellState& state) {
  std::optional<CloudConnection> dropped;
  {
    std::lock_guard lock(state.session_mutex);
    dropped.swap(state.session.cloud);
  }
  dropped.reset();
  auto saved = shell::update_config(state.config_file, [](shell::Config& c) { c.cloud.reset(); }, state.shell_env);
  if (!saved) return fail(saved.error());
  return Json(nullptr);
}

CmdResult debug_simulate_offline(ShellState& state) {
  std::vector<OpenDiskPtr> taken;
  {
    std::lock_guard lock(state.disks_mutex);
    for (auto it = state.open_disks.begin(); it != state.open_disks.end();) {
      if (it->first.first == "cloud" || it->first.first == "cloud-view") {
        taken.push_back(std::move(it->second));
        it = state.open_disks.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& disk : taken) (void)run_blocking([&disk] { disk.reset(); });

  std::lock_guard lock(state.session_mutex);
  Session& s = state.session;
  if (!s.cloud) return fail("Nessuna sessione cloud attiva da mettere offline.");
  if (!s.user_key) return fail("Sblocca prima lo spazio locale.");
  // The space stays under the key it was open with.
  auto key = std::make_shared<const SecretBytes>(s.cloud->core->user_key());
  auto offline = open_cloud_space_offline(state, std::move(key), s.cloud->email, s.chunks);
  if (!offline) return fail(offline.error());
  s.cloud = std::move(*offline);
  return Json(nullptr);
}

CmdResult cloud_server_get(ShellState& state) {
  return Json(shell::control_plane_url(shell::load_config(state.config_file, state.shell_env), state.shell_env));
}

CmdResult cloud_server_set(ShellState& state, const std::string& url) {
  {
    std::lock_guard lock(state.session_mutex);
    if (state.session.cloud) return fail("Disconnettiti dal cloud prima di cambiare l'indirizzo del server.");
  }
  const std::string text(shell::trim_blanks(url));
  // Plain http only reaches this machine's own services: a remote address
  // in the clear would carry the sign-in and the session's token.
  const bool ok = text.empty() || text.starts_with("https://") ||
                  (text.starts_with("http://") && cloud::check_cp_base_url(text).has_value());
  if (!ok) return fail(kLoopbackOrHttpsText);
  auto saved = shell::update_config(
      state.config_file,
      [&](shell::Config& c) {
        if (text.empty())
          c.cp_url_override.reset();
        else
          c.cp_url_override = text;
      },
      state.shell_env);
  if (!saved) return fail(saved.error());
  return Json(nullptr);
}

CmdResult cloud_server_reachable(ShellState& state) {
  const shell::Config config = shell::load_config(state.config_file, state.shell_env);
  if (!config.cloud) return Json(false);
  return Json(cloud::cp_health(shell::control_plane_url(config, state.shell_env), state.cp_options));
}

CmdResult cloud_probe(ShellState& state) {
  std::shared_ptr<cloud::CpSession> session;
  {
    std::lock_guard lock(state.session_mutex);
    if (state.session.cloud) session = state.session.cloud->session;
  }
  if (!session) return Json(false);
  // The same session on a client of its own, limited to 3 seconds.
  cloud::CpOptions options = session->options();
  options.limits.request = std::min(options.limits.request, options.limits.health);
  auto probe = cloud::CpSession::create(session->base_url(), session->token(), options);
  if (!probe) return Json(false);
  auto answer = probe->email_verification_status();
  return Json(answer.has_value() || answer.error().kind() != StorageErrorKind::Offline);
}

namespace {

constexpr std::string_view kConnectFirstText = "Connettiti a un account Velmora.";
constexpr std::string_view kOfflineVerifyText = "Sei offline: connettiti per verificare l'email.";

}  // namespace

CmdResult request_email_verification(ShellState& state) {
  std::lock_guard lock(state.session_mutex);
  const auto& c = state.session.cloud;
  if (!c) return fail(kConnectFirstText);
  if (!c->session) return fail(kOfflineVerifyText);
  if (auto sent = c->session->request_email_verification(c->email); !sent) return fail(sent.error().display());
  return Json(nullptr);
}

CmdResult confirm_email(ShellState& state, const std::string& code) {
  std::lock_guard lock(state.session_mutex);
  const auto& c = state.session.cloud;
  if (!c) return fail(kConnectFirstText);
  if (!c->session) return fail(kOfflineVerifyText);
  if (!c->session->confirm_email(code)) return fail("Codice non valido o scaduto.");
  return Json(nullptr);
}

CmdResult email_verified(ShellState& state) {
  std::lock_guard lock(state.session_mutex);
  const auto& c = state.session.cloud;
  if (!c) return fail(kConnectFirstText);
  if (!c->session) return fail("Sei offline.");
  auto verified = c->session->email_verification_status();
  if (!verified) return fail(verified.error().display());
  return Json(*verified);
}

}  // namespace velmora::commands
