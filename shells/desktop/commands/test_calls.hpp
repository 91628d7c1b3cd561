/*
 * Looks up a command by name, reads its arguments out of a JSON object and calls the real body
 * with them. The path is run_command, then the table built once by build_table, then the wrapper
 * made by bound, then a lambda that pulls each argument through a typed reader. A reader that
 * meets a missing or wrongly typed key throws BindError, which the wrapper turns into the
 * command's error result. No state is kept here apart from the table; whatever the commands change
 * lives in the ShellState passed in.
 */
#pragma once

// For the tests: the command bodies by name with their JSON argument
// binding, as the dispatcher binds them, so a test calls them as the page
// does.

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "shells/desktop/state/app_state.hpp"
#include "shells/desktop/commands/account/account.hpp"
#include "shells/desktop/commands/disks/disks.hpp"
#include "shells/desktop/commands/disks/drives.hpp"
#include "shells/desktop/commands/disks/space_dir.hpp"
#include "shells/desktop/commands/history/file_trash.hpp"
#include "shells/desktop/commands/history/snapshots.hpp"
#include "shells/desktop/commands/history/versions.hpp"
#include "shells/desktop/commands/history/views.hpp"

namespace velmora::commands {
using Handler = std::function<CmdResult(ShellState&, const Json& args)>;
}  // namespace velmora::commands

namespace velmora::commands {

namespace {

// A key that cannot be bound ends the call before the body runs.
struct BindError {
  std::string text;
};

// Words the offending value for an "invalid type" message. The text 3 gives string "3" in double
// quotes, while the number -1 gives integer `-1` in backquotes. Arrays and objects are named only
// by their shape, so their contents do not reach the message. Strings are inserted whole and
// unescaped.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string: return "string \"" + v.get<std::string>() + "\"";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// For a login without a password the full text is: invalid args `password` for command `login`:
// command login missing required key password.
BindError bind_error(const std::string& cmd, const std::string& key, const std::string& reason) {
  return {"invalid args `" + key + "` for command `" + cmd + "`: " + reason};
}

// Arguments that are not an object, such as null for a command called without any, behave like an
// object without the key. The pointer leads into args and is valid only as long as args is left
// unchanged.
const Json* member(const Json& args, const std::string& key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// The key must be present and hold a string. An explicit null is not treated as missing: it fails
// with "invalid type: null, expected a string". An empty string passes, so any rule about content
// is up to the command body.
std::string text(const std::string& cmd, const Json& args, const std::string& key) {
  const Json* v = member(args, key);
  if (!v) throw bind_error(cmd, key, "command " + cmd + " missing required key " + key);
  if (!v->is_string()) throw bind_error(cmd, key, "invalid type: " + describe(*v) + ", expected a string");
  return v->get<std::string>();
}

// Absent and null both mean no value, but a value of another type is still an error: the text
// "true" is refused rather than read as none.
std::optional<bool> opt_bool(const std::string& cmd, const Json& args, const std::string& key) {
  const Json* v = member(args, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) throw bind_error(cmd, key, "invalid type: " + describe(*v) + ", expected a boolean");
  return v->get<bool>();
}

// The required form of opt_bool: leaving the key out is an error and does not stand for false.
// This matters for "replace" and "dryRun", where a silent default would change what the command
// does.
bool flag(const std::string& cmd, const Json& args, const std::string& key) {
  const Json* v = member(args, key);
  if (!v) throw bind_error(cmd, key, "command " + cmd + " missing required key " + key);
  if (!v->is_boolean()) throw bind_error(cmd, key, "invalid type: " + describe(*v) + ", expected a boolean");
  return v->get<bool>();
}

// Accepts whole numbers from 0 up to the 64-bit unsigned maximum.
std::uint64_t u64(const std::string& cmd, const Json& args, const std::string& key) {
  const Json* v = member(args, key);
  if (!v) throw bind_error(cmd, key, "command " + cmd + " missing required key " + key);
  // The JSON library keeps signed and unsigned integers apart: a parsed 5 is unsigned, while one
  // built from a C++ int is signed, so both must be let through. The unsigned test comes first, so
  // a value above the signed maximum is never read as signed. With -1 the second test fails and
  // the call ends in an error; 5.0 is a floating point value and is refused too.
  if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<std::int64_t>() >= 0))
    throw bind_error(cmd, key, "invalid type: " + describe(*v) + ", expected u64");
  return v->get<std::uint64_t>();
}

// Null has to be caught before u64 is called, because u64 would report it as a wrong type.
std::optional<std::uint64_t> opt_u64(const std::string& cmd, const Json& args, const std::string& key) {
  const Json* v = member(args, key);
  if (!v || v->is_null()) return std::nullopt;
  return u64(cmd, args, key);
}

using Body = std::function<CmdResult(ShellState&, const std::string& cmd, const Json&)>;

// The command name is stored in the handler so that the readers can put it in their messages. Only
// BindError is caught: an exception from the command body itself passes through to the caller, so
// a test sees it instead of an ordinary error result.
Handler bound(std::string cmd, Body body) {
  return [cmd = std::move(cmd), body = std::move(body)](ShellState& state, const Json& args) -> CmdResult {
    try {
      return body(state, cmd, args);
    } catch (const BindError& e) {
      return std::unexpected(e.text);
    }
  };
}

// The keys read below must be spelled as in the argument lists of dispatch/command_table.cpp, for
// instance "newPassword" and "recoveryKey". Only part of that list is bound here; "cloud_status",
// for one, has no entry.
std::map<std::string, Handler> build_table() {
  std::map<std::string, Handler> t;
  // emplace keeps the first entry, so a second add under the same name would be dropped without
  // notice.
  const auto add = [&t](const std::string& name, Body body) { t.emplace(name, bound(name, std::move(body))); };
  add("has_account", [](ShellState& s, const std::string&, const Json&) { return has_account(s); });
  add("create", [](ShellState& s, const std::string& c, const Json& a) {
    return create_account_cmd(s, text(c, a, "password"));
  });
  add("login", [](ShellState& s, const std::string& c, const Json& a) { return login(s, text(c, a, "password")); });
  add("logout", [](ShellState& s, const std::string&, const Json&) { return logout(s); });
  add("change_password", [](ShellState& s, const std::string& c, const Json& a) {
    // Bound in its own statement because C++ leaves the order in which call arguments are
    // evaluated open. With both keys missing, the error therefore names "current" every time.
    std::string current = text(c, a, "current");
    return change_password(s, current, text(c, a, "newPassword"));
  });
  add("generate_recovery", [](ShellState& s, const std::string& c, const Json& a) {
    return generate_recovery(s, text(c, a, "current"));
  });
  add("has_recovery", [](ShellState& s, const std::string&, const Json&) { return has_recovery(s); });
  add("recover", [](ShellState& s, const std::string& c, const Json& a) {
    std::string key = text(c, a, "recoveryKey");
    return recover(s, key, text(c, a, "newPassword"));
  });
  add("list_disks", [](ShellState& s, const std::string&, const Json&) { return list_disks(s); });
  add("create_disk", [](ShellState& s, const std::string& c, const Json& a) {
    return create_disk(s, text(c, a, "name"));
  });
  add("mount_disk", [](ShellState& s, const std::string& c, const Json& a) {
    // Three statements fix the order of binding as name, drive, space; the first bad key decides
    // the error.
    std::string name = text(c, a, "name");
    std::string drive = text(c, a, "drive");
    return mount_disk(s, name, drive, text(c, a, "space"));
  });
  add("unmount_disk", [](ShellState& s, const std::string& c, const Json& a) {
    std::string name = text(c, a, "name");
    return unmount_disk(s, name, text(c, a, "space"));
  });
  add("delete_disk", [](ShellState& s, const std::string& c, const Json& a) {
    std::string name = text(c, a, "name");
    return delete_disk(s, name, text(c, a, "space"));
  });
  add("trashed_disks", [](ShellState& s, const std::string& c, const Json& a) {
    return trashed_disks(s, text(c, a, "space"));
  });
  add("restore_disk", [](ShellState& s, const std::string& c, const Json& a) {
    std::string name = text(c, a, "name");
    return restore_disk(s, name, text(c, a, "space"));
  });
  add("purge_disk", [](ShellState& s, const std::string& c, const Json& a) {
    std::string name = text(c, a, "name");
    std::string space = text(c, a, "space");
    // "secure" may be left out, and the body then receives no value instead of false, so the
    // choice of a default stays with purge_disk.
    return purge_disk(s, name, space, opt_bool(c, a, "secure"));
  });
  add("reclaim_active", [](ShellState& s, const std::string&, const Json&) -> CmdResult { return reclaim_active(s); });
  add("free_drives", [](ShellState& s, const std::string&, const Json&) -> CmdResult { return free_drives(s); });
  add("open_in_explorer", [](ShellState& s, const std::string& c, const Json& a) {
    std::string name = text(c, a, "name");
    return open_in_explorer(s, name, text(c, a, "space"));
  });
  add("space_dir", [](ShellState& s, const std::string&, const Json&) { return space_dir(s); });
  add("space_dir_status", [](ShellState&, const std::string& c, const Json& a) -> CmdResult {
    return space_dir_status(text(c, a, "path"));
  });
  // History: snapshots, views, intervals, live versions, the file trash.
  const auto nm = [](const std::string& c, const Json& a) { return text(c, a, "name"); };
  const auto sp = [](const std::string& c, const Json& a) { return text(c, a, "space"); };
  add("snapshot_list", [=](ShellState& s, const std::string& c, const Json& a) {
    return snapshot_list(s, nm(c, a), sp(c, a));
  });
  add("snapshot_would_duplicate", [=](ShellState& s, const std::string& c, const Json& a) {
    return snapshot_would_duplicate(s, nm(c, a), sp(c, a));
  });
  add("snapshot_create", [=](ShellState& s, const std::string& c, const Json& a) {
    return snapshot_create(s, nm(c, a), sp(c, a), text(c, a, "label"));
  });
  add("snapshot_restore", [=](ShellState& s, const std::string& c, const Json& a) {
    return snapshot_restore(s, nm(c, a), sp(c, a), u64(c, a, "seq"));
  });
  add("snapshot_delete", [=](ShellState& s, const std::string& c, const Json& a) {
    return snapshot_delete(s, nm(c, a), sp(c, a), u64(c, a, "seq"));
  });
  add("snapshot_view", [=](ShellState& s, const std::string& c, const Json& a) {
    return snapshot_view(s, nm(c, a), sp(c, a), u64(c, a, "seq"));
  });
  add("snapshot_view_status",
      [=](ShellState& s, const std::string& c, const Json& a) { return snapshot_view_status(s, nm(c, a)); });
  add("snapshot_view_open",
      [=](ShellState& s, const std::string& c, const Json& a) { return snapshot_view_open(s, nm(c, a)); });
  add("snapshot_close_view",
      [=](ShellState& s, const std::string& c, const Json& a) { return snapshot_close_view(s, nm(c, a)); });
  add("snapshot_settings", [](ShellState& s, const std::string&, const Json&) { return snapshot_settings(s); });
  add("set_global_snapshot_interval", [](ShellState& s, const std::string& c, const Json& a) {
    // Leaving out "secs" and sending null reach the body alike, as no value, while 0 arrives as a
    // real 0.
    return set_global_snapshot_interval(s, opt_u64(c, a, "secs"));
  });
  add("disk_snapshot_interval", [=](ShellState& s, const std::string& c, const Json& a) {
    return disk_snapshot_interval(s, nm(c, a), sp(c, a));
  });
  add("set_disk_snapshot_interval", [=](ShellState& s, const std::string& c, const Json& a) {
    return set_disk_snapshot_interval(s, nm(c, a), sp(c, a), opt_u64(c, a, "secs"));
  });
  add("live_file_versions", [=](ShellState& s, const std::string& c, const Json& a) {
    return live_file_versions(s, nm(c, a), sp(c, a), text(c, a, "path"));
  });
  add("live_file_version_restore", [=](ShellState& s, const std::string& c, const Json& a) {
    return live_file_version_restore(s, nm(c, a), sp(c, a), text(c, a, "path"), text(c, a, "node"));
  });
  add("live_file_version_export", [=](ShellState& s, const std::string& c, const Json& a) {
    return live_file_version_export(s, nm(c, a), sp(c, a), text(c, a, "path"), text(c, a, "node"));
  });
  add("live_file_version_view", [=](ShellState& s, const std::string& c, const Json& a) {
    return live_file_version_view(s, nm(c, a), sp(c, a), text(c, a, "path"), text(c, a, "node"));
  });
  add("live_file_version_text", [=](ShellState& s, const std::string& c, const Json& a) {
    return live_file_version_text(s, nm(c, a), sp(c, a), text(c, a, "path"), text(c, a, "node"));
  });
  add("live_file_current_text", [=](ShellState& s, const std::string& c, const Json& a) {
    return live_file_current_text(s, nm(c, a), sp(c, a), text(c, a, "path"));
  });
  add("trash_list", [=](ShellState& s, const std::string& c, const Json& a) {
    return trash_list(s, nm(c, a), sp(c, a));
  });
  add("trash_restore", [=](ShellState& s, const std::string& c, const Json& a) {
    // "replace" is required here, so a restore cannot go ahead without the caller stating what it
    // wants.
    return trash_restore(s, nm(c, a), sp(c, a), text(c, a, "id"), flag(c, a, "replace"));
  });
  add("trash_delete", [=](ShellState& s, const std::string& c, const Json& a) {
    return trash_delete(s, nm(c, a), sp(c, a), text(c, a, "id"));
  });
  add("trash_empty", [=](ShellState& s, const std::string& c, const Json& a) {
    return trash_empty(s, nm(c, a), sp(c, a));
  });
  add("trash_clean_technical", [=](ShellState& s, const std::string& c, const Json& a) {
    return trash_clean_technical(s, nm(c, a), sp(c, a), flag(c, a, "dryRun"));
  });
  return t;
}

}  // namespace

// Built at the first call and kept until the process ends. Initialisation of a function's static
// is thread-safe, and the map is const afterwards, so concurrent lookups need no lock.
inline const std::map<std::string, Handler>& command_table() {
  static const std::map<std::string, Handler> table = build_table();
  return table;
}

// Two layers of outcome: an empty optional means that no command has this name, while a command
// that ran or failed to bind gives a filled optional holding its value or error. A test for a
// failing command must therefore look inside the result.
inline std::optional<CmdResult> run_command(ShellState& state, const std::string& name, const Json& args) {
  const auto& table = command_table();
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second(state, args);
}

}  // namespace velmora::commands
