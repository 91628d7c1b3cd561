#pragma once
// File-manager actions standing in for the Explorer verbs: a Nautilus script
// folder and KDE service menus, each starting the program with a switch and
// the chosen path. Written again at every start; failures are silent.
#include <filesystem>
#include <string>

namespace velmora::platform::verbs {

struct Locations {
  std::filesystem::path data_home;  // $XDG_DATA_HOME, else ~/.local/share
};

// From the environment; empty data_home when neither is known.
Locations default_locations();

// Writes the actions for the program at program_path. Returns false when
// something could not be written (the caller ignores it).
bool write_file_manager_actions(const Locations& where, const std::filesystem::path& program_path);

// The program's own path (/proc/self/exe); empty when it cannot be had.
std::filesystem::path running_program();

// Quoting used in the written files, exposed for tests.
std::string shell_quote(const std::string& s);
std::string desktop_exec_quote(const std::string& s);

}  // namespace velmora::platform::verbs
