#pragma once

// The shell's own commands whose bodies live here: version, diagnostics log,
// window options, drive-host availability, and the polled notices.

#include <expected>
#include <string>

#include "core/space/paths.hpp"
#include "shells/desktop/state/opener.hpp"
#include "types/result.hpp"

namespace velmora::shell {

class Dispatcher;

inline constexpr const char* kAppVersion = "0.46.0";
// Where the page's "install FUSE" banner sends the user.
inline constexpr const char* kFuseDownloadUrl = "https://github.com/libfuse/libfuse/releases/";

// Creates the log when missing and opens it, else its folder; the path, or
// "Impossibile creare il log: {}" / "Impossibile aprire il log: …" with the
// log's path (the opener's own text is in English and says nothing useful).
Result<std::string, std::string> open_diag_log(SystemOpener& opener,
                                                      const EnvLookup& env = process_env);

void register_shell_commands(Dispatcher& dispatcher);

}  // namespace velmora::shell
