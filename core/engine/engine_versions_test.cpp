/*
 * Checks the version lists from recording and listing to restoring and handing over on renames.
 * Each test gets an engine opened on a freshly created disk, and reopens the disk where the saved
 * state matters. The fixture's rename and trash repeat the engine's sequences step by step on the
 * table, so the bookkeeping calls are tested apart from the operations that normally make them.
 * Many lists are filled with made-up node ids, which is enough where only order and identity
 * count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/engine/engine_test_access.hpp"
#include "core/engine/engine_test_support.hpp"
#include "core/engine/thinning.hpp"
#include "core/records/disk_keys.hpp"
#include "tests/support/scoped_notice.hpp"

namespace velmora {
namespace {

using engine_testing::put_file;
using engine_testing::Space;

// Writes n big-endian into the last four of 32 bytes, so 101 ends in 0x65 with zeros before it.
// Such ids aren't added to the table, so they also serve as nodes that have vanished.
NodeId node_no(std::uint32_t n) {
  Bytes raw(32, 0);
  for (int i = 0; i < 4; ++i) raw[28 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return NodeId::from(raw);
}

// Drops the times, so that lists can be compared by content alone.
std::vector<NodeId> nodes_of(const std::vector<FileVersion>& list) {
  std::vector<NodeId> out;
  for (const auto& v : list) out.push_back(v.node);
  return out;
}

class Versions : public ::testing::Test {
 protected:
  void SetUp() override {
    entry = space.entry(1);
    space.create(entry);
    e.emplace(space.open_ok(entry));
  }
  Engine& eng() { return *e; }
  // The path must exist: the result is dereferenced unchecked, here and in node.
  InodeId inode(std::string_view path) { return *EngineTestAccess::fat(eng()).resolve(path); }
  NodeId node(std::string_view path) {
    return *EngineTestAccess::fat(eng()).node_id_of(inode(path));
  }
  // Returns the live list, so tests can edit it in place. The subscript creates an empty list for
  // an inode that has none, which is why tests of absence ask the map with contains instead.
  std::vector<FileVersion>& list(std::string_view path) {
    return EngineTestAccess::inode_versions(eng())[inode(path)];
  }

  // Writes the content and records it, as a cleanup after a write does.
  void write_and_record(std::string_view path, std::string_view content, std::uint64_t at) {
    put_file(eng(), path, content);
    ASSERT_TRUE(eng().record_version(path, at));
  }

  // A rename with its version bookkeeping, as the tree operation runs it.
  FatResult<void> rename(std::string_view from, std::string_view to, bool replace) {
    const Engine::RenameVersions before = eng().versions_before_rename(from, to);
    auto renamed = EngineTestAccess::fat(eng()).rename(from, to, replace);
    if (renamed) eng().versions_after_rename(from, to, before);
    return renamed;
  }

  // A deletion into the trash, as the trash operation runs it.
  void trash(std::string_view path, unsigned __int128 id) {
    // The inode must be read before the detach, after which the path no longer leads to it.
    const InodeId gone = inode(path);
    ASSERT_TRUE(EngineTestAccess::fat(eng()).detach(path));
    eng().remember_versioned_path(path, gone);
    EngineTestAccess::trash(eng()).push_back(
        TrashEntry{id, std::string(path), NodeKind::File, gone, 1});
  }

  testing::ScopedNotice<&take_offline_notice> offline_notice_;
  Space space;
  DiskEntry entry;
  // Optional because the engine can only be opened once SetUp has created the disk.
  std::optional<Engine> e;
};

TEST_F(Versions, PushKeepsNoRepeatInARowAndTheNewestHundred) {
  const InodeId i = InodeId::from(Bytes(16, 7));
  eng().push_file_version(i, node_no(1), 10);
  eng().push_file_version(i, node_no(1), 11);
  EXPECT_EQ(EngineTestAccess::inode_versions(eng())[i].size(), 1u);
  // Node 1 returns after node 2 and is kept, since only neighbours are compared.
  eng().push_file_version(i, node_no(2), 12);
  eng().push_file_version(i, node_no(1), 13);
  EXPECT_EQ(nodes_of(EngineTestAccess::inode_versions(eng())[i]),
            (std::vector<NodeId>{node_no(1), node_no(2), node_no(1)}));
  // The refused repeat at time 11 didn't change the time of the entry already there.
  EXPECT_EQ(EngineTestAccess::inode_versions(eng())[i][0].at, 10u);

  // Adds 97 nodes to the three present, reaching exactly 100 with nothing dropped.
  for (std::uint32_t n = 3; n <= 99; ++n) eng().push_file_version(i, node_no(n), n);
  EXPECT_EQ(EngineTestAccess::inode_versions(eng())[i].size(), 100u);
  // The 101st entry pushes out the oldest, which was node 1, so node 2 is now in front.
  eng().push_file_version(i, node_no(101), 101);
  ASSERT_EQ(EngineTestAccess::inode_versions(eng())[i].size(), 100u);
  EXPECT_EQ(EngineTestAccess::inode_versions(eng())[i].front().node, node_no(2));
  EXPECT_EQ(EngineTestAccess::inode_versions(eng())[i].back().node, node_no(101));

  EXPECT_TRUE(eng().has_file_version(i, node_no(50)));
  EXPECT_FALSE(eng().has_file_version(i, node_no(1000)));
  EXPECT_FALSE(eng().has_file_version(InodeId::from(Bytes(16, 8)), node_no(50)));
  EXPECT_TRUE(eng().is_version_node(node_no(50)));
  EXPECT_FALSE(eng().is_version_node(node_no(1000)));
}

TEST_F(Versions, RecordingAndListing) {
  write_and_record("/doc", "uno", 10);
  const NodeId first = node("/doc");
  // Cleared so that the checks below tell a recorded version from an ignored one.
  EngineTestAccess::full_save_needed(eng()) = false;
  // Unchanged content: nothing recorded, no save asked for.
  ASSERT_TRUE(eng().record_version("/doc", 11));
  EXPECT_EQ(list("/doc").size(), 1u);
  EXPECT_FALSE(EngineTestAccess::full_save_needed(eng()));
  write_and_record("/doc", "due!", 20);
  EXPECT_TRUE(EngineTestAccess::full_save_needed(eng()));
  write_and_record("/doc", "tre..", 30);

  auto listed = eng().file_versions("/doc");
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 3u);
  // The newest comes first, with the 5 bytes of its content; the oldest, of 3 bytes, comes last.
  EXPECT_EQ((*listed)[0], (FileVersionInfo{to_hex(node("/doc").view()), 30, 5}));
  EXPECT_EQ((*listed)[2], (FileVersionInfo{to_hex(first.view()), 10, 3}));

  // Empty files, folders and vanished nodes are not recorded or not listed.
  put_file(eng(), "/vuoto", "");
  ASSERT_TRUE(eng().record_version("/vuoto", 40));
  EXPECT_FALSE(EngineTestAccess::inode_versions(eng()).contains(inode("/vuoto")));
  ASSERT_TRUE(EngineTestAccess::fat(eng()).create("/cartella"));
  ASSERT_TRUE(eng().record_version("/cartella", 40));
  EXPECT_FALSE(EngineTestAccess::inode_versions(eng()).contains(inode("/cartella")));
  // A node the table doesn't know, placed in the list by hand because record_version wouldn't add
  // it.
  list("/doc").insert(list("/doc").begin(), FileVersion{node_no(9), 1});
  put_file(eng(), "/zero", "");
  // The list now holds five entries, of which the vanished node and the empty content are left
  // out, so three are listed.
  list("/doc").insert(list("/doc").begin(), FileVersion{node("/zero"), 2});
  EXPECT_EQ(eng().file_versions("/doc")->size(), 3u);

  // A path without versions lists nothing; a missing path is the table's error.
  EXPECT_TRUE(eng().file_versions("/vuoto")->empty());
  auto missing = eng().file_versions("/assente");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Fat);
  EXPECT_EQ(eng().record_version("/assente", 1).error().kind(), CoreError::Fat);

  // The lists travel with the full state.
  ASSERT_TRUE(eng().commit());
  Engine back = space.open_ok(entry);
  EXPECT_EQ(EngineTestAccess::inode_versions(back), EngineTestAccess::inode_versions(eng()));
}

TEST_F(Versions, NodeSizeByHexName) {
  write_and_record("/doc", "contenuto", 10);
  std::string hex = to_hex(node("/doc").view());
  EXPECT_EQ(eng().version_node_size(hex), 9u);
  // Upper-case digits must name the same node, here one of 9 bytes.
  std::ranges::transform(hex, hex.begin(), [](char c) { return std::toupper(c); });
  EXPECT_EQ(eng().version_node_size(hex), 9u);

  put_file(eng(), "/altro", "non una versione");
  ASSERT_TRUE(EngineTestAccess::fat(eng()).create("/dir"));
  // record_version refuses folders, so the folder's node is pushed directly, to reach the case of
  // a listed node that isn't a file.
  eng().push_file_version(inode("/doc"), node("/dir"), 11);
  // Among the refused: 63 and 65 digits, a letter outside the hex range, a file's node that no
  // list holds, the listed folder, and an id that isn't listed.
  for (const std::string& text :
       {hex.substr(1), hex + "0", std::string(63, 'a') + "g", to_hex(node("/altro").view()),
        to_hex(node("/dir").view()), to_hex(node_no(5).view()), std::string()}) {
    EXPECT_FALSE(eng().version_node_size(text)) << text;
  }
}

TEST_F(Versions, RestoreMakesAVersionCurrentAndSavesAtOnce) {
  write_and_record("/doc", "uno", 10);
  const NodeId one = node("/doc");
  write_and_record("/doc", "due!", 20);
  write_and_record("/altro", "altro", 20);
  // Counted before restoring, so that each restore can be seen to write the state object exactly
  // once.
  const std::size_t writes = space.meta->writes(state_object_key(entry.id)).size();

  ASSERT_TRUE(eng().restore_version("/doc", to_hex(one.view()), 30));
  EXPECT_EQ(node("/doc"), one);
  // Two versions were recorded; the restored one is appended as a third with the time of the
  // restore, while its first entry stays.
  ASSERT_EQ(list("/doc").size(), 3u);
  EXPECT_EQ(list("/doc").back(), (FileVersion{one, 30}));
  EXPECT_EQ(space.meta->writes(state_object_key(entry.id)).size(), writes + 1);
  // Reopening shows that the save held both the switched content and the new list entry.
  Engine back = space.open_ok(entry);
  EXPECT_EQ(*EngineTestAccess::fat(back).node_id_of(*EngineTestAccess::fat(back).resolve("/doc")),
            one);
  EXPECT_EQ(EngineTestAccess::inode_versions(back), EngineTestAccess::inode_versions(eng()));

  // The newest again: no new entry, still a full save.
  ASSERT_TRUE(eng().restore_version("/doc", to_hex(one.view()), 40));
  EXPECT_EQ(list("/doc").size(), 3u);
  EXPECT_EQ(space.meta->writes(state_object_key(entry.id)).size(), writes + 2);

  const std::string hex = to_hex(one.view());
  // The last text is a real version, but of another file: being listed somewhere isn't enough for
  // a restore.
  for (const std::string& text :
       {hex.substr(1), std::string(63, '0') + "z", to_hex(node("/altro").view())}) {
    auto refused = eng().restore_version("/doc", text, 50);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().display(), "versione del file non trovata");
  }
  EXPECT_EQ(eng().restore_version("/assente", hex, 50).error().kind(), CoreError::Fat);
  // None of the refusals changed the current content.
  EXPECT_EQ(node("/doc"), one);
}

TEST_F(Versions, LeftPathsAreRememberedOnlyWithVersions) {
  write_and_record("/doc", "uno", 10);
  put_file(eng(), "/senza", "nessuna versione");
  trash("/doc", 1);
  trash("/senza", 2);
  EXPECT_EQ(EngineTestAccess::version_paths(eng()).size(), 1u);
  EXPECT_TRUE(EngineTestAccess::version_paths(eng()).contains("/doc"));
}

TEST_F(Versions, SafeSavePatternsHandTheVersionsOn) {
  // Written to a temporary file, renamed over the original.
  write_and_record("/a.txt", "1", 1);
  write_and_record("/a.txt", "22", 2);
  write_and_record("/a.txt", "333", 3);
  // A copy is needed: list returns a reference, and the rename changes what the path leads to.
  const std::vector<FileVersion> three = list("/a.txt");
  put_file(eng(), "/a.tmp", "4444");
  EngineTestAccess::full_save_needed(eng()) = false;
  ASSERT_TRUE(rename("/a.tmp", "/a.txt", true));
  EXPECT_EQ(list("/a.txt"), three);
  EXPECT_TRUE(EngineTestAccess::full_save_needed(eng()));

  // The original trashed, the new file renamed onto its path: the versions
  // follow and the old file's trash entries there go, whatever the case of
  // their letters; other entries stay.
  write_and_record("/b.txt", "b1", 1);
  write_and_record("/b.txt", "b22", 2);
  // Read before trashing, while the path still resolves, for the two entries added by hand.
  const InodeId old_b = inode("/b.txt");
  const std::vector<FileVersion> b_list = list("/b.txt");
  trash("/b.txt", 1);
  EngineTestAccess::trash(eng()).push_back(TrashEntry{2, "/B.TXT", NodeKind::File, old_b, 1});
  EngineTestAccess::trash(eng()).push_back(TrashEntry{3, "/b.txt.old", NodeKind::File, old_b, 1});
  put_file(eng(), "/nuovo", "b333");
  ASSERT_TRUE(rename("/nuovo", "/b.txt", false));
  EXPECT_EQ(list("/b.txt"), b_list);
  ASSERT_EQ(EngineTestAccess::trash(eng()).size(), 1u);
  // Entry 1 matches the path exactly and entry 2 by letter case, so both go. Entry 3 has the same
  // inode, but its longer path is a different one.
  EXPECT_EQ(EngineTestAccess::trash(eng())[0].id, 3u);
  EXPECT_FALSE(EngineTestAccess::version_paths(eng()).contains("/b.txt"));

  // The original moved aside, the new file renamed onto its path.
  write_and_record("/c.txt", "c1", 1);
  const std::vector<FileVersion> c_list = list("/c.txt");
  put_file(eng(), "/c.tmp", "c22");
  // The moved file has versions, so the path it leaves is remembered and the next rename onto it
  // can find them.
  ASSERT_TRUE(rename("/c.txt", "/c.bak", false));
  EXPECT_TRUE(EngineTestAccess::version_paths(eng()).contains("/c.txt"));
  ASSERT_TRUE(rename("/c.tmp", "/c.txt", false));
  EXPECT_EQ(list("/c.txt"), c_list);
  // The versions are copied, not taken away: the file moved aside still has its own list.
  EXPECT_EQ(list("/c.bak"), c_list);
  EXPECT_FALSE(EngineTestAccess::version_paths(eng()).contains("/c.txt"));
}

TEST_F(Versions, MergedListsDropRepeatsAtTheJointAndKeepTheNewestHundred) {
  put_file(eng(), "/vecchio", "v");
  put_file(eng(), "/nuovo", "n");
  // Nodes 0 to 79 go to the old file and 79 to 138 to the new one, 80 and 60 entries that share
  // node 79.
  for (std::uint32_t n = 0; n < 80; ++n) list("/vecchio").push_back({node_no(n), n});
  // The new file's list starts with the old one's last node.
  for (std::uint32_t n = 79; n < 139; ++n) list("/nuovo").push_back({node_no(n), n});
  ASSERT_TRUE(rename("/nuovo", "/vecchio", true));
  const std::vector<FileVersion>& merged = list("/vecchio");
  // The 140 entries lose one repeat at the joint, leaving 139; cutting the oldest 39, nodes 0 to
  // 38, leaves 39 to 138.
  ASSERT_EQ(merged.size(), 100u);
  EXPECT_EQ(merged.front().node, node_no(39));
  EXPECT_EQ(merged.back().node, node_no(138));
  EXPECT_EQ(std::ranges::count(nodes_of(merged), node_no(79)), 1);
}

TEST_F(Versions, FailedRenameChangesNoVersionsButMayForgetLeftPaths) {
  write_and_record("/a", "1", 1);
  write_and_record("/b", "2", 1);
  // Adds 1025 remembered paths, enough to pass the limit, so that the next rename attempt empties
  // the map.
  for (int i = 0; i <= 1024; ++i)
    EngineTestAccess::version_paths(eng()).emplace("/lasciato" + std::to_string(i), inode("/a"));
  const InodeVersions before = EngineTestAccess::inode_versions(eng());
  EngineTestAccess::full_save_needed(eng()) = false;
  // The first attempt fails on the taken target, the second on the missing source. Neither reaches
  // versions_after_rename, so lists and save flag stay.
  ASSERT_FALSE(rename("/a", "/b", false));
  ASSERT_FALSE(rename("/assente", "/b", true));
  EXPECT_EQ(EngineTestAccess::inode_versions(eng()), before);
  EXPECT_FALSE(EngineTestAccess::full_save_needed(eng()));
  // The map is emptied in the step before the rename, so the paths are gone although both moves
  // failed.
  EXPECT_TRUE(EngineTestAccess::version_paths(eng()).empty());
}

}  // namespace
}  // namespace velmora
