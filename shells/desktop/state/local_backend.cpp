/*
 * Opens one store on the folder, then builds the blob store over that same store, so both work on
 * one folder; a failed open returns before any backend exists.
 */
#include "shells/desktop/state/local_backend.hpp"

#include "storage/blob_stores.hpp"
#include "storage/local_store.hpp"
#include "types/result.hpp"

namespace velmora::shell {

Result<LocalBackend, std::string> open_local_backend(const std::filesystem::path& folder) {
  auto store = LocalStore::open("local", folder);
  if (!store) return std::unexpected(store.error().display());
  LocalBackend backend;
  backend.objects = *store;
  backend.blobs = ObjectBlobStore::create(*store);
  return backend;
}

}  // namespace velmora::shell
