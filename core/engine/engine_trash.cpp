// The disk's file trash: deleting into it, removing outright, restoring,
// listing, and deleting entries for good (followed by a collection).

#include <algorithm>
#include <string>
#include <unordered_set>

#include "core/engine/engine.hpp"
#include "core/engine/rumore.hpp"

namespace velmora {

namespace {

// Deleting detaches a path from the file table and keeps its inode in the trash list; restoring
// links that inode back in, under a variant of the name if the path is occupied. Neither step
// touches content: the calls that drop entries for good end in collect_garbage, which does the
// freeing. The table and the list are changed in that order, so a move the table refuses adds no
// entry and a refused restore leaves its entry in the list.
constexpr std::string_view kRestoredSuffix = " (ripristinato";

// "{dir}/{stem}{suffix}{ext}" for the n-th attempt (1: no number).
std::string restored_variant(std::string_view original, std::uint64_t n) {
  std::string_view dir;
  std::string_view name = original;
  // For an item in the root the slash is at 0 and dir stays empty, so the '/' added below gives
  // "/notes (ripristinato)" with no doubled slash.
  if (const auto slash = original.rfind('/'); slash != std::string_view::npos) {
    dir = original.substr(0, slash);
    name = original.substr(slash + 1);
  }
  std::string_view stem = name;
  std::string_view ext;
  // A leading dot starts a hidden name, not an extension.
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  std::string out;
  out.reserve(original.size() + 24);
  out += dir;
  out += '/';
  out += stem;
  out += kRestoredSuffix;
  if (n > 1) {
    out += ' ';
    out += std::to_string(n);
  }
  // The suffix constant leaves its parenthesis open so that the number fits inside:
  // "/docs/report.pdf" with n = 2 becomes "/docs/report (ripristinato 2).pdf".
  out += ')';
  out += ext;
  return out;
}

}  // namespace

CoreResult<unsigned __int128> Engine::move_to_trash(std::string_view path,
                                                    std::uint64_t deleted_at) {
  // Inode, kind and spelling are all read before the detach, after which the path no longer leads
  // to them.
  auto inode = fat.resolve(path);
  if (!inode) return std::unexpected(CoreError(inode.error()));
  auto entry = fat.lookup_entry(path);
  if (!entry) return std::unexpected(CoreError(entry.error()));
  auto spelt = fat.resolve_entry(path);
  std::string original = spelt ? std::move(*spelt) : std::string(path);
  if (auto detached = fat.detach(path); !detached)
    return std::unexpected(CoreError(detached.error()));
  remember_versioned_path(path, *inode);

  unsigned __int128 id = 1;
  // One above the highest id held, or 1 for an empty trash. Once the highest entry leaves, its id
  // is given out again, so an id identifies an entry only while that entry is in the trash.
  for (const TrashEntry& e : trash) id = std::max(id, e.id + 1);
  trash.push_back(TrashEntry{id, std::move(original), entry->first, *inode, deleted_at});
  return id;
}

CoreResult<void> Engine::remove_path(std::string_view path) {
  auto inode = fat.resolve(path);
  if (!inode) return std::unexpected(CoreError(inode.error()));
  if (auto detached = fat.detach(path); !detached)
    return std::unexpected(CoreError(detached.error()));
  remember_versioned_path(path, *inode);
  return {};
}

// Returns the path really used, which differs from the original one when a variant was needed.
CoreResult<std::string> Engine::trash_restore(unsigned __int128 id, bool replace) {
  auto it =
      std::find_if(trash.begin(), trash.end(), [&](const TrashEntry& e) { return e.id == id; });
  if (it == trash.end()) return std::unexpected(CoreError(CoreError::TrashEntryNotFound));

  std::string target = it->original_path;
  if (fat.lookup_entry(target)) {
    if (replace) {
      // What took the path is dropped, not trashed: the user asked for the old item back.
      if (auto detached = fat.detach(target); !detached)
        return std::unexpected(CoreError(detached.error()));
    } else {
      // Each attempt starts again from the original path, so suffixes do not pile up.
      for (std::uint64_t n = 1;; ++n) {
        target = restored_variant(it->original_path, n);
        if (!fat.lookup_entry(target)) break;
      }
    }
  }
  if (auto restored = fat.restore_from_trash(target, it->inode, it->kind); !restored)
    return std::unexpected(CoreError(restored.error()));
  // Erased last: the iterator is read up to the call above, and a refusal there must leave the
  // entry for another try.
  trash.erase(it);
  return target;
}

std::vector<TrashEntry> Engine::trash_entries() const { return trash; }

// An unknown id gives 0, the same as an empty file.
std::uint64_t Engine::trash_entry_size(unsigned __int128 id) const {
  for (const TrashEntry& e : trash) {
    if (e.id == id) return fat.stats_under(e.inode);
  }
  return 0;
}

std::vector<std::pair<unsigned __int128, NoiseVerdict>> Engine::technical_trash_entries() const {
  return technical_trash_reasons(fat, trash);
}

CoreResult<GcStats> Engine::trash_empty() {
  trash.clear();
  return collect_garbage();
}

CoreResult<GcStats> Engine::trash_delete(unsigned __int128 id) {
  auto it =
      std::find_if(trash.begin(), trash.end(), [&](const TrashEntry& e) { return e.id == id; });
  // An unknown id returns before the collection, unlike trash_clean_technical, which skips such
  // ids and collects anyway.
  if (it == trash.end()) return std::unexpected(CoreError(CoreError::TrashEntryNotFound));
  trash.erase(it);
  return collect_garbage();
}

CoreResult<GcStats> Engine::trash_clean_technical(const std::vector<unsigned __int128>& ids) {
  struct IdHash {
    std::size_t operator()(unsigned __int128 v) const noexcept {
      // Folds both halves into 64 bits; ids below 2^64 hash by their low half alone.
      return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(v) ^
                                        static_cast<std::uint64_t>(v >> 64));
    }
  };
  const std::unordered_set<unsigned __int128, IdHash> chosen(ids.begin(), ids.end());
  std::erase_if(trash, [&](const TrashEntry& e) { return chosen.contains(e.id); });
  return collect_garbage();
}

}  // namespace velmora
