#pragma once

// An environment of the tests' own, so no test changes the process's.

#include <map>
#include <optional>
#include <string>

#include "core/space/paths.hpp"

namespace velmora::shell::testing {

struct FakeEnv {
  std::map<std::string, std::string> vars;
  EnvLookup lookup() const {
    return [this](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

}  // namespace velmora::shell::testing
