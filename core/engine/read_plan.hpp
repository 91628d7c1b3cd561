#pragma once

// A read of a byte range of one file in three steps, so that the store
// fetches need no lock: Engine::plan_read under the owner's lock takes out of
// the engine what the fetches need (chunk records, placements, keys, the
// router, the on-disk cache) and notes what the RAM cache already holds;
// fetch_read runs without the lock; Engine::finish_read under the lock again
// copies what the RAM cache holds and assembles the bytes (the fetches put
// their plaintexts into the RAM cache as they come, or at cache_fetched).
//
// The file's node is copied at the plan, so the read gives the content of
// the version it started with even when the file is replaced meanwhile.
// Chunks a plan fetches, waits for or finds in the RAM cache are held by the
// engine until the plan is finished: a collection leaves them placed. A
// chunk another read is already fetching is waited for instead of fetched
// twice. What the RAM cache holds is copied at the finish, straight to where
// the bytes go (and fetched then, under the lock, in the rare case it was
// evicted meanwhile).

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/cache/chunk_cache.hpp"
#include "core/cache/chunk_l2.hpp"
#include "core/records/core_error.hpp"
#include "fat/node.hpp"
#include "storage/router.hpp"
#include "types/bytes.hpp"
#include "types/ids.hpp"

namespace velmora {

// One chunk fetch shared by every read that needs the chunk while it runs.
struct ChunkFetch {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  // Set when done; null after a failure (each waiter then asks again under
  // the lock). Never changed by a holder: the fetcher may take the bytes
  // over only once it is the last one holding them.
  std::shared_ptr<Bytes> plain;
  // The reads holding it, guarded by the engine owner's lock.
  std::uint32_t users = 0;

  void publish(std::shared_ptr<Bytes> result);
  // Waits for publish; the plaintext or null.
  std::shared_ptr<Bytes> wait();
};

struct ReadPlanChunk {
  ChunkRef ref;
  // The chunk's clear key; wiped with the plan.
  SymKey key;
  std::optional<PlacementEntry> placed;
  std::shared_ptr<ChunkFetch> fetch;
  // This plan runs the fetch (others only wait for it).
  bool fetcher = false;
  // In the RAM cache at the plan: copied from there at the finish, neither
  // fetched nor waited for.
  bool cached = false;
  // Part of the range (else read ahead): [start, stop) of its plaintext.
  bool wanted = false;
  std::uint64_t start = 0;
  std::uint64_t stop = 0;
  // What fetch_read got (null: failed, or not run).
  std::shared_ptr<Bytes> plain;
  std::optional<CoreError> error;
};

class ReadPlan {
 public:
  ReadPlan() = default;
  ReadPlan(ReadPlan&&) noexcept = default;
  ReadPlan& operator=(ReadPlan&&) noexcept = default;
  ReadPlan(const ReadPlan&) = delete;
  ReadPlan& operator=(const ReadPlan&) = delete;
  // Fetches this plan owns and never ran are published as failed, so no
  // other read waits for them forever; keys are wiped.
  ~ReadPlan();

  // Nothing to fetch or wait for: finish_read only assembles.
  bool ready() const {
    for (const ReadPlanChunk& c : chunks)
      if (!c.cached) return false;
    return true;
  }
  // The read-ahead part as a plan of its own (to be fetched and finished
  // apart, so that the range does not wait for it); this plan keeps the range.
  ReadPlan take_ahead();
  // The plaintexts this plan fetches go to the RAM cache only at
  // cache_fetched, which the caller runs after it has what it asked for: a
  // drive answers the request first and fills the cache on another thread.
  // Until the plan is finished its chunks stay held, so a read of the same
  // chunk meanwhile waits for this fetch's bytes instead of fetching again.
  void cache_later() { cache_later_ = true; }
  // A plaintext this plan fetched itself, not yet in the RAM cache when the
  // plan caches later.
  bool fetched_any() const {
    for (const ReadPlanChunk& c : chunks)
      if (c.fetcher && c.plain) return true;
    return false;
  }
  // Where the range ends in the file as planned.
  std::uint64_t end() const {
    const std::uint64_t sum = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
    return sum < size ? sum : size;
  }

 private:
  friend class Engine;
  friend void fetch_read(ReadPlan& plan);
  friend void cache_fetched(ReadPlan& plan);

  // The parts of the range in order: indexes into `chunks`.
  std::vector<std::size_t> parts;
  std::vector<ReadPlanChunk> chunks;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t size = 0;
  // Set when there is something to fetch.
  std::optional<Router> router;
  std::shared_ptr<ChunkL2> l2;
  // The RAM cache the plaintexts go to at the finish, asked at each fetch to
  // make room for it ahead (outside the owner's lock).
  std::shared_ptr<ChunkCache> cache;
  bool fetched = false;
  bool cache_later_ = false;
  // The range went to its reader (Engine::copy_read_into): the finish only
  // lets the chunks go.
  bool copied = false;
};

// Runs the plan's fetches (its own through a window of kReadWindow at once,
// then the waits for those of other reads). Touches no engine: runs without
// the owner's lock.
void fetch_read(ReadPlan& plan);
// For a plan that caches later: puts what it fetched into the RAM cache.
// Touches no engine either.
void cache_fetched(ReadPlan& plan);

}  // namespace velmora
