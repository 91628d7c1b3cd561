/*
 * Deletes a purged disk's objects from its chunk stores and then takes its entry out of the
 * catalog. The entry goes last because it is what a later run needs to find the stores again. Both
 * deleters keep one error slot that a later failure overwrites and a later success leaves alone,
 * and result_of turns it into the outcome once every store has been tried.
 */
#include "core/catalog/reclaim.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/catalog/catalog.hpp"
#include "core/catalog/lifecycle.hpp"

namespace velmora {

namespace {

// `store` is an index into the vector given to list_all, so an item is valid only with that same
// vector.
struct WorkItem {
  std::size_t store = 0;
  std::string key;
};

// Every key under the prefix, store by store in list order; a listing failure
// goes into `error` and that store contributes nothing.
std::vector<WorkItem> list_all(const std::vector<ObjectStorePtr>& stores, std::string_view prefix,
                               std::optional<StorageError>& error) {
  std::vector<WorkItem> work;
  for (std::size_t i = 0; i < stores.size(); ++i) {
    auto keys = stores[i]->list(prefix);
    if (!keys) {
      error = std::move(keys.error());
      continue;
    }
    for (std::string& key : *keys) work.push_back({i, std::move(key)});
  }
  return work;
}

void remove_prefix_everywhere(const std::vector<ObjectStorePtr>& stores, std::string_view prefix) {
  for (const ObjectStorePtr& store : stores) (void)store->remove_prefix(prefix);
}

CoreResult<void> result_of(std::optional<StorageError> error) {
  if (error) return std::unexpected(CoreError(std::move(*error)));
  return {};
}

}  // namespace

CoreResult<void> reclaim_disk(const std::vector<ObjectStorePtr>& stores, const DiskId& disk_id,
                              bool secure) {
  const std::string prefix = disk_prefix(disk_id);
  std::optional<StorageError> error;
  for (const ObjectStorePtr& store : stores) {
    StorageResult<void> removed =
        secure ? store->remove_prefix_secure(prefix) : store->remove_prefix(prefix);
    if (!removed) error = std::move(removed.error());
  }
  return result_of(std::move(error));
}

CoreResult<void> reclaim_disk_objects(const std::vector<ObjectStorePtr>& stores,
                                      const DiskId& disk_id, const ReclaimProgress& progress,
                                      Executor& executor) {
  const std::string prefix = disk_prefix(disk_id);
  std::optional<StorageError> error;
  const auto report = [&](std::uint64_t done, std::uint64_t total) {
    if (progress) progress(done, total);
  };

  // This first listing only supplies the total; its keys are dropped. A failure here stays in
  // `error` even if the second listing succeeds.
  const std::uint64_t total = list_all(stores, prefix, error).size();
  report(0, total);
  // Zero can also mean that no store could be listed, so the prefixes are still removed and the
  // listing failure is returned.
  if (total == 0) {
    remove_prefix_everywhere(stores, prefix);
    return result_of(std::move(error));
  }

  // One request removes a whole folder where the store can do it.
  for (const ObjectStorePtr& store : stores) {
    // The result can be ignored because the second listing shows whatever is left.
    if (store->supports_prefix_delete()) (void)store->remove_prefix(prefix);
  }

  std::vector<WorkItem> work = list_all(stores, prefix, error);
  if (work.empty()) {
    report(total, total);
    return result_of(std::move(error));
  }

  // With 20 counted and 5 left, done starts at 15. The second listing can also find more than the
  // first, say 21 against 3; the unsigned subtraction would then wrap, so done starts at 0.
  std::uint64_t done = total > work.size() ? total - work.size() : 0;
  report(done, total);

  // Results come back on this thread in completion order; a new deletion is
  // started for each one that ends, so no more than kReclaimInFlight run.
  std::vector<StorageError> failures;
  {
    TaskSet<StorageResult<void>> tasks(executor);
    std::size_t next = 0;
    const auto start_one = [&] {
      WorkItem& item = work[next++];
      // The task owns its store pointer and key and refers to nothing in `work`. The key can be
      // moved out because next++ visits each item once.
      tasks.spawn(
          [store = stores[item.store], key = std::move(item.key)] { return store->remove(key); });
    };
    while (next < work.size() && next < kReclaimInFlight) start_one();
    while (auto finished = tasks.next()) {
      if (!finished->second) failures.push_back(std::move(finished->second.error()));
      ++done;
      if (done % kReclaimProgressStep == 0 || done == total) report(done, total);
      if (next < work.size()) start_one();
    }
  }
  // A failed deletion replaces a listing failure. The removal below cannot change the result, even
  // if it clears the object that failed.
  if (!failures.empty()) error = std::move(failures.back());
  remove_prefix_everywhere(stores, prefix);
  return result_of(std::move(error));
}

CoreResult<void> reclaim_finalize(const Core& core, const DiskId& disk_id) {
  auto catalog = load_catalog(core);
  if (!catalog) return std::unexpected(catalog.error());
  auto& disks = catalog->disks;
  const auto it = std::find_if(disks.begin(), disks.end(), [&](const DiskEntry& e) {
    return e.id == disk_id && e.is_reclaiming();
  });
  // The search needs both the id and the reclaiming mark, so an active or trashed entry with this
  // id is left alone.
  if (it == disks.end()) return {};
  disks.erase(it);
  if (auto saved = save_catalog(core, *catalog); !saved) return std::unexpected(saved.error());
  // Pruning follows the save, so a catalog that cannot be written leaves the local folders in
  // place. `disks` no longer holds the erased entry.
  prune_local_folders(core, disks, disk_id);
  return {};
}

CoreResult<void> reclaim_entry(const Core& core, const DiskEntry& entry, bool secure) {
  auto stores = core.entry_stores(entry);
  if (!stores) return std::unexpected(stores.error());
  if (auto deleted = reclaim_disk(*stores, entry.id, secure); !deleted) return deleted;
  return reclaim_finalize(core, entry.id);
}

CoreResult<void> purge_and_reclaim(const Core& core, std::string_view name, bool secure,
                                   std::uint64_t now) {
  auto purged = purge_disk_metadata(core, name, secure, now);
  if (!purged) return std::unexpected(purged.error());
  return reclaim_entry(core, *purged, secure);
}

}  // namespace velmora
