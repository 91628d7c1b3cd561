/*
 * Checks page calls against the command table, turns their JSON arguments into typed C++ values,
 * runs the registered bodies and sends back their answers. dispatch() finds the index and passes
 * the closing gate, and then run() invokes the body on this thread or inside a pool task. The
 * stored body calls the bind() overloads in parameter order, so conversion happens within run(),
 * and a binding failure travels back as an ordinary error result. The table and the stored bodies
 * share one index. Each accepted call holds the gate until run() has answered, and a pool call
 * also counts in in_flight_, which the destructor waits on.
 */
#include "shells/desktop/dispatch/dispatcher.hpp"

#include "shells/desktop/state/app_state.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include "shells/desktop/text_format.hpp"

#include "platform/webview/json_guard.hpp"
#include "shells/desktop/shell_log.hpp"
#include "storage/executor.hpp"

namespace velmora::shell {

namespace binding {

namespace {

using nlohmann::json;

// Wraps an inner reason in the full text the page gets. For key `name` of `create_disk` with no
// such member, missing_key() supplies the end: "invalid args `name` for command `create_disk`:
// command create_disk missing required key name".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return str_format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Takes the command first and the key second, the reverse of invalid_args(). All are string views,
// so the compiler does not notice a swap.
std::string missing_key(std::string_view command, std::string_view key) {
  return str_format("command {} missing required key {}", command, key);
}

std::string bytes_payload(std::string_view command, std::string_view key) {
  return str_format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     command, key);
}

// How a found JSON value is named in a type or range reason.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return str_format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return str_format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return str_format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return str_format("floating point `{}`", v.get<double>());
    // dump() gives the string in JSON form, with its quotes and escapes.
    case json::value_t::string: return str_format("string {}", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: break;
  }
  return "unknown value";
}

// For a value of the wrong JSON kind; invalid_value() is for the right kind outside its range.
std::string invalid_type(const json& v, std::string_view expected) {
  return str_format("invalid type: {}, expected {}", describe(v), expected);
}

std::string invalid_value(const json& v, std::string_view expected) {
  return str_format("invalid value: {}, expected {}", describe(v), expected);
}

// The member `key`, or null when there is none (also when the arguments are
// not an object).
const json* member(const InvokeCall& call, std::string_view key) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(key);
  return it == call.args.end() ? nullptr : &*it;
}

// Shared steps of the required forms: missing key, bytes payload.
const json* required(const InvokeCall& call, std::string_view key, std::string& error) {
  // Tested before the lookup, so a bytes payload gets its own message and not that of a missing
  // key.
  if (call.bytes_payload) {
    error = invalid_args(key, call.name, bytes_payload(call.name, key));
    return nullptr;
  }
  const json* v = member(call, key);
  if (v == nullptr) error = invalid_args(key, call.name, missing_key(call.name, key));
  return v;
}

// No text a command takes comes near this (names, paths, labels, keys): a
// longer one is refused before any body sees it.
constexpr std::size_t kMaxTextBytes = 64 * 1024;

// Converts a present value; the reason on failure.
bool convert(const json& v, std::string& out, std::string& reason) {
  // Null is refused here too; only the optional forms accept it, and they catch it before
  // converting.
  if (!v.is_string()) {
    reason = invalid_type(v, "a string");
    return false;
  }
  const auto& text = v.get_ref<const std::string&>();
  // The limit counts bytes, not characters: 65536 pass, 65537 are refused. The text is still only
  // referenced here, so an oversized one is not copied, and the reason gives its length without
  // its content.
  if (text.size() > kMaxTextBytes) {
    reason = str_format("invalid length {}, expected a string of at most {} bytes", text.size(), kMaxTextBytes);
    return false;
  }
  out = text;
  return true;
}

// Nothing is coerced: 0, 1 and "true" are all refused as invalid types.
bool convert(const json& v, bool& out, std::string& reason) {
  if (!v.is_boolean()) {
    reason = invalid_type(v, "a boolean");
    return false;
  }
  out = v.get<bool>();
  return true;
}

// Shared by the integer forms; `expected` is the type name shown in the reason. With max 255, 200
// is stored, 300 gives "invalid value: integer `300`, expected u8", and 3.0 is an invalid type
// although it is whole. `out` is written only on success.
bool convert_unsigned(const json& v, std::uint64_t max, std::string_view expected,
                      std::uint64_t& out, std::string& reason) {
  // Must come first: is_number_integer() is also true for unsigned values, and reading those as
  // int64 would garble the ones above its maximum.
  if (v.is_number_unsigned()) {
    const std::uint64_t n = v.get<std::uint64_t>();
    if (n > max) {
      reason = invalid_value(v, expected);
      return false;
    }
    out = n;
    return true;
  }
  if (v.is_number_integer()) {  // the reader keeps only negative numbers signed
    const std::int64_t n = v.get<std::int64_t>();
    // The sign is tested before the cast, because -1 cast to uint64 becomes 2^64-1 and would pass
    // the u64 limit.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) {
      reason = invalid_value(v, expected);
      return false;
    }
    out = static_cast<std::uint64_t>(n);
    return true;
  }
  reason = invalid_type(v, expected);
  return false;
}

bool convert(const json& v, std::uint8_t& out, std::string& reason) {
  std::uint64_t n = 0;
  if (!convert_unsigned(v, 255, "u8", n, reason)) return false;
  // Narrowing loses nothing, since the limit of 255 has already been enforced.
  out = static_cast<std::uint8_t>(n);
  return true;
}

bool convert(const json& v, std::uint64_t& out, std::string& reason) {
  return convert_unsigned(v, UINT64_MAX, "u64", out, reason);
}

// Looks the argument up, then lets the type of `out` choose the convert() overload. That overload
// gives only the bare reason; the key and command are added here.
template <class T>
bool bind_required(T& out, const InvokeCall& call, std::string_view key, std::string& error) {
  const json* v = required(call, key, error);
  if (v == nullptr) return false;
  std::string reason;
  if (!convert(*v, out, reason)) {
    error = invalid_args(key, call.name, reason);
    return false;
  }
  return true;
}

// Bytes payload, missing key and null all leave `out` empty and succeed. A present value of the
// wrong type is still an error, not treated as absent.
template <class T>
bool bind_optional(std::optional<T>& out, const InvokeCall& call, std::string_view key,
                   std::string& error) {
  out.reset();
  if (call.bytes_payload) return true;  // an optional parameter is none
  const json* v = member(call, key);
  if (v == nullptr || v->is_null()) return true;
  // Converted into a local first, so `out` stays empty when the conversion fails.
  T value{};
  std::string reason;
  if (!convert(*v, value, reason)) {
    error = invalid_args(key, call.name, reason);
    return false;
  }
  out = std::move(value);
  return true;
}

// One storage description; the reason of its first fault.
bool convert_backend(const json& v, BackendDto& out, std::string& reason) {
  if (!v.is_object()) {
    reason = invalid_type(v, "internally tagged enum BackendDto");
    return false;
  }
  // `kind` selects the variant and is checked before any other member. Members that the chosen
  // variant does not use are ignored.
  auto kind_it = v.find("kind");
  if (kind_it == v.end()) {
    reason = "missing field `kind`";
    return false;
  }
  if (!kind_it->is_string()) {
    reason = invalid_type(*kind_it, "variant identifier");
    return false;
  }
  const std::string& kind = kind_it->get_ref<const std::string&>();
  // Reads one required text field of the description. A missing field is named in the reason; a
  // field of the wrong type gets convert()'s reason, which does not name it.
  auto field = [&](const char* name, std::string& slot) {
    auto it = v.find(name);
    if (it == v.end()) {
      reason = str_format("missing field `{}`", name);
      return false;
    }
    return convert(*it, slot, reason);
  };
  if (kind == "s3") {
    S3BackendDto s3;
    // The chain stops at the first fault, so the order written here decides which one is reported
    // when several fields are bad.
    if (!field("endpoint", s3.endpoint) || !field("region", s3.region) ||
        !field("bucket", s3.bucket) || !field("access", s3.access) ||
        !field("secret", s3.secret)) {
      return false;
    }
    // Assigned only once every field has been read, so a failure leaves `out` as it was.
    out = std::move(s3);
  } else if (kind == "webdav") {
    WebDavBackendDto dav;
    if (!field("base_url", dav.base_url) || !field("username", dav.username) ||
        !field("password", dav.password)) {
      return false;
    }
    out = std::move(dav);
  } else if (kind == "dropbox") {
    // This kind and the two below need nothing but `kind` itself.
    out = DropboxBackendDto{};
  } else if (kind == "gdrive") {
    out = GdriveBackendDto{};
  } else if (kind == "onedrive") {
    out = OneDriveBackendDto{};
  } else {
    reason = str_format(
        "unknown variant `{}`, expected one of `s3`, `webdav`, `dropbox`, `gdrive`, `onedrive`",
        kind);
    return false;
  }
  return true;
}

}  // namespace

// The overloads are the entry points for the dispatcher's argument fold, which picks one by the
// type of each tuple slot.
bool bind(std::string& out, const InvokeCall& call, std::string_view key, std::string& error) {
  return bind_required(out, call, key, error);
}
bool bind(bool& out, const InvokeCall& call, std::string_view key, std::string& error) {
  return bind_required(out, call, key, error);
}
bool bind(std::uint8_t& out, const InvokeCall& call, std::string_view key, std::string& error) {
  return bind_required(out, call, key, error);
}
bool bind(std::uint64_t& out, const InvokeCall& call, std::string_view key, std::string& error) {
  return bind_required(out, call, key, error);
}
bool bind(std::optional<std::string>& out, const InvokeCall& call, std::string_view key,
          std::string& error) {
  return bind_optional(out, call, key, error);
}
bool bind(std::optional<bool>& out, const InvokeCall& call, std::string_view key,
          std::string& error) {
  return bind_optional(out, call, key, error);
}
bool bind(std::optional<std::uint64_t>& out, const InvokeCall& call, std::string_view key,
          std::string& error) {
  return bind_optional(out, call, key, error);
}

// An empty list is accepted, while null is refused as not being a sequence. The first bad element
// ends the binding; the ones before it may already be in `out`, but the body is then not called.
bool bind(std::vector<BackendDto>& out, const InvokeCall& call, std::string_view key,
          std::string& error) {
  const json* v = required(call, key, error);
  if (v == nullptr) return false;
  std::string reason;
  if (!v->is_array()) {
    error = invalid_args(key, call.name, invalid_type(*v, "a sequence"));
    return false;
  }
  out.clear();
  out.reserve(v->size());
  for (const json& element : *v) {
    BackendDto dto;
    if (!convert_backend(element, dto, reason)) {
      error = invalid_args(key, call.name, reason);
      return false;
    }
    out.push_back(std::move(dto));
  }
  return true;
}

}  // namespace binding

// A body that returns nullptr is answered with the JSON text `null`.
Answer make_answer(const CommandResult& result) {
  if (!result) return Answer{false, nlohmann::json(result.error()).dump()};
  try {
    // Strict: text that is not UTF-8 is refused by the writer.
    return Answer{true, result->dump()};
  } catch (const std::exception& e) {
    // The exception's message may itself quote bad bytes; replacing them keeps this second dump
    // from throwing as the first did.
    return Answer{false, nlohmann::json(std::string(e.what())).dump(
                             -1, ' ', false, nlohmann::json::error_handler_t::replace)};
  }
}

// The context holds references, as does pool_, so the state, the app and the pool must outlive the
// dispatcher.
Dispatcher::Dispatcher(CommandContext ctx, Executor& pool, EnvLookup env)
    : ctx_(ctx), pool_(pool), env_(std::move(env)) {}

Dispatcher::~Dispatcher() {
  // Tasks hold this dispatcher: wait for every answer before it goes.
  for (std::size_t n = in_flight_.load(); n != 0; n = in_flight_.load()) in_flight_.wait(n);
}

int Dispatcher::check_registration(std::string_view name, const ArgType* types,
                                   std::size_t count) {
  const int index = find_command(name);
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "velmora: command %.*s cannot be registered: %s\n",
                 static_cast<int>(name.size()), name.data(), why.c_str());
    std::abort();
  };
  if (index < 0) fail("not a command");
  const CommandSpec& spec = command_table()[static_cast<std::size_t>(index)];
  // The count must match before the types are compared, since the loop below indexes the table's
  // arguments up to `count`.
  if (spec.arg_count != count) {
    fail(str_format("{} parameters, the table has {}", count, spec.arg_count));
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (spec.args()[i].type != types[i]) {
      fail(str_format("parameter {} ({}) is {}, the table says {}", i, spec.args()[i].key,
                       arg_type_name(types[i]), arg_type_name(spec.args()[i].type)));
    }
  }
  return index;
}

void Dispatcher::duplicate_registration(std::string_view name) {
  std::fprintf(stderr, "velmora: command %.*s cannot be registered: it has a body already\n",
               static_cast<int>(name.size()), name.data());
  std::abort();
}

// False both for a name outside the table and for a command still without a body.
bool Dispatcher::is_registered(std::string_view name) const {
  const int index = find_command(name);
  return index >= 0 && static_cast<bool>(bodies_[static_cast<std::size_t>(index)]);
}

std::vector<std::string_view> Dispatcher::registered_names() const {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    // The views come from the table, not from the text passed to add().
    if (bodies_[i]) out.push_back(command_table()[i].name);
  }
  return out;
}

void Dispatcher::run(std::size_t index, InvokeCall& call) {
  // Taken when the body's turn comes, so time spent queued in the pool is not part of the logged
  // figure.
  const auto start = std::chrono::steady_clock::now();
  {
    // Arguments and answers carry passwords and keys: every copy the body
    // and the binding free is cleared, the call's own tree after the body
    // took it, the answer's once it went, and the stack below us last.
    platform::webview::WipeFreed wiping;
    // Declared after `wiping` and so destroyed before it: what the result frees is still covered.
    CommandResult result;
    try {
      // `index` must have a body, which dispatch() has checked. Failed binding returns an error
      // here without entering the body.
      result = bodies_[index](ctx_, call);
    } catch (const std::exception& e) {
      // A body that throws still answers, as a system error.
      result = std::unexpected(sys_error(str_format("errore interno: {}", e.what())));
    } catch (...) {
      result = std::unexpected(sys_error("errore interno"));
    }
    platform::webview::wipe_json(call.args);
    call.responder.send(make_answer(result));
    if (result) platform::webview::wipe_json(*result);
  }
  platform::webview::scrub_stack();
  if (debug_log_enabled(env_)) {
    // Never the arguments or the result: they carry passwords and keys.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    // The three digits are printed one by one to keep leading zeros: 5007 us gives 5 and frac 7,
    // logged as "5.007 ms".
    const auto frac = static_cast<int>(us % 1000);
    debug_log(str_format("{} {}.{}{}{} ms", call.name, us / 1000, frac / 100, frac / 10 % 10,
                         frac % 10),
              env_);
  }
}

bool Dispatcher::dispatch(InvokeCall& call) {
  const int found = find_command(call.name);
  if (found < 0) return false;
  const auto index = static_cast<std::size_t>(found);
  if (!bodies_[index]) return false;
  // Once the program closes no command starts; the close waits for the
  // running ones.
  commands::CommandGate& gate = ctx_.state.commands;
  if (!gate.enter()) {
    // The call has now been answered, hence true; false would tell the caller that the name is
    // unknown.
    call.responder.reject_text(kClosingText);
    return true;
  }
  if (command_table()[index].kind == CommandKind::Sync) {
    run(index, call);
    gate.leave();
    return true;
  }
  // Counted before posting, because the task may finish before post() returns, and its decrement
  // would then wrap the counter below zero.
  in_flight_.fetch_add(1, std::memory_order_acq_rel);
  // The whole call moves to the heap; nothing of it is read here.
  auto task = std::make_shared<InvokeCall>(std::move(call));
  pool_.post([this, index, task, &gate]() mutable {
    run(index, *task);
    task.reset();  // release the call before the dispatcher may go
    gate.leave();
    if (in_flight_.fetch_sub(1, std::memory_order_acq_rel) == 1) in_flight_.notify_all();
  });
  return true;
}

// The handler captures this dispatcher by pointer and must not be called after it is destroyed.
InvokeHandler Dispatcher::handler() {
  return [this](InvokeCall& call) { return dispatch(call); };
}

}  // namespace velmora::shell
