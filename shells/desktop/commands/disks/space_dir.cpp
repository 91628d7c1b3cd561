/*
 * Reports, classifies and changes the folder that holds the local data space. A change runs
 * through set_space_dir: it refuses while disks are open or a local account is signed in, opens
 * the store in the new folder, copies the moved entries if a move applies, saves the setting,
 * deletes the old copies and finally points the session at the new store. That order matters,
 * because until the setting is saved the old folder is complete and a failure only has to remove
 * the new copies. The copying helpers return the system's error text and look at links themselves,
 * so a link is reproduced and not entered. Session fields are read and written under
 * session_mutex.
 */
#include "shells/desktop/commands/disks/space_dir.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "shells/desktop/state/local_backend.hpp"
#include "shells/desktop/state/settings.hpp"
#include "storage/blob_stores.hpp"
#include "storage/local_store.hpp"
#include "types/result.hpp"

#include <algorithm>
#include <vector>

namespace velmora::commands {

namespace fs = std::filesystem;

fs::path default_space_dir(const fs::path& product_dir) { return product_dir / "space"; }

// The pair's order is what switch_space relies on: first the object store, which becomes the
// session's chunks, then the blob store, which becomes its meta. The shell:: prefix is needed,
// since the bare name would call this function again.
Result<std::pair<ObjectStorePtr, BlobStorePtr>, std::string> open_local_backend(const fs::path& folder) {
  auto backend = shell::open_local_backend(folder);
  if (!backend) return std::unexpected(backend.error());
  return std::pair{backend->objects, backend->blobs};
}

// One sign is enough: an `account` or `catalog` entry of any type, even a dangling link, or a
// `disks` folder. An entry whose status cannot be read does not count. A folder with only
// `account.bak` is not a data space, although that name is among the moved entries.
bool is_data_space(const fs::path& folder) {
  std::error_code ec;
  if (fs::symlink_status(folder / "account", ec).type() != fs::file_type::not_found && !ec) return true;
  ec.clear();
  if (fs::symlink_status(folder / "catalog", ec).type() != fs::file_type::not_found && !ec) return true;
  ec.clear();
  return fs::is_directory(folder / "disks", ec);
}

// The local sign-in and the user key are dropped together with the stores, so neither outlives the
// folder it was opened for. Nothing here locks; set_space_dir calls it with session_mutex held.
void switch_space(Session& session, const fs::path& folder, const std::pair<ObjectStorePtr, BlobStorePtr>& backend) {
  session.space_dir = folder;
  session.chunks = backend.first;
  session.meta = backend.second;
  session.local.reset();
  session.user_key.reset();
}

CmdResult space_dir(ShellState& state) {
  std::lock_guard lock(state.session_mutex);
  // Lossy: a part that is not valid UTF-8 would break the JSON writer.
  std::string text = state.session.space_dir.string();
  // Dumping with the replace handler turns each invalid byte sequence into U+FFFD, and parsing the
  // result gives a string that later dumps can write. The text can therefore differ from the real
  // path when the path is not valid UTF-8.
  return Json::parse(Json(text).dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The start folder is copied in its own scope so that the session lock is free while the user
// takes their time in the picker. Null also comes back when there are no dialogs, so the caller
// cannot tell that from a cancel.
Json pick_space_dir(ShellState& state) {
  std::string start;
  {
    std::lock_guard lock(state.session_mutex);
    start = state.session.space_dir.string();
  }
  if (!state.dialogs) return nullptr;
  auto chosen = state.dialogs->pick_folder({.title = "Scegli la cartella dello spazio dati Velmora", .start_folder = start});
  if (!chosen) return nullptr;
  return Json::parse(Json(*chosen).dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The data-space test comes first, since such a folder also has entries and would otherwise read
// as "foreign". A folder that does not exist yet fails to list and so reads as "empty".
Json space_dir_status(const std::string& path) {
  const fs::path folder(path);
  if (is_data_space(folder)) return "velmora";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec || it == fs::directory_iterator()) return "empty";
  return "foreign";
}

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The missing folders of `folder`, each created owner-only (the default
// mode let others read a moved data space).
Result<void, std::string> make_owner_only_folders(const fs::path& folder) {
  // Walks up until something exists, then creates downwards. With only /a present, /a/b/c collects
  // /a/b/c and /a/b, and the reversed loop makes /a/b before /a/b/c.
  std::vector<fs::path> missing;
  fs::path at = folder;
  struct stat st {};
  while (::stat(at.c_str(), &st) != 0) {
    // Only "does not exist" lets the walk go on. A regular file in the middle of the path gives
    // ENOTDIR and ends it here, as does reaching a path with no parts left to strip.
    if (errno != ENOENT || !at.has_relative_path()) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    missing.push_back(at);
    at = at.parent_path();
  }
  // With nothing missing, the path itself exists and must be a folder; stat follows links, so a
  // link to a folder is accepted.
  if (missing.empty() && !S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory).message());
  // EEXIST is tolerated because another process may create the folder between the stat and the
  // mkdir.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(std::error_code(errno, std::generic_category()).message());
  return {};
}

// A dangling link counts as existing, which a check that follows links would miss. An entry whose
// status cannot be read counts as absent.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

// Compares whole path components, not text: /s/disks/x lies within /s/disks, but /s/disks2 does
// not. Equal paths count as within, and an inner path that runs out first does not.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  const fs::path a = fs::weakly_canonical(fs::absolute(inner, ec), ec);
  const fs::path b = fs::weakly_canonical(fs::absolute(outer, ec), ec);
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (bi->empty()) continue;  // a trailing separator
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

SpaceDirSteps default_space_dir_steps() {
  SpaceDirSteps s;
  s.copy_file = [](const fs::path& source, const fs::path& target) -> Result<void, std::string> {
    std::error_code ec;
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(ec.message());
    // The copy takes the source's mode; the data space is the owner's alone.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  };
  s.save_settings = [](ShellState& state, const std::string& path) -> Result<void, std::string> {
    return shell::update_config(state.config_file, [&](shell::Config& c) { c.space_dir = path; }, state.shell_env);
  };
  return s;
}

namespace {

// One entry that is no folder: a link is copied as a link, a regular file by
// the steps' copy; anything else (a pipe, a device) would block or make no
// sense in a data space and ends the copy.
Result<void, std::string> copy_entry(const fs::path& source, fs::file_type type, const fs::path& target,
                                     const SpaceDirSteps& steps) {
  std::error_code ec;
  if (type == fs::file_type::symlink) {
    // copy_symlink fails on an existing target, so an old entry goes first. If that removal fails,
    // its error is cleared and the copy_symlink below reports the problem.
    if (exists_no_follow(target)) fs::remove(target, ec);
    ec.clear();
    fs::copy_symlink(source, target, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  }
  if (type != fs::file_type::regular)
    return std::unexpected(std::make_error_code(std::errc::operation_not_supported).message());
  return steps.copy_file(source, target);
}

}  // namespace

// Creates the target before listing the source, so empty folders are carried over too. It stops at
// the first error and leaves what it has copied; copy_data_space does the cleaning up.
Result<void, std::string> copy_tree_recursive(const fs::path& source, const fs::path& target,
                                              const SpaceDirSteps& steps) {
  std::error_code ec;
  if (auto made = make_owner_only_folders(target); !made) return made;
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const fs::path to = target / it->path().filename();
    // The entry's own type is asked for, so a link to a folder goes to copy_entry as a link and
    // cannot lead the recursion out of the tree or round in a loop.
    const fs::file_type type = it->symlink_status(ec).type();
    if (ec) return std::unexpected(ec.message());
    auto done = type == fs::file_type::directory ? copy_tree_recursive(it->path(), to, steps)
                                                 : copy_entry(it->path(), type, to, steps);
    if (!done) return done;
  }
  // A failed increment makes the iterator equal to the end, so the loop simply stops; without this
  // check a half-read folder would pass as fully copied.
  if (ec) return std::unexpected(ec.message());
  return {};
}

Result<void, std::string> copy_tree(const fs::path& source, const fs::path& target, const SpaceDirSteps& steps) {
  std::error_code ec;
  if (target.has_parent_path()) {
    if (auto made = make_owner_only_folders(target.parent_path()); !made) return made;
  }
  const fs::file_type type = fs::symlink_status(source, ec).type();
  if (ec) return std::unexpected(ec.message());
  if (type == fs::file_type::directory) return copy_tree_recursive(source, target, steps);
  return copy_entry(source, type, target, steps);
}

// Errors are swallowed, so an entry that cannot be deleted stays behind and the caller carries on.
void remove_path(const fs::path& path) {
  std::error_code ec;
  // Never follows a link: a link is removed, not what it points to.
  fs::remove_all(path, ec);
}

namespace {

// The names point into the kMovedEntries constant, so the result stays valid after the call.
// Callers take it before copying and give it to remove_copies as the list to spare.
std::vector<std::string_view> moved_entries_in(const fs::path& folder) {
  std::vector<std::string_view> found;
  for (std::string_view name : kMovedEntries)
    if (exists_no_follow(folder / name)) found.push_back(name);
  return found;
}

// Undoes a copy into `to`: the moved names it did not hold before go.
void remove_copies(const fs::path& to, const std::vector<std::string_view>& there_before) {
  for (std::string_view n : kMovedEntries)
    if (std::find(there_before.begin(), there_before.end(), n) == there_before.end()) remove_path(to / n);
}

}  // namespace

Result<void, std::string> copy_data_space(const fs::path& from, const fs::path& to, const SpaceDirSteps& steps) {
  const auto there_before = moved_entries_in(to);
  for (std::string_view name : kMovedEntries) {
    // Absent entries are skipped without error; a space with no `account.bak`, for instance, still
    // moves.
    if (!exists_no_follow(from / name)) continue;
    auto copied = copy_tree(from / name, to / name, steps);
    if (!copied) {
      remove_copies(to, there_before);
      return copied;
    }
  }
  return {};
}

namespace {

// The bytes of file content a move copies, links not followed.
std::uint64_t content_size(const fs::path& from) {
  // This is an estimate for the progress display: a folder that cannot be read ends the walk of
  // its entry without failing the move.
  std::uint64_t total = 0;
  std::error_code ec;
  for (std::string_view name : kMovedEntries) {
    const fs::path top = from / name;
    if (fs::symlink_status(top, ec).type() == fs::file_type::regular) {
      total += fs::file_size(top, ec);
      continue;
    }
    fs::recursive_directory_iterator it(top, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      // A separate error code keeps one unreadable file from ending the loop, which stops on `ec`.
      std::error_code sec;
      if (it->symlink_status(sec).type() == fs::file_type::regular) {
        const auto n = it->file_size(sec);
        if (!sec) total += n;
      }
    }
    ec.clear();
  }
  return total;
}

}  // namespace

CmdResult set_space_dir(ShellState& state, const std::string& path, bool move_data, const SpaceDirSteps& steps,
                        const EventSink& events) {
  {
    std::lock_guard lock(state.disks_mutex);
    if (!state.open_disks.empty() || !state.mounting.empty()) return fail("Smonta i dischi prima di cambiare cartella.");
  }
  // Held until the function returns, through the whole copy, so commands that need the session
  // wait for the move to end.
  std::lock_guard lock(state.session_mutex);
  if (state.session.local) return fail("Esci prima di cambiare cartella.");
  const fs::path to(path);
  const fs::path from = state.session.space_dir;
  // If the new folder is already a data space, a requested move becomes a plain switch: nothing is
  // copied and both folders keep their data.
  const bool move = move_data && is_data_space(from) && !is_data_space(to);
  if (move) {
    // The copy would descend into its own output.
    for (std::string_view name : kMovedEntries)
      if (lies_within(to, from / name))
        return fail("La nuova cartella non può stare dentro i dati della cartella attuale.");
  }
  // Opened before any copying, so a folder that cannot hold a store is refused while there is
  // nothing to undo.
  auto backend = open_local_backend(to);
  if (!backend) return fail(backend.error());
  // Taken after the store is opened, so an entry that opening creates is spared by the undo below.
  const auto there_before = moved_entries_in(to);
  ProgressEvents progress(events, "move", state);
  if (move) {
    // Progress after each file copied: the chunks of a space are many and
    // small next to the whole.
    SpaceDirSteps counted = steps;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    if (auto report = progress.reporter()) {
      total = content_size(from);
      report(0, total);
      // `report` is captured by value because it exists only within this if, while `counted` is
      // used after it. The totals and `steps` are captured by reference and outlive the copy.
      counted.copy_file = [&, report](const fs::path& source, const fs::path& target) -> Result<void, std::string> {
        auto copied = steps.copy_file(source, target);
        if (copied) {
          std::error_code ec;
          done += fs::file_size(source, ec);
          // Keeps the done figure from passing the total when files grew or were not counted: with
          // 100 counted and 120 copied, the page gets 120 of 120.
          total = std::max(total, done);
          report(done, total);
        }
        return copied;
      };
    }
    if (auto copied = copy_data_space(from, to, counted); !copied) return fail(copied.error());
  }
  if (auto saved = steps.save_settings(state, path); !saved) {
    // The program stays on the old folder, which still holds everything.
    if (move) remove_copies(to, there_before);
    return fail(saved.error());
  }
  // The setting already names the new folder here, so an old entry that cannot be deleted is only
  // a leftover.
  if (move)
    for (std::string_view name : kMovedEntries) remove_path(from / name);
  switch_space(state.session, to, *backend);
  if (move) progress.finish();
  return Json(nullptr);
}

}  // namespace velmora::commands
