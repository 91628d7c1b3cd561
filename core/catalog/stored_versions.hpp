#pragma once

// The stored versions of a disk's state: the checkpoints that a metadata
// store with history (the vendor's) keeps of "disks/{id}/state". They are
// listed, their change summary read, opened as read-only engines, and made the
// current state again. All four work on the space's own metadata store and
// select the disk by name in any state (select_entry_by_name: a live disk
// before a namesake being reclaimed). A version stamp is the store's; it is
// neither sorted nor interpreted here.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/records/core_error.hpp"
#include "core/records/disk_state.hpp"
#include "core/space/core.hpp"

namespace velmora {

// The version stamps of the disk's state, in the store's order; a store
// without history lists none.
CoreResult<std::vector<std::uint64_t>> cloud_disk_versions(const Core& core, std::string_view name);

// The change summary recorded in one version (absent when it recorded none).
CoreResult<std::optional<VersionSummary>> cloud_version_summary(const Core& core,
                                                                std::string_view name,
                                                                std::uint64_t at);

// A read-only engine on one version: no journal replayed, no local caches.
CoreResult<Engine> cloud_view_version(const Core& core, std::string_view name, std::uint64_t at);

// Makes one version the current state: its bytes, unchanged, are put under
// the state key and the journal is removed, so nothing newer is replayed over
// it. A space with a local metadata mirror gets the same in the mirror, and a
// pending state file of the disk (which would be adopted over the older
// version at the next open) is removed. Repeating a recovery that failed
// part-way completes it.
CoreResult<void> cloud_recover_disk(const Core& core, std::string_view name, std::uint64_t at);

}  // namespace velmora
