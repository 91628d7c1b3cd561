#pragma once

// The catalog operations that bring a disk into being, open it by name, give
// it a new name and description, move it into the disk trash and back, and
// start its definitive removal. Each loads the sealed catalog, selects an
// entry, changes it in memory and saves the whole catalog back; callers
// serialise them (the shell holds its sign-in lock).
//
// Entry states follow from two timestamps of DiskEntry: active (neither), in
// the disk trash (deleted_at only), being reclaimed (reclaiming, whatever
// deleted_at holds). Names are unique among entries not being reclaimed; a
// name held only by entries being reclaimed is free for a new disk. Names
// compare byte for byte; only rename trims its new name.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/records/account_records.hpp"
#include "core/records/core_error.hpp"
#include "core/space/core.hpp"
#include "types/ids.hpp"
#include "types/text.hpp"

namespace velmora {

// "disks/{32 hex}/": every object of the disk, metadata and fragments, lies
// under it.
std::string disk_prefix(const DiskId& disk_id);

// The entry an operation by name acts on when any state will do: the first
// entry with the name that is not being reclaimed, else the first one being
// reclaimed. A live disk therefore always wins over an old namesake whose
// objects are still being deleted. Nothing when no entry has the name.
std::optional<std::size_t> select_entry_by_name(const DiskCatalog& catalog, std::string_view name);

// Opens the active disk with the name. DiskExists when the name belongs to a
// disk in the disk trash; DiskNotFound when no active or trashed entry holds
// it: a stale or mistyped name never creates a disk (that is
// open_or_create_disk's job).
CoreResult<Engine> open_disk(const Core& core, std::string_view name);

// The disk opened by name (open_disk's rules) with the snapshot's tree as
// its live tree, for a read-only view: never to be saved.
CoreResult<Engine> snapshot_view(const Core& core, std::string_view name, std::uint64_t seq);

// The creation path: opens the active disk with the name, or, when only
// entries being reclaimed (or none) hold it, creates a new disk on the
// space's default store (Cached, the space's erasure coding): its "dk"
// object and first full state go to the space's own metadata store, then the
// entry is added to the catalog. DiskExists for a name in the disk trash. No
// local caches are attached to the engine returned.
CoreResult<Engine> open_or_create_disk(const Core& core, std::string_view name);

// Creates a disk on the given backends: DiskExists when an entry not being
// reclaimed has the name; InsufficientBackends when parity > 0 and there are
// fewer backends than data + parity; NoBackendFactory without a factory
// (whatever the list holds). The engine gets the disk's metadata store for
// its mode and, when Cached, the space's local caches.
CoreResult<Engine> create_disk_entry(const Core& core, std::string_view name,
                                     std::vector<BackendConfig> backends, std::uint8_t data,
                                     std::uint8_t parity, DiskMode mode);

// Gives the disk a new (trimmed) name and description (trimmed; absent or
// blank clears it; more than 200 characters is DescriptionTooLong). An empty
// new name is StateSerde "il nome del disco non può essere vuoto"; both
// checks fail before the catalog is read. When the new name differs from the
// old one, any entry holding it (in any state) gives DiskExists. The entry
// renamed is select_entry_by_name's for the old name.
CoreResult<void> rename_disk(const Core& core, std::string_view old_name, std::string_view new_name,
                             std::optional<std::string_view> description);

// Moves the active disk with the name into the disk trash (deleted_at = now).
CoreResult<void> delete_disk(const Core& core, std::string_view name, std::uint64_t now);

// Takes the disk with the name out of the disk trash. Only an entry in the
// disk trash (deleted_at set, not being reclaimed) is restored.
CoreResult<void> restore_disk(const Core& core, std::string_view name);

// Removes the metadata of the disk with the name that is not being reclaimed
// (active or in the trash): every key under its prefix in its metadata store,
// securely when asked; then marks it as being reclaimed (reclaiming = now,
// deleted_at untouched), saves the catalog and prunes local folders of disks
// no longer listed. Returns a copy of the changed entry, for the reclaim.
CoreResult<DiskEntry> purge_disk_metadata(const Core& core, std::string_view name, bool secure,
                                          std::uint64_t now);

// Prunes the folders under the space's cache and pending roots that belong to
// no listed entry, keeping any folder that still holds staged chunks or a
// pending state (unsaved work of a disk the list may have lost), except the
// folders of `gone`, a disk whose reclaim just finished.
void prune_local_folders(const Core& core, const std::vector<DiskEntry>& entries,
                         const std::optional<DiskId>& gone = std::nullopt);

// Whether the per-disk folder named `name` under the space's roots holds
// staged chunks (a non-empty staging folder) or a pending state file.
bool local_folder_holds_unsaved(const Core& core, std::string_view name);

}  // namespace velmora
