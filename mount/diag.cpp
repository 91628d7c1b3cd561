/*
 * Writes the drive host's diagnostic lines and makes the labels that stand in for paths. The short
 * overloads pass one process-wide environment to the full ones. Ordinary and error lines look up
 * the log file through that environment and give up without one; they differ in the switch test
 * and in where the finished line goes.
 */
#include "mount/diag.hpp"

#include <cstdio>
#include <mutex>

#include "crypto/random.hpp"
#include "crypto/siphash.hpp"

namespace velmora {

namespace {

const MountDiagEnvironment& process_environment() {
  static const MountDiagEnvironment environment;
  return environment;
}

}  // namespace

void mount_diag(std::string_view tag, std::string_view text) {
  mount_diag(tag, text, process_environment());
}

void mount_diag(std::string_view tag, std::string_view text,
                const MountDiagEnvironment& environment) {
  if (!mount_diag_on(environment)) return;
  auto file = default_diag_file(environment.env);
  if (!file) return;
  diag_append_line(*file, format_diag_line(environment.now_secs(), tag, text));
}

bool mount_diag_on() { return mount_diag_on(process_environment()); }

bool mount_diag_on(const MountDiagEnvironment& environment) {
  return environment.env("VELMORA_DBG_LOG").has_value();
}

void mount_diag_error(std::string_view tag, std::string_view text) {
  mount_diag_error(tag, text, process_environment());
}

void mount_diag_error(std::string_view tag, std::string_view text,
                      const MountDiagEnvironment& environment) {
  auto file = default_diag_file(environment.env);
  if (!file) return;
  diag_ring_push(*file, format_diag_line(environment.now_secs(), tag, text));
}

const PathLabelKeys& path_label_keys() {
  // A function-local static is initialised once even when threads race here, so every caller gets
  // the same keys.
  static const PathLabelKeys keys = [] {
    std::uint8_t bytes[16];
    fill_random(bytes);
    PathLabelKeys k;
    // Reads both keys little-endian, from the last byte down: bytes 00 01 .. 07 give k0 =
    // 0x0706050403020100.
    for (int i = 7; i >= 0; --i) {
      k.k0 = (k.k0 << 8) | bytes[i];
      k.k1 = (k.k1 << 8) | bytes[8 + i];
    }
    return k;
  }();
  return keys;
}

std::string path_label(std::string_view path) { return path_label(path, path_label_keys()); }

std::string path_label(std::string_view path, const PathLabelKeys& keys) {
  std::uint64_t h = siphash13(keys.k0, keys.k1,
                              std::span<const std::uint8_t>(
                                  reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
  // Five characters, eight digits and the terminator take 14 of the 16 bytes.
  char text[16];
  std::snprintf(text, sizeof text, "file#%08x", static_cast<unsigned>(h & 0xffffffffu));
  return text;
}

}  // namespace velmora
