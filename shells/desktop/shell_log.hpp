#pragma once

// The shell's lines in the diagnostics log, the system-error mark, and small
// helpers that many commands share.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/space/paths.hpp"

namespace velmora {
class CoreError;
}

namespace velmora::shell {

// The product folder: "Velmora" under LOCALAPPDATA, else under the XDG data
// folder (never the temporary folder). With neither HOME nor any of those
// set, "Velmora" in the working folder.
std::filesystem::path shell_product_dir(const EnvLookup& env = process_env);

// VELMORA_DIAG_FILE when set (as given, even empty: every write then fails),
// else the product folder's "velmora-diag.log". Read at every call.
std::filesystem::path diag_log_path(const EnvLookup& env = process_env);
std::filesystem::path default_diag_log_path(const EnvLookup& env = process_env);

// "[timing] <text>\n", appended to the log; creates the file but not its
// folder; every failure is ignored.
void timing_log(std::string_view text, const EnvLookup& env = process_env);
// "[shell] <text>\n", only while VELMORA_DBG_LOG is set (an empty value
// counts). Callers never pass command arguments or results.
void debug_log(std::string_view text, const EnvLookup& env = process_env);
bool debug_log_enabled(const EnvLookup& env = process_env);

// U+0001 "SYS" U+0001: the page offers a diagnostic report for such texts.
inline constexpr std::string_view kSysMark = "\x01SYS\x01";
std::string sys_error(std::string_view text);
// The core form: the mark before the error's display text.
std::string sys_error(const CoreError& error);
bool is_sys_error(std::string_view text);

// The sign-in text for data written by a newer version: any text holding
// "formato dei dati" becomes the installation text; others pass unchanged.
std::string installation_format_message(std::string_view text);

// Whole seconds since 1970 (0 before it).
std::uint64_t unix_now();

// The close action, trimmed: "keep", "lock" or "quit"; anything else "keep".
std::string close_action_or_keep(std::string_view value);

// COMPUTERNAME when not blank, else the host name, else "Questo PC".
std::string device_name(const EnvLookup& env = process_env);

// Trims ASCII white space at both ends.
std::string_view trim_blanks(std::string_view text);

}  // namespace velmora::shell
