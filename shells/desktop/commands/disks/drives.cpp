#include "shells/desktop/commands/disks/drives.hpp"

#include <vector>

#include "platform/winfsp/winfsp.hpp"

namespace velmora::commands {

bool valid_drive(std::string_view drive) {
  return drive.size() == 2 && drive[0] >= 'E' && drive[0] <= 'Z' && drive[1] == ':';
}

std::filesystem::path mount_point(const ShellState& state, std::string_view drive) {
  auto folder = winfsp::drive_mount_folder(drive, state.env ? state.env : winfsp::EnvReader(winfsp::process_environment));
  return folder ? *folder : std::filesystem::path();
}

namespace {

// Taken by this program: a disk of its own on the letter, or one being mounted there.
bool drive_ours(const ShellState& state, const std::string& drive) {
  for (const auto& [key, disk] : state.open_disks)
    if (disk->drive() == drive) return true;
  return state.mounting_drives.contains(drive);
}

}  // namespace

Json free_drives(ShellState& state) {
  std::vector<std::string> candidates;
  {
    std::lock_guard lock(state.disks_mutex);
    for (char c = 'E'; c <= 'Z'; ++c) {
      std::string drive{c, ':'};
      if (!drive_ours(state, drive)) candidates.push_back(std::move(drive));
    }
  }
  // Outside the lock: asking a mount whether its program is alive waits on
  // that program. A mount left by one that died (a crash, a kill) holds the
  // letter's folder until detached; one of a live program keeps the letter.
  Json out = Json::array();
  for (const std::string& drive : candidates) {
    const std::filesystem::path mp = mount_point(state, drive);
    if (!mp.empty()) {
      if (state.is_mounted) {
        if (state.is_mounted(mp)) continue;
      } else if (winfsp::is_active_mount_point(mp) && !winfsp::detach_dead_mount(mp)) {
        continue;
      }
    }
    out.push_back(drive);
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
    drive = it->second->drive();
  }
  if (!valid_drive(drive) || !state.opener) return Json(nullptr);
  const std::filesystem::path mp = mount_point(state, drive);
  if (auto opened = state.opener(mp); !opened) {
    return std::unexpected("Nessun gestore di file ha aperto il disco: aprilo da " + mp.string());
  }
  return Json(nullptr);
}

}  // namespace velmora::commands
