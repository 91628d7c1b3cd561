/*
 * Keeps the disk list as one encrypted record. Saving encodes the catalog, seals it, wraps it in
 * the envelope and stores it; loading undoes these steps in reverse order. The three views each
 * load the whole catalog and filter it, so they fail exactly as a load does. Nothing is held here
 * between calls, so a load, an edit and a save are three separate steps that another writer can
 * come between.
 */
#include "core/catalog/catalog.hpp"

#include <string_view>

#include "core/records/formato.hpp"
#include "crypto/hash.hpp"
#include "crypto/seal.hpp"
#include "types/codec.hpp"

namespace velmora {

namespace {
// Bound into the seal together with the format version, on saving and on loading alike. With
// another label, catalogs already stored would no longer open.
constexpr std::string_view kCatalogLabel = "tlfhnty-jjxl-sggekxm-w9";
}  // namespace

CoreResult<DiskCatalog> load_catalog(const Core& core) {
  BlobStorePtr store = core.meta_store();
  auto bytes = store->get(kCatalogKey);
  if (!bytes) {
    // Only NotFound counts as an empty catalog. If another storage error did too, a caller could
    // add a disk to the empty list and save it over the real one.
    if (bytes.error().kind() == StorageErrorKind::NotFound) return DiskCatalog{};
    return std::unexpected(CoreError(std::move(bytes.error())));
  }
  auto payload = formato::parse(*bytes);
  if (!payload) return std::unexpected(CoreError(payload.error()));
  auto blob = decode_record<SealedBlob>(*payload);
  if (!blob) return std::unexpected(CoreError(blob.error()));
  // parse accepts only the version this release writes.
  SymKey key = catalog_key(core);
  auto plain = open_sealed(key.view(), *blob, formato::aad(kCatalogLabel, formato::kVersion));
  // Wiped before the result is looked at, so the failure return below leaves no key behind either.
  key.wipe();
  if (!plain) return std::unexpected(CoreError(plain.error()));
  // Storage credentials and refresh tokens: wiped once decoded.
  const WipedBytes plaintext(std::move(*plain));
  auto catalog = decode_record<DiskCatalog>(plaintext);
  if (!catalog) return std::unexpected(CoreError(catalog.error()));
  return std::move(*catalog);
}

CoreResult<void> save_catalog(const Core& core, const DiskCatalog& catalog) {
  auto encoded = encode_record(catalog);
  if (!encoded) return std::unexpected(CoreError(encoded.error()));
  // Storage credentials and refresh tokens: wiped once sealed.
  const WipedBytes plaintext(std::move(*encoded));
  SymKey key = catalog_key(core);
  // The nonce is derived from the plaintext: equal catalogs under one key seal to equal bytes,
  // while an edited catalog gets a nonce of its own.
  SealedBlob blob = seal(key.view(), content_nonce(plaintext),
                         formato::aad(kCatalogLabel, formato::kVersion), plaintext);
  key.wipe();
  auto bytes = formato::encode(formato::kVersion, blob);
  if (!bytes) return std::unexpected(CoreError(bytes.error()));
  if (auto put = core.meta_store()->put(kCatalogKey, *bytes); !put)
    return std::unexpected(CoreError(std::move(put.error())));
  return {};
}

CoreResult<std::vector<DiskEntry>> active_disks(const Core& core) {
  auto catalog = load_catalog(core);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  std::vector<DiskEntry> out;
  for (DiskEntry& e : catalog->disks)
    if (e.is_active()) out.push_back(std::move(e));
  return out;
}

CoreResult<std::vector<DiskEntry>> reclaiming_disks(const Core& core) {
  auto catalog = load_catalog(core);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  std::vector<DiskEntry> out;
  for (DiskEntry& e : catalog->disks)
    if (e.is_reclaiming()) out.push_back(std::move(e));
  return out;
}

CoreResult<std::vector<TrashedDisk>> list_trashed_disks(const Core& core) {
  auto catalog = load_catalog(core);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  std::vector<TrashedDisk> out;
  // Only these four values leave the entry; its backends, with their credentials, stay out of the
  // result.
  for (const DiskEntry& e : catalog->disks)
    if (e.deleted_at) out.push_back({e.name, e.id, *e.deleted_at, e.is_byo()});
  return out;
}

}  // namespace velmora
