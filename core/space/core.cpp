/*
 * Hands out the stores and local folders of one data space, worked out at each call from the
 * settings the Core then holds. Metadata goes through the plain store or a layered one over the
 * mirror, chunks through the default store or those the factory builds for a disk's entry. Local
 * folders lie under two optional roots and are named by hex_id16 of the disk id, so opening,
 * pruning and removing must keep using the same name. A store that cannot be built is an error for
 * the caller, while local folder errors are dropped.
 */
#include "core/space/core.hpp"

#include <string>
#include <unordered_set>

#include "crypto/hash.hpp"
#include "storage/blob_stores.hpp"
#include "types/text.hpp"

namespace velmora {

namespace {

constexpr std::string_view kCatalogLabel = "tlfhnty-jjxl-sggekxm-w9";

// Removes every child folder of `root` whose name is valid text outside
// `keep`; plain files, links, odd names and all errors are skipped.
void prune_children(Env& env, const std::filesystem::path& root,
                    const std::unordered_set<std::string>& keep) {
  EnvResult<std::vector<DirItem>> items = env.list_dir(root);
  if (!items) return;
  for (const DirItem& item : *items) {
    // The type is lstat's: a link to a folder is not one of our folders to empty.
    if (item.type != EntryType::Directory) continue;
    if (!is_utf8(item.name) || keep.contains(item.name)) continue;
    (void)env.remove_tree(root / item.name);
  }
}

}  // namespace

Core::Core(std::shared_ptr<const SecretBytes> user_key, BlobStorePtr meta, ObjectStorePtr chunks)
    : user_key_(std::move(user_key)), meta_(std::move(meta)), chunks_(std::move(chunks)) {}

Core Core::from_user_key(SecretBytes user_key, BlobStorePtr meta, ObjectStorePtr chunks) {
  // Copies of the returned Core share this one holder, so copying a Core does not duplicate the
  // key bytes.
  return Core(std::make_shared<const SecretBytes>(std::move(user_key)), std::move(meta),
              std::move(chunks));
}

SecretBytes Core::user_key() const { return user_key_->clone(); }

BlobStorePtr Core::meta_store() const {
  if (!meta_cache_) return meta_;
  return LayeredBlobStore::remote_first(meta_, meta_cache_);
}

BlobStorePtr Core::disk_meta_store(DiskMode mode) const {
  if (mode == DiskMode::Cached && meta_cache_)
    return LayeredBlobStore::cache_first(meta_, meta_cache_);
  return meta_;
}

CoreResult<std::vector<ObjectStorePtr>> Core::build_backends(const DiskEntry& entry) const {
  if (!backend_factory_) return std::unexpected(CoreError(CoreError::NoBackendFactory));
  std::vector<ObjectStorePtr> stores;
  stores.reserve(entry.backends.size());
  for (const BackendConfig& config : entry.backends) {
    CoreResult<ObjectStorePtr> store = backend_factory_->make_disk_backend(config, entry.id);
    // Stores built so far are released with the vector, so the caller gets the full list or an
    // error, never a part.
    if (!store) return std::unexpected(std::move(store.error()));
    stores.push_back(std::move(*store));
  }
  return stores;
}

CoreResult<std::vector<ObjectStorePtr>> Core::entry_stores(const DiskEntry& entry) const {
  if (entry.backends.empty()) return std::vector<ObjectStorePtr>{chunks_};
  return build_backends(entry);
}

LocalCaches Core::open_local_caches(DiskMode mode, const DiskId& disk_id) const {
  LocalCaches out;
  if (mode != DiskMode::Cached) return out;
  // Set before the folders are tried, so attach_caches still passes on the offline flag when
  // neither opens.
  out.applies = true;
  out.offline = offline_;
  const std::string name = hex_id16(disk_id);
  if (l2_root_) {
    auto l2 = ChunkL2::open(*l2_root_ / name, l2_capacity_, env_);
    if (l2) out.l2 = std::make_shared<ChunkL2>(std::move(*l2));
  }
  if (pending_root_) {
    auto pending = PendingDir::open(*pending_root_ / name, env_);
    if (pending) out.pending_dir = std::make_shared<PendingDir>(std::move(*pending));
  }
  return out;
}

void Core::prune_local_dirs(const std::vector<DiskEntry>& entries) const {
  std::unordered_set<std::string> keep;
  // An entry missing from the list loses its pending folder as well as its cache, so callers must
  // pass the complete list.
  for (const DiskEntry& e : entries) keep.insert(hex_id16(e.id));
  if (l2_root_) prune_children(*env_, *l2_root_, keep);
  if (pending_root_) prune_children(*env_, *pending_root_, keep);
}

void Core::remove_local_dirs(const DiskId& disk_id) const {
  const std::string name = hex_id16(disk_id);
  if (l2_root_) (void)env_->remove_tree(*l2_root_ / name);
  if (pending_root_) (void)env_->remove_tree(*pending_root_ / name);
}

SymKey catalog_key(const Core& core) {
  return subkey(core.user_key_ref().expose(), as_bytes(kCatalogLabel));
}

std::uint64_t unix_secs(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Without the clamp, -5 would wrap to 2^64 - 5.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t unix_now_secs() { return unix_secs(std::chrono::system_clock::now()); }

}  // namespace velmora
