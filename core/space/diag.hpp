#pragma once

// The diagnostics log shared by the core, the drive host and the shell, and
// the in-memory ring of the drive host's newest error lines that error reports
// carry. Logging never fails its caller: every file error is swallowed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/space/paths.hpp"

namespace velmora {

inline constexpr const char* kDiagFileName = "velmora-diag.log";
// A log of this many bytes or more is moved aside to "<path>.1" before the
// next line is written.
inline constexpr std::uintmax_t kDiagRotateBytes = 1048576;
inline constexpr std::size_t kIncidentRingCapacity = 50;

// Appends `line` as given (the caller supplies the line feed), first moving
// a full log aside. Creates missing parent folders.
void diag_append(const std::filesystem::path& path, std::string_view line);
// The same append, for the drive host's ordinary lines.
void diag_append_line(const std::filesystem::path& path, std::string_view line);

// "YYYY-MM-DD hh:mm:ss UTC" for whole seconds since 1970-01-01 00:00:00 UTC.
std::string format_utc_time(std::uint64_t secs);
// "[<time>] <tag>: <text>\n".
std::string format_diag_line(std::uint64_t secs, std::string_view tag, std::string_view text);

// The newest error lines, oldest first, and a count of every line pushed.
class IncidentRing {
 public:
  explicit IncidentRing(std::size_t capacity = kIncidentRingCapacity) : capacity_(capacity) {}

  // Counts the line, then stores it without its trailing white space.
  void push(std::string_view line);
  // Read without the mutex: may count a line not yet stored.
  std::uint64_t count() const { return count_.load(std::memory_order_acquire); }
  std::vector<std::string> snapshot() const;

 private:
  std::size_t capacity_;
  std::atomic<std::uint64_t> count_{0};
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

// The process-wide ring that the free functions below use.
IncidentRing& incident_ring();

// Counts and keeps the line in the process-wide ring, then appends it.
void diag_ring_push(const std::filesystem::path& path, std::string_view line);
std::uint64_t diag_line_count();
std::vector<std::string> diag_ring_snapshot();

// Whole seconds since 1970 from the system clock; 0 before 1970.
std::uint64_t diag_now_secs();

// "velmora-diag.log" in the product folder, when one is known.
std::optional<std::filesystem::path> default_diag_file(const EnvLookup& env = process_env);

// What an account line reads from the process; tests supply their own.
struct DiagEnvironment {
  EnvLookup env = process_env;
  std::function<std::uint64_t()> now_secs = diag_now_secs;
  std::function<void(std::string_view)> to_stderr;  // empty: the standard error stream
};

// "[<time>] account: <event> <detail>\n", only while VELMORA_DBG_LOG is set
// (to any value), into VELMORA_DIAG_FILE when set, else the default log file,
// else the standard error stream. Not an incident.
void diag_account_event(std::string_view event, std::string_view detail);
void diag_account_event(std::string_view event, std::string_view detail,
                        const DiagEnvironment& environment);

}  // namespace velmora
