/*
 * Decides once whether timing lines are on, builds each line as one string and writes it to a
 * descriptor. PerfLog::line asks the switch first, then takes a number, has perf_format_line join
 * the fields through append_to, and writes the result. Threads share the switch and the counter
 * through relaxed atomics.
 */
#include "types/perf.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace velmora {

namespace {
void append_decimal(std::string& out, std::uint64_t v) {
  // Twenty digits hold the largest 64-bit value, 18446744073709551615, so to_chars cannot run out
  // of room.
  char buf[20];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

const char* process_env(const char* name) { return std::getenv(name); }
}  // namespace

namespace detail {
// Constant-initialized, so static constructors elsewhere can already log through it.
constinit PerfLog g_perf_log{&process_env, STDERR_FILENO};
}

PerfLog& perf_log() { return detail::g_perf_log; }

void PerfField::append_to(std::string& line) const {
  line += ' ';
  if (kind_ == Kind::Word) {
    line += text_;
    return;
  }
  line += key_;
  line += '=';
  switch (kind_) {
    // number_ holds the magnitude here: -3 is stored as 3 and gets its sign now.
    case Kind::Negative:
      line += '-';
      [[fallthrough]];
    case Kind::Number:
      append_decimal(line, number_);
      break;
    default:
      line += text_;
  }
}

std::string perf_format_line(std::uint64_t seq, std::string_view label,
                             std::initializer_list<PerfField> fields) {
  std::string line;
  line.reserve(64 + label.size() + 24 * fields.size());
  line += "VMPERF ";
  append_decimal(line, seq);
  line += ' ';
  line += label;
  for (const auto& f : fields) f.append_to(line);
  line += '\n';
  return line;
}

bool PerfSwitch::read() {
  const char* v = env_("VELMORA_PERF");
  // The null test comes first because a string_view must not be built from a null pointer.
  bool on = v != nullptr && v[0] != '\0' && std::string_view(v) != "0";
  // Racing first readers store the same value.
  state_.store(on ? 1 : 2, std::memory_order_relaxed);
  return on;
}

void PerfLog::line(std::string_view label, std::initializer_list<PerfField> fields) {
  if (!enabled()) return;
  // count() runs after the switch test, so a disabled log uses up no numbers.
  std::string text = perf_format_line(count(), label, fields);
  // One write per line, so lines of different threads never mix; a failed
  // write is ignored.
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string perf_short_id(std::string_view id) {
  if (id.size() <= 12) return std::string(id);
  // For 13 bytes `from` is 3, which leaves the last ten.
  std::size_t from = id.size() - 10;
  // Skip continuation bytes so the cut lands on a character boundary.
  while (from < id.size() && (static_cast<unsigned char>(id[from]) & 0xC0) == 0x80) ++from;
  std::string out = "\u2026";
  out += id.substr(from);
  return out;
}

}  // namespace velmora
