/*
 * Writes diagnostic lines to a log file that is moved aside when full, and keeps the newest error
 * lines in memory. diag_ring_push sends a line to the process-wide ring and then to the file;
 * diag_account_event formats its own line and bypasses the ring. Both reach the file through
 * diag_append, which drops file errors.
 */
#include "core/space/diag.hpp"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "storage/env.hpp"
#include "types/bytes.hpp"
#include "types/text.hpp"

namespace velmora {

namespace {

// Takes an explicit length because a string_view need not end in a null character.
void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void diag_append(const std::filesystem::path& path, std::string_view line) {
  Env& env = *default_env();
  // The log names disks and accounts: owner-only, and never written through a link.
  if (path.has_parent_path()) (void)env.create_dirs(path.parent_path(), nullptr);

  // The size is tested before the append, so a log of 1048575 bytes still takes one more line and
  // may end above the limit. When stat gives no info, the append is tried directly.
  auto info = env.stat(path);
  if (info && info->size >= kDiagRotateBytes) {
    std::filesystem::path rotated = path;
    // Extends the file name itself, giving "velmora-diag.log.1"; one older generation is kept.
    rotated += ".1";
    (void)env.remove_file(rotated);
    if (!env.rename(path, rotated)) {
      // Could not move it aside: start over rather than grow without bound.
      (void)env.write_file(path, {}, {});
    }
  }
  (void)env.append_file(path, as_bytes(line));
}

void diag_append_line(const std::filesystem::path& path, std::string_view line) {
  diag_append(path, line);
}

std::string format_utc_time(std::uint64_t secs) {
  const std::uint64_t days = secs / 86400;
  const std::uint64_t sod = secs % 86400;
  // Civil date from a day count (proleptic Gregorian, eras of 400 years).
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  // Years here start on 1 March, which puts the leap day last. For 951782400: days 11016, z
  // 730484, era 4, doe 146096, yoe 399, doy 365, mp 11, giving day 29, month 2 and year 399 + 1600
  // + 1 = 2000.
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  // mp 0 is March; 10 and 11 are January and February, which belong to the next calendar year.
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  char buf[64];
  int n = std::snprintf(
      buf, sizeof buf, "%04llu-%02llu-%02llu %02llu:%02llu:%02llu UTC",
      static_cast<unsigned long long>(year), static_cast<unsigned long long>(month),
      static_cast<unsigned long long>(day), static_cast<unsigned long long>(sod / 3600),
      static_cast<unsigned long long>(sod / 60 % 60), static_cast<unsigned long long>(sod % 60));
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string format_diag_line(std::uint64_t secs, std::string_view tag, std::string_view text) {
  std::string line = "[";
  line += format_utc_time(secs);
  line += "] ";
  line += tag;
  line += ": ";
  line += text;
  line += '\n';
  return line;
}

void IncidentRing::push(std::string_view line) {
  count_.fetch_add(1, std::memory_order_acq_rel);
  std::string kept(trim_trailing_white_space(line));
  std::lock_guard lock(mu_);
  // With capacity 0 the loop below would hold on an empty deque (0 >= 0) and pop from it.
  if (capacity_ == 0) return;
  while (lines_.size() >= capacity_) lines_.pop_front();
  lines_.push_back(std::move(kept));
}

std::vector<std::string> IncidentRing::snapshot() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

IncidentRing& incident_ring() {
  static IncidentRing ring;
  return ring;
}

void diag_ring_push(const std::filesystem::path& path, std::string_view line) {
  // The ring comes first, so the line is kept in memory even when the file cannot be written.
  incident_ring().push(line);
  diag_append(path, line);
}

std::uint64_t diag_line_count() { return incident_ring().count(); }

std::vector<std::string> diag_ring_snapshot() { return incident_ring().snapshot(); }

std::uint64_t diag_now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

std::optional<std::filesystem::path> default_diag_file(const EnvLookup& env) {
  auto dir = product_dir(env);
  if (!dir) return std::nullopt;
  return *dir / kDiagFileName;
}

void diag_account_event(std::string_view event, std::string_view detail) {
  diag_account_event(event, detail, DiagEnvironment{});
}

void diag_account_event(std::string_view event, std::string_view detail,
                        const DiagEnvironment& environment) {
  if (!environment.env("VELMORA_DBG_LOG")) return;
  std::string text(event);
  text += ' ';
  text += detail;
  const std::string line = format_diag_line(environment.now_secs(), "account", text);

  std::optional<std::filesystem::path> file;
  if (auto named = environment.env("VELMORA_DIAG_FILE")) {
    file = std::filesystem::path(*named);
  } else {
    file = default_diag_file(environment.env);
  }
  // The stream is used when no file is known, not when writing to a chosen file fails.
  if (!file) {
    if (environment.to_stderr) {
      environment.to_stderr(line);
    } else {
      write_stderr(line);
    }
    return;
  }
  diag_append(*file, line);
}

}  // namespace velmora
