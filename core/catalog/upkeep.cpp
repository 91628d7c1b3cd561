/*
 * Works from the disk catalog in two ways. The cleanup calls read it to decide which trashed disks
 * have expired and which local folders no longer belong to a disk; individual failures to purge or
 * remove are skipped so that the rest still gets done. The settings calls load the whole catalog,
 * change entries in memory and save it back, so an edit that fails or finds nothing to change
 * leaves the stored catalog as it was. Pruning first makes sure that an empty catalog was really
 * stored.
 */
#include "core/catalog/upkeep.hpp"

#include <limits>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "core/catalog/catalog.hpp"
#include "core/catalog/lifecycle.hpp"
#include "core/catalog/reclaim.hpp"
#include "types/text.hpp"

namespace velmora {

namespace {

// A disk that is not in the trash, or whose reclaiming has already begun, does not expire here
// whatever its age.
bool expired(const DiskEntry& e, std::uint64_t now, std::uint64_t retention_secs) {
  if (!e.deleted_at || e.is_reclaiming()) return false;
  // Deleted at 1000 with a retention of 2592000, a disk has the limit 2593000: it is kept at
  // 2592999 and expired at 2593000. Where the sum would overflow, the limit becomes the largest
  // value instead of wrapping to a small one that would expire the disk at once.
  const std::uint64_t limit =
      *e.deleted_at > std::numeric_limits<std::uint64_t>::max() - retention_secs
          ? std::numeric_limits<std::uint64_t>::max()
          : *e.deleted_at + retention_secs;
  return now >= limit;
}

// The catalog for a pruning, or nothing when the space has none stored: an
// empty catalog that was read as missing must not empty the local folders.
CoreResult<std::optional<DiskCatalog>> catalog_for_pruning(const Core& core) {
  auto catalog = load_catalog(core);
  if (!catalog) return std::unexpected(catalog.error());
  // Entries prove that a catalog was stored, so the second read is needed only for an empty one.
  if (!catalog->disks.empty()) return std::optional<DiskCatalog>(std::move(*catalog));
  StorageResult<Bytes> stored = core.meta_store()->get(kCatalogKey);
  if (!stored) {
    // Missing: skip. Unreadable now although it was just read: skip as well,
    // since nothing tells which disks exist.
    return std::optional<DiskCatalog>();
  }
  // The catalog is stored and really lists no disks, so pruning may go ahead with nothing to keep.
  return std::optional<DiskCatalog>(std::move(*catalog));
}

// Loads the catalog, lets `change` edit the selected entry and saves it.
template <class Change>
CoreResult<void> edit_entry_by_name(const Core& core, std::string_view name, Change change) {
  auto catalog = load_catalog(core);
  if (!catalog) return std::unexpected(catalog.error());
  const auto index = select_entry_by_name(*catalog, name);
  if (!index) return std::unexpected(CoreError(CoreError::DiskNotFound));
  // The edit works on the loaded copy. When it returns an error the save is skipped, and changes
  // made up to then are lost with the copy.
  if (auto changed = change(catalog->disks[*index]); !changed) return changed;
  return save_catalog(core, *catalog);
}

}  // namespace

std::optional<OAuthProvider> oauth_provider(const BackendConfig& config) {
  if (config.is<BackendConfig::Dropbox>()) return OAuthProvider::Dropbox;
  if (config.is<BackendConfig::Gdrive>()) return OAuthProvider::Gdrive;
  if (config.is<BackendConfig::OneDrive>()) return OAuthProvider::OneDrive;
  return std::nullopt;
}

CoreResult<std::uint64_t> purge_expired_disks(const Core& core, std::uint64_t now,
                                              std::uint64_t retention_secs) {
  auto catalog = load_catalog(core);
  if (!catalog) return std::unexpected(catalog.error());
  // Only names are collected, because purge_and_reclaim takes the core and a name; this copy of
  // the catalog serves just to choose the disks.
  std::vector<std::string> names;
  for (const DiskEntry& e : catalog->disks) {
    if (expired(e, now, retention_secs)) names.push_back(e.name);
  }
  std::uint64_t purged = 0;
  for (const std::string& name : names) {
    // A disk that fails is left out of the count, and the loop moves on to the next.
    if (purge_and_reclaim(core, name, false, now)) ++purged;
  }
  return purged;
}

CoreResult<void> prune_local_dirs_at_login(const Core& core) {
  auto catalog = catalog_for_pruning(core);
  if (!catalog) return std::unexpected(catalog.error());
  // The outer result carries a failed load; an empty inner value means there is no catalog to go
  // by, which ends the call as a success.
  if (!*catalog) return {};
  prune_local_folders(core, (*catalog)->disks);
  return {};
}

CoreResult<void> prune_cached_disk_metadata(const Core& core, const std::filesystem::path& folder) {
  auto catalog = catalog_for_pruning(core);
  if (!catalog) return std::unexpected(catalog.error());
  if (!*catalog) return {};
  std::unordered_set<std::string> keep;
  // Entries are taken in any state, so a disk in the trash keeps its local metadata.
  for (const DiskEntry& e : (*catalog)->disks) keep.insert(hex_id16(e.id));

  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return {};
  // Removal waits until the walk is over, so the iterator does not run over a folder that is
  // changing beneath it.
  std::vector<std::filesystem::path> doomed;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // symlink_status does not follow links, so a link to a directory is left alone, as are plain
    // files.
    if (!std::filesystem::is_directory(it->symlink_status(type_ec)) || type_ec) continue;
    const std::string name = it->path().filename().native();
    if (!is_utf8(name) || keep.contains(name)) continue;
    if (local_folder_holds_unsaved(core, name)) continue;
    doomed.push_back(it->path());
  }
  for (const auto& path : doomed) {
    std::error_code rm_ec;
    // Each removal has its own error code, so one that fails does not stop the others.
    std::filesystem::remove_all(path, rm_ec);
  }
  return {};
}

CoreResult<void> reconnect_backend(const Core& core, std::string_view name, OAuthProvider provider,
                                   std::string_view refresh_token) {
  return edit_entry_by_name(core, name, [&](DiskEntry& entry) -> CoreResult<void> {
    bool any = false;
    for (BackendConfig& backend : entry.backends) {
      // A backend without a provider gives an empty optional, which differs from every provider
      // and is skipped. Past this line the backend is an OAuth one, so its token can be written
      // directly.
      if (oauth_provider(backend) != provider) continue;
      // The store keeps its name: fragments written under the old token stay
      // reachable.
      backend.keep_oauth_store_name();
      *backend.refresh_token() = std::string(refresh_token);
      any = true;
    }
    if (!any) return std::unexpected(CoreError::state_serde(std::string(kNoOAuthBackendText)));
    return {};
  });
}

CoreResult<void> store_rotated_token(const Core& core, const DiskId& disk,
                                     std::string_view old_token, std::string_view new_token) {
  auto catalog = load_catalog(core);
  if (!catalog) return std::unexpected(catalog.error());
  bool any = false;
  for (DiskEntry& entry : catalog->disks) {
    if (entry.id != disk) continue;
    for (BackendConfig& backend : entry.backends) {
      std::string* token = backend.refresh_token();
      // Matching the old token protects a newer one: if the backend already holds B, a late change
      // from A to C does nothing.
      if (!token || *token != old_token) continue;
      // As in reconnect_backend, the store name is fixed before the token is overwritten, because
      // placed fragments refer to their store by name.
      backend.keep_oauth_store_name();
      *token = std::string(new_token);
      any = true;
    }
  }
  // Finding no match is a success and skips the save.
  if (!any) return {};
  return save_catalog(core, *catalog);
}

CoreResult<void> set_snapshot_interval(const Core& core, std::string_view name,
                                       std::optional<std::uint64_t> interval_secs) {
  return edit_entry_by_name(core, name, [&](DiskEntry& entry) -> CoreResult<void> {
    entry.snapshot_interval_secs = interval_secs;
    return {};
  });
}

}  // namespace velmora
