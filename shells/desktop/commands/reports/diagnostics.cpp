/*
 * Stores the user's diagnostic consent, builds and sends error reports, and polls for new
 * incidents. A report is assembled from the ring of recent log lines, each shortened and scrubbed,
 * plus the build identity and two ids; it then goes through the service session if there is one,
 * or to the configured address. Settings are read again from disk by each command, so a changed
 * consent takes effect without a restart. The watcher sends no report itself: it emits an event to
 * the page from its own thread.
 */
#include "shells/desktop/commands/reports/diagnostics.hpp"

#include <random>

#include "core/space/diag.hpp"
#include "shells/desktop/state/app_state.hpp"
#include "shells/desktop/dispatch/framework.hpp"
#include "shells/desktop/state/settings.hpp"
#include "shells/desktop/shell_log.hpp"

#ifndef VELMORA_SOURCE_REVISION
// Used when the build defines no revision; it has seven digits, the length build_commit cuts to.
#define VELMORA_SOURCE_REVISION "0000000"
#endif

namespace velmora::commands {

namespace {

// Each thread seeds its own generator from two 32-bit draws, so callers need no lock.
std::uint64_t thread_random64() {
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }()};
  return gen();
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The byte length of the first `max` code points.
std::size_t prefix_bytes(std::string_view text, std::size_t max) {
  // The cut falls on the first byte of a code point, so a multi-byte character is not split. With
  // "aéb" and max 2, the bytes are a, two for é, and b; the second byte of é is skipped and the
  // result is 3.
  std::size_t points = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
    if (points == max) return i;
    ++points;
  }
  return text.size();
}

constexpr std::string_view kOmitted = "<omitted>";

// Opening and closing marks of a quoted name: straight, curly and angle quotes.
struct QuotePair {
  std::string_view open;
  std::string_view close;
};
constexpr QuotePair kQuotes[] = {{"\"", "\""}, {"\u201C", "\u201D"}, {"\u00AB", "\u00BB"}};

// Replaces each closed quotation, marks included, with the placeholder. The search for the closing
// mark starts after the opening one because straight quotes use the same character for both. An
// opening mark without a partner is copied as ordinary text.
std::string omit_quoted(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    for (const auto& q : kQuotes) {
      if (text.substr(i).starts_with(q.open)) {
        const std::size_t end = text.find(q.close, i + q.open.size());
        if (end != std::string_view::npos) {
          out += kOmitted;
          i = end + q.close.size();
          replaced = true;
        }
        break;
      }
    }
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

bool looks_like_email(std::string_view piece) {
  const std::size_t at = piece.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const std::size_t dot = piece.find('.', at + 2);
  return dot != std::string_view::npos && dot + 1 < piece.size();
}

std::string fail_text(const StorageError& e) { return e.display(); }

}  // namespace

std::string build_commit() {
  std::string rev = VELMORA_SOURCE_REVISION;
  return rev.substr(0, 7);
}

ReportContext default_report_context(std::filesystem::path settings_path) {
  ReportContext ctx;
  ctx.settings_path = std::move(settings_path);
  ctx.now_secs = [] { return shell::unix_now(); };
  ctx.random64 = thread_random64;
  ctx.service_session = [] { return std::optional<cloud::CpSession>{}; };
  ctx.ring = [] { return diag_ring_snapshot(); };
  return ctx;
}

// Fills the string from its last digit, four bits at a time, so 0x1F gives fourteen zeros followed
// by "1f".
std::string hex64(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
  return out;
}

std::string ensure_install_id(const ReportContext& ctx) {
  const shell::Config config = shell::load_config(ctx.settings_path, ctx.env);
  if (!config.install_id.empty()) return config.install_id;
  // Two separate statements fix the order of the draws; inside one expression the operands of +
  // could be evaluated in either order.
  const std::uint64_t first = ctx.random64();
  const std::uint64_t second = ctx.random64();
  const std::string id = hex64(first) + hex64(second);
  // Unwritable settings: the id still serves this report; the next makes another.
  (void)shell::update_config(ctx.settings_path, [&](shell::Config& c) { c.install_id = id; }, ctx.env);
  return id;
}

// The static is initialised once even when threads race for it. Error reports and ratings of the
// same run therefore carry the same id.
std::string current_incident_id() {
  static const std::string id = hex64(thread_random64());
  return id;
}

std::string cap_report_line(std::string_view line) {
  return std::string(line.substr(0, prefix_bytes(line, kReportLineMax)));
}

std::string scrub_report_text(std::string_view text) {
  // Quotations go first because a quoted name may contain spaces, and splitting would break it
  // into pieces that no longer look like a name.
  const std::string unquoted = omit_quoted(text);
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t space = unquoted.find(' ', start);
    const std::string_view piece =
        std::string_view(unquoted).substr(start, space == std::string::npos ? std::string::npos : space - start);
    // One space goes back before each piece but the first. Consecutive spaces produce empty
    // pieces, so the original spacing survives.
    if (start > 0) out.push_back(' ');
    if (piece.starts_with("file#")) {
      out += piece;
    } else if (piece.find_first_of("/\\") != std::string_view::npos || looks_like_email(piece)) {
      out += kOmitted;
    } else {
      out += piece;
    }
    if (space == std::string::npos) break;
    start = space + 1;
  }
  return out;
}

cloud::ErrorReport build_error_report(const ReportContext& ctx, const std::string& install_id,
                                      const std::optional<std::string>& context) {
  cloud::ErrorReport report;
  report.schema = 1;
  report.ts = ctx.now_secs();
  std::vector<std::string> ring = ctx.ring();
  const std::size_t skip = ring.size() > kReportRingLines ? ring.size() - kReportRingLines : 0;
  for (std::size_t i = skip; i < ring.size(); ++i) {
    report.lines.push_back(scrub_report_text(cap_report_line(ring[i])));
  }
  // The context comes after the ring lines. Its label is added after the cut, so it does not count
  // towards the limit.
  if (context) report.lines.push_back(scrub_report_text("errore: " + cap_report_line(*context)));
  report.app_version = kAppVersion;
  report.os = kBuildOs;
  report.arch = kBuildArch;
  report.build = kBuildProfile;
  report.install_id = install_id;
  report.incident_id = current_incident_id();
  report.commit = build_commit();
  return report;
}

CmdResult diag_consent_get(const ReportContext& ctx) {
  const shell::Config config = shell::load_config(ctx.settings_path, ctx.env);
  return Json(config.diag_consent.empty() ? std::string("unset") : config.diag_consent);
}

// The mode must match one of the three words exactly. Storing "unset" has the same effect on the
// watcher as an empty setting: both lead to the question.
CmdResult diag_consent_set(const ReportContext& ctx, const std::string& mode) {
  if (mode != "auto" && mode != "manual" && mode != "unset") {
    return std::unexpected(std::string(kBadConsentText));
  }
  auto saved = shell::update_config(ctx.settings_path, [&](shell::Config& c) { c.diag_consent = mode; }, ctx.env);
  // Unlike the installation id, a consent that could not be saved is reported to the caller, since
  // the choice would be lost.
  if (!saved) return std::unexpected(saved.error());
  return Json(nullptr);
}

CmdResult send_diag_report(const ReportContext& ctx, const std::optional<std::string>& context) {
  const std::string install_id = ensure_install_id(ctx);
  const cloud::ErrorReport report = build_error_report(ctx, install_id, context);
  // The sign-in lock is held only inside the copy: the call runs without it.
  const std::optional<cloud::CpSession> session = ctx.service_session();
  StorageResult<void> sent;
  if (session) {
    sent = session->send_error_report(report);
  } else {
    const shell::Config config = shell::load_config(ctx.settings_path, ctx.env);
    sent = cloud::cp_send_error_report(shell::control_plane_url(config, ctx.env), report, ctx.cp_options);
  }
  if (!sent) return std::unexpected(fail_text(sent.error()));
  return Json(nullptr);
}

// The starting count is taken here, so incidents from before construction are not announced.
// Members are initialised in declaration order, so count_ must stay declared before last_seen_.
IncidentWatcher::IncidentWatcher(std::filesystem::path settings_path,
                                 std::function<std::uint64_t()> count, Emit emit, EnvLookup env)
    : settings_path_(std::move(settings_path)),
      count_(std::move(count)),
      emit_(std::move(emit)),
      env_(std::move(env)),
      last_seen_(count_()) {}

void IncidentWatcher::check() {
  const std::uint64_t now = count_();
  if (now <= last_seen_) return;
  // The mark moves before the consent is read, so growth seen under "manual" is not announced
  // later if the user switches to "auto". A jump from 3 to 7 gives a single event.
  last_seen_ = now;
  const std::string consent = shell::load_config(settings_path_, env_).diag_consent;
  if (consent == "auto") {
    emit_("diag-auto-send");
  } else if (consent != "manual" && !asked_) {
    asked_ = true;
    emit_("diag-consent-needed");
  }
}

// The wait comes before the check, so the first check happens one full period after the start. The
// mutex is released during the check, which lets the destructor set stop_ without waiting for file
// access. The thread starts in the body because it uses the mutex, the condition variable and the
// flag, which must already exist.
IncidentWatchTask::IncidentWatchTask(IncidentWatcher watcher, std::chrono::milliseconds period) {
  thread_ = std::thread([this, watcher = std::move(watcher), period]() mutable {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, period, [this] { return stop_; })) {
      lock.unlock();
      watcher.check();
      lock.lock();
    }
  });
}

IncidentWatchTask::~IncidentWatchTask() {
  {
    // Setting the flag under the mutex prevents a lost wake-up between the thread's test of stop_
    // and its sleep. The join then waits for a check in progress, so no event is emitted once
    // destruction is over.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::unique_ptr<IncidentWatchTask> start_incident_watcher(shell::App& app) {
  // The thread keeps a bare pointer, so the application must outlive the returned task.
  shell::App* handle = &app;
  return std::make_unique<IncidentWatchTask>(IncidentWatcher(
      app.state().config_path(), [] { return diag_line_count(); },
      [handle](std::string_view event) {
        // A failed emit is ignored; the watcher goes on.
        try {
          // An exception leaving the thread's function would terminate the whole program.
          handle->emit(event, nullptr);
        } catch (...) {
        }
      }));
}

}  // namespace velmora::commands
