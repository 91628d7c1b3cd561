#pragma once

// The folder that holds the local data space.

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "shells/desktop/commands/backup/backup.hpp"
#include "shells/desktop/state/app_state.hpp"
#include "types/result.hpp"

namespace velmora::commands {

// The product folder joined with "space".
std::filesystem::path default_space_dir(const std::filesystem::path& product_dir);
// The folder's local store (created with its parents) as chunk store, and the
// same store as metadata store; "backend: {}" when it cannot be opened.
Result<std::pair<ObjectStorePtr, BlobStorePtr>, std::string> open_local_backend(
    const std::filesystem::path& folder);
bool is_data_space(const std::filesystem::path& folder);
// Whether `inner` lies at or below `outer` (both made absolute, links of the
// existing parts resolved).
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer);
// Points the session at another data-space folder and its store, signed out
// of the one before. The caller holds the session lock.
void switch_space(Session& session, const std::filesystem::path& folder,
                  const std::pair<ObjectStorePtr, BlobStorePtr>& backend);

CmdResult space_dir(ShellState& state);
// The folder picker, starting in the current folder: the chosen folder, or
// null when the user cancels. No lock is held while the picker is open.
Json pick_space_dir(ShellState& state);
// "velmora", "empty" (also when it cannot be listed) or "foreign".
Json space_dir_status(const std::string& path);

// What a move carries from the old folder to the new one, in this order. The
// backup copy of the account goes along: left behind, the new folder would
// have no fallback for a damaged account record.
inline constexpr std::array<std::string_view, 4> kMovedEntries = {"account", "account.bak", "catalog", "disks"};

// The file operations of a folder change, replaceable so tests can make each
// step fail.
struct SpaceDirSteps {
  // Copies one regular file onto `target`, replacing it; the system's text.
  std::function<Result<void, std::string>(const std::filesystem::path& source,
                                                 const std::filesystem::path& target)>
      copy_file;
  // Records the folder in the settings; the system's text.
  std::function<Result<void, std::string>(ShellState& state, const std::string& path)> save_settings;
};
SpaceDirSteps default_space_dir_steps();

// Copies `source` (file or folder) to `target`, creating the target's
// parents. Symbolic links are copied as links, never followed.
Result<void, std::string> copy_tree(const std::filesystem::path& source, const std::filesystem::path& target,
                                    const SpaceDirSteps& steps);
Result<void, std::string> copy_tree_recursive(const std::filesystem::path& source,
                                              const std::filesystem::path& target, const SpaceDirSteps& steps);
// Removes a folder with everything in it, or a file or link; never fails.
void remove_path(const std::filesystem::path& path);
// The copy half of a move: every moved entry the old folder holds goes to the
// new one. On the first failure what was copied is removed again (an entry
// the new folder held before is spared) and the old folder is untouched.
Result<void, std::string> copy_data_space(const std::filesystem::path& from, const std::filesystem::path& to,
                                          const SpaceDirSteps& steps);

// Switches the local data space to `path`, moving the data along when asked
// and the old folder is a data space and the new one is not. The settings
// are written before the old copies are removed, so a failure at any step
// leaves the program on an intact old folder. A move is told to the page as
// "backup-progress" events of kind "move", in bytes of file content copied.
CmdResult set_space_dir(ShellState& state, const std::string& path, bool move_data,
                        const SpaceDirSteps& steps = default_space_dir_steps(), const EventSink& events = {});

}  // namespace velmora::commands
