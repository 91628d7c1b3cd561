#pragma once

// Command dispatch: matches a page call's name against the command table,
// binds its JSON arguments to the body's parameters and answers exactly once.
// Synchronous commands run on the delivering thread before dispatch()
// returns; asynchronous ones are handed whole to the command pool and bind
// and run there, never on the delivering thread.
//
// Registering a body:
//
//   dispatcher.add("create_disk",
//                  [](CommandContext& ctx, std::string name) -> CommandResult {
//                    ...
//                    return nullptr;                 // resolves with null
//                    return std::unexpected("...");  // rejects with the text
//                  });
//
// The name must be in the command table; the body takes CommandContext&
// (the injected application state and handle) and then one parameter per
// bound argument of the table, in its order, with the C++ type of its
// argument type (Text std::string, Bool bool, U8 std::uint8_t, U64
// std::uint64_t, OptText std::optional<std::string>, OptBool
// std::optional<bool>, OptU64 std::optional<std::uint64_t>, Backends
// std::vector<BackendDto>). The kind comes from the table. A mismatch is a
// programming error: add() reports it on the standard error stream and
// aborts, so it shows at the first start and in every test that registers.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/space/paths.hpp"
#include "shells/desktop/dispatch/backend_dto.hpp"
#include "shells/desktop/dispatch/command_table.hpp"
#include "shells/desktop/dispatch/framework.hpp"
#include "types/result.hpp"

namespace velmora {
class Executor;
}

namespace velmora::commands {
struct AppState;  // shells/desktop/state/app_state.hpp
}

namespace velmora::shell {

using commands::AppState;
class App;

// The answer to a call that comes while the program closes.
inline constexpr std::string_view kClosingText = "Velmora si sta chiudendo.";

// What a body receives besides its bound arguments.
struct CommandContext {
  AppState& state;
  App& app;
};

// A body's outcome: the JSON result (objects keep their members in the order
// they were added: records go out in field order), or the error text the page
// shows.
using CommandResult = Result<nlohmann::ordered_json, std::string>;

namespace binding {

template <class T>
struct Traits;
template <>
struct Traits<std::string> {
  static constexpr ArgType type = ArgType::Text;
};
template <>
struct Traits<bool> {
  static constexpr ArgType type = ArgType::Bool;
};
template <>
struct Traits<std::uint8_t> {
  static constexpr ArgType type = ArgType::U8;
};
template <>
struct Traits<std::uint64_t> {
  static constexpr ArgType type = ArgType::U64;
};
template <>
struct Traits<std::optional<std::string>> {
  static constexpr ArgType type = ArgType::OptText;
};
template <>
struct Traits<std::optional<bool>> {
  static constexpr ArgType type = ArgType::OptBool;
};
template <>
struct Traits<std::optional<std::uint64_t>> {
  static constexpr ArgType type = ArgType::OptU64;
};
template <>
struct Traits<std::vector<BackendDto>> {
  static constexpr ArgType type = ArgType::Backends;
};

// Binds one argument by the binding rules. On failure `error` holds the
// whole "invalid args ..." text.
bool bind(std::string& out, const InvokeCall& call, std::string_view key, std::string& error);
bool bind(bool& out, const InvokeCall& call, std::string_view key, std::string& error);
bool bind(std::uint8_t& out, const InvokeCall& call, std::string_view key, std::string& error);
bool bind(std::uint64_t& out, const InvokeCall& call, std::string_view key, std::string& error);
bool bind(std::optional<std::string>& out, const InvokeCall& call, std::string_view key,
          std::string& error);
bool bind(std::optional<bool>& out, const InvokeCall& call, std::string_view key,
          std::string& error);
bool bind(std::optional<std::uint64_t>& out, const InvokeCall& call, std::string_view key,
          std::string& error);
bool bind(std::vector<BackendDto>& out, const InvokeCall& call, std::string_view key,
          std::string& error);

template <class F>
struct Signature : Signature<decltype(&std::remove_cvref_t<F>::operator())> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(CommandContext&, A...) const> {
  using Args = std::tuple<std::remove_cvref_t<A>...>;
};
template <class C, class R, class... A>
struct Signature<R (C::*)(CommandContext&, A...)> {
  using Args = std::tuple<std::remove_cvref_t<A>...>;
};
template <class R, class... A>
struct Signature<R (*)(CommandContext&, A...)> {
  using Args = std::tuple<std::remove_cvref_t<A>...>;
};

}  // namespace binding

class Dispatcher {
 public:
  // Asynchronous commands run on `pool`; `ctx` is what every body receives;
  // `env` decides whether the per-command debug lines are written.
  Dispatcher(CommandContext ctx, Executor& pool, EnvLookup env = process_env);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  template <class Fn>
  void add(std::string_view name, Fn fn) {
    using Args = typename binding::Signature<Fn>::Args;
    add_impl<Fn>(name, std::move(fn), static_cast<Args*>(nullptr));
  }

  // The framework's command handler. False: the name is unknown (no such
  // command, or no body registered yet) and `call` is untouched. True: the
  // call was taken and is answered exactly once, by now for a synchronous
  // command, later from the pool for an asynchronous one.
  bool dispatch(InvokeCall& call);

  // As an InvokeHandler for Framework::set_invoke_handler.
  InvokeHandler handler();

  bool is_registered(std::string_view name) const;
  // Names with a body, in table order.
  std::vector<std::string_view> registered_names() const;

  // Asynchronous calls handed to the pool and not answered yet.
  std::size_t in_flight() const { return in_flight_.load(std::memory_order_acquire); }

 private:
  using Body = std::function<CommandResult(CommandContext&, const InvokeCall&)>;

  template <class Fn, class... Ts>
  void add_impl(std::string_view name, Fn fn, std::tuple<Ts...>*) {
    constexpr std::array<ArgType, sizeof...(Ts)> types{binding::Traits<Ts>::type...};
    const int index = check_registration(name, types.data(), types.size());
    if (bodies_[static_cast<std::size_t>(index)]) duplicate_registration(name);
    Body body = [fn = std::move(fn), index](CommandContext& ctx,
                                            const InvokeCall& call) -> CommandResult {
      return bind_and_call<Ts...>(fn, ctx, call, index, std::index_sequence_for<Ts...>{});
    };
    bodies_[static_cast<std::size_t>(index)] = std::move(body);
  }

  template <class... Ts, class Fn, std::size_t... I>
  static CommandResult bind_and_call(const Fn& fn, CommandContext& ctx, const InvokeCall& call,
                                     int index, std::index_sequence<I...>) {
    const CommandSpec& spec = command_table()[static_cast<std::size_t>(index)];
    std::tuple<Ts...> bound{};
    std::string error;
    // The fold stops at the first failure: later arguments are not read.
    const bool ok = (binding::bind(std::get<I>(bound), call, spec.args()[I].key, error) && ...);
    if (!ok) return std::unexpected(std::move(error));
    return fn(ctx, std::move(std::get<I>(bound))...);
  }

  // Aborts on a name outside the table, a second registration, or
  // parameters that differ from the table; returns the table index.
  static int check_registration(std::string_view name, const ArgType* types, std::size_t count);

  [[noreturn]] static void duplicate_registration(std::string_view name);

  void run(std::size_t index, InvokeCall& call);

  CommandContext ctx_;
  Executor& pool_;
  EnvLookup env_;
  std::array<Body, kCommandCount> bodies_;
  std::atomic<std::size_t> in_flight_{0};
};

// Turns a body's outcome into the page's answer: a value serialised as
// JSON (a value the writer refuses becomes a rejection with its message),
// an error text as a JSON string, unchanged.
Answer make_answer(const CommandResult& result);

}  // namespace velmora::shell
