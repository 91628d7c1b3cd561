#pragma once

// The settings file "config.json" in the product folder. No settings object
// is kept in memory: every reader loads the file again, every change is a
// read-modify-write of the whole file through update_config, which one
// process-wide lock serialises. A save writes a temporary sibling, flushes it
// and renames it over the file, so a reader never sees it torn. A file that
// cannot be read is kept beside as "config.json.bad" before the first save
// replaces it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/space/paths.hpp"
#include "storage/env.hpp"
#include "types/result.hpp"

namespace velmora::shell {

struct CloudLink {
  std::string cp_url;
  std::string email;
  bool operator==(const CloudLink&) const = default;
};

struct Config {
  std::string space_dir;
  std::optional<CloudLink> cloud;
  std::optional<std::string> cp_url_override;
  std::optional<std::uint64_t> snapshot_interval_secs;
  std::string install_id;
  std::string diag_consent;
  std::string feedback_last_version;
  bool feedback_optout = false;
  std::optional<float> feedback_survey_rate;
  std::string close_action;
  bool lock_on_suspend = false;
  bool operator==(const Config&) const = default;
};

// The built-in address of the vendor's service; VELMORA_CP_URL replaces it.
inline constexpr std::string_view kBuiltinControlPlaneUrl = "https://api.velmora.app";

std::filesystem::path config_path(const EnvLookup& env = process_env);
std::filesystem::path default_space_dir(const EnvLookup& env = process_env);
Config default_config(const EnvLookup& env = process_env);

// One JSON object into Config; nothing when the text is not one object, has
// a key twice, a value of the wrong type or out of range, no `space_dir`, or
// a `cloud` without `cp_url` or `email`. Unknown keys are skipped.
std::optional<Config> parse_config(std::string_view text);
// The pretty-printed text a save writes.
std::string serialize_config(const Config& config);

// Never fails: a missing, unreadable or invalid file gives the defaults.
Config load_config(const std::filesystem::path& path, const EnvLookup& env = process_env);
// True when a file exists at `path` but does not read as settings.
bool config_file_invalid(const std::filesystem::path& path);

// Writes the whole record; the error is the system's I/O text.
Result<void, std::string> save_config(const std::filesystem::path& path,
                                             const Config& config,
                                             const EnvLookup& env = process_env);
// Loads, applies `change`, saves, all under the process-wide settings lock.
Result<void, std::string> update_config(const std::filesystem::path& path,
                                               const std::function<void(Config&)>& change,
                                               const EnvLookup& env = process_env);

std::string read_close_action(const std::filesystem::path& path,
                              const EnvLookup& env = process_env);

// `cp_url_override` when not blank after trimming (returned untrimmed), else
// the configured address (VELMORA_CP_URL), else the built-in one.
std::string control_plane_url(const Config& config, const EnvLookup& env = process_env);

// The four window-option commands' bodies.
std::string close_action_get(const std::filesystem::path& path,
                             const EnvLookup& env = process_env);
Result<void, std::string> close_action_set(const std::filesystem::path& path,
                                                  const std::string& action,
                                                  const EnvLookup& env = process_env);
bool lock_on_suspend_get(const std::filesystem::path& path, const EnvLookup& env = process_env);
Result<void, std::string> lock_on_suspend_set(const std::filesystem::path& path,
                                                     bool enabled,
                                                     const EnvLookup& env = process_env);

}  // namespace velmora::shell
