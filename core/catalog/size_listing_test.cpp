/*
 * Checks the size report and the disk listing on a space that holds a disk in every state they
 * must tell apart. The fixture builds that space through the normal lifecycle calls and then
 * damages one disk's stored state. The tests compare rows and totals, make the usage or the
 * catalog read fail, and count the store operations of one listing.
 */
#include "core/catalog/size_listing.hpp"

#include <gtest/gtest.h>

#include "core/catalog/lifecycle.hpp"
#include "core/catalog/lifecycle_test_support.hpp"
#include "core/engine/engine_test_access.hpp"
#include "core/records/disk_keys.hpp"

namespace velmora {
namespace {

using namespace lifecycle_testing;

// Catalog order is a, b, c, cestino, recupero: a has two files and a folder, b is damaged, c has
// one file and a description, cestino is trashed and recupero is being reclaimed.
class SizeListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = open_or_create_disk(space.core, "a");
    ASSERT_TRUE(a);
    engine_testing::put_file(*a, "uno.txt", "primo file");
    engine_testing::put_file(*a, "due.txt", "secondo file, un po' più lungo");
    ASSERT_TRUE(EngineTestAccess::fat(*a).create("cartella"));
    // The listing opens the disk anew, so it sees the files and the folder only once they are
    // committed.
    ASSERT_TRUE(a->commit());
    a_id = EngineTestAccess::disk_id(*a);

    auto b = open_or_create_disk(space.core, "b");
    ASSERT_TRUE(b);
    b_id = EngineTestAccess::disk_id(*b);
    auto c = open_or_create_disk(space.core, "c");
    ASSERT_TRUE(c);
    engine_testing::put_file(*c, "x", "terzo");
    ASSERT_TRUE(c->commit());
    // The name stays the same; the call is used to set the description.
    ASSERT_TRUE(rename_disk(space.core, "c", "c", "descrizione"));

    for (const char* name : {"cestino", "recupero"})
      ASSERT_TRUE(open_or_create_disk(space.core, name));
    ASSERT_TRUE(delete_disk(space.core, "cestino", 1));
    ASSERT_TRUE(purge_disk_metadata(space.core, "recupero", false, 2));

    // b's state no longer opens.
    space.meta->insert(state_object_key(b_id), Bytes{'V', 'L', 'M', 'R', 1, 0, 9});
  }
  TestSpace space;
  DiskId a_id, b_id;
};

TEST_F(SizeListingTest, DamagedDiskIsMarkedAndTheOthersListed) {
  auto sizes = list_disk_sizes(space.core);
  ASSERT_TRUE(sizes) << sizes.error().display();
  // Five disks give three rows: the trashed one and the one being reclaimed are left out, while
  // the damaged one stays.
  ASSERT_EQ(sizes->disks.size(), 3u);

  const DiskSizeInfo& a = sizes->disks[0];
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.id, a_id);
  EXPECT_EQ(a.files, 2u);
  EXPECT_EQ(a.dirs, 1u);
  EXPECT_EQ(a.chunks, 2u);
  EXPECT_GT(a.physical_bytes, 0u);
  EXPECT_EQ(a.data, 1u);
  EXPECT_EQ(a.parity, 0u);
  EXPECT_FALSE(a.damaged);
  EXPECT_FALSE(a.description);

  const DiskSizeInfo& b = sizes->disks[1];
  EXPECT_EQ(b, DiskSizeInfo::unavailable(b_id, "b"));
  // These values belong to the unavailable row, not to the disk: b was created like a, whose row
  // shows 1 and 0.
  EXPECT_EQ(b.data, 4u);
  EXPECT_EQ(b.parity, 2u);

  const DiskSizeInfo& c = sizes->disks[2];
  EXPECT_EQ(c.name, "c");
  EXPECT_EQ(c.description, "descrizione");
  // The damaged row adds nothing to either total.
  EXPECT_EQ(sizes->total_logical_bytes, a.logical_bytes + c.logical_bytes);
  EXPECT_EQ(sizes->total_physical_bytes, a.physical_bytes + c.physical_bytes);
  EXPECT_EQ(sizes->store_usage_bytes, space.chunks->usage()->used);
  // The comparison above would also hold if both sides were empty, so the value's presence is
  // checked separately.
  EXPECT_TRUE(sizes->store_usage_bytes);
}

TEST_F(SizeListingTest, UsageThatIsUnknownOrFailsIsNone) {
  // A usage without a used figure is a successful answer, yet the report must show none.
  space.chunks->set_usage(StoreUsage{});
  auto unknown = list_disk_sizes(space.core);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->store_usage_bytes);
  EXPECT_GT(unknown->total_logical_bytes, 0u);

  space.chunks->script().fail_always(FakeOp::Usage, "", StorageError::offline());
  auto failed = list_disk_sizes(space.core);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->store_usage_bytes);
  EXPECT_EQ(failed->disks.size(), 3u);
}

TEST_F(SizeListingTest, UnreadableCatalogFails) {
  space.meta->script().fail(FakeOp::Get, std::string(kCatalogKey), StorageError::offline());
  auto sizes = list_disk_sizes(space.core);
  ASSERT_FALSE(sizes);
  EXPECT_EQ(sizes.error(), CoreError(StorageError::offline()));

  // The failure is scripted again because read_disk_listing makes its own read of the catalog.
  space.meta->script().fail(FakeOp::Get, std::string(kCatalogKey), StorageError::offline());
  auto listing = read_disk_listing(space.core);
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error(), CoreError(StorageError::offline()));
}

// The disk list's read gives what the size listing and the two catalog views
// give, from one read of the catalog and without asking the store's usage.
TEST_F(SizeListingTest, TheDiskListingReadsTheCatalogOnce) {
  auto sizes = list_disk_sizes(space.core);
  auto active = active_disks(space.core);
  auto reclaiming = reclaiming_disks(space.core);
  ASSERT_TRUE(sizes && active && reclaiming);
  // Clearing both logs after the reference calls makes the counts below cover the one listing
  // alone.
  space.meta->script().clear_log();
  space.chunks->script().clear_log();

  auto listing = read_disk_listing(space.core);
  ASSERT_TRUE(listing) << listing.error().display();
  EXPECT_EQ(listing->sizes, sizes->disks);
  EXPECT_EQ(listing->active, *active);
  ASSERT_EQ(listing->reclaiming.size(), 1u);
  EXPECT_EQ(listing->reclaiming, *reclaiming);
  EXPECT_EQ(listing->reclaiming[0].name, "recupero");
  // The count is limited to the catalog's key because opening the disks reads their state from the
  // same store.
  EXPECT_EQ(space.meta->script().count(FakeOp::Get, kCatalogKey), 1u);
  EXPECT_EQ(space.chunks->script().count(FakeOp::Usage), 0u);
}

}  // namespace
}  // namespace velmora
