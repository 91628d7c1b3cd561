#include "core/cache/plain_arena.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdint>

namespace velmora {

struct PlainArena::Region {
  std::uint8_t* base = nullptr;
  std::size_t room = 0;         // slot size; 0 while the region is a spare
  std::uint32_t slots = 0;      // how many fit
  std::uint32_t bump = 0;       // slots below this have been handed out before
  std::uint32_t live = 0;       // slots handed out now
  std::vector<std::uint32_t> free;  // given back, below bump

  bool has_room() const { return !free.empty() || bump < slots; }
  void assign(std::size_t slot_room) {
    room = slot_room;
    slots = slot_room == 0 ? 0 : static_cast<std::uint32_t>(kRegionBytes / slot_room);
    bump = 0;
    live = 0;
    free.clear();
  }
};

PlainArena::PlainArena(std::size_t limit_bytes, std::size_t spares)
    : limit_(limit_bytes), spares_(spares) {}

PlainArena::~PlainArena() {
  for (auto& r : regions_) ::munmap(r->base, kRegionBytes);
}

std::size_t PlainArena::slot_room(std::size_t n) {
  if (n < kMinSlotBytes || n > kMaxSlotBytes) return 0;
  // Steps of an eighth of the power of two at or above n: four sizes per
  // doubling, at most a quarter of a slot spare.
  const std::size_t top = std::bit_ceil(n);
  const std::size_t step = top / 8;
  return (n + step - 1) / step * step;
}

std::optional<PlainArena::Slot> PlainArena::take(std::size_t n) { return take_slot(n, true); }

std::optional<PlainArena::Slot> PlainArena::take_mapped(std::size_t n) { return take_slot(n, false); }

std::size_t PlainArena::free_bytes(std::size_t room) const {
  if (room == 0) return 0;
  std::size_t n = 0;
  for (const auto& r : regions_) {
    if (r->room == 0) {
      n += kRegionBytes / room * room;
    } else if (r->room == room) {
      n += (r->free.size() + (r->slots - r->bump)) * room;
    }
  }
  return n;
}

std::optional<PlainArena::Slot> PlainArena::take_slot(std::size_t n, bool may_map) {
  const std::size_t room = slot_room(n);
  if (room == 0) return std::nullopt;
  Region* region = nullptr;
  for (auto& r : regions_) {
    if (r->room == room && r->has_room()) {
      region = r.get();
      break;
    }
  }
  if (!region) region = map_region(room, may_map);
  if (!region) return std::nullopt;
  std::uint32_t index = 0;
  if (!region->free.empty()) {
    index = region->free.back();
    region->free.pop_back();
  } else {
    index = region->bump++;
  }
  ++region->live;
  return Slot{region->base + static_cast<std::size_t>(index) * room, room, region};
}

void PlainArena::give(const Slot& slot) {
  Region* r = slot.region;
  if (!r || !slot.data) return;
  r->free.push_back(static_cast<std::uint32_t>(static_cast<std::size_t>(slot.data - r->base) / r->room));
  if (--r->live != 0) return;
  // Empty regions are kept as spares for whichever size comes next, so an
  // entry that comes and goes does not map and fault 2 MiB each time.
  const auto spares_kept = static_cast<std::size_t>(std::ranges::count_if(
      regions_, [r](const auto& o) { return o.get() != r && o->room == 0; }));
  if (spares_kept >= spares_) {
    unmap_region(r);
  } else {
    r->assign(0);
  }
}

PlainArena::Region* PlainArena::map_region(std::size_t room, bool may_map) {
  for (auto& r : regions_) {
    if (r->room == 0) {
      r->assign(room);
      return r.get();
    }
  }
  if (!may_map || mapped_ + kRegionBytes > limit_) return nullptr;
  std::uint8_t* base = map_fresh_region();
  if (base == nullptr) return nullptr;
  auto region = std::make_unique<Region>();
  region->base = base;
  region->assign(room);
  mapped_ += kRegionBytes;
  regions_.push_back(std::move(region));
  return regions_.back().get();
}

std::uint8_t* PlainArena::map_fresh_region() {
  // Twice the size, trimmed to an aligned region: huge pages need it.
  const std::size_t span = 2 * kRegionBytes;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto* start = static_cast<std::uint8_t*>(raw);
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(start);
  const std::size_t head = (kRegionBytes - at % kRegionBytes) % kRegionBytes;
  if (head != 0) ::munmap(start, head);
  std::uint8_t* base = start + head;
  const std::size_t tail = span - head - kRegionBytes;
  if (tail != 0) ::munmap(base + kRegionBytes, tail);
  // Only a hint: where the system has no huge pages the region faults page
  // by page as the heap would.
  ::madvise(base, kRegionBytes, MADV_HUGEPAGE);
  return base;
}

bool PlainArena::adopt(std::uint8_t* base) {
  if (base == nullptr) return false;
  if (mapped_ + kRegionBytes > limit_) {
    ::munmap(base, kRegionBytes);
    return false;
  }
  auto region = std::make_unique<Region>();
  region->base = base;
  region->assign(0);
  mapped_ += kRegionBytes;
  regions_.push_back(std::move(region));
  return true;
}

void PlainArena::unmap_region(Region* r) {
  const auto it = std::ranges::find_if(regions_, [r](const auto& o) { return o.get() == r; });
  if (it == regions_.end()) return;
  ::munmap(r->base, kRegionBytes);
  mapped_ -= kRegionBytes;
  *it = std::move(regions_.back());
  regions_.pop_back();
}

}  // namespace velmora
