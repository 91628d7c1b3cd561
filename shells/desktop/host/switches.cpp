/*
 * Turns command-line switches that name a file into events for the page. Each handler finds its
 * switch, makes the path absolute, asks resolve which space holds it, and emits either a request
 * or an error. on_second_instance applies both handlers to the arguments of a later start. An
 * absent resolve counts as not found, but emit must be set.
 */
#include "shells/desktop/host/switches.hpp"

namespace velmora::shell {

std::optional<std::string> arg_after(const std::vector<std::string>& args, std::string_view flag) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != flag) continue;
    // Only the first occurrence counts, and a flag at the very end has no value. The next argument
    // is taken unchecked, even if it is another switch.
    if (i + 1 < args.size()) return args[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

std::string switch_path(const std::string& path, const std::string& cwd) {
  // A relative path belongs to the folder of the process that was given it: "docs/a.txt" with cwd
  // "/home/u" becomes "/home/u/docs/a.txt".
  if (path.empty() || path.front() == '/' || cwd.empty()) return path;
  return (std::filesystem::path(cwd) / path).string();
}

void handle_versions_arg(const std::vector<std::string>& args, const Resolve& resolve, const Emit& emit,
                         const std::string& cwd) {
  auto path = arg_after(args, "--versioni");
  if (!path) return;
  auto found = resolve ? resolve(switch_path(*path, cwd)) : std::nullopt;
  if (found) {
    emit("open-file-versions", nlohmann::ordered_json{{"space", found->space}, {"name", found->name},
                                                       {"path", found->path}});
  } else {
    emit("open-file-versions-error", std::string(kNotOnMountedDisk));
  }
}

void handle_offline_pin_args(const std::vector<std::string>& args, const Resolve& resolve, const Emit& emit,
                             const std::string& cwd) {
  bool pinned = true;
  auto path = arg_after(args, "--pin-offline");
  if (!path) {
    // Looked up only when --pin-offline gave no path, so pinning wins if both are present.
    path = arg_after(args, "--unpin-offline");
    pinned = false;
  }
  if (!path) return;
  auto found = resolve ? resolve(switch_path(*path, cwd)) : std::nullopt;
  if (!found) {
    emit("offline-pin-error", std::string(kNotOnMountedDisk));
  } else if (found->space == "cloud") {
    emit("offline-pin-request", nlohmann::ordered_json{{"space", found->space}, {"name", found->name},
                                                        {"path", found->path}, {"pinned", pinned}});
  } else {
    emit("offline-pin-error", std::string(kOfflineOnlyCloud));
  }
}

void on_second_instance(const std::vector<std::string>& args, const std::function<void()>& show,
                        const Resolve& resolve, const Emit& emit, const std::string& cwd) {
  // Showing comes first, so the window is asked for before the page gets the events.
  if (show) show();
  handle_versions_arg(args, resolve, emit, cwd);
  handle_offline_pin_args(args, resolve, emit, cwd);
}

}  // namespace velmora::shell
