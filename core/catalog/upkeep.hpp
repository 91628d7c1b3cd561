#pragma once

// Upkeep of a data space at sign-in (expiry of the disk trash, removal of
// local folders of disks that no longer exist) and the per-disk settings kept
// in the catalog (the refresh token of a reconnected OAuth backend, the
// automatic snapshot interval).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/records/account_records.hpp"
#include "core/records/core_error.hpp"
#include "core/space/core.hpp"

namespace velmora {

// How long a disk stays in the disk trash before the expiry purges it: 30 days.
inline constexpr std::uint64_t kDiskTrashRetentionSecs = 2592000;

// The message when a disk has no OAuth backend to reconnect.
inline constexpr std::string_view kNoOAuthBackendText =
    "il disco non ha un backend OAuth (Dropbox/Google Drive/OneDrive) da riconnettere";

// The providers whose backends carry a refresh token.
enum class OAuthProvider : std::uint8_t { Dropbox, Gdrive, OneDrive };

// The provider of an OAuth backend; nothing for the other variants.
std::optional<OAuthProvider> oauth_provider(const BackendConfig& config);

// Purges and reclaims, one after the other (purge_and_reclaim, no secure
// removal), every disk that has been in the disk trash for at least
// `retention_secs` (deleted_at + retention, saturating, <= now) and is not
// being reclaimed. Failures are skipped; returns how many succeeded.
CoreResult<std::uint64_t> purge_expired_disks(const Core& core, std::uint64_t now,
                                              std::uint64_t retention_secs);

// Removes the folders under the cache and pending roots that belong to no
// catalog entry (in any state). Nothing is removed when the space has no
// catalog stored (a catalog that reads as absent says nothing about which
// disks exist), and a folder that still holds staged chunks or a pending
// state is kept.
CoreResult<void> prune_local_dirs_at_login(const Core& core);

// Removes each folder of `folder` (the "disks" folder of the space's local
// metadata mirror) whose name is valid text and not the hex id of a catalog
// entry. Skipped when no catalog is stored; a disk folder whose local cache
// still holds staged chunks or a pending state is kept; an unreadable folder
// and failed removals are ignored.
CoreResult<void> prune_cached_disk_metadata(const Core& core, const std::filesystem::path& folder);

// Puts the refresh token into every backend of that provider of the disk
// with the name (select_entry_by_name); backends of other providers keep
// theirs. A disk without a backend of the provider: StateSerde with
// kNoOAuthBackendText, nothing written.
CoreResult<void> reconnect_backend(const Core& core, std::string_view name, OAuthProvider provider,
                                   std::string_view refresh_token);

// A provider sent back a new refresh token for the backends of the disk that
// hold old_token: they take it (keeping their store names), so the next start
// does not refresh with a token the provider has retired. No backend holding
// the old token (already replaced, or the disk is gone): nothing is written.
CoreResult<void> store_rotated_token(const Core& core, const DiskId& disk,
                                     std::string_view old_token, std::string_view new_token);

// Sets (or, with nothing, clears so the global setting applies) the disk's
// automatic snapshot interval.
CoreResult<void> set_snapshot_interval(const Core& core, std::string_view name,
                                       std::optional<std::uint64_t> interval_secs);

}  // namespace velmora
