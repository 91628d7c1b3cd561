#pragma once

// The drive host's diagnostic lines. Ordinary lines are written only while
// VELMORA_DBG_LOG is set (to any value, empty included); error lines always,
// and they also go into the incident ring. Both go to "velmora-diag.log" in
// the product folder; with no product folder known nothing is written, error
// lines included. A file never appears in a line of this host by its path or
// name, only by its label (path_label). Safe to call from any thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/space/diag.hpp"
#include "core/space/paths.hpp"
#include "platform/winfsp/status.hpp"

namespace velmora {

// What the lines read from the process; tests supply their own.
struct MountDiagEnvironment {
  EnvLookup env = process_env;
  std::function<std::uint64_t()> now_secs = diag_now_secs;
};

void mount_diag(std::string_view tag, std::string_view text);
void mount_diag(std::string_view tag, std::string_view text,
                const MountDiagEnvironment& environment);
// Whether ordinary lines are written now: callers whose text costs something
// to put together ask first.
bool mount_diag_on();
bool mount_diag_on(const MountDiagEnvironment& environment);
void mount_diag_error(std::string_view tag, std::string_view text);
void mount_diag_error(std::string_view tag, std::string_view text,
                      const MountDiagEnvironment& environment);

// The keys of the labels: chosen at random once per process, so labels are
// stable within one run and differ between runs.
struct PathLabelKeys {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};
const PathLabelKeys& path_label_keys();

// "file#" and the low 32 bits of the SipHash-1-3 of the path's bytes, as eight
// lower-case hexadecimal digits.
std::string path_label(std::string_view path);
std::string path_label(std::string_view path, const PathLabelKeys& keys);

// The error line of a failed callback: "<label> : <error text>" under `tag`;
// the answer is always STATUS_INVALID_DEVICE_REQUEST. Callbacks that answer a
// more precise status test the error before they come here.
template <class Error>
winfsp::NtStatus log_callback_error(std::string_view tag, std::string_view path,
                                    const Error& error) {
  mount_diag_error(tag, path_label(path) + " : " + error.display());
  return winfsp::STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace velmora
