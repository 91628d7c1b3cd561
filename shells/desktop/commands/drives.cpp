/*
 * Works out which drive letters from E: to Z: are free, where a letter's mount folder lies and
 * whether the system has something mounted there. A letter counts as taken when an open disk
 * reports it, when a mount under way has reserved it, or when its folder is an active mount point.
 * The maps in the state are read under disks_mutex, which drive_in_use expects its caller to hold
 * already.
 */
#include "shells/desktop/commands/drives.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velmora::commands {

// The size test comes first because it guards both index reads. "E:" passes, while "D:", "e:" and
// "E:/" fail.
bool valid_drive(std::string_view drive) {
  return drive.size() == 2 && drive[0] >= 'E' && drive[0] <= 'Z' && drive[1] == ':';
}

std::filesystem::path default_mount_root() {
  // A variable that is set but empty counts as unset, so the next candidate is tried.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run)
    return std::filesystem::path(run) / "velmora";
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data)
    return std::filesystem::path(data) / "Velmora" / "mnt";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/") / ".local" / "share" / "Velmora" / "mnt";
}

std::filesystem::path mount_point(const ShellState& state, std::string_view drive) {
  // Only the letter is used, so "E:" gives mount_root/E; the drive text must not be empty.
  return state.mount_root / std::string(1, drive[0]);
}

namespace {

// mountinfo escapes blanks, tabs, new lines and backslashes as octal.
std::string unescape_mountinfo(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string oct = s.substr(i + 1, 3);
      if (oct.size() == 3 && oct.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(oct, nullptr, 8)));
        // Together with the loop's own step this passes four characters: "\040" becomes one blank.
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The caller holds disks_mutex. A check supplied in state.is_mounted replaces the look at the
// system's mount table.
bool drive_in_use(ShellState& state, const std::string& drive) {
  for (const auto& [key, disk] : state.open_disks)
    if (disk->drive() == drive) return true;
  if (state.mounting_drives.contains(drive)) return true;
  const std::filesystem::path mp = mount_point(state, drive);
  return state.is_mounted ? state.is_mounted(mp) : system_mount_active(mp);
}

}  // namespace

namespace {

// "/a/b/" and "/a/b" are one folder.
std::filesystem::path folder_form(const std::filesystem::path& p) {
  std::filesystem::path n = p.lexically_normal();
  // A trailing slash leaves an empty file name, which is cut here. The root has no relative path
  // and stays "/".
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

}  // namespace

bool system_mount_active(const std::filesystem::path& path) {
  std::ifstream in("/proc/self/mountinfo");
  const std::filesystem::path want = folder_form(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, point;
    // The mount point is the fifth field; lines with fewer fields are skipped.
    if (!(fields >> id >> parent >> devno >> root >> point)) continue;
    // Whole components: /run/velmora/E never matches /run/velmora/EE.
    if (folder_form(unescape_mountinfo(point)) == want) return true;
  }
  return false;
}

Json free_drives(ShellState& state) {
  Json out = Json::array();
  // One lock covers the whole scan, so the letters are all judged against the same maps.
  std::lock_guard lock(state.disks_mutex);
  for (char c = 'E'; c <= 'Z'; ++c) {
    const std::string drive{c, ':'};
    if (!drive_in_use(state, drive)) out.push_back(drive);
  }
  return out;
}

CmdResult open_in_explorer(ShellState& state, const std::string& name, const std::string& space) {
  std::string drive;
  {
    std::lock_guard lock(state.disks_mutex);
    auto it = state.open_disks.find({space, name});
    if (it == state.open_disks.end() || !it->second->holds_drive())
      return std::unexpected(std::string("Disco non montato."));
    // The letter is copied out so that the opener runs after the lock is released.
    drive = it->second->drive();
  }
  if (valid_drive(drive) && state.opener) state.opener(mount_point(state, drive));
  return Json(nullptr);
}

}  // namespace velmora::commands
