#pragma once

// Diagnostic consent, error reports and the incident watcher; the shared
// pieces of the report commands (installation id, incident id, the service
// session or the anonymous address) that feedback uses too.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cloud/cp_client.hpp"
#include "cloud/records.hpp"
#include "core/space/paths.hpp"
#include "shells/desktop/state/app_state.hpp"

namespace velmora::shell {
class App;
}

namespace velmora::commands {

// The build identity the reports carry.
inline constexpr std::string_view kAppVersion = "0.46.0";
inline constexpr std::string_view kBuildOs = "windows";
inline constexpr std::string_view kBuildArch = "x86_64";
inline constexpr std::string_view kBuildProfile = "debug";
// Seven lower-case hexadecimal digits of the revision this program was built from.
std::string build_commit();

inline constexpr std::string_view kBadConsentText = "Modalità di consenso non valida.";
inline constexpr std::size_t kReportLineMax = 500;
inline constexpr std::size_t kReportRingLines = 50;

// What the report and feedback commands read besides their arguments; every
// member has the program's own value, tests replace them.
struct ReportContext {
  std::filesystem::path settings_path;
  EnvLookup env = process_env;
  std::function<std::uint64_t()> now_secs;
  // The thread-local generator's next 64-bit value.
  std::function<std::uint64_t()> random64;
  // A copy of the current cloud connection's service session, taken under
  // the sign-in lock and released at once; nothing without one.
  std::function<std::optional<cloud::CpSession>()> service_session;
  std::function<std::vector<std::string>()> ring;
  cloud::CpOptions cp_options;
};
// The program's context over a settings file (the copied session is none
// until a cloud connection provides one).
ReportContext default_report_context(std::filesystem::path settings_path);

// 16 lower-case hexadecimal digits, leading zeros kept.
std::string hex64(std::uint64_t value);
// The stored installation id, or a new one (stored when the file can be
// written; used either way).
std::string ensure_install_id(const ReportContext& ctx);
// Made once per run from the process's generator.
std::string current_incident_id();

// The first 500 code points of a line.
std::string cap_report_line(std::string_view line);
// Keeps paths, e-mail addresses and quoted names out of a report: quoted
// spans become "<omitted>", then each space-separated piece that holds "/",
// "\" or an e-mail address does too (pieces starting "file#" are kept).
std::string scrub_report_text(std::string_view text);
cloud::ErrorReport build_error_report(const ReportContext& ctx, const std::string& install_id,
                                      const std::optional<std::string>& context);

CmdResult diag_consent_get(const ReportContext& ctx);
CmdResult diag_consent_set(const ReportContext& ctx, const std::string& mode);
CmdResult send_diag_report(const ReportContext& ctx, const std::optional<std::string>& context);

// Watches the incident count and tells the page: "diag-auto-send" at every
// growth under "auto", one "diag-consent-needed" per run when the consent is
// not answered, nothing under "manual".
class IncidentWatcher {
 public:
  using Emit = std::function<void(std::string_view event)>;
  IncidentWatcher(std::filesystem::path settings_path, std::function<std::uint64_t()> count,
                  Emit emit, EnvLookup env = process_env);
  // One check of the count (what every period does).
  void check();

 private:
  std::filesystem::path settings_path_;
  std::function<std::uint64_t()> count_;
  Emit emit_;
  EnvLookup env_;
  std::uint64_t last_seen_;
  bool asked_ = false;
};

inline constexpr std::chrono::seconds kIncidentPeriod{5};

// Runs a watcher's check every period on a thread of its own until stopped
// or destroyed.
class IncidentWatchTask {
 public:
  IncidentWatchTask(IncidentWatcher watcher, std::chrono::milliseconds period = kIncidentPeriod);
  ~IncidentWatchTask();
  IncidentWatchTask(const IncidentWatchTask&) = delete;
  IncidentWatchTask& operator=(const IncidentWatchTask&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// The program's watcher over the process's incident count, telling the page
// through the application handle; it stops when the task is destroyed.
std::unique_ptr<IncidentWatchTask> start_incident_watcher(shell::App& app);

}  // namespace velmora::commands
