/*
 * Reads, checks and rewrites the settings file, and answers single questions from it. Reading goes
 * through read_text and parse_config, and a text that fails either gives the defaults as a whole,
 * never a mix of file and defaults. Writing goes through save_locked, which sets an unreadable
 * file aside and then replaces the whole text. The setters reach it through update_config, which
 * holds the settings mutex from load to save; plain readers take no lock and rely on the file
 * being replaced in one step.
 */
#include "shells/desktop/state/settings.hpp"

#include <charconv>
#include <cmath>
#include "shells/desktop/text_format.hpp"
#include <mutex>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "shells/desktop/shell_log.hpp"
#include "types/result.hpp"

namespace velmora::shell {

namespace {

using nlohmann::json;

// Serialises every read-modify-write of the settings file in this process.
std::mutex& settings_mutex() {
  static std::mutex mu;
  return mu;
}

std::string io_text(std::error_code ec) { return ec.message(); }

// Fills out only on success. On failure, missing tells an absent file from one that exists but
// could not be read; config_file_invalid depends on that difference. The size limit is 16 << 20
// bytes, or 16 MiB.
bool read_text(const std::filesystem::path& path, std::string& out, bool& missing) {
  missing = false;
  auto read = default_env()->read_file(path, ReadOptions{.max_size = 16u << 20, .touch = {}});
  if (!read) {
    missing = read.error() == std::errc::no_such_file_or_directory;
    return false;
  }
  out.assign(read->bytes.begin(), read->bytes.end());
  return true;
}

// Leaves out untouched when the type is wrong; there is no conversion, so null or a number is
// refused rather than turned into text.
bool get_string(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get_ref<const std::string&>();
  return true;
}

bool get_bool(const json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

}  // namespace

std::filesystem::path config_path(const EnvLookup& env) {
  return shell_product_dir(env) / "config.json";
}

std::filesystem::path default_space_dir(const EnvLookup& env) {
  return shell_product_dir(env) / "space";
}

// Only space_dir depends on the environment; every other field keeps the initial value given in
// Config.
Config default_config(const EnvLookup& env) {
  Config c;
  c.space_dir = default_space_dir(env).string();
  return c;
}

std::optional<Config> parse_config(std::string_view text) {
  // The reader keeps the last of two equal keys; a duplicate makes the whole
  // text invalid, so keys are checked while parsing.
  std::vector<std::unordered_set<std::string>> seen;
  bool duplicate = false;
  // One key set per open object, kept as a stack, so the same name may appear at different depths.
  // In {"cloud":{"email":"b","email":"c"}} the second insert into the inner set fails and marks
  // the text as duplicate. Returning true keeps every parsed value.
  json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: seen.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case json::parse_event_t::key:
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) {
          duplicate = true;
        }
        break;
      default: break;
    }
    return true;
  };
  // With exceptions off, a syntax error or trailing text comes back as a discarded value, which
  // the next line turns into nullopt.
  json doc = json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false);
  if (doc.is_discarded() || duplicate || !doc.is_object()) return std::nullopt;

  Config c;
  // Tracks the one required key; any other absent key leaves its field at the initial value.
  bool has_space_dir = false;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& key = it.key();
    const json& v = it.value();
    bool ok = true;
    if (key == "space_dir") {
      ok = get_string(v, c.space_dir);
      has_space_dir = true;
    } else if (key == "cloud") {
      if (v.is_null()) {
        c.cloud.reset();
      } else if (v.is_object()) {
        auto url = v.find("cp_url");
        auto email = v.find("email");
        CloudLink link;
        // The end checks come first because && stops there, so a missing member's iterator is
        // never dereferenced.
        ok = url != v.end() && email != v.end() && get_string(*url, link.cp_url) &&
             get_string(*email, link.email);
        c.cloud = std::move(link);
      } else {
        ok = false;
      }
    } else if (key == "cp_url_override") {
      if (v.is_null()) {
        c.cp_url_override.reset();
      } else {
        std::string s;
        ok = get_string(v, s);
        c.cp_url_override = std::move(s);
      }
    } else if (key == "snapshot_interval_secs") {
      if (v.is_null()) {
        // The parser stores -1 as signed and 1.5 as floating point; 18446744073709551616, one past
        // the 64-bit maximum, also becomes floating point. All three fail this test.
        c.snapshot_interval_secs.reset();
      } else if (v.is_number_unsigned()) {
        c.snapshot_interval_secs = v.get<std::uint64_t>();
      } else {
        ok = false;  // negative, fractional or not a number
      }
    } else if (key == "install_id") {
      ok = get_string(v, c.install_id);
    } else if (key == "diag_consent") {
      ok = get_string(v, c.diag_consent);
    } else if (key == "feedback_last_version") {
      ok = get_string(v, c.feedback_last_version);
    } else if (key == "feedback_optout") {
      ok = get_bool(v, c.feedback_optout);
    } else if (key == "feedback_survey_rate") {
      if (v.is_null()) {
        c.feedback_survey_rate.reset();
      } else if (v.is_number()) {
        // Checked as a double before narrowing: 1e300 is finite here but exceeds the largest
        // finite float, so it is refused.
        const double d = v.get<double>();
        // A value beyond the 32-bit range is out of range for its type.
        ok = std::isfinite(d) && std::fabs(d) <= 3.4028234663852886e38;
        c.feedback_survey_rate = static_cast<float>(d);
      } else {
        ok = false;
      }
    } else if (key == "close_action") {
      ok = get_string(v, c.close_action);
    } else if (key == "lock_on_suspend") {
      ok = get_bool(v, c.lock_on_suspend);
    }
    // One bad value rejects the whole text. Unknown keys leave ok true and pass.
    if (!ok) return std::nullopt;
  }
  if (!has_space_dir) return std::nullopt;
  return c;
}

// Uses ordered_json so that keys come out in the order they are set here; the plain json type
// would sort them. Absent optionals are written as null, which parse_config reads back as absent.
std::string serialize_config(const Config& c) {
  nlohmann::ordered_json out;
  out["space_dir"] = c.space_dir;
  if (c.cloud) {
    nlohmann::ordered_json link;
    link["cp_url"] = c.cloud->cp_url;
    link["email"] = c.cloud->email;
    out["cloud"] = std::move(link);
  } else {
    out["cloud"] = nullptr;
  }
  out["cp_url_override"] = c.cp_url_override ? nlohmann::ordered_json(*c.cp_url_override)
                                             : nlohmann::ordered_json(nullptr);
  out["snapshot_interval_secs"] = c.snapshot_interval_secs
                                      ? nlohmann::ordered_json(*c.snapshot_interval_secs)
                                      : nlohmann::ordered_json(nullptr);
  out["install_id"] = c.install_id;
  out["diag_consent"] = c.diag_consent;
  out["feedback_last_version"] = c.feedback_last_version;
  out["feedback_optout"] = c.feedback_optout;
  if (c.feedback_survey_rate) {
    // The shortest text of the 32-bit value (0.15, not 0.15000000596...).
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *c.feedback_survey_rate);
    double d = *c.feedback_survey_rate;
    // Reading the short text back as a double makes the dump print the same digits: 0.15f gives
    // "0.15", then the double 0.15. Widening the float directly would expose its rounding error.
    if (ec == std::errc()) std::from_chars(buf, end, d);
    out["feedback_survey_rate"] = d;
  } else {
    out["feedback_survey_rate"] = nullptr;
  }
  out["close_action"] = c.close_action;
  out["lock_on_suspend"] = c.lock_on_suspend;
  // Indents by two and leaves non-ASCII text unescaped. The replace handler substitutes invalid
  // UTF-8, where the default handler would throw.
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Config load_config(const std::filesystem::path& path, const EnvLookup& env) {
  std::string text;
  bool missing = false;
  if (!read_text(path, text, missing)) return default_config(env);
  if (auto c = parse_config(text)) return *c;
  return default_config(env);
}

bool config_file_invalid(const std::filesystem::path& path) {
  std::string text;
  bool missing = false;
  // A file that exists but cannot be read counts as invalid; an absent one does not.
  if (!read_text(path, text, missing)) return !missing;
  return !parse_config(text).has_value();
}

namespace {

// Keeps an unreadable settings file beside as "config.json.bad" (replacing
// an older one) and says so in the log, naming the data space it held when
// that can still be read from it.
void keep_bad_file(const std::filesystem::path& path, const EnvLookup& env) {
  if (!config_file_invalid(path)) return;
  std::filesystem::path bad = path;
  bad += ".bad";
  std::string text;
  bool missing = false;
  std::string space;
  if (read_text(path, text, missing)) {
    // This parse is more lenient than parse_config: it ignores duplicate keys and wrong types
    // elsewhere, so space_dir can often still be recovered for the log. A syntax error gives a
    // discarded value, which is no object, and space stays empty.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_object()) {
      auto it = doc.find("space_dir");
      if (it != doc.end() && it->is_string()) space = it->get<std::string>();
    }
  }
  if (auto moved = default_env()->rename(path, bad); !moved) {
    timing_log(str_format("impostazioni non leggibili in {}: copia in {} non riuscita: {}",
                           path.string(), bad.string(), moved.error().message()),
               env);
    return;
  }
  timing_log(str_format("impostazioni non leggibili in {}: conservate in {}{}", path.string(),
                         bad.string(),
                         space.empty() ? std::string()
                                       : str_format(" (cartella dati indicata: {})", space)),
             env);
}

// The caller must already hold settings_mutex; this function does not take it.
Result<void, std::string> save_locked(const std::filesystem::path& path,
                                             const Config& config, const EnvLookup& env) {
  auto files = default_env();
  // A bare file name has no parent, so there is no folder to create.
  if (path.has_parent_path()) {
    if (auto made = files->create_dirs(path.parent_path()); !made) {
      return std::unexpected(io_text(made.error()));
    }
  }
  // Must come before the replacement, which would otherwise overwrite the unreadable text.
  keep_bad_file(path, env);
  const std::string text = serialize_config(config);
  auto written = files->replace_file(path, as_bytes(text), kDurableWrite);
  if (!written) return std::unexpected(io_text(written.error()));
  return {};
}

}  // namespace

Result<void, std::string> save_config(const std::filesystem::path& path,
                                             const Config& config, const EnvLookup& env) {
  // Covers the write only. A record loaded earlier can still overwrite a change saved in between,
  // so edits of single fields belong in update_config.
  std::lock_guard lock(settings_mutex());
  return save_locked(path, config, env);
}

Result<void, std::string> update_config(const std::filesystem::path& path,
                                               const std::function<void(Config&)>& change,
                                               const EnvLookup& env) {
  // Held from load to save, so no other change can slip between them. The mutex is not recursive:
  // change must not call save_config, update_config or a setter.
  std::lock_guard lock(settings_mutex());
  Config c = load_config(path, env);
  change(c);
  return save_locked(path, c, env);
}

std::string read_close_action(const std::filesystem::path& path, const EnvLookup& env) {
  return close_action_or_keep(load_config(path, env).close_action);
}

std::string control_plane_url(const Config& config, const EnvLookup& env) {
  // A blank override such as "   " counts as unset and falls through to the environment. A
  // non-blank one is returned with its spaces, while the environment value below is trimmed.
  if (config.cp_url_override && !trim_blanks(*config.cp_url_override).empty()) {
    return *config.cp_url_override;
  }
  if (auto configured = env("VELMORA_CP_URL"); configured && !trim_blanks(*configured).empty()) {
    return std::string(trim_blanks(*configured));
  }
  return std::string(kBuiltinControlPlaneUrl);
}

std::string close_action_get(const std::filesystem::path& path, const EnvLookup& env) {
  return read_close_action(path, env);
}

Result<void, std::string> close_action_set(const std::filesystem::path& path,
                                                  const std::string& action,
                                                  const EnvLookup& env) {
  // The match is exact, so " lock" and "Lock" are refused before the file is touched, even though
  // reading a stored value is more tolerant.
  if (action != "keep" && action != "lock" && action != "quit") {
    return std::unexpected(str_format("azione non valida: {}", action));
  }
  // Capturing action by reference is fine because update_config runs the change before it returns.
  return update_config(path, [&](Config& c) { c.close_action = action; }, env);
}

bool lock_on_suspend_get(const std::filesystem::path& path, const EnvLookup& env) {
  return load_config(path, env).lock_on_suspend;
}

Result<void, std::string> lock_on_suspend_set(const std::filesystem::path& path,
                                                     bool enabled, const EnvLookup& env) {
  return update_config(path, [&](Config& c) { c.lock_on_suspend = enabled; }, env);
}

}  // namespace velmora::shell
