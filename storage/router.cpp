#include "storage/router.hpp"

#include <cstring>

#include <atomic>
#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "crypto/hash.hpp"
#include "crypto/kdf.hpp"
#include "storage/buffer_pool.hpp"

namespace velmora {

namespace {

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

std::uint64_t free_bytes(const StorageResult<StoreUsage>& usage) {
  if (!usage || !usage->used || !usage->total) return kUnlimited;
  return *usage->used > *usage->total ? 0 : *usage->total - *usage->used;
}

}  // namespace

Router::Router(std::vector<ObjectStorePtr> stores, std::uint8_t data, std::uint8_t parity,
               Executor& executor, PerfLog& perf)
    : stores_(std::move(stores)), ec_{data, parity}, executor_(&executor), perf_(&perf) {}

ObjectStorePtr Router::store_by_name(std::string_view name) const {
  for (const auto& s : stores_)
    if (s->name() == name) return s;
  return nullptr;
}

std::vector<std::size_t> Router::plan_order(const ChunkId& chunk) const {
  std::vector<StoreRank> ranks;
  ranks.reserve(stores_.size());
  for (std::size_t i = 0; i < stores_.size(); ++i) {
    const std::string name = stores_[i]->name();
    // Asked only of stores that can tell: a local store's usage costs a
    // file-system call per store and put, and always ranks as unlimited.
    const std::uint64_t free =
        stores_[i]->reports_total() ? free_bytes(stores_[i]->usage()) : kUnlimited;
    ranks.push_back({i, free, fragment_hash(chunk.view(), as_bytes(name))});
  }
  std::stable_sort(ranks.begin(), ranks.end(), [](const StoreRank& a, const StoreRank& b) {
    if (a.free != b.free) return a.free > b.free;
    return a.score < b.score;
  });
  std::vector<std::size_t> order;
  order.reserve(ranks.size());
  for (const auto& r : ranks) order.push_back(r.position);
  return order;
}

StorageResult<PlacementEntry> Router::put(std::string_view disk, const ChunkId& chunk,
                                          ByteView sealed) const {
  // No clock reading while timing is off.
  const bool timed = perf_->enabled();
  const PerfInstant t0 = timed ? PerfClock::now() : PerfInstant{};
  if (stores_.empty()) return std::unexpected(StorageError::invalid_input());
  const std::vector<std::size_t> order =
      stores_.size() == 1 ? std::vector<std::size_t>{0} : plan_order(chunk);

  const std::string prefix = "disks/" + std::string(disk) + "/obj/";
  const auto upload = [](ObjectStorePtr store, std::string key, ByteView bytes,
                         std::uint16_t index) -> StorageResult<FragmentLoc> {
    const Hash frag_hash = hash(bytes);
    auto locator = store->put_located(key, bytes);
    if (!locator) return std::unexpected(std::move(locator.error()));
    return FragmentLoc{index, store->name(), std::move(key), frag_hash, std::move(*locator)};
  };
  std::vector<FragmentLoc> locs;
  if (ec_.data == 1 && ec_.parity == 0 && !sealed.empty()) {
    // 1 + 0: the one fragment is the sealed chunk itself, so it is uploaded
    // as it is, without coding a copy; nothing to overlap, so no hand-off.
    auto loc = upload(stores_[order[0]], prefix + new_object_id(), sealed, 0);
    if (!loc) return std::unexpected(std::move(loc.error()));
    locs.push_back(std::move(*loc));
    if (timed)
      perf_->line("router.put", {{"frags", locs.size()},
                                 {"backends", stores_.size()},
                                 {"ct_len", sealed.size()},
                                 {"ms", perf_ms_between(t0, PerfClock::now())}});
    return PlacementEntry{ec_, sealed.size(), std::move(locs)};
  }
  auto coded = rs_encode(sealed, ec_.data, ec_.parity);
  if (!coded) return std::unexpected(std::move(coded.error()));
  // Shared with the uploads: an abandoned upload may still read its bytes.
  // The last holder hands the buffers back for the next chunk.
  auto fragments = std::shared_ptr<const std::vector<Fragment>>(
      new std::vector<Fragment>(std::move(*coded)), [](const std::vector<Fragment>* f) {
        auto* own = const_cast<std::vector<Fragment>*>(f);
        for (Fragment& one : *own) give_buffer(std::move(one.bytes));
        delete own;
      });
  locs.reserve(fragments->size());
  // Local stores take a fragment in a few short file writes: handing them to
  // the pool costs more than it overlaps (callers already upload several
  // chunks at once), so this thread writes them itself, as it does a single
  // fragment.
  const bool inline_puts =
      fragments->size() == 1 ||
      std::all_of(order.begin(), order.end(), [&](std::size_t s) { return stores_[s]->is_local(); });
  if (inline_puts) {
    for (std::size_t i = 0; i < fragments->size(); ++i) {
      const Fragment& f = (*fragments)[i];
      auto loc = upload(stores_[order[i % order.size()]], prefix + new_object_id(), f.bytes, f.index);
      if (!loc) return std::unexpected(std::move(loc.error()));
      locs.push_back(std::move(*loc));
    }
  } else {
    TaskSet<StorageResult<FragmentLoc>> uploads(*executor_);
    for (std::size_t i = 0; i < fragments->size(); ++i) {
      ObjectStorePtr store = stores_[order[i % order.size()]];
      std::string key = prefix + new_object_id();
      uploads.spawn(
          [upload, store = std::move(store), key = std::move(key), fragments, i]() mutable {
            const Fragment& f = (*fragments)[i];
            return upload(std::move(store), std::move(key), f.bytes, f.index);
          });
    }
    while (auto done = uploads.next()) {
      // The first failure ends the put; the uploads still running are abandoned.
      if (!done->second) return std::unexpected(std::move(done->second.error()));
      locs.push_back(std::move(*done->second));
    }
  }
  std::stable_sort(locs.begin(), locs.end(),
                   [](const FragmentLoc& a, const FragmentLoc& b) { return a.index < b.index; });
  if (timed)
    perf_->line("router.put", {{"frags", locs.size()},
                               {"backends", stores_.size()},
                               {"ct_len", sealed.size()},
                               {"ms", perf_ms_between(t0, PerfClock::now())}});
  return PlacementEntry{ec_, sealed.size(), std::move(locs)};
}

StorageResult<Bytes> Router::get(const PlacementEntry& placement) const {
  return get_fragments(placement, true);
}

StorageResult<Bytes> Router::get_unhashed(const PlacementEntry& placement) const {
  return get_fragments(placement, false);
}

StorageResult<Bytes> Router::get_fragments(const PlacementEntry& placement, bool hashed) const {
  // No clock reading while timing is off.
  const bool timed = perf_->enabled();
  const PerfInstant t0 = timed ? PerfClock::now() : PerfInstant{};
  const std::size_t total = std::size_t{placement.ec.data} + placement.ec.parity;
  const std::size_t wanted = placement.ec.data;

  // Fragment buffers go back to the buffer pool once the chunk is rebuilt,
  // for the next fragments read: fresh pages for each cost more than the
  // read. A fetch that finishes after the chunk was rebuilt (the slowest
  // ones, abandoned) hands its bytes back itself.
  auto rebuilt = std::make_shared<std::atomic<bool>>(false);
  // An error: the fetch failed, or its bytes are not the ones uploaded.
  const auto fetch = [rebuilt, hashed](const ObjectStorePtr& store,
                                       const FragmentLoc& loc) -> StorageResult<Fragment> {
    auto bytes = store->get_located(loc.object_key, loc.locator);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (rebuilt->load(std::memory_order_acquire)) {
      give_buffer(std::move(*bytes));
      return std::unexpected(StorageError::erasure("fragment no longer needed"));
    }
    // A damaged fragment counts as missing, so the others can still
    // rebuild the chunk.
    if (hashed && hash(*bytes) != loc.frag_hash) {
      give_buffer(std::move(*bytes));
      return std::unexpected(StorageError::erasure("damaged fragment"));
    }
    return Fragment{std::move(*bytes), loc.index};
  };
  std::vector<std::optional<Fragment>> held;
  std::vector<bool> have(total, false);
  std::size_t count = 0;
  const auto take = [&](StorageResult<Fragment>& f) {
    if (!f || f->index >= total || have[f->index]) {
      if (f) give_buffer(std::move(f->bytes));
      return;
    }
    have[f->index] = true;
    ++count;
    held.emplace_back(std::move(*f));
  };
  // Local stores answer at once: asking every store and keeping the first
  // `wanted` answers only reads parity that is not needed, and makes the chunk
  // be decoded instead of joined. Their fragments are read in index order
  // (the data first), a missing or damaged one bringing in the next.
  std::vector<std::pair<const FragmentLoc*, ObjectStorePtr>> local;
  if (wanted > 0 && placement.fragments.size() > 1) {
    for (const auto& loc : placement.fragments) {
      ObjectStorePtr store = store_by_name(loc.backend);
      if (!store) continue;
      if (!store->is_local()) {
        local.clear();
        break;
      }
      local.emplace_back(&loc, std::move(store));
    }
    std::stable_sort(local.begin(), local.end(),
                     [](const auto& a, const auto& b) { return a.first->index < b.first->index; });
  }
  // Every data fragment on a local store: each is read straight into its
  // place in one buffer, which is the sealed chunk once they are all there
  // and whole, so nothing joins them afterwards. A fragment missing, damaged
  // or of another length leaves the rest to the usual way below, with the
  // fragments read whole kept.
  // Data fragments below this index were tried already.
  std::size_t tried_below = 0;
  if (wanted > 1 && !local.empty() && placement.ct_len != 0) {
    const std::size_t shard = static_cast<std::size_t>((placement.ct_len + wanted - 1) / wanted);
    std::vector<std::pair<const FragmentLoc*, ObjectStorePtr>> data(wanted);
    for (const auto& [loc, store] : local)
      if (loc->index < wanted && !data[loc->index].first) data[loc->index] = {loc, store};
    if (std::all_of(data.begin(), data.end(), [](const auto& d) { return d.first != nullptr; })) {
      Bytes joined = take_buffer_for_overwrite(shard * wanted);
      const auto read_one = [&joined, shard, hashed](const FragmentLoc& loc,
                                                     const ObjectStorePtr& store) {
        const std::span<std::uint8_t> place(joined.data() + std::size_t{loc.index} * shard, shard);
        auto n = store->get_located_into(loc.object_key, loc.locator, place);
        return n && *n == shard &&
               (!hashed || hash(ByteView(place.data(), place.size())) == loc.frag_hash);
      };
      std::vector<bool> good(wanted, false);
      {
        TaskSet<StorageResult<bool>> reads(*executor_);
        for (std::size_t i = 1; i < wanted; ++i)
          reads.spawn([&read_one, &d = data[i]] { return StorageResult<bool>(read_one(*d.first, d.second)); });
        // This thread reads the first itself, and then any still queued,
        // rather than only waiting. Every read ends before the buffer goes.
        good[0] = read_one(*data[0].first, data[0].second);
        while (auto done = reads.next(true)) good[done->first + 1] = done->second && *done->second;
      }
      const bool whole = std::all_of(good.begin(), good.end(), [](bool g) { return g; });
      if (!whole) {
        tried_below = wanted;
        for (std::size_t i = 0; i < wanted; ++i) {
          if (!good[i]) continue;
          Bytes copy = take_buffer_for_overwrite(shard);
          std::memcpy(copy.data(), joined.data() + i * shard, shard);
          have[i] = true;
          ++count;
          held.emplace_back(Fragment{std::move(copy), static_cast<std::uint16_t>(i)});
        }
      }
      if (whole) {
        joined.resize(static_cast<std::size_t>(placement.ct_len));
        if (timed)
          perf_->line("router.get", {{"k", wanted},
                                     {"got", wanted},
                                     {"rtt", wanted},
                                     {"ct_len", placement.ct_len},
                                     {"ms", perf_ms_between(t0, PerfClock::now())}});
        return joined;
      }
      give_buffer(std::move(joined));
    }
  }
  if (wanted > 0 && placement.fragments.size() == 1) {
    // One fragment: nothing to overlap, so no hand-off to the pool.
    if (ObjectStorePtr store = store_by_name(placement.fragments[0].backend)) {
      auto f = fetch(store, placement.fragments[0]);
      take(f);
    }
  } else if (!local.empty()) {
    TaskSet<StorageResult<Fragment>> fetches(*executor_);
    std::size_t next = 0;
    const auto fill = [&] {
      while (next < local.size() && count + fetches.pending() < wanted) {
        if (have[local[next].first->index] || local[next].first->index < tried_below) {
          ++next;
          continue;
        }
        fetches.spawn([fetch, store = local[next].second, loc = *local[next].first] {
          return fetch(store, loc);
        });
        ++next;
      }
    };
    fill();
    while (count < wanted) {
      auto done = fetches.next();
      if (!done) break;
      take(done->second);
      fill();
    }
  } else {
    TaskSet<StorageResult<Fragment>> fetches(*executor_);
    if (wanted > 0) {
      for (const auto& loc : placement.fragments) {
        ObjectStorePtr store = store_by_name(loc.backend);
        if (!store) continue;
        fetches.spawn([fetch, store = std::move(store), loc] { return fetch(store, loc); });
      }
    }
    while (count < wanted) {
      auto done = fetches.next();
      if (!done) break;
      take(done->second);
    }
    rebuilt->store(true, std::memory_order_release);
    fetches.abandon();
  }
  StorageResult<Bytes> chunk;
  if (placement.ec.data == 1 && placement.ec.parity == 0 && held.size() == 1 &&
      held[0]->index == 0 && held[0]->bytes.size() >= placement.ct_len) {
    // 1 + 0: the one fragment is the sealed chunk itself; no copy of it.
    held[0]->bytes.resize(static_cast<std::size_t>(placement.ct_len));
    chunk = std::move(held[0]->bytes);
  } else {
    chunk = rs_reconstruct(held, placement.ec.data, placement.ec.parity, placement.ct_len);
  }
  for (auto& f : held)
    if (f) give_buffer(std::move(f->bytes));
  // rtt: the router measures no round trip of its own; it reports the count held.
  if (timed)
    perf_->line("router.get", {{"k", wanted},
                               {"got", count},
                               {"rtt", count},
                               {"ct_len", placement.ct_len},
                               {"ms", perf_ms_between(t0, PerfClock::now())}});
  return chunk;
}

void Router::remove(const PlacementEntry& placement) const {
  for (const auto& loc : placement.fragments) {
    ObjectStorePtr store = store_by_name(loc.backend);
    if (store) (void)store->remove(loc.object_key);
  }
}

StorageResult<std::vector<std::string>> Router::list(std::string_view prefix) const {
  std::vector<std::string> keys;
  for (const auto& s : stores_) {
    auto part = s->list(prefix);
    if (!part) return std::unexpected(std::move(part.error()));
    keys.insert(keys.end(), std::make_move_iterator(part->begin()),
                std::make_move_iterator(part->end()));
  }
  return keys;
}

}  // namespace velmora
