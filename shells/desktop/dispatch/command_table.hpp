#pragma once

// Every command name the page may call, in matching order, with its kind and
// the keys and types of its bound arguments in parameter order. The table is
// fixed when the program is built; a name answers only once a body for it has
// been registered with the dispatcher.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace velmora::shell {

enum class CommandKind : std::uint8_t { Sync, Async };

enum class ArgType : std::uint8_t {
  Text,      // a JSON string
  Bool,      // true or false
  U8,        // an integer 0..255
  U64,       // an integer 0..2^64-1
  OptText,   // a string, null or missing
  OptBool,   // a boolean, null or missing
  OptU64,    // an integer, null or missing
  Backends,  // a list of storage descriptions
};

std::string_view arg_type_name(ArgType type);

struct ArgSpec {
  std::string_view key;
  ArgType type = ArgType::Text;
};

inline constexpr std::size_t kMaxArgs = 5;

struct CommandSpec {
  constexpr CommandSpec(std::string_view n, CommandKind k, std::initializer_list<ArgSpec> a)
      : name(n), kind(k), arg_count(static_cast<std::uint8_t>(a.size())) {
    std::size_t i = 0;
    for (const ArgSpec& spec : a) args_[i++] = spec;
  }
  std::span<const ArgSpec> args() const { return {args_.data(), arg_count}; }

  std::string_view name;
  CommandKind kind;
  std::uint8_t arg_count;

 private:
  std::array<ArgSpec, kMaxArgs> args_{};
};

inline constexpr std::size_t kCommandCount = 118;

// The table, in matching order.
std::span<const CommandSpec, kCommandCount> command_table();

// The position of `name` in the table: equal length first, then equal bytes
// (case-sensitive, not trimmed). -1 when it is not a command.
int find_command(std::string_view name);

}  // namespace velmora::shell
