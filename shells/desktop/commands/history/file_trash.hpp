#pragma once

// The file trash of a disk that is not open: list, restore, delete, empty
// and the clean-up of technical leftovers.

#include <optional>
#include <string>
#include <string_view>

#include "shells/desktop/state/app_state.hpp"

namespace velmora::commands {

inline constexpr std::string_view kBadTrashId = "id non valido";

// An unsigned 128-bit decimal number (digits only); nothing otherwise.
std::optional<unsigned __int128> parse_trash_id(std::string_view text);
std::string trash_id_text(unsigned __int128 id);

CmdResult trash_list(ShellState& state, const std::string& name, const std::string& space);
CmdResult trash_restore(ShellState& state, const std::string& name, const std::string& space,
                        const std::string& id, bool replace);
CmdResult trash_delete(ShellState& state, const std::string& name, const std::string& space,
                       const std::string& id);
CmdResult trash_empty(ShellState& state, const std::string& name, const std::string& space);
CmdResult trash_clean_technical(ShellState& state, const std::string& name, const std::string& space,
                                bool dry_run);

}  // namespace velmora::commands
