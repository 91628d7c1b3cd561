#include "platform/verbs/verbs.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace velmora::platform::verbs {

namespace fs = std::filesystem;

Locations default_locations() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x && fs::path(x).is_absolute()) return {fs::path(x)};
  if (const char* h = std::getenv("HOME"); h && *h) return {fs::path(h) / ".local" / "share"};
  return {};
}

fs::path running_program() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Desktop entry Exec: an argument in double quotes, with ", `, $ and
// backslash escaped by a backslash, and then every backslash of the value doubled
// again because the key's value is itself an escaped string; % is doubled.
std::string desktop_exec_quote(const std::string& s) {
  std::string quoted = "\"";
  for (char c : s) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += "\"";
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

namespace {

// The missing folders of `folder`, each owner-only.
void make_owner_only_folders(const fs::path& folder) {
  std::error_code ec;
  if (folder.empty() || fs::exists(fs::symlink_status(folder, ec))) return;
  make_owner_only_folders(folder.parent_path());
  if (fs::create_directory(folder, ec)) fs::permissions(folder, fs::perms::owner_all, ec);
}

bool write_file(const fs::path& p, const std::string& text, fs::perms mode) {
  std::error_code ec;
  auto tmp = p;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f << text;
    if (!f.flush()) return false;
  }
  fs::permissions(tmp, mode, ec);
  fs::rename(tmp, p, ec);
  return !ec;
}

struct Verb {
  const char* script_name;  // the Nautilus menu text
  const char* action_id;
  const char* text;
  const char* flag;
};

constexpr Verb kFileVerbs[] = {
    {"01 Versioni", "versioni", "Versioni", "--versioni"},
    {"02 Rendi disponibile offline", "pinoffline", "Rendi disponibile offline", "--pin-offline"},
    {"03 Togli da offline", "unpinoffline", "Togli da offline", "--unpin-offline"},
};
constexpr Verb kFolderVerbs[] = {
    {"", "pinoffline", "Rendi disponibile offline", "--pin-offline"},
    {"", "unpinoffline", "Togli da offline", "--unpin-offline"},
};

std::string service_menu(const std::string& program, const char* mime, const Verb* verbs, std::size_t n) {
  std::string actions;
  for (std::size_t i = 0; i < n; ++i) actions += std::string(i ? ";" : "") + verbs[i].action_id;
  std::string out = "[Desktop Entry]\nType=Service\nMimeType=" + std::string(mime) +
                    "\nActions=" + actions + "\nX-KDE-Submenu=Velmora\nX-KDE-Priority=TopLevel\n";
  for (std::size_t i = 0; i < n; ++i) {
    out += "\n[Desktop Action " + std::string(verbs[i].action_id) + "]\nName=" + verbs[i].text +
           "\nIcon=drive-harddisk\nExec=" + desktop_exec_quote(program) + " " + verbs[i].flag + " %f\n";
  }
  return out;
}

}  // namespace

bool write_file_manager_actions(const Locations& where, const fs::path& program_path) {
  if (where.data_home.empty() || program_path.empty()) return false;
  std::error_code ec;
  bool ok = true;
  const std::string program = program_path.string();

  // Nautilus: one folder of scripts, offered on files and folders alike;
  // each takes the selected paths as its arguments. The folder is made
  // anew so renamed or dropped actions do not linger.
  fs::path scripts = where.data_home / "nautilus" / "scripts" / "Velmora";
  fs::remove_all(scripts, ec);
  make_owner_only_folders(scripts);
  for (const auto& v : kFileVerbs) {
    std::string body = "#!/bin/sh\n# Velmora: " + std::string(v.text) + "\nfor p in \"$@\"; do\n  " +
                       shell_quote(program) + " " + v.flag + " \"$p\"\ndone\n";
    ok &= write_file(scripts / v.script_name, body,
                     fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
  }

  // KDE: one service menu for files (three actions), one for folders (two).
  fs::path menus = where.data_home / "kio" / "servicemenus";
  make_owner_only_folders(menus);
  const auto mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec;
  ok &= write_file(menus / "velmora-file.desktop", service_menu(program, "all/allfiles;", kFileVerbs, 3), mode);
  ok &= write_file(menus / "velmora-folder.desktop", service_menu(program, "inode/directory;", kFolderVerbs, 2),
                   mode);
  return ok;
}

}  // namespace velmora::platform::verbs
