/*
 * Pins the byte layouts of nodes and deltas, the error texts and the folding of names, mostly
 * against bytes written out by hand. The CanonicalNode tests cover the big-endian encoding that
 * names a node. The NodeRecord tests cover the separate storage codec, whose integers are
 * little-endian and whose counts take 8 bytes. Since the expected bytes don't come from the
 * encoder, a changed layout fails here instead of quietly changing node ids.
 */
#include "fat/node.hpp"

#include <gtest/gtest.h>

#include "crypto/hash.hpp"
#include "fat/fat.hpp"
#include "tests/support/test_bytes.hpp"

namespace velmora {
namespace {

using velmora::testing::inode_n;

Bytes filled(std::size_t n, std::uint8_t b) { return Bytes(n, b); }

TEST(CanonicalNode, EmptyNodesHashTheirFixedBytes) {
  Bytes empty_dir = {0x02, 0, 0, 0, 0};
  // Tag, 8 size bytes and 4 count bytes: 13 in all, with no chunk records after them.
  Bytes empty_file = {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(encode_canonical(Node(DirNode{})), empty_dir);
  EXPECT_EQ(encode_canonical(Node(FileNode{})), empty_file);
  EXPECT_EQ(node_id(Node(DirNode{})), NodeId(hash(empty_dir)));
  EXPECT_EQ(node_id(Node(FileNode{})), NodeId(hash(empty_file)));
}

TEST(CanonicalNode, DirectoryWithOneFile) {
  DirNode dir;
  dir.entries.emplace("a", DirEntry{inode_n(2), NodeKind::File});
  Bytes expected = {0x02, 0, 0, 0, 1, 0, 0, 0, 1, 0x61};
  // The 16-byte inode is a big-endian counter, so inode 2 is fifteen zeros and then 2.
  Bytes inode = filled(15, 0);
  inode.push_back(2);
  expected.insert(expected.end(), inode.begin(), inode.end());
  expected.push_back(0x00);
  EXPECT_EQ(encode_canonical(Node(dir)), expected);
}

// The order must be 0x42, 0x61, 0x61 0x30, 0xc3: a prefix comes before the longer name, and
// comparing bytes as signed would wrongly put the 0xc3 name first.
TEST(CanonicalNode, NamesInUnsignedByteOrderWithKindByte) {
  DirNode dir;
  // Inserted out of order, including a name with a byte above 0x7f.
  dir.entries.emplace("a0", DirEntry{inode_n(4), NodeKind::Dir});
  dir.entries.emplace("\xc3\xa9", DirEntry{inode_n(5), NodeKind::File});
  dir.entries.emplace("a", DirEntry{inode_n(3), NodeKind::File});
  dir.entries.emplace("B", DirEntry{inode_n(2), NodeKind::File});
  Bytes bytes = encode_canonical(Node(dir));
  auto entry = [](std::string_view name, std::uint8_t inode, std::uint8_t kind) {
    Bytes out = {0, 0, 0, static_cast<std::uint8_t>(name.size())};
    for (char ch : name) out.push_back(static_cast<std::uint8_t>(ch));
    out.resize(out.size() + 15, 0);
    out.push_back(inode);
    out.push_back(kind);
    return out;
  };
  Bytes expected = {0x02, 0, 0, 0, 4};
  for (const Bytes& e :
       {entry("B", 2, 0), entry("a", 3, 0), entry("a0", 4, 1), entry("\xc3\xa9", 5, 0)}) {
    expected.insert(expected.end(), e.begin(), e.end());
  }
  EXPECT_EQ(bytes, expected);
}

// A different fill byte per field makes swapped fields visible, and the second, equal chunk shows
// that the cursor advances by exactly one record.
TEST(CanonicalNode, FileChunkFieldsInFormatOrder) {
  ChunkRef c;
  c.id = ChunkId::from(filled(32, 0x11));
  c.key = SymKey::from(filled(32, 0x22));
  c.nonce = Nonce::from(filled(12, 0x33));
  c.commitment = Commitment::from(filled(32, 0x44));
  c.plain_len = 0x01020304;
  c.ct_len = 0x0a0b0c0d;
  FileNode file{{c, c}, 0x0102030405060708ull};
  Bytes bytes = encode_canonical(Node(file));
  // 13 bytes of header and two records of 116 make 245, so the second record starts at 129.
  ASSERT_EQ(bytes.size(), 13u + 2 * 116);
  Bytes head = {0x01, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 2};
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 13), head);
  Bytes chunk;
  for (auto [n, b] : {std::pair{32, 0x11}, {32, 0x22}, {12, 0x33}, {32, 0x44}}) {
    chunk.insert(chunk.end(), static_cast<std::size_t>(n), static_cast<std::uint8_t>(b));
  }
  for (std::uint8_t b : {1, 2, 3, 4, 0x0a, 0x0b, 0x0c, 0x0d}) chunk.push_back(b);
  EXPECT_EQ(Bytes(bytes.begin() + 13, bytes.begin() + 129), chunk);
  EXPECT_EQ(Bytes(bytes.begin() + 129, bytes.end()), chunk);
}

TEST(NodeRecord, FieldsAndSizes) {
  DirNode dir;
  dir.entries.emplace("ab", DirEntry{inode_n(7), NodeKind::Dir});
  auto bytes = encode_record(Node(dir));
  ASSERT_TRUE(bytes);
  // variant 1, count 1, name length 2, "ab", inode, kind as a 32-bit index
  Bytes expected = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'};
  Bytes inode = filled(15, 0);
  inode.push_back(7);
  expected.insert(expected.end(), inode.begin(), inode.end());
  for (std::uint8_t b : {1, 0, 0, 0}) expected.push_back(b);
  EXPECT_EQ(*bytes, expected);

  FileNode file{{ChunkRef{}}, 5};
  // Variant index 4, chunk count 8, one chunk of 116 and the size of 8: 136 bytes.
  EXPECT_EQ(encoded_size(Node(file)), 4u + 8 + 116 + 8);

  FatDelta delta;
  delta.root = inode_n(1);
  // A counter above 64 bits tests both halves: 2^64 + 3 must give 3 in the first byte and 1 in the
  // ninth.
  delta.next_inode = (static_cast<unsigned __int128>(1) << 64) | 3;
  delta.inodes.emplace_back(inode_n(9), NodeId());
  auto d = encode_record(delta);
  ASSERT_TRUE(d);
  // Two list counts of 8, one pair of inode and node id (16 + 32), the root and the counter: 96
  // bytes.
  ASSERT_EQ(d->size(), 8u + 8 + 48 + 16 + 16);
  // next_inode is little-endian on the wire.
  Bytes tail = {3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(d->end() - 16, d->end()), tail);
  auto back = decode_record<FatDelta>(*d);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, delta);
}

TEST(NodeRecord, OutOfRangeIndexes) {
  // 2 is the first index past the two alternatives of Node, and NodeKind has two values as well.
  Bytes node_index = {2, 0, 0, 0};
  auto n = decode_record<Node>(node_index);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().display(), "invalid value: integer `2`, expected variant index 0 <= i < 2");
  // These zeros fill the inode, so that the decoder reaches the bad kind after it.
  Bytes entry = filled(16, 0);
  for (std::uint8_t b : {2, 0, 0, 0}) entry.push_back(b);
  auto e = decode_record<DirEntry>(entry);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "invalid value: integer `2`, expected variant index 0 <= i < 2");
}

TEST(FatErrorText, Displays) {
  const std::pair<FatError::Kind, std::string_view> cases[] = {
      {FatError::NotFound, "non trovato"},
      {FatError::NotADirectory, "non è una directory"},
      {FatError::NotAFile, "non è un file"},
      {FatError::AlreadyExists, "esiste già"},
      {FatError::InvalidPath, "percorso non valido"},
      {FatError::Corrupt, "struttura corrotta"},
  };
  // The cases stand in enum order, so counting up also pins the numeric value of each listed kind.
  std::uint8_t value = 0;
  for (auto [kind, text] : cases) {
    EXPECT_EQ(FatError(kind).display(), text);
    EXPECT_EQ(FatError(kind).value(), value++);
  }
}

TEST(FoldName, FullLowerCaseCharacterByCharacter) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"README.Txt", "readme.txt"},
      {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"},  // ÉTÉ -> été
      {"\xc4\xb0", "i\xcc\x87"},                   // İ -> i + combining dot (two characters)
      {"\xce\xa3\xce\xa3", "\xcf\x83\xcf\x83"},    // ΣΣ -> σσ, no final-sigma context
      {"\xe2\x84\xaa", "k"},                       // Kelvin sign
      {"\xc3\x9f", "\xc3\x9f"},                    // ß has no lower-case change
      {"A\xff"
       "B",
       "a\xff"
       "b"},  // invalid bytes kept
  };
  for (auto [in, out] : cases) EXPECT_EQ(fold_name(in), out) << in;
}

}  // namespace
}  // namespace velmora
