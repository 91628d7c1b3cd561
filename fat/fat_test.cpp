/*
 * Checks the FatState model beneath its path operations: content is stored as nodes named by their
 * hash, and a separate table maps each inode to a node. The tests cover how equal content shares a
 * node, how inode numbers are handed out, and what the directory calls report for broken tables. A
 * parameterised fixture asks the same name lookups of a small and a large directory, with exact
 * and with folded case. The last tests take the state through its persisted form and pin the byte
 * layout of that form.
 */
#include "fat/fat.hpp"

#include <gtest/gtest.h>

#include "crypto/hash.hpp"
#include "tests/support/test_bytes.hpp"

namespace velmora {
namespace {

using velmora::testing::inode_n;

// Tag and size are independent here, so two files can differ in content at equal size. Equal
// arguments give equal nodes, which the sharing tests rely on.
FileNode fat_file_of(std::uint8_t tag, std::uint64_t size = 10) {
  ChunkRef c;
  c.id = ChunkId::from(Bytes(32, tag));
  c.plain_len = static_cast<std::uint32_t>(size);
  return FileNode{{c}, size};
}

TEST(FatModel, NewTable) {
  FatState t;
  EXPECT_EQ(t.root(), inode_n(1));
  // The counter holds the last number handed out, not the next free one: it is 1 for the root, and
  // the allocation below returns 2 and leaves it at 2.
  EXPECT_EQ(t.next_inode(), 1u);
  ASSERT_EQ(t.nodes().size(), 1u);
  ASSERT_EQ(t.inodes().size(), 1u);
  // A node id is the hash of the node's canonical bytes, so this fixes the encoding of an empty
  // directory. Changing it would rename such nodes.
  NodeId empty(hash(Bytes{0x02, 0, 0, 0, 0}));
  EXPECT_EQ(t.node_id_of(t.root()), empty);
  EXPECT_EQ(t.dirty_nodes(), std::unordered_set<NodeId>{empty});
  EXPECT_EQ(t.dirty_inodes(), InodeSet{inode_n(1)});
  EXPECT_FALSE(t.case_insensitive());
  EXPECT_EQ(t.alloc_inode(), inode_n(2));
  EXPECT_EQ(t.next_inode(), 2u);
}

TEST(FatModel, InodeCounterIsBigEndianAcrossBytes) {
  FatDelta d;
  d.root = inode_n(1);
  // The delta sets the counter directly. The next value is 0x200, whose carry reaches byte 14 and
  // leaves byte 15 at zero.
  d.next_inode = 0x1ff;
  FatState t;
  t.apply_delta(d);
  InodeId expected;
  expected.bytes[14] = 0x02;
  expected.bytes[15] = 0x00;
  EXPECT_EQ(t.alloc_inode(), expected);
}

TEST(FatModel, InterningDeduplicates) {
  FatState t;
  // A new table starts with its root dirty, which would hide what interning adds.
  t.clear_dirty();
  NodeId a = t.intern_node(fat_file_of(1));
  EXPECT_EQ(t.dirty_nodes().size(), 1u);
  t.clear_dirty();
  NodeId b = t.intern_node(fat_file_of(1));
  EXPECT_EQ(a, b);
  // The empty root directory and one file node; the second intern found the first one's node.
  EXPECT_EQ(t.nodes().size(), 2u);
  EXPECT_FALSE(t.is_dirty());
}

TEST(FatModel, SharedContentSharesNode) {
  FatState t;
  auto x = t.put_file("/x", fat_file_of(1));
  auto y = t.put_file("/y", fat_file_of(1));
  ASSERT_TRUE(x && y);
  EXPECT_NE(*x, *y);
  EXPECT_EQ(t.node_id_of(*x), t.node_id_of(*y));
  NodeId shared = *t.node_id_of(*y);
  // Stored nodes are not edited in place: /x is pointed at another node, so /y keeps its content.
  ASSERT_TRUE(t.put_file("/x", fat_file_of(2)));
  EXPECT_EQ(t.node_id_of(*y), shared);
  EXPECT_NE(t.node_id_of(*x), shared);
}

// Readers keep figures (the pending-upload count) while the change epoch
// stays put, so every change of the tree must move it, a removal included.
TEST(FatModel, EveryChangeMovesTheChangeEpoch) {
  FatState t;
  std::uint64_t seen = t.change_epoch();
  // Also moves the mark forward, so each check covers only the steps since the previous one.
  const auto moved = [&] {
    const bool m = t.change_epoch() != seen;
    seen = t.change_epoch();
    return m;
  };
  ASSERT_TRUE(t.put_file("/a", fat_file_of(1)));
  EXPECT_TRUE(moved()) << "put_file";
  ASSERT_TRUE(t.insert_entry(t.root(), "b", {}));
  EXPECT_TRUE(moved()) << "insert_entry";
  ASSERT_TRUE(t.remove_entry(t.root(), "b"));
  EXPECT_TRUE(moved()) << "remove_entry";
  ASSERT_TRUE(t.remove_entry(t.root(), "a"));
  EXPECT_TRUE(moved()) << "remove_entry of a file";
  EXPECT_FALSE(t.remove_entry(t.root(), "a"));
  EXPECT_FALSE(moved()) << "a failed removal changes nothing";
}

TEST(FatModel, DirectoryPrimitiveErrors) {
  FatState t;
  auto f = t.put_file("/f", fat_file_of(1));
  ASSERT_TRUE(f);
  EXPECT_EQ(t.insert_entry(inode_n(99), "x", {}).error(), FatError::Corrupt);
  EXPECT_EQ(t.insert_entry(*f, "x", {}).error(), FatError::NotADirectory);
  EXPECT_EQ(t.remove_entry(t.root(), "missing").error(), FatError::NotFound);
  EXPECT_EQ(t.remove_entry(*f, "x").error(), FatError::NotADirectory);
  EXPECT_EQ(t.dir_entries(inode_n(99)).error(), FatError::Corrupt);
  // An inode whose node is missing.
  FatDelta d;
  // A delta can plant an inode whose node is not stored, which set_inode_node would refuse. Root
  // and counter are copied from the table so that the delta leaves them as they are.
  d.inodes.emplace_back(inode_n(50), NodeId());
  d.root = t.root();
  d.next_inode = t.next_inode();
  t.apply_delta(d);
  EXPECT_EQ(t.dir_entries(inode_n(50)).error(), FatError::Corrupt);
  EXPECT_EQ(t.insert_entry(inode_n(50), "x", {}).error(), FatError::Corrupt);

  auto entries = t.dir_entries(t.root());
  ASSERT_TRUE(entries);
  // Only f is there, so none of the refused inserts left an entry behind.
  EXPECT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->at("f").inode, *f);
}

TEST(FatModel, NodeAccessors) {
  FatState t;
  auto f = t.put_file("/f", fat_file_of(3, 42));
  ASSERT_TRUE(f);
  NodeId fid = *t.node_id_of(*f);
  NodeId rid = *t.node_id_of(t.root());
  EXPECT_EQ((*t.file_node(fid))->size, 42u);
  EXPECT_EQ(t.file_node(rid).error(), FatError::NotAFile);
  EXPECT_EQ(t.file_node(NodeId()).error(), FatError::Corrupt);
  EXPECT_EQ(t.node(NodeId()).error(), FatError::Corrupt);
  EXPECT_TRUE(std::holds_alternative<DirNode>(**t.node(rid)));
  EXPECT_FALSE(t.node_id_of(inode_n(77)));
  // Every stored node is named by the hash of its canonical bytes.
  for (const auto& [id, node] : t.nodes()) EXPECT_EQ(node_id(node), id);
}

// Name matching: the same lookups against a small directory (scanned) and a
// large one (indexed), so both ways of matching are held to one table.
class FatMatching : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // Stored while matching is still exact, because with folded case "abc" would rewrite "ABC"
    // instead of becoming a second entry. The last name has letters outside ASCII, so folding has
    // to cover those too.
    for (const char* name : {"README", "ABC", "abc", "docs", "\xc3\x89t\xc3\xa9"}) {
      ASSERT_TRUE(t.put_file(std::string("/") + name, fat_file_of(1)));
    }
    for (int i = 0; i < GetParam(); ++i) {
      ASSERT_TRUE(t.put_file("/filler" + std::to_string(i), fat_file_of(2)));
    }
  }
  // Strips the leading slash from the stored spelling; an error of whatever kind counts as not
  // found.
  std::optional<std::string> found(std::string_view name) {
    auto r = t.resolve_entry(std::string("/") + std::string(name));
    if (!r) return std::nullopt;
    return r->substr(1);
  }
  FatState t;
};

TEST_P(FatMatching, ByteExactUnlessSwitchedOn) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> exact;
    std::optional<std::string_view> folded;
  };
  const Case cases[] = {
      {"README", "README", "README"},
      {"Readme", std::nullopt, "README"},
      {"readme", std::nullopt, "README"},
      {"abc", "abc", "ABC"},  // the first stored name in byte order wins
      {"Abc", std::nullopt, "ABC"},
      {"DOCS", std::nullopt, "docs"},
      {"\xc3\xa9T\xc3\x89", std::nullopt, "\xc3\x89t\xc3\xa9"},
      {"readme2", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(found(c.name), c.exact) << c.name;
  t.set_case_insensitive(true);
  for (const Case& c : cases) EXPECT_EQ(found(c.name), c.folded) << c.name;
  auto root = t.dir_entries(t.root());
  ASSERT_TRUE(root);
  EXPECT_EQ(t.find_name(*root, "Abc"), "ABC");
  // Going back to exact matching on the same table shows that nothing of the folded lookups
  // lingers.
  t.set_case_insensitive(false);
  for (const Case& c : cases) EXPECT_EQ(found(c.name), c.exact) << c.name;
}

TEST_P(FatMatching, IndexFollowsChanges) {
  t.set_case_insensitive(true);
  // Looking up before the first change gives an index the chance to exist, so that it would then
  // have to follow the changes.
  ASSERT_EQ(found("abc"), "ABC");
  ASSERT_TRUE(t.detach("/ABC"));
  EXPECT_EQ(found("ABC"), "abc");
  ASSERT_TRUE(t.rename("/abc", "/Abd", false));
  EXPECT_EQ(found("abc"), std::nullopt);
  EXPECT_EQ(found("ABD"), "Abd");
  t.take_delta();  // interns the directory; the index stays valid
  EXPECT_EQ(found("abd"), "Abd");
  ASSERT_TRUE(t.put_file("/aBD", fat_file_of(3)));  // rewrites the stored Abd
  EXPECT_EQ(found("abd"), "Abd");
  // Five names minus the detached ABC leave 4. The rename kept the count, and the put to /aBD
  // reused the stored Abd.
  EXPECT_EQ(t.list_dir("/")->size(), static_cast<std::size_t>(4 + GetParam()));
}

INSTANTIATE_TEST_SUITE_P(DirSizes, FatMatching, ::testing::Values(0, 100));

TEST(FatModel, PersistedTableStartsCleanAndExact) {
  FatState t;
  ASSERT_TRUE(t.create("/docs"));
  ASSERT_TRUE(t.put_file("/docs/README", fat_file_of(1)));
  t.set_case_insensitive(true);
  auto bytes = encode_record(t.persistent_copy());
  ASSERT_TRUE(bytes);
  auto decoded = decode_record<FatState>(*bytes);
  ASSERT_TRUE(decoded);
  FatState back = FatState::from_persisted(std::move(*decoded));
  EXPECT_FALSE(back.is_dirty());
  // The matching mode is not part of the persisted form and has to be switched on again after
  // loading.
  EXPECT_FALSE(back.case_insensitive());
  EXPECT_EQ(back.tree_hash().id, t.tree_hash().id);
  EXPECT_EQ(back.resolve("/docs/readme").error(), FatError::NotFound);
  back.set_case_insensitive(true);
  EXPECT_TRUE(back.resolve("/docs/readme"));
  // The root, docs and README used 1 to 3, so numbering goes on at 4 and no inode is handed out
  // twice.
  EXPECT_EQ(back.next_inode(), 3u);
  EXPECT_EQ(back.alloc_inode(), inode_n(4));

  FatState fields = FatState::from_persisted(t.nodes(), t.inodes(), t.root(), t.next_inode());
  EXPECT_FALSE(fields.is_dirty());
  EXPECT_EQ(fields.tree_hash().id, t.tree_hash().id);
}

TEST(FatModel, PersistedFormFieldOrder) {
  FatState t;
  auto bytes = encode_record(t);
  ASSERT_TRUE(bytes);
  // nodes: count, id, node (variant 1, zero entries); inodes: count, root, id;
  // root; next_inode as 16 little-endian bytes.
  ASSERT_EQ(bytes->size(), 8u + 32 + 4 + 8 + 8 + 16 + 32 + 16 + 16);
  NodeId empty = *t.node_id_of(t.root());
  // Offset 8 skips the node count in front of the first id.
  EXPECT_TRUE(std::equal(empty.view().begin(), empty.view().end(), bytes->begin() + 8));
  Bytes tail(16, 0);
  // The counter is written with its lowest byte first, unlike the bytes of an InodeId, which hold
  // the number with the highest byte first.
  tail[0] = 1;
  EXPECT_EQ(Bytes(bytes->end() - 16, bytes->end()), tail);
}

}  // namespace
}  // namespace velmora
