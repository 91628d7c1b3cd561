#pragma once

// The fragment router of one disk: erasure-codes each sealed chunk, places
// its fragments over the disk's ordered stores, fetches enough of them back
// to rebuild it, deletes and lists them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/erasure.hpp"
#include "storage/error.hpp"
#include "storage/executor.hpp"
#include "storage/object_store.hpp"
#include "types/bytes.hpp"
#include "types/codec.hpp"
#include "types/ids.hpp"
#include "types/perf.hpp"

namespace velmora {

// One stored fragment, persisted.
struct FragmentLoc {
  std::uint16_t index = 0;
  // ObjectStore::name of the store that holds it.
  std::string backend;
  // "disks/{disk}/obj/{object id}".
  std::string object_key;
  // BLAKE3 of the fragment bytes as uploaded.
  Hash frag_hash;
  // What put_located returned; handed back to get_located.
  std::optional<std::string> locator;

  friend bool operator==(const FragmentLoc&, const FragmentLoc&) = default;
};

template <class IO>
void codec(IO& io, FragmentLoc& v) {
  io(v.index, v.backend, v.object_key, v.frag_hash, v.locator);
}

// Where one sealed chunk lives, persisted.
struct PlacementEntry {
  EcParams ec;
  std::uint64_t ct_len = 0;
  // In ascending index.
  std::vector<FragmentLoc> fragments;

  friend bool operator==(const PlacementEntry&, const PlacementEntry&) = default;
};

template <class IO>
void codec(IO& io, PlacementEntry& v) {
  io(v.ec, v.ct_len, v.fragments);
}
inline void codec_prefetch(const PlacementEntry& v) {
  prefetch_bytes(v.fragments.data(), v.fragments.size() * sizeof(FragmentLoc));
}

// The working triple of Router::plan_order.
struct StoreRank {
  std::size_t position = 0;
  std::uint64_t free = 0;
  std::uint64_t score = 0;
};

// Shared read-only by the engine's callers; a copy shares the same stores.
// Every operation blocks until done; the uploads and fetches of one operation
// run concurrently on the executor.
class Router {
 public:
  // Timing lines go to `perf` ("router.put", "router.get"); the process's
  // log unless a test passes its own.
  Router(std::vector<ObjectStorePtr> stores, std::uint8_t data, std::uint8_t parity,
         Executor& executor = Executor::io(), PerfLog& perf = perf_log());

  EcParams ec() const { return ec_; }
  // The shape of new placements; existing entries keep their own.
  void set_ec(EcParams ec) { ec_ = ec; }
  const std::vector<ObjectStorePtr>& stores() const { return stores_; }

  // The first store whose name equals `name` byte for byte.
  ObjectStorePtr store_by_name(std::string_view name) const;

  // Store positions by free space (most first), then by the per-chunk score;
  // a store whose usage fails or is unknown counts as emptiest.
  std::vector<std::size_t> plan_order(const ChunkId& chunk) const;

  // Codes the sealed chunk and uploads all fragments at once under fresh keys
  // "disks/{disk}/obj/{object id}". The first failed upload fails the put
  // (fragments stored meanwhile stay as orphans); InvalidInput without stores.
  StorageResult<PlacementEntry> put(std::string_view disk, const ChunkId& chunk,
                                    ByteView sealed) const;

  // Fetches the placement's fragments at once and rebuilds the sealed chunk
  // from the first `data` distinct sound ones. A fetch that fails, names an
  // unknown store or returns bytes that do not match frag_hash is ignored.
  StorageResult<Bytes> get(const PlacementEntry& placement) const;

  // As get, without hashing the fragments: for a caller that opens the
  // sealed chunk at once, whose tag tells a damaged fragment as surely, so
  // the hash was one more pass over every byte of a read. Such a caller asks
  // get() again when the chunk does not open, which leaves damaged fragments
  // out and rebuilds the chunk from the sound ones.
  StorageResult<Bytes> get_unhashed(const PlacementEntry& placement) const;

  // Deletes the placement's fragments one after another; failures and
  // unknown stores are skipped. Never fails.
  void remove(const PlacementEntry& placement) const;

  // The keys under the prefix of every store, in store order; the first
  // failing listing fails the whole.
  StorageResult<std::vector<std::string>> list(std::string_view prefix) const;

 private:
  StorageResult<Bytes> get_fragments(const PlacementEntry& placement, bool hashed) const;

  std::vector<ObjectStorePtr> stores_;
  EcParams ec_;
  Executor* executor_;
  PerfLog* perf_;
};

}  // namespace velmora
