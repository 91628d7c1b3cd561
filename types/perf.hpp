#pragma once

// Timing lines of storage, engine, drive and network operations on the
// standard error stream: "VMPERF <seq> <label> key=value ...". Off unless
// VELMORA_PERF is set, non-empty and not "0"; while off a timed operation
// costs one atomic load at each end and formats nothing.
//
//   auto t0 = perf_now();
//   ...
//   if (t0) perf_line("router.put", {{"frags", n}, {"backends", b}, {"ct_len", len},
//                                   {"ms", perf_ms(t0)}});
//
// Build the field values only when perf_now() gave an instant (or
// perf_enabled() holds): perf_line checks the switch itself, but the
// arguments are evaluated before the call.

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

using PerfClock = std::chrono::steady_clock;
using PerfInstant = PerfClock::time_point;

// One item after the label: key=decimal, key=text, or a bare word ("hit").
class PerfField {
 public:
  template <std::integral I>
  PerfField(std::string_view key, I value)  // NOLINT: built from braces
      : key_(key), kind_(Kind::Number), number_(static_cast<std::uint64_t>(value)) {
    if constexpr (std::signed_integral<I>) {
      if (value < 0) {
        kind_ = Kind::Negative;
        number_ = 0 - number_;
      }
    }
  }
  PerfField(std::string_view key, std::string_view text)  // NOLINT
      : key_(key), kind_(Kind::Text), text_(text) {}
  PerfField(std::string_view key, const char* text)  // NOLINT
      : PerfField(key, std::string_view(text)) {}

  static PerfField word(std::string_view w) { return PerfField(w); }

  // Appends " key=value" (or " word").
  void append_to(std::string& line) const;

 private:
  enum class Kind : std::uint8_t { Number, Negative, Text, Word };
  explicit PerfField(std::string_view w) : kind_(Kind::Word), text_(w) {}

  std::string_view key_;
  Kind kind_;
  std::uint64_t number_ = 0;
  std::string_view text_;
};

// "VMPERF <seq> <label>" and the fields, with the line end.
std::string perf_format_line(std::uint64_t seq, std::string_view label,
                             std::initializer_list<PerfField> fields);

// The three-state switch: 0 not yet read, 1 on, 2 off. The variable is read
// at the first question and never again.
class PerfSwitch {
 public:
  using EnvReader = const char* (*)(const char* name);
  constexpr explicit PerfSwitch(EnvReader env) : env_(env) {}

  bool enabled() {
    std::uint8_t s = state_.load(std::memory_order_relaxed);
    if (s != 0) return s == 1;
    return read();
  }

 private:
  bool read();

  EnvReader env_;
  std::atomic<std::uint8_t> state_{0};
};

// A switch, its line counter and the descriptor that lines go to. The process
// has one (over the real environment and standard error); tests build their
// own.
class PerfLog {
 public:
  constexpr PerfLog(PerfSwitch::EnvReader env, int fd) : switch_(env), fd_(fd) {}

  bool enabled() { return switch_.enabled(); }
  // The counter before this call; it grows by one.
  std::uint64_t count() { return counter_.fetch_add(1, std::memory_order_relaxed); }
  // Only when enabled: numbers the line and writes it in one write.
  void line(std::string_view label, std::initializer_list<PerfField> fields);

 private:
  PerfSwitch switch_;
  std::atomic<std::uint64_t> counter_{0};
  int fd_;
};

// The process-wide log over VELMORA_PERF and standard error.
PerfLog& perf_log();

namespace detail {
extern PerfLog g_perf_log;
}

inline bool perf_enabled() { return detail::g_perf_log.enabled(); }

inline std::optional<PerfInstant> perf_now() {
  if (!perf_enabled()) return std::nullopt;
  return PerfClock::now();
}

// Whole milliseconds from `from` to `to`, truncated; 0 when `to` is earlier.
inline std::uint64_t perf_ms_between(PerfInstant from, PerfInstant to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// Milliseconds since the instant; 0 for none.
inline std::uint64_t perf_ms(std::optional<PerfInstant> start) {
  return start ? perf_ms_between(*start, PerfClock::now()) : 0;
}

inline std::uint64_t perf_count() { return detail::g_perf_log.count(); }

// The id itself up to 12 bytes; else "…" and its last 10 bytes (fewer when
// those would start inside a multi-byte character).
std::string perf_short_id(std::string_view id);

inline void perf_line(std::string_view label, std::initializer_list<PerfField> fields) {
  detail::g_perf_log.line(label, fields);
}

}  // namespace velmora
