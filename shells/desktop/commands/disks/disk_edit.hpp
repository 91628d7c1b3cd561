#pragma once

// Changes to an existing disk that leave its files alone: a new name and
// description for a closed disk, the rewrite of an open disk's state in the
// current data format, and a newly linked OAuth token stored in a brought
// disk (remounting it when it was open).

#include <optional>
#include <string>
#include <vector>

#include "core/catalog/upkeep.hpp"
#include "core/records/account_records.hpp"
#include "shells/desktop/state/app_state.hpp"

namespace velmora::commands {

// The provider of the first OAuth backend of the list, in list order.
std::optional<OAuthProvider> oauth_provider_of(const std::vector<BackendConfig>& backends);

CmdResult rename_disk(ShellState& state, const std::string& name, const std::string& space,
                      const std::string& new_name, const std::optional<std::string>& description);
CmdResult convert_disk_format(ShellState& state, const std::string& name, const std::string& space);
// Null for a closed disk, else what mounting it again on its letter answers.
CmdResult reconnect_byo_disk(ShellState& state, const std::string& name, const std::string& space);

}  // namespace velmora::commands
