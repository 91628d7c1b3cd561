#pragma once

// The chunk-store interface: opaque byte objects under "/"-separated text keys.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/error.hpp"
#include "types/bytes.hpp"

namespace velmora {

// Used and total bytes of a store; both absent means unknown.
struct StoreUsage {
  std::optional<std::uint64_t> used;
  std::optional<std::uint64_t> total;
  friend bool operator==(const StoreUsage&, const StoreUsage&) = default;
};

// Every operation may run on any thread at the same time as any other; implementations
// guard their own mutable state. Stores are shared through std::shared_ptr.
class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  // Stable for the store's life; fragments record it to find their store again.
  virtual std::string name() const = 0;
  virtual StorageResult<void> put(std::string_view key, ByteView bytes) = 0;
  // Default: put, then no locator.
  virtual StorageResult<std::optional<std::string>> put_located(std::string_view key,
                                                                ByteView bytes);
  // A key that holds nothing fails with NotFound.
  virtual StorageResult<Bytes> get(std::string_view key) = 0;
  // Default: get of the key; the locator is ignored.
  virtual StorageResult<Bytes> get_located(std::string_view key,
                                           const std::optional<std::string>& locator);
  // dest's length when the object is that long, its bytes then in dest;
  // some other length otherwise.
  // Default: get_located and a copy.
  virtual StorageResult<std::uint64_t> get_located_into(std::string_view key,
                                                        const std::optional<std::string>& locator,
                                                        std::span<std::uint8_t> dest);
  // The trait's "delete" (a C++ keyword).
  virtual StorageResult<void> remove(std::string_view key) = 0;
  virtual StorageResult<StoreUsage> usage() = 0;
  virtual StorageResult<std::vector<std::string>> list(std::string_view prefix) = 0;
  // Default: list, then remove of each key in list order; the first failure ends it.
  virtual StorageResult<void> remove_prefix(std::string_view prefix);
  // True when remove_prefix removes a whole folder in one request. Default false.
  virtual bool supports_prefix_delete() const;
  // Default: remove_prefix.
  virtual StorageResult<void> remove_prefix_secure(std::string_view prefix);
  // True when a put is a short local file write that gains nothing from
  // another thread (the router then writes such fragments itself). Default false.
  virtual bool is_local() const { return false; }
  // False when usage() never reports a total: the router's ranking by free
  // room then has nothing to ask it for. Default true.
  virtual bool reports_total() const { return true; }

  // Makes every object this store accepted so far durable on its medium. A store that
  // defers the flush of fragment objects (LocalStore) does it here; a save calls it on
  // every chunk store before it writes a state that references new fragments.
  // Default: nothing to do.
  virtual StorageResult<void> flush_durable();
};

using ObjectStorePtr = std::shared_ptr<ObjectStore>;

}  // namespace velmora
