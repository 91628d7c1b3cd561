/*
 * Finds the product folder from environment variables, read through a lookup that callers can
 * replace.
 */
#include "core/space/paths.hpp"

#include <cstdlib>

namespace velmora {

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // Copied, because a later change to the environment may invalidate the pointer from getenv.
  return std::string(v);
}

std::optional<std::filesystem::path> product_dir(const EnvLookup& env) {
  auto set = [&](const char* name) -> std::optional<std::string> {
    auto v = env(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
  };
  if (auto local = set("LOCALAPPDATA")) return std::filesystem::path(*local) / "Velmora";
  // A relative value is ignored and the search goes on to HOME.
  if (auto xdg = set("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    return std::filesystem::path(*xdg) / "Velmora";
  }
  if (auto home = set("HOME")) {
    return std::filesystem::path(*home) / ".local" / "share" / "Velmora";
  }
  return std::nullopt;
}

}  // namespace velmora
