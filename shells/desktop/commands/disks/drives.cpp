#include "shells/desktop/commands/disks/drives.hpp"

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

bool drive_in_use(ShellState& state, const std::string& drive) {
  for (const auto& [key, disk] : state.open_disks)
    if (disk->drive() == drive) return true;
  if (state.mounting_drives.contains(drive)) return true;
  const std::filesystem::path mp = mount_point(state, drive);
  if (mp.empty() || !(state.is_mounted ? state.is_mounted(mp) : winfsp::is_active_mount_point(mp)))
    return false;
  // A dead mount that a killed program left there while this one runs holds
  // the letter no more than one found at start-up.
  return !winfsp::detach_dead_mount(mp);
}

}  // namespace

Json free_drives(ShellState& state) {
  Json out = Json::array();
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
