#pragma once
// The switches "--versioni", "--pin-offline" and "--unpin-offline", each
// followed by a path: answered with an event to the page, at a first start
// and on every hand-over.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::shell {

struct ResolvedFile {
  std::string space;
  std::string name;
  std::string path;  // inside the disk, "/"-separated, beginning with "/"
};

inline constexpr std::string_view kNotOnMountedDisk = "Non è un file su un disco Velmora montato.";
inline constexpr std::string_view kOfflineOnlyCloud =
    "La disponibilità offline si applica solo ai dischi cloud (modalità Cached). I dischi locali sono già "
    "interamente disponibili offline.";

using Emit = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;
using Resolve = std::function<std::optional<ResolvedFile>(const std::string& path)>;

// The argument right after the first one equal to flag (exact).
std::optional<std::string> arg_after(const std::vector<std::string>& args, std::string_view flag);

// The switch's path as the resolver gets it: a relative one joined to `cwd`,
// the working folder of the start that gave it (empty: this process's own,
// which the resolver applies).
std::string switch_path(const std::string& path, const std::string& cwd);

void handle_versions_arg(const std::vector<std::string>& args, const Resolve& resolve, const Emit& emit,
                         const std::string& cwd = {});
void handle_offline_pin_args(const std::vector<std::string>& args, const Resolve& resolve, const Emit& emit,
                             const std::string& cwd = {});

// On a hand-over: show the window, then both switches, with the paths of the
// start that handed over taken from its own working folder.
void on_second_instance(const std::vector<std::string>& args, const std::function<void()>& show,
                        const Resolve& resolve, const Emit& emit, const std::string& cwd = {});

}  // namespace velmora::shell
