/*
 * Finds, opens and classifies the folder of the local data space. Paths for the page pass through
 * a JSON dump and parse that replaces invalid UTF-8, so the answer can always be serialised.
 */
#include "shells/desktop/commands/space_dir.hpp"

#include "storage/blob_stores.hpp"
#include "storage/local_store.hpp"
#include "types/result.hpp"

namespace velmora::commands {

namespace fs = std::filesystem;

fs::path default_space_dir(const fs::path& product_dir) { return product_dir / "space"; }

Result<std::pair<ObjectStorePtr, BlobStorePtr>, std::string> open_local_backend(const fs::path& folder) {
  auto store = LocalStore::open("local", folder);
  if (!store) return std::unexpected(store.error().display());
  ObjectStorePtr chunks = *store;
  // The metadata store wraps the same object store, so both halves live in one folder.
  BlobStorePtr meta = ObjectBlobStore::create(chunks);
  return std::pair{chunks, meta};
}

bool is_data_space(const fs::path& folder) {
  std::error_code ec;
  // A symbolic link named "account" or "catalog" counts even when its target is gone, whereas
  // "disks" must resolve to a directory.
  if (fs::symlink_status(folder / "account", ec).type() != fs::file_type::not_found && !ec) return true;
  ec.clear();
  if (fs::symlink_status(folder / "catalog", ec).type() != fs::file_type::not_found && !ec) return true;
  ec.clear();
  return fs::is_directory(folder / "disks", ec);
}

CmdResult space_dir(ShellState& state) {
  std::lock_guard lock(state.session_mutex);
  // Lossy: a part that is not valid UTF-8 would break the JSON writer.
  std::string text = state.session.space_dir.string();
  return Json::parse(Json(text).dump(-1, ' ', false, Json::error_handler_t::replace));
}

Json pick_space_dir(ShellState& state) {
  std::string start;
  {
    // The start folder is copied under the lock, which the scope releases before the picker waits
    // for the user.
    std::lock_guard lock(state.session_mutex);
    start = state.session.space_dir.string();
  }
  if (!state.dialogs) return nullptr;
  auto chosen = state.dialogs->pick_folder({.title = "Scegli la cartella dello spazio dati Velmora", .start_folder = start});
  if (!chosen) return nullptr;
  return Json::parse(Json(*chosen).dump(-1, ' ', false, Json::error_handler_t::replace));
}

Json space_dir_status(const std::string& path) {
  const fs::path folder(path);
  // Tested first, because a data space is also a folder with contents and would otherwise end as
  // "foreign".
  if (is_data_space(folder)) return "velmora";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec || it == fs::directory_iterator()) return "empty";
  return "foreign";
}

}  // namespace velmora::commands
