/*
 * Exercises the path operations on an engine built over fake stores. Files are put in through the
 * support helpers, while version lists, trash entries and the save flag are set up or inspected
 * through EngineTestAccess, which reaches the engine's internal state. The rename tests check both
 * sides of the bookkeeping: what a successful move hands on, and what a failed one leaves alone.
 * The last test opens a second engine with an on-disk cache, to compare it with one that has none.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/engine/engine_test_access.hpp"
#include "core/engine/engine_test_support.hpp"
#include "tests/support/fake_blob_store.hpp"
#include "tests/support/fake_object_store.hpp"

namespace velmora {
namespace {

using engine_testing::has_file;
using engine_testing::put_file;
using testing::FakeBlobStore;
using testing::FakeObjectStore;

class Tree : public ::testing::Test {
 protected:
  // The engine is built from meta and chunks, so both must be declared before it: members are
  // initialised in order of declaration, and make_engine would otherwise read pointers not yet
  // constructed.
  Tree() : e(make_engine()) {}
  Engine make_engine() {
    DiskId id;
    id.bytes.fill(0x31);
    return Engine(SecretBytes::generate(), id, meta, {chunks}, 1, 0);
  }
  // Gives an existing file made-up versions with times 0 to count - 1. The path must resolve,
  // since the result is dereferenced unchecked.
  void versions_of(std::string_view path, int count) {
    const InodeId inode = *EngineTestAccess::fat(e).resolve(path);
    for (int i = 0; i < count; ++i) {
      // Sizes differ so that the nodes do: a count of 3 gives 4000, 4001 and 4002, a count of 2
      // gives 3000 and 3001. Equal neighbours would be dropped when lists are merged.
      const NodeId node = EngineTestAccess::fat(e).intern_node(
          FileNode{{}, static_cast<std::uint64_t>(1000 * (count + 1) + i)});
      EngineTestAccess::inode_versions(e)[inode].push_back(
          FileVersion{node, static_cast<std::uint64_t>(i)});
    }
  }
  std::size_t version_count(std::string_view path) {
    // Uses find and not the subscript, so that counting doesn't add an empty list for the inode.
    const auto it =
        EngineTestAccess::inode_versions(e).find(*EngineTestAccess::fat(e).resolve(path));
    return it == EngineTestAccess::inode_versions(e).end() ? 0 : it->second.size();
  }

  std::shared_ptr<FakeBlobStore> meta = FakeBlobStore::create();
  std::shared_ptr<FakeObjectStore> chunks = FakeObjectStore::create("fake");
  Engine e;
};

// A wrong error kind fails the test but doesn't stop it, so Corrupt stands in when there is no
// table error to read.
FatError::Kind fat_kind(const CoreError& error) {
  EXPECT_EQ(error.kind(), CoreError::Fat);
  return error.fat_error() ? error.fat_error()->kind() : FatError::Corrupt;
}

TEST_F(Tree, PathOperationsWrapTheTableAndItsErrors) {
  ASSERT_TRUE(e.mkdir("/Docs"));
  put_file(e, "/Docs/Nota.txt", "dodici byte!");
  e.set_mounted(true);
  // Both components are asked for in another letter case, and the stored spelling comes back.
  EXPECT_EQ(e.lookup("/docs/nota.TXT").value(), "/Docs/Nota.txt");

  auto file = e.stat("/docs/nota.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->first, NodeKind::File);
  EXPECT_EQ(std::get<FileNode>(*file->second).size, 12u);
  auto dir = e.stat("/Docs");
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->first, NodeKind::Dir);
  EXPECT_EQ(std::get<DirNode>(*dir->second).entries.size(), 1u);

  using Listing = std::vector<std::pair<std::string, NodeKind>>;
  EXPECT_EQ(e.list_dir("/").value(), (Listing{{"Docs", NodeKind::Dir}}));

  auto taken = e.mkdir("/docs");
  ASSERT_FALSE(taken);
  EXPECT_EQ(fat_kind(taken.error()), FatError::AlreadyExists);
  EXPECT_EQ(taken.error().display(), "fat: esiste già");
  EXPECT_EQ(fat_kind(e.lookup("/manca").error()), FatError::NotFound);
  EXPECT_EQ(fat_kind(e.stat("/manca").error()), FatError::NotFound);
  EXPECT_EQ(fat_kind(e.list_dir("/Docs/Nota.txt").error()), FatError::NotADirectory);
  EXPECT_EQ(fat_kind(e.file_index("/manca").error()), FatError::NotFound);
}

// Creates d0 to d256, 257 folders with inodes 2 to 258. Going past 255 fills two bytes, so a wrong
// byte order would show: 0x0102 is 258, while the bytes swapped would give 513.
TEST_F(Tree, FileIndexIsTheLowHalfOfTheInodeBigEndian) {
  // The root is inode 1: the 257th folder gets inode 258 = 0x0102.
  for (int i = 0; i <= 256; ++i) ASSERT_TRUE(e.mkdir("/d" + std::to_string(i)));
  const InodeId inode = *EngineTestAccess::fat(e).resolve("/d256");
  EXPECT_EQ(inode.bytes[14], 0x01);
  EXPECT_EQ(inode.bytes[15], 0x02);
  EXPECT_EQ(e.file_index("/d256").value(), 258u);
  EXPECT_EQ(e.file_index("/").value(), 1u);
}

TEST_F(Tree, SubtreePathsTakeWholeComponents) {
  for (const char* d : {"/docs", "/docs/sub", "/docs2", "/vuota"}) ASSERT_TRUE(e.mkdir(d));
  for (const char* f : {"/docs/x", "/docs/sub/y", "/docs2/z", "/top"}) put_file(e, f, f);
  auto sorted = [&](std::string_view path) {
    auto out = e.subtree_paths(path);
    std::sort(out.begin(), out.end());
    return out;
  };
  using Paths = std::vector<std::string>;
  // Only files are listed, so the folders docs/sub and vuota don't appear by themselves.
  const Paths all{"docs/sub/y", "docs/x", "docs2/z", "top"};
  EXPECT_EQ(sorted("/"), all);
  EXPECT_EQ(sorted(""), all);
  EXPECT_EQ(sorted("/docs/"), (Paths{"docs/sub/y", "docs/x"}));
  EXPECT_EQ(sorted("docs"), (Paths{"docs/sub/y", "docs/x"}));
  EXPECT_EQ(sorted("/docs/x"), (Paths{"docs/x"}));
  // An empty folder and a missing path give the same empty result; there is no error to tell them
  // apart.
  EXPECT_TRUE(sorted("/vuota").empty());
  EXPECT_TRUE(sorted("/manca").empty());
}

TEST_F(Tree, RenameOverAFileHandsItsVersionsOn) {
  put_file(e, "/a.txt", "vecchio");
  put_file(e, "/a.tmp", "nuovo");
  versions_of("/a.txt", 3);
  // Cleared so that the last check proves the rename itself asked for a full save.
  EngineTestAccess::full_save_needed(e) = false;
  ASSERT_TRUE(e.rename("/a.tmp", "/a.txt", true));
  EXPECT_FALSE(has_file(e, "/a.tmp"));
  // The moved file had no versions of its own, so the merged list is just the three of the
  // replaced file.
  EXPECT_EQ(version_count("/a.txt"), 3u);
  EXPECT_TRUE(EngineTestAccess::full_save_needed(e));
}

TEST_F(Tree, RenameOntoATrashedVersionedPathTakesItsVersionsAndEntries) {
  put_file(e, "/a.txt", "vecchio");
  put_file(e, "/b", "nuovo");
  versions_of("/a.txt", 2);
  // Taken while the path still resolves; the hand-made trash entries below need it.
  const InodeId old_inode = *EngineTestAccess::fat(e).resolve("/a.txt");
  ASSERT_TRUE(e.move_to_trash("/a.txt", 1));
  // An entry of the same inode under another letter case goes as well; one of
  // another path stays.
  EngineTestAccess::trash(e).push_back(TrashEntry{7, "/A.TXT", NodeKind::File, old_inode, 2});
  EngineTestAccess::trash(e).push_back(TrashEntry{8, "/altro.txt", NodeKind::File, old_inode, 3});

  // Nothing live is at the target, so replace can be false, and the old inode is found through the
  // remembered path instead.
  ASSERT_TRUE(e.rename("/b", "/a.txt", false));
  EXPECT_EQ(version_count("/a.txt"), 2u);
  ASSERT_EQ(EngineTestAccess::trash(e).size(), 1u);
  // Entry 8 shares the inode but not the path, and both must match for an entry to be removed.
  EXPECT_EQ(EngineTestAccess::trash(e)[0].id, 8u);
  EXPECT_FALSE(EngineTestAccess::version_paths(e).contains("/a.txt"));
}

TEST_F(Tree, AFailedRenameLeavesVersionsAndTrash) {
  put_file(e, "/a.txt", "a");
  put_file(e, "/b.txt", "b");
  versions_of("/a.txt", 1);
  ASSERT_TRUE(e.move_to_trash("/b.txt", 1));
  // The path is filled again so that the second rename has a source, while the trash still holds
  // an entry that a faulty clean-up could remove.
  put_file(e, "/b.txt", "b di nuovo");
  // Copies, not references, so the comparisons after the failed renames are against the earlier
  // state.
  const auto versions = EngineTestAccess::inode_versions(e);
  const auto trash = EngineTestAccess::trash(e);

  // One failure for a missing source, one for a taken target without permission to replace.
  EXPECT_EQ(fat_kind(e.rename("/manca", "/a.txt", true).error()), FatError::NotFound);
  EXPECT_EQ(fat_kind(e.rename("/b.txt", "/a.txt", false).error()), FatError::AlreadyExists);
  EXPECT_EQ(EngineTestAccess::inode_versions(e), versions);
  EXPECT_EQ(EngineTestAccess::trash(e), trash);
  EXPECT_TRUE(has_file(e, "/a.txt"));
}

TEST_F(Tree, CacheQueriesWithoutAnOnDiskCacheDoNothing) {
  EXPECT_FALSE(e.l2_stats());
  e.clear_l2();

  engine_testing::Space space;
  const DiskEntry entry = space.entry(4);
  space.create(entry);
  Engine cached = space.open_ok(entry);
  put_file(cached, "/a", "in cache", engine_testing::Where::Staged);
  // A second entry, put into the cache directly and not staged, so that clearing has something to
  // drop.
  EngineTestAccess::l2(cached)->put(ChunkId::from(Bytes(32, 1)), Bytes(10, 2));
  ASSERT_TRUE(cached.l2_stats());
  EXPECT_EQ(cached.l2_stats()->entries, 2u);
  cached.clear_l2();
  // The staged chunk stays; the plain cache entry goes.
  EXPECT_EQ(cached.l2_stats()->entries, 1u);
}

}  // namespace
}  // namespace velmora
