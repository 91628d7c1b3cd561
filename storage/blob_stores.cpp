/*
 * Implements the object-backed, layered and offline stores. The first forwards to its inner store
 * once a check has ruled out deleting a reserved key, alone or by prefix. The layered one lets the
 * remote decide a write or removal and touches the mirror only after the remote has succeeded; a
 * read may still end at the mirror when the remote is offline. The offline one holds no state and
 * answers at once.
 */
#include "storage/blob_stores.hpp"

#include <optional>
#include <string>

namespace velmora {

namespace {

constexpr std::string_view kAccount = "account";
constexpr std::string_view kAccountBak = "account.bak";

// The reserved key a prefix removal would take along, if any.
std::optional<std::string_view> captured_key(std::string_view prefix) {
  // Trailing slashes are dropped before matching, so "account/" is judged as "account" and "a//"
  // as "a".
  std::string_view t = prefix;
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  // Catches a trimmed prefix that is itself a beginning of "account": "acc" compares 3 characters
  // and matches, while "accounts" has 8, more than 7, and falls through.
  if (t.size() <= kAccount.size() && kAccount.substr(0, t.size()) == t) return kAccount;
  // From 8 characters ("account.") to 11; shorter beginnings of "account.bak" are also beginnings
  // of "account" and were reported above.
  if (t.size() >= 8 && t.size() <= kAccountBak.size() && kAccountBak.substr(0, t.size()) == t) {
    return kAccountBak;
  }
  return std::nullopt;
}

std::unexpected<StorageError> capture_refusal(std::string_view op, std::string_view prefix,
                                              std::string_view key) {
  return std::unexpected(StorageError::backend(std::string(op) + " " + quoted(prefix) +
                                               " rifiutato: catturerebbe la chiave riservata " +
                                               quoted(key) + " (FIX-3)"));
}

// Copies a value the remote now holds into the mirror. When the copy fails
// the mirror's older value would otherwise outlive it, to be read first by a
// cache-first store (or offline) and brought back by the next save: the
// entry goes instead, so reads reach the remote; it is only a copy.
void copy_to_mirror(BlobStore& cache, std::string_view key, ByteView bytes) {
  if (cache.put(key, bytes)) return;
  (void)cache.remove(key);
}

}  // namespace

void LayeredBlobStore::refresh_mirror(std::string_view key, ByteView bytes) {
  copy_to_mirror(*cache_, key, bytes);
}

StorageResult<Bytes> ObjectBlobStore::get(std::string_view key) { return inner_->get(key); }

StorageResult<void> ObjectBlobStore::put(std::string_view key, ByteView bytes) {
  return inner_->put(key, bytes);
}

StorageResult<void> ObjectBlobStore::remove(std::string_view key) {
  // Whole keys are compared here, so "accounts" is still removable.
  if (key == kAccount || key == kAccountBak) {
    return std::unexpected(StorageError::backend("delete rifiutato: chiave riservata " +
                                                 quoted(key) + " (protezione identità, FIX-3)"));
  }
  return inner_->remove(key);
}

StorageResult<void> ObjectBlobStore::remove_prefix(std::string_view prefix) {
  if (auto key = captured_key(prefix)) return capture_refusal("remove_prefix", prefix, *key);
  return inner_->remove_prefix(prefix);
}

// Overridden because the default would turn a secure removal into a plain one before the inner
// store sees it.
StorageResult<void> ObjectBlobStore::remove_prefix_secure(std::string_view prefix) {
  if (auto key = captured_key(prefix)) {
    return capture_refusal("remove_prefix_secure", prefix, *key);
  }
  return inner_->remove_prefix_secure(prefix);
}

StorageResult<Bytes> LayeredBlobStore::get(std::string_view key) {
  if (cache_first_) {
    auto hit = cache_->get(key);
    if (hit) return hit;
    auto kind = hit.error().kind();
    // Only a miss or an offline mirror moves on to the remote; another mirror failure is returned,
    // not hidden by a remote read.
    if (kind != StorageErrorKind::NotFound && kind != StorageErrorKind::Offline) return hit;
  }
  auto remote = remote_->get(key);
  if (remote) {
    // A failed copy into the mirror does not fail the read.
    copy_to_mirror(*cache_, key, *remote);
    return remote;
  }
  // Offline is the one remote failure the mirror may stand in for. After a cache-first miss this
  // is a second lookup, and the mirror's own error, such as NotFound, replaces the remote's
  // Offline.
  if (remote.error().kind() == StorageErrorKind::Offline) return cache_->get(key);
  return remote;
}

StorageResult<void> LayeredBlobStore::put(std::string_view key, ByteView bytes) {
  auto r = remote_->put(key, bytes);
  // Returning here leaves the mirror as it was, so a write the remote failed is not copied there.
  if (!r) return r;
  copy_to_mirror(*cache_, key, bytes);
  return {};
}

StorageResult<void> LayeredBlobStore::put_checkpoint(std::string_view key, ByteView bytes) {
  auto r = remote_->put_checkpoint(key, bytes);
  if (!r) return r;
  // The mirror gets a plain put, since versions are read from the remote alone.
  copy_to_mirror(*cache_, key, bytes);
  return {};
}

StorageResult<void> LayeredBlobStore::remove(std::string_view key) {
  auto r = remote_->remove(key);
  if (!r) return r;
  (void)cache_->remove(key);
  return {};
}

StorageResult<void> LayeredBlobStore::remove_prefix(std::string_view prefix) {
  auto r = remote_->remove_prefix(prefix);
  if (!r) return r;
  (void)cache_->remove_prefix(prefix);
  return {};
}

StorageResult<std::vector<std::uint64_t>> LayeredBlobStore::history(std::string_view key) {
  return remote_->history(key);
}

StorageResult<Bytes> LayeredBlobStore::get_at(std::string_view key, std::uint64_t at) {
  return remote_->get_at(key, at);
}

StorageResult<Bytes> OfflineBlobStore::get(std::string_view) {
  return std::unexpected(StorageError::offline());
}

// Checkpoint writes reach this through the base default and so fail with Offline too; secure
// prefix removals do the same through remove_prefix.
StorageResult<void> OfflineBlobStore::put(std::string_view, ByteView) {
  return std::unexpected(StorageError::offline());
}

StorageResult<void> OfflineBlobStore::remove(std::string_view) {
  return std::unexpected(StorageError::offline());
}

StorageResult<void> OfflineBlobStore::remove_prefix(std::string_view) {
  return std::unexpected(StorageError::offline());
}

StorageResult<std::vector<std::uint64_t>> OfflineBlobStore::history(std::string_view) {
  return std::vector<std::uint64_t>{};
}

StorageResult<Bytes> OfflineBlobStore::get_at(std::string_view, std::uint64_t) {
  return std::unexpected(StorageError::unsupported("time-travel non disponibile offline"));
}

}  // namespace velmora
