/*
 * Holds the fixed list of commands: for each one its name, whether it is synchronous or
 * asynchronous, and the names and types of its arguments. It only describes commands and runs
 * none; the bodies are registered elsewhere, such as in register_shell_commands. A caller turns a
 * name into a position with find_command and uses that position in the span from command_table, so
 * both must refer to the same array. Everything is constant data, which makes concurrent reads
 * possible without a lock.
 */
#include "shells/desktop/dispatch/command_table.hpp"

namespace velmora::shell {

namespace {

// One row per command: name, kind, then the arguments in order. Argument names are the JSON keys,
// so their case matters: "newPassword" and "dryRun" are written just so by the binding in
// test_calls.hpp too. The types have to agree with the body that is registered: "enabled" is Bool
// here and a bool parameter in shell_commands.cpp, "action" is Text and a std::string. The Opt
// types mark arguments that may have no value, as with "secs" or "secure". A row's position is
// what find_command returns, so inserting a row shifts the positions of all rows after it.
constexpr CommandSpec kTable[] = {
    {"has_account", CommandKind::Async, {}},
    {"offline_notice", CommandKind::Sync, {}},
    {"create", CommandKind::Async, {{"password", ArgType::Text}}},
    {"login", CommandKind::Async, {{"password", ArgType::Text}}},
    {"logout", CommandKind::Async, {}},
    {"list_disks", CommandKind::Async, {}},
    {"create_disk", CommandKind::Async, {{"name", ArgType::Text}}},
    {"create_byo_disk", CommandKind::Async, {{"name", ArgType::Text}, {"backends", ArgType::Backends}, {"data", ArgType::U8}, {"parity", ArgType::U8}, {"ephemeral", ArgType::Bool}}},
    {"create_velmora_disk", CommandKind::Async, {{"name", ArgType::Text}, {"ephemeral", ArgType::Bool}}},
    {"dropbox_connect", CommandKind::Async, {}},
    {"dropbox_connect_cancel", CommandKind::Async, {}},
    {"gdrive_connect", CommandKind::Async, {}},
    {"gdrive_connect_cancel", CommandKind::Async, {}},
    {"onedrive_connect", CommandKind::Async, {}},
    {"onedrive_connect_cancel", CommandKind::Async, {}},
    {"oauth_linked", CommandKind::Async, {{"provider", ArgType::Text}}},
    {"cache_stats", CommandKind::Async, {{"name", ArgType::Text}}},
    {"clear_cache", CommandKind::Async, {{"name", ArgType::Text}}},
    {"pin_offline", CommandKind::Async, {{"name", ArgType::Text}, {"path", ArgType::Text}}},
    {"unpin_offline", CommandKind::Async, {{"name", ArgType::Text}, {"path", ArgType::Text}}},
    {"pin_disk", CommandKind::Async, {{"name", ArgType::Text}}},
    {"set_offline", CommandKind::Async, {{"name", ArgType::Text}, {"path", ArgType::Text}, {"pinned", ArgType::Bool}}},
    {"pending_status", CommandKind::Async, {{"name", ArgType::Text}}},
    {"upload_status", CommandKind::Sync, {{"name", ArgType::Text}, {"space", ArgType::Text}}},
    {"publish_disk", CommandKind::Async, {{"name", ArgType::Text}}},
    {"sync_now", CommandKind::Async, {{"name", ArgType::Text}}},
    {"cloud_connect", CommandKind::Async, {{"email", ArgType::Text}, {"password", ArgType::Text}}},
    {"cloud_status", CommandKind::Async, {}},
    {"cloud_probe", CommandKind::Async, {}},
    {"cloud_server_reachable", CommandKind::Async, {}},
    {"cloud_disconnect", CommandKind::Async, {}},
    {"ads_fetch", CommandKind::Async, {}},
    {"ads_click", CommandKind::Async, {{"creativeId", ArgType::Text}}},
    {"ads_impression", CommandKind::Async, {{"creativeId", ArgType::Text}}},
    {"convert_disk_format", CommandKind::Async, {{"name", ArgType::Text}, {"space", ArgType::Text}}},
    {"cloud_disk_versions", CommandKind::Async, {{"name", ArgType::Text}}},
    {"cloud_disk_version_summary", CommandKind::Async, {{"name", ArgType::Text}, {"at", ArgType::U64}}},
    {"cloud_view_disk_version", CommandKind::Async, {{"name", ArgType::Text}, {"at", ArgType::U64}}},
    {"cloud_close_disk_version_view", CommandKind::Async, {{"name", ArgType::Text}}},
    {"cloud_disk_version_view_open", CommandKind::Async, {{"name", ArgType::Text}}},
    {"cloud_open_disk_version_view", CommandKind::Async, {{"name", ArgType::Text}}},
    {"cloud_recover_disk", CommandKind::Async, {{"name", ArgType::Text}, {"at", ArgType::U64}}},
    {"snapshot_list", CommandKind::Async, {{"name", ArgType::Text}, {"space", ArgType::Text}}},
    {"snapshot_create", CommandKind::Async, {{"name", ArgType::Text}, {"space", ArgType::Text}, {"label", ArgType::Text}}},
    {"snapshot_would_duplicate", CommandKind::Async, {{"name", ArgType::Text}, {"space", ArgType::Text}}},
    {"snapshot_restore", CommandKind::Async, {{"name", ArgType::Text}, {"space", ArgType::Text}, {"seq", ArgType::U64}}},
    {"snapshot_delete", CommandKind::Async, {{"name", ArgType::Text}, {"space", ArgType::Text}, {"seq", ArgType::U64}}},
    {"snapshot_view", CommandKind::Async, {{"name", ArgType::Text}, {"space", ArgType::Text}, {"seq", ArgType::U64}}},
    {"snapshot_view_status", CommandKind::Async, {{"name", ArgType::Text}}},
    {"snapshot_view_open", CommandKind::Async, {{"name", ArgType::Text}}},
    {"snapshot_close_view", CommandKind::Async, {{"name", ArgType::Text}}},
    {"live_file_versions", CommandKind::Async, {{"name", ArgType::Text}, {"space", ArgType::Text}, {"path", ArgType::Text}}},
    {"live_file_version_restore", CommandKind::Async, {{"name", ArgType::Text}, {"space", ArgType::Text}, {"path", ArgType::Text}, {"node", ArgType::Text}}},
    {"live_file_version_export", CommandKind::Async, {{"name", ArgType::Text}, {"space", ArgType::Text}, {"path", ArgType::Text}, {"node", ArgType::Text}}},
    {"live_file_version_view", CommandKind::Async, {{"name", ArgType::Text}, {"space", ArgType::Text}, {"path", ArgType::Text}, {"node", ArgType::Text}}},
    {"live_file_version_text", CommandKind::Async, {{"name", ArgType::Text}, {"space", ArgType::Text}, {"path", ArgType::Text}, {"node", ArgType::Text}}},
    {"live_file_current_text", CommandKind::Async, {{"name", ArgType::Text}, {"space", ArgType::Text}, {"path", ArgType::Text}}},
    {"delete_disk", CommandKind::Async, {{"name", ArgType::Text}, {"space", ArgType::Text}}},
    {"trashed_disks", CommandKind::Async, {{"space", ArgType::Text}}},
    {"restore_disk", CommandKind::Async, {{"name", ArgType::Text}, {"space", ArgType::Text}}},
    {"purge_disk", CommandKind::Async, {{"name", ArgType::Text}, {"space", ArgType::Text}, {"secure", ArgType::OptBool}}},
    {"reclaim_active", CommandKind::Sync, {}},
    {"mount_disk", CommandKind::Async, {{"name", ArgType::Text}, {"drive", ArgType::Text}, {"space", ArgType::Text}}},
    {"free_drives", CommandKind::Async, {}},
    {"unmount_disk", CommandKind::Async, {{"name", ArgType::Text}, {"space", ArgType::Text}}},
    {"reconnect_byo_disk", CommandKind::Async, {{"name", ArgType::Text}, {"space", ArgType::Text}}},
    {"open_in_explorer", CommandKind::Async, {{"name", ArgType::Text}, {"space", ArgType::Text}}},
    {"space_dir", CommandKind::Async, {}},
    {"space_dir_status", CommandKind::Sync, {{"path", ArgType::Text}}},
    {"pick_space_dir", CommandKind::Async, {}},
    {"set_space_dir", CommandKind::Async, {{"path", ArgType::Text}, {"moveData", ArgType::Bool}}},
    {"snapshot_settings", CommandKind::Async, {}},
    {"set_global_snapshot_interval", CommandKind::Async, {{"secs", ArgType::OptU64}}},
    {"disk_snapshot_interval", CommandKind::Async, {{"name", ArgType::Text}, {"space", ArgType::Text}}},
    {"set_disk_snapshot_interval", CommandKind::Async, {{"name", ArgType::Text}, {"space", ArgType::Text}, {"secs", ArgType::OptU64}}},
    {"rename_disk", CommandKind::Async, {{"name", ArgType::Text}, {"space", ArgType::Text}, {"newName", ArgType::Text}, {"description", ArgType::OptText}}},
    {"export_backup", CommandKind::Async, {}},
    {"import_backup", CommandKind::Async, {}},
    {"change_password", CommandKind::Async, {{"current", ArgType::Text}, {"newPassword", ArgType::Text}}},
    {"generate_recovery", CommandKind::Async, {{"current", ArgType::Text}}},
    {"request_email_verification", CommandKind::Async, {}},
    {"confirm_email", CommandKind::Async, {{"code", ArgType::Text}}},
    {"email_verified", CommandKind::Async, {}},
    {"has_recovery", CommandKind::Async, {}},
    {"mfa_stato", CommandKind::Async, {}},
    {"mfa_aggiungi_passkey", CommandKind::Async, {{"nome", ArgType::Text}}},
    {"mfa_rimuovi_passkey", CommandKind::Async, {{"id", ArgType::Text}}},
    {"mfa_politica", CommandKind::Async, {{"politica", ArgType::U8}}},
    {"mfa_revoca_dispositivo", CommandKind::Async, {{"id", ArgType::Text}}},
    {"recover", CommandKind::Async, {{"recoveryKey", ArgType::Text}, {"newPassword", ArgType::Text}}},
    {"winfsp_installed", CommandKind::Sync, {}},
    {"open_winfsp_download", CommandKind::Sync, {}},
    {"app_version", CommandKind::Sync, {}},
    {"open_diag_log", CommandKind::Sync, {}},
    {"diag_consent_get", CommandKind::Async, {}},
    {"diag_consent_set", CommandKind::Async, {{"mode", ArgType::Text}}},
    {"send_diag_report", CommandKind::Async, {{"context", ArgType::OptText}}},
    {"feedback_should_prompt", CommandKind::Async, {}},
    {"feedback_send", CommandKind::Async, {{"rating", ArgType::U8}}},
    {"feedback_dismiss", CommandKind::Async, {{"kind", ArgType::Text}}},
    {"trash_list", CommandKind::Async, {{"name", ArgType::Text}, {"space", ArgType::Text}}},
    {"trash_restore", CommandKind::Async, {{"name", ArgType::Text}, {"space", ArgType::Text}, {"id", ArgType::Text}, {"replace", ArgType::Bool}}},
    {"trash_delete", CommandKind::Async, {{"name", ArgType::Text}, {"space", ArgType::Text}, {"id", ArgType::Text}}},
    {"trash_empty", CommandKind::Async, {{"name", ArgType::Text}, {"space", ArgType::Text}}},
    {"trash_clean_technical", CommandKind::Async, {{"name", ArgType::Text}, {"space", ArgType::Text}, {"dryRun", ArgType::Bool}}},
    {"cloud_server_get", CommandKind::Async, {}},
    {"cloud_server_set", CommandKind::Async, {{"url", ArgType::Text}}},
    {"quit_force", CommandKind::Sync, {}},
    {"close_action_get", CommandKind::Sync, {}},
    {"close_action_set", CommandKind::Sync, {{"action", ArgType::Text}}},
    {"lock_on_suspend_get", CommandKind::Sync, {}},
    {"lock_on_suspend_set", CommandKind::Sync, {{"enabled", ArgType::Bool}}},
    {"debug_disk_info", CommandKind::Async, {}},
    {"debug_trash_filter", CommandKind::Async, {}},
    {"debug_simulate_offline", CommandKind::Async, {}},
    // The PIN of a security key, typed in the page's dialog (Linux draws
    // none); synchronous, so it reaches a ceremony that holds a pool thread.
    {"passkey_pin", CommandKind::Sync, {{"pin", ArgType::OptText}}},
    // The backup through a browser, which has no pickers of ours.
    {"export_backup_download", CommandKind::Async, {}},
    {"import_backup_upload", CommandKind::Async, {{"upload", ArgType::Text}, {"folder", ArgType::Text}}},
};
// Adding or removing a row without changing kCommandCount stops the build here. The array is
// declared without a size for this reason: with an explicit size, a missing row would be filled
// with an empty entry and the comparison would still hold. Only the number of rows is checked, so
// a name entered twice or misspelled gets through.
static_assert(std::size(kTable) == kCommandCount);

}  // namespace

// Gives a readable name for an argument type, with "or none" added for the optional ones. The
// views point at string literals and stay valid for the whole run.
std::string_view arg_type_name(ArgType type) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when ArgType gains a member.
  switch (type) {
    case ArgType::Text: return "text";
    case ArgType::Bool: return "boolean";
    case ArgType::U8: return "uint8";
    case ArgType::U64: return "uint64";
    case ArgType::OptText: return "text or none";
    case ArgType::OptBool: return "boolean or none";
    case ArgType::OptU64: return "uint64 or none";
    case ArgType::Backends: return "list of BackendDto";
  }
  // Reached only by a value that matches none of the cases above, for instance one cast from an
  // unrelated integer; it keeps the function from ending without a return.
  return "?";
}

// The length is part of the span's type, so a caller's loop bound is known at compile time. The
// span does not own the rows, but the array has static storage and the view never dangles.
std::span<const CommandSpec, kCommandCount> command_table() {
  // Building a fixed-size span from a pointer and a count requires the two lengths to be equal,
  // which the assertion on the table guarantees.
  return std::span<const CommandSpec, kCommandCount>(kTable, kCommandCount);
}

// Returns the row's position, or -1 for an unknown name, which callers must test before indexing.
// The match is exact and case-sensitive, and on a repeated name the first row wins. Looking up
// "logout" passes rows 0 and 1 on length alone (11 and 14 characters against 6), compares and
// rejects "create" in row 2, passes "login" in row 3 and returns 4. A plain scan is enough for a
// table this small and needs no sorted order, so rows can stay grouped by topic.
int find_command(std::string_view name) {
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const std::string_view candidate = kTable[i].name;
    // A shortcut that leaves the result unchanged: names of different length cannot be equal, so
    // "create" is never compared character by character with "create_disk".
    if (candidate.size() != name.size()) continue;
    // The cast cannot overflow, as the position is below the number of rows, and the signed type
    // is what leaves room for -1.
    if (candidate == name) return static_cast<int>(i);
  }
  // An empty name also ends here, because no row has an empty one.
  return -1;
}

}  // namespace velmora::shell
