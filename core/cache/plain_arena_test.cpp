#include "core/cache/plain_arena.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace velmora {
namespace {

TEST(PlainArena, SlotSizesRoundUpByAnEighthOfTheirPowerOfTwo) {
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {
      {0, 0},          {1023, 0},        {1024, 1024},     {1025, 1280},   {1280, 1280},
      {1281, 1536},    {2047, 2048},     {4096, 4096},     {4097, 5120},   {40000, 40960},
      {65536, 65536},  {65537, 0},
  };
  for (const auto& [n, room] : cases) EXPECT_EQ(PlainArena::slot_room(n), room) << n;
}

TEST(PlainArena, SlotsDoNotOverlapAndTheLimitHolds) {
  constexpr std::size_t kRoom = 4096;
  constexpr std::size_t kPerRegion = PlainArena::kRegionBytes / kRoom;
  PlainArena arena(2 * PlainArena::kRegionBytes);
  std::vector<PlainArena::Slot> slots;
  while (auto slot = arena.take(kRoom)) slots.push_back(*slot);
  ASSERT_EQ(slots.size(), 2 * kPerRegion) << "two regions' worth, then no more";
  EXPECT_EQ(arena.mapped_bytes(), 2 * PlainArena::kRegionBytes);
  EXPECT_FALSE(arena.take(8192)) << "another size needs a region past the limit";

  // Fresh regions read as zero; each slot keeps what is written into it.
  for (std::size_t i = 0; i < slots.size(); ++i) {
    ASSERT_EQ(slots[i].room, kRoom);
    ASSERT_TRUE(std::all_of(slots[i].data, slots[i].data + kRoom, [](auto b) { return b == 0; }));
    std::memset(slots[i].data, static_cast<int>(i % 251), kRoom);
  }
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const auto want = static_cast<std::uint8_t>(i % 251);
    ASSERT_TRUE(std::all_of(slots[i].data, slots[i].data + kRoom, [&](auto b) { return b == want; }))
        << "slot " << i;
  }

  // A slot given back is taken again before any region is added.
  arena.give(slots[7]);
  auto again = arena.take(kRoom - 100);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data, slots[7].data);

  // Emptied regions go back to the system but one, kept for any size.
  for (auto& s : slots) arena.give(s);
  EXPECT_EQ(arena.mapped_bytes(), PlainArena::kRegionBytes);
  EXPECT_EQ(arena.regions(), 1u);
  auto other = arena.take(3000);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->room, 3072u);
  EXPECT_EQ(arena.mapped_bytes(), PlainArena::kRegionBytes) << "the spare took the new size";
  arena.give(*other);
}

TEST(PlainArena, SizesOutsideTheSlotsAndAZeroLimitTakeNothing) {
  PlainArena none(0);
  EXPECT_FALSE(none.take(4096));
  PlainArena arena(PlainArena::kRegionBytes);
  EXPECT_FALSE(arena.take(100));
  EXPECT_FALSE(arena.take(PlainArena::kMaxSlotBytes + 1));
  EXPECT_EQ(arena.mapped_bytes(), 0u);
}

// Regions mapped outside the arena come in as spares within its limit; a
// take that may not map finds only those, and emptied regions stay mapped up
// to the spares asked for.
TEST(PlainArena, AdoptedRegionsServeTakesThatMayNotMap) {
  constexpr std::size_t kSlot = PlainArena::kMaxSlotBytes;
  constexpr std::size_t kPerRegion = PlainArena::kRegionBytes / kSlot;
  PlainArena arena(2 * PlainArena::kRegionBytes, 2);
  EXPECT_FALSE(arena.take_mapped(kSlot)) << "nothing mapped yet";
  EXPECT_EQ(arena.free_bytes(kSlot), 0u);
  ASSERT_TRUE(arena.adopt(PlainArena::map_fresh_region()));
  ASSERT_TRUE(arena.adopt(PlainArena::map_fresh_region()));
  EXPECT_FALSE(arena.adopt(PlainArena::map_fresh_region())) << "past the limit";
  EXPECT_EQ(arena.mapped_bytes(), 2 * PlainArena::kRegionBytes);
  EXPECT_EQ(arena.free_bytes(kSlot), 2 * PlainArena::kRegionBytes);

  std::vector<PlainArena::Slot> taken;
  while (auto s = arena.take_mapped(kSlot)) {
    std::memset(s->data, static_cast<int>(taken.size()), kSlot);
    taken.push_back(*s);
  }
  ASSERT_EQ(taken.size(), 2 * kPerRegion);
  EXPECT_EQ(arena.free_bytes(kSlot), 0u);
  for (std::size_t i = 0; i < taken.size(); ++i)
    EXPECT_EQ(taken[i].data[kSlot - 1], static_cast<std::uint8_t>(i)) << "slots overlap at " << i;
  // Both emptied regions are kept, as asked.
  for (const auto& s : taken) arena.give(s);
  EXPECT_EQ(arena.mapped_bytes(), 2 * PlainArena::kRegionBytes);
  EXPECT_EQ(arena.free_bytes(kSlot), 2 * PlainArena::kRegionBytes);

  // One spare by default: the second emptied region goes.
  PlainArena one(2 * PlainArena::kRegionBytes);
  std::vector<PlainArena::Slot> slots;
  for (std::size_t i = 0; i < 2 * kPerRegion; ++i) slots.push_back(*one.take(kSlot));
  EXPECT_EQ(one.mapped_bytes(), 2 * PlainArena::kRegionBytes);
  for (const auto& s : slots) one.give(s);
  EXPECT_EQ(one.mapped_bytes(), PlainArena::kRegionBytes);
}

}  // namespace
}  // namespace velmora
