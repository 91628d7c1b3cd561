/*
 * Appends tagged lines to the diagnostics log and supplies small text, clock and device-name
 * helpers. A log call works out its path anew from the environment lookup it is given, then opens,
 * writes and closes the file, so no descriptor or path is kept between calls. Failures on that way
 * end the write without telling the caller. The helpers hold no state either: they work on their
 * argument, the environment or the system, and fall back to a fixed value where nothing usable is
 * found.
 */
#include "shells/desktop/shell_log.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "core/records/core_error.hpp"

namespace velmora::shell {

namespace {

// One append of a whole line; the file is created when missing (0600), its
// folder is not.
void append_line(const std::filesystem::path& path, std::string_view prefix,
                 std::string_view text) {
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix).append(text).push_back('\n');
  // One write keeps the line whole beside the core's writers.
  std::string_view rest = line;
  // A short write leaves a remainder, which the next turn appends; an error or a zero count gives
  // up and keeps what has already been written.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace

// The result points into the caller's text, so it must not outlive it.
std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  // For " quit " first is 1 and last is 4, which gives 4 characters.
  return text.substr(first, last - first + 1);
}

std::filesystem::path shell_product_dir(const EnvLookup& env) {
  if (auto dir = product_dir(env)) return *dir;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // The error_code overload does not report failure by throwing; an unreadable working folder then
  // gives "./Velmora".
  return (ec ? std::filesystem::path(".") : cwd) / "Velmora";
}

std::filesystem::path default_diag_log_path(const EnvLookup& env) {
  return shell_product_dir(env) / "velmora-diag.log";
}

std::filesystem::path diag_log_path(const EnvLookup& env) {
  if (auto file = env("VELMORA_DIAG_FILE")) return std::filesystem::path(*file);
  return default_diag_log_path(env);
}

void timing_log(std::string_view text, const EnvLookup& env) {
  append_line(diag_log_path(env), "[timing] ", text);
}

bool debug_log_enabled(const EnvLookup& env) { return env("VELMORA_DBG_LOG").has_value(); }

void debug_log(std::string_view text, const EnvLookup& env) {
  if (!debug_log_enabled(env)) return;
  append_line(diag_log_path(env), "[shell] ", text);
}

std::string sys_error(std::string_view text) {
  std::string out;
  out.reserve(kSysMark.size() + text.size());
  out.append(kSysMark).append(text);
  return out;
}

std::string sys_error(const CoreError& error) { return sys_error(error.display()); }

bool is_sys_error(std::string_view text) { return text.starts_with(kSysMark); }

std::string installation_format_message(std::string_view text) {
  // The match is case-sensitive and may sit anywhere in the text.
  if (text.find("formato dei dati") != std::string_view::npos) {
    return "I dati di questa installazione non sono leggibili da questa versione di Velmora: "
           "probabilmente sono stati usati con una versione più recente. Aggiorna l'app e riprova.";
  }
  return std::string(text);
}

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A negative count cast to unsigned would wrap to a huge number.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string close_action_or_keep(std::string_view value) {
  const std::string_view v = trim_blanks(value);
  if (v == "keep" || v == "lock" || v == "quit") return std::string(v);
  return "keep";
}

std::string device_name(const EnvLookup& env) {
  if (auto name = env("COMPUTERNAME")) {
    const std::string_view trimmed = trim_blanks(*name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host) == 0) {
    // A truncated host name may come back without its terminator, so the last byte is set again.
    host[HOST_NAME_MAX] = '\0';
    const std::string_view trimmed = trim_blanks(host);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "Questo PC";
}

}  // namespace velmora::shell
