/*
 * Supplies the command bodies for version, diagnostics log, window options, drive-host check and
 * notices, and registers them by name on the dispatcher. Each lambda is a thin adapter: it takes
 * what it needs from the command context, calls one function and passes on either its value or its
 * error text. Setters answer null on success.
 */
#include "shells/desktop/commands/shell/shell_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include "shells/desktop/text_format.hpp"
#include <system_error>

#include "core/engine/engine.hpp"
#include "platform/winfsp/winfsp.hpp"
#include "shells/desktop/state/app_state.hpp"
#include "shells/desktop/dispatch/dispatcher.hpp"
#include "shells/desktop/state/settings.hpp"
#include "shells/desktop/shell_log.hpp"
#include "types/result.hpp"

namespace velmora::shell {

// Success always carries the log's path, even when only its folder could be opened.
Result<std::string, std::string> open_diag_log(SystemOpener& opener, const EnvLookup& env) {
  const std::filesystem::path path = diag_log_path(env);
  std::error_code ec;
  // The error code is not looked at: if the folder is still missing, the open below fails and
  // reports why.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  // The link itself is examined, so a dangling symbolic link counts as present and nothing is
  // created through it.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    // O_EXCL never truncates or follows an existing entry, and 0600 keeps the log to its owner.
    // EEXIST means that something else created it after the check, which is as good as creating it
    // here.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      return std::unexpected(str_format("Impossibile creare il log: {}",
                                         std::generic_category().message(errno)));
    }
    if (fd >= 0) ::close(fd);
  }
  if (!opener.open_path(path)) {
    // A bare file name has no parent, so the path itself is tried again.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : path;
    if (auto second = opener.open_path(folder); !second) {
      return std::unexpected(str_format("Impossibile aprire il log: nessun programma lo apre; si trova in {}", path.string()));
    }
  }
  return path.string();
}

void register_shell_commands(Dispatcher& d) {
  d.add("app_version", [](CommandContext&) -> CommandResult { return kAppVersion; });
  d.add("open_diag_log", [](CommandContext& ctx) -> CommandResult {
    auto path = open_diag_log(ctx.app.opener());
    if (!path) return std::unexpected(path.error());
    return *path;
  });
  d.add("close_action_get", [](CommandContext& ctx) -> CommandResult {
    return close_action_get(ctx.state.config_path());
  });
  d.add("close_action_set", [](CommandContext& ctx, std::string action) -> CommandResult {
    if (auto ok = close_action_set(ctx.state.config_path(), action); !ok) {
      return std::unexpected(ok.error());
    }
    return nullptr;
  });
  d.add("lock_on_suspend_get", [](CommandContext& ctx) -> CommandResult {
    return lock_on_suspend_get(ctx.state.config_path());
  });
  d.add("lock_on_suspend_set", [](CommandContext& ctx, bool enabled) -> CommandResult {
    if (auto ok = lock_on_suspend_set(ctx.state.config_path(), enabled); !ok) {
      return std::unexpected(ok.error());
    }
    return nullptr;
  });
  d.add("winfsp_installed",
        [](CommandContext&) -> CommandResult { return winfsp::host_is_installed(); });
  d.add("open_winfsp_download", [](CommandContext& ctx) -> CommandResult {
    (void)ctx.app.opener().open_url(kFuseDownloadUrl);  // failures are not reported
    return nullptr;
  });
  d.add("offline_notice",
        [](CommandContext&) -> CommandResult { return take_offline_notice(); });
  d.add("reclaim_active", [](CommandContext& ctx) -> CommandResult {
    // Relaxed is enough because the flag is only reported and no other data is read on the
    // strength of it.
    return ctx.state.reclaim_running->load(std::memory_order_relaxed);
  });
}

}  // namespace velmora::shell
