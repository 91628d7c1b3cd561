#pragma once

// PlainArena: slots for cached plaintexts of up to kMaxSlotBytes, carved
// from 2 MiB regions the cache maps itself and the kernel may back with
// huge pages.
//
// A cache that fills with small chunks (a folder of small files written or
// read) gets one fresh heap page per entry, and on a virtual machine each
// first touch of a page costs tens of microseconds, more than sealing or
// staging the chunk. In a region one fault maps 2 MiB.
//
// Each region serves one slot size (the entry's length rounded up to an
// eighth of its power of two, so at most a quarter is spare); a region
// whose slots are all free again is handed back to the system. The regions
// mapped together never exceed the limit given: past it `take` fails and
// the caller keeps the entry on the heap. Not thread-safe: the owner holds
// its own lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace velmora {

class PlainArena {
 public:
  static constexpr std::size_t kRegionBytes = std::size_t{2} << 20;
  // Entries from this length up to kMaxSlotBytes take slots; shorter ones
  // are a fraction of a page and gain nothing.
  static constexpr std::size_t kMinSlotBytes = 1024;
  static constexpr std::size_t kMaxSlotBytes = std::size_t{64} << 10;

  struct Region;
  struct Slot {
    std::uint8_t* data = nullptr;
    std::size_t room = 0;
    Region* region = nullptr;
  };

  // `spares`: how many emptied regions are kept mapped for the next slots
  // rather than handed back.
  explicit PlainArena(std::size_t limit_bytes, std::size_t spares = 1);
  ~PlainArena();
  PlainArena(const PlainArena&) = delete;
  PlainArena& operator=(const PlainArena&) = delete;

  // The room a slot for n bytes has (n rounded up), or 0 when n takes none.
  static std::size_t slot_room(std::size_t n);

  // A slot of at least n bytes, or none when n is outside the slot sizes or
  // the limit is reached. A new region's memory reads as zero; a reused slot
  // holds whatever its last user left (the cache zeroes before it gives).
  std::optional<Slot> take(std::size_t n);
  // The same, but only from regions mapped already: never maps one.
  std::optional<Slot> take_mapped(std::size_t n);
  // Bytes that slots of `room` could take without mapping a region.
  std::size_t free_bytes(std::size_t room) const;
  // A fresh region, aligned for huge pages, that no arena holds yet (null
  // when the system refuses): mapped and touched by a caller outside its
  // lock, then handed over with adopt.
  static std::uint8_t* map_fresh_region();
  // Takes a region from map_fresh_region as a spare; false (and the region
  // unmapped) past the limit.
  bool adopt(std::uint8_t* base);
  // Hands a slot back; its region goes back to the system once empty.
  void give(const Slot& slot);

  std::size_t mapped_bytes() const { return mapped_; }
  std::size_t limit_bytes() const { return limit_; }
  std::size_t regions() const { return regions_.size(); }

 private:
  std::optional<Slot> take_slot(std::size_t n, bool may_map);
  Region* map_region(std::size_t room, bool may_map);
  void unmap_region(Region* r);

  const std::size_t limit_;
  const std::size_t spares_;
  std::size_t mapped_ = 0;
  std::vector<std::unique_ptr<Region>> regions_;
};

}  // namespace velmora
