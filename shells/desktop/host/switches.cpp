#include "shells/desktop/host/switches.hpp"

namespace velmora::shell {

std::optional<std::string> arg_after(const std::vector<std::string>& args, std::string_view flag) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != flag) continue;
    if (i + 1 < args.size()) return args[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

void handle_versions_arg(const std::vector<std::string>& args, const Resolve& resolve, const Emit& emit) {
  auto path = arg_after(args, "--versioni");
  if (!path) return;
  auto found = resolve ? resolve(*path) : std::nullopt;
  if (found) {
    emit("open-file-versions", nlohmann::ordered_json{{"space", found->space}, {"name", found->name},
                                                       {"path", found->path}});
  } else {
    emit("open-file-versions-error", std::string(kNotOnMountedDisk));
  }
}

void handle_offline_pin_args(const std::vector<std::string>& args, const Resolve& resolve, const Emit& emit) {
  bool pinned = true;
  auto path = arg_after(args, "--pin-offline");
  if (!path) {
    path = arg_after(args, "--unpin-offline");
    pinned = false;
  }
  if (!path) return;
  auto found = resolve ? resolve(*path) : std::nullopt;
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
                        const Resolve& resolve, const Emit& emit) {
  if (show) show();
  handle_versions_arg(args, resolve, emit);
  handle_offline_pin_args(args, resolve, emit);
}

}  // namespace velmora::shell
