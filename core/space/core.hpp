#pragma once

// Core: the context of one data space (the local space in a folder, or the
// cloud space of a signed-in user). It holds the space's user key, its
// metadata store and default chunk store, and the optional parts only some
// spaces have: the factory for storage the user brings, a local mirror of the
// metadata, the roots of the per-disk cache and pending folders, the erasure
// coding of new disks and the offline flag. Settings are applied right after
// construction; the shell reaches a Core only under its sign-in lock, so it
// has no lock of its own. Everything it holds is shared by reference count.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core/cache/chunk_l2.hpp"
#include "core/cache/pending_dir.hpp"
#include "core/records/account_records.hpp"
#include "core/records/core_error.hpp"
#include "crypto/secret.hpp"
#include "storage/blob_store.hpp"
#include "storage/env.hpp"
#include "storage/erasure.hpp"
#include "storage/object_store.hpp"
#include "types/ids.hpp"

namespace velmora {

// Turns one backend configuration of a catalog entry into a chunk store. The
// shell implements it for spaces that allow brought storage; a Core may call
// it from any thread.
class BackendFactory {
 public:
  virtual ~BackendFactory() = default;
  virtual CoreResult<ObjectStorePtr> make_backend(const BackendConfig& config) const = 0;
  // The same for a backend of that disk: a store whose credentials can change
  // while it works (a rotated OAuth refresh token) knows whose entry to update.
  virtual CoreResult<ObjectStorePtr> make_disk_backend(const BackendConfig& config, const DiskId&) const {
    return make_backend(config);
  }
};
using BackendFactoryPtr = std::shared_ptr<const BackendFactory>;

// The on-disk chunk cache capacity of each disk unless set otherwise (5 GiB).
inline constexpr std::uint64_t kDefaultL2Capacity = 0x140000000ull;

// The local folders opened for one disk by Core::open_local_caches.
struct LocalCaches {
  // False for an Ephemeral disk: the engine is left exactly as it was.
  bool applies = false;
  // The space's offline flag, for the engine to take.
  bool offline = false;
  // Absent when the space has no such root or the folder could not be opened.
  std::shared_ptr<ChunkL2> l2;
  std::shared_ptr<PendingDir> pending_dir;
};

class Core {
 public:
  Core(std::shared_ptr<const SecretBytes> user_key, BlobStorePtr meta, ObjectStorePtr chunks);
  // Moves an owned user key into a new shared holder.
  static Core from_user_key(SecretBytes user_key, BlobStorePtr meta, ObjectStorePtr chunks);

  // Settings.
  void set_offline_mode(bool offline) { offline_ = offline; }
  void set_meta_cache(BlobStorePtr store) { meta_cache_ = std::move(store); }
  void set_pending_root(std::filesystem::path path) { pending_root_ = std::move(path); }
  void set_backend_factory(BackendFactoryPtr factory) { backend_factory_ = std::move(factory); }
  void set_default_ec(std::uint8_t data, std::uint8_t parity) { default_ec_ = {data, parity}; }
  // Files and time of the space's on-disk cache and pending folders.
  void set_env(EnvPtr env) { env_ = std::move(env); }
  void set_l2_cache(std::filesystem::path path, std::uint64_t capacity) {
    l2_root_ = std::move(path);
    l2_capacity_ = capacity;
  }

  // A fresh locked copy of the user key; the caller owns it.
  SecretBytes user_key() const;
  // The shared holder itself, for derivations that only read it.
  const SecretBytes& user_key_ref() const { return *user_key_; }

  // `meta` itself without a mirror; else a new remote-first layered store over
  // (meta, mirror). Used for the catalog.
  BlobStorePtr meta_store() const;
  // For a Cached disk in a space with a mirror, a new cache-first layered store
  // over (meta, mirror); else `meta` itself. Used for a disk's state and journal.
  BlobStorePtr disk_meta_store(DiskMode mode) const;

  // One store per backend of the entry, in its order, from the factory; the
  // first factory error is returned as it is. NoBackendFactory without a
  // factory, whatever the list holds.
  CoreResult<std::vector<ObjectStorePtr>> build_backends(const DiskEntry& entry) const;
  // The stores that hold one disk's objects: [chunks] for an entry without
  // backends (no factory needed), else build_backends.
  CoreResult<std::vector<ObjectStorePtr>> entry_stores(const DiskEntry& entry) const;

  // Opens the disk's folders under the cache and pending roots (creating them)
  // for a Cached disk; failures leave that part absent. Never fails.
  LocalCaches open_local_caches(DiskMode mode, const DiskId& disk_id) const;
  // Installs open_local_caches into an engine, in order: its `offline` flag
  // takes the space's, then its `l2` and `pending_dir` are replaced by what
  // opened. Nothing changes for an Ephemeral disk. Works on any type with
  // those three setters (Engine, or a test's stand-in).
  template <class E>
  void attach_caches(E& engine, DiskMode mode, const DiskId& disk_id) const {
    LocalCaches caches = open_local_caches(mode, disk_id);
    if (!caches.applies) return;
    engine.set_space_offline(caches.offline);
    if (caches.l2) engine.set_l2(std::move(caches.l2));
    if (caches.pending_dir) engine.set_pending_dir(std::move(caches.pending_dir));
  }

  // Removes every folder under the cache and pending roots whose name is not
  // the hexadecimal id of one of the entries (whatever their state). Files,
  // names that are not valid text and every error are skipped.
  void prune_local_dirs(const std::vector<DiskEntry>& entries) const;
  // Removes the disk's folders under both roots; errors are ignored.
  void remove_local_dirs(const DiskId& disk_id) const;

  // The fields, read-only.
  const BlobStorePtr& meta() const { return meta_; }
  const ObjectStorePtr& chunks() const { return chunks_; }
  const BackendFactoryPtr& backend_factory() const { return backend_factory_; }
  const BlobStorePtr& meta_cache() const { return meta_cache_; }
  const std::optional<std::filesystem::path>& l2_root() const { return l2_root_; }
  const std::optional<std::filesystem::path>& pending_root() const { return pending_root_; }
  std::uint64_t l2_capacity() const { return l2_capacity_; }
  const EnvPtr& env() const { return env_; }
  EcParams default_ec() const { return default_ec_; }
  bool offline() const { return offline_; }

 private:
  std::optional<std::filesystem::path> l2_root_;
  std::optional<std::filesystem::path> pending_root_;
  EnvPtr env_ = default_env();
  std::shared_ptr<const SecretBytes> user_key_;
  BlobStorePtr meta_;
  ObjectStorePtr chunks_;
  BackendFactoryPtr backend_factory_;
  BlobStorePtr meta_cache_;
  std::uint64_t l2_capacity_ = kDefaultL2Capacity;
  EcParams default_ec_ = EcParams::defaults();
  bool offline_ = false;
};

// The catalog sealing key: subkey(user key, "tlfhnty-jjxl-sggekxm-w9"). The
// caller wipes it.
SymKey catalog_key(const Core& core);

// Whole seconds since 1970-01-01 00:00:00 UTC; 0 for a time before 1970.
std::uint64_t unix_secs(std::chrono::system_clock::time_point t);
// unix_secs of the system clock.
std::uint64_t unix_now_secs();

}  // namespace velmora
