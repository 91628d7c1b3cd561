/*
 * Pins the stored bytes of account, catalog and disk state records by spelling out the expected
 * layout by hand and comparing it with what the encoders produce. The helpers write integers low
 * byte first, texts as a length plus bytes, and ids as one repeated byte, so a shifted or swapped
 * field shows. Round trips check that values come back equal, and damaged inputs are matched
 * against the exact error text. Offsets poked into encoded records are counted from these layouts,
 * so adding or moving a field means recounting them. Sample values are built afresh for each test,
 * which may therefore change them freely.
 */
#include "core/records/records.hpp"

#include <gtest/gtest.h>

#include <concepts>
#include <ostream>
#include <string>

#include "core/records/records_json.hpp"
#include "crypto/hash.hpp"

namespace velmora {

// Failure messages of these tests must not dump credentials either.
void PrintTo(const BackendConfig& b, std::ostream* os) {
  *os << "BackendConfig#" << b.index() << "(credentials hidden)";
}

namespace {

// ---- byte-building helpers -------------------------------------------------

Bytes u32le(std::uint32_t v) {
  Bytes out(4);
  // Shifts the lowest byte out first, so 65536 (0x00010000) becomes 00 00 01 00 on hosts of either
  // byte order.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}
Bytes u64le(std::uint64_t v) {
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}
// A text is its byte count as eight bytes, then the bytes without a terminator: "D" takes 9 bytes
// and an empty text 8. The count is of UTF-8 bytes, so a letter such as è counts twice.
Bytes text(std::string_view s) { return concat(u64le(s.size()), as_bytes(s)); }
Bytes records_filled(std::size_t n, std::uint8_t b) { return Bytes(n, b); }

// Encodes, decodes and hands back the copy for the caller to compare; equality is not checked
// here. It also holds encoded_size to the real length, so a field added to the encoder but not to
// the size count fails in each test that comes through here. A failed decode yields a default T,
// so the caller's comparison can still run.
template <class T>
T roundtrip(const T& v) {
  auto bytes = encode_record(v);
  EXPECT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), encoded_size(v));
  auto back = decode_record<T>(*bytes);
  EXPECT_TRUE(back.has_value()) << back.error().display();
  return back ? *back : T{};
}

// Input that decodes after all gives "<decoded>", which matches no expected message, so the
// comparison fails with a readable text instead of reading an error that does not exist.
template <class T>
std::string decode_error(const Bytes& bytes) {
  auto r = decode_record<T>(bytes);
  if (r) return "<decoded>";
  return r.error().display();
}

// The three parts get fill, fill + 1 and fill + 2, so parts written in the wrong order cannot
// match. Encoded, a blob is a four-byte zero index, 12 + 32 bytes, an eight-byte length and the
// ciphertext: 104 bytes with the default 48.
SealedBlob sample_blob(std::uint8_t fill, std::size_t ct_len = 48) {
  SealedBlob b;
  b.nonce = Nonce::from(records_filled(12, fill));
  b.commitment = Commitment::from(records_filled(32, static_cast<std::uint8_t>(fill + 1)));
  b.ciphertext = records_filled(ct_len, static_cast<std::uint8_t>(fill + 2));
  return b;
}

DiskId disk_id(std::uint8_t fill) { return DiskId::from(records_filled(16, fill)); }

// ---- account and identity --------------------------------------------------

TEST(AccountRecordCodec, LayoutWithAndWithoutRecovery) {
  // The kdf numbers all differ and the salt has its own fill byte, so each field can be told apart
  // in the bytes.
  AccountRecord rec;
  rec.salt = Salt::from(records_filled(16, 0x5a));
  rec.kdf = KdfParams{65536, 2, 4};
  rec.wrapped_uk = sample_blob(0x10);

  auto plain = encode_record(rec);
  ASSERT_TRUE(plain);
  // Sizes add up as 4 for the wrap index, 16 salt, 12 kdf, 104 for the wrapped blob and 1 for the
  // absent recovery tag, 137 in all.
  Bytes expected =
      concat(u32le(0), records_filled(16, 0x5a), u32le(65536), u32le(2), u32le(4), u32le(0),
             records_filled(12, 0x10), records_filled(32, 0x11), u64le(48), records_filled(48, 0x12), Bytes{0x00});
  EXPECT_EQ(*plain, expected);
  EXPECT_EQ(plain->size(), 137u);

  // A present recovery turns the last byte into tag 1 and appends its 104-byte blob: 137 + 104 =
  // 241, with the tag still at offset 136.
  rec.recovery = sample_blob(0x20);
  auto with = encode_record(rec);
  ASSERT_TRUE(with);
  ASSERT_EQ(with->size(), 241u);
  EXPECT_EQ((*with)[136], 0x01);
  // Leaves out the final byte of the short form, the recovery tag, since it is the one byte of
  // that prefix that has to differ.
  EXPECT_TRUE(std::equal(plain->begin(), plain->end() - 1, with->begin()));
  EXPECT_EQ(roundtrip(rec), rec);
}

TEST(AccountRecordCodec, WrapModeHasOneVariant) {
  AccountRecord rec;
  rec.wrapped_uk = sample_blob(1);
  auto bytes = *encode_record(rec);
  bytes[0] = 1;
  EXPECT_EQ(decode_error<AccountRecord>(bytes),
            "invalid value: integer `1`, expected variant index 0 <= i < 1");
  // The first index must be valid again, because decoding stops at the first error and would never
  // reach the recovery tag.
  bytes[0] = 0;
  bytes[136] = 2;  // recovery tag
  EXPECT_EQ(decode_error<AccountRecord>(bytes), "tag for enum is not valid, found 2");
}

// The public part is a bare 32-byte array with no length, followed by the 104-byte blob, which
// makes 136.
TEST(IdentityRecordCodec, Layout) {
  IdentityRecord rec;
  rec.sealing_public.fill(0x77);
  rec.sealing_secret = sample_blob(0x30);
  auto bytes = encode_record(rec);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, concat(records_filled(32, 0x77), u32le(0), records_filled(12, 0x30), records_filled(32, 0x31),
                           u64le(48), records_filled(48, 0x32)));
  EXPECT_EQ(bytes->size(), 136u);
  EXPECT_EQ(roundtrip(rec), rec);
}

// ---- backend configurations ------------------------------------------------

struct BackendCase {
  const char* name;
  BackendConfig config;
  Bytes bytes;
  bool brought;
};

// Rows stand in the order of their stored index, 0 to 6. The index is what identifies a kind on
// disk, so a new kind has to go at the end; one put in between would change how existing records
// are read.
std::vector<BackendCase> backend_cases() {
  return {
      {"Local", BackendConfig::Local{}, u32le(0), false},
      {"S3", BackendConfig::S3{"https://s3.example", "eu-1", "bkt", "AKID", "s3cr3t"},
       concat(u32le(1), text("https://s3.example"), text("eu-1"), text("bkt"), text("AKID"),
              text("s3cr3t")),
       true},
      {"Velmora", BackendConfig::Velmora{}, u32le(2), false},
      {"WebDav", BackendConfig::WebDav{"https://dav.example/v", "ann", "pw"},
       concat(u32le(3), text("https://dav.example/v"), text("ann"), text("pw")), true},
      // The kept store name is the last field: absent (0), or present (1, text).
      {"Dropbox", BackendConfig::Dropbox{"tok-d"}, concat(u32le(4), text("tok-d"), Bytes{0}), true},
      {"Gdrive", BackendConfig::Gdrive{"tok-g", "gdrive:0011223344556677"},
       concat(u32le(5), text("tok-g"), Bytes{1}, text("gdrive:0011223344556677")), true},
      {"OneDrive", BackendConfig::OneDrive{""}, concat(u32le(6), text(""), Bytes{0}), true},
  };
}

TEST(BackendConfigCodec, EveryVariantEncodesItsIndexAndFields) {
  // Decoding starts from the hand-written bytes rather than the encoder's output, so a mistake
  // made the same way on both sides cannot cancel out.
  for (const auto& c : backend_cases()) {
    SCOPED_TRACE(c.name);
    auto bytes = encode_record(c.config);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, c.bytes);
    auto back = decode_record<BackendConfig>(c.bytes);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_TRUE(*back == c.config);
    EXPECT_EQ(c.config.is_brought(), c.brought);
  }
}

TEST(BackendConfigCodec, DecodeFailures) {
  // Seven kinds take indexes 0 to 6, which makes 7 the first invalid one. Adding a kind changes
  // both this input and the upper bound in the message.
  EXPECT_EQ(decode_error<BackendConfig>(u32le(7)),
            "invalid value: integer `7`, expected variant index 0 <= i < 7");
  // WebDav cut inside its third text: the text's bytes run past the end.
  Bytes webdav = concat(u32le(3), text("u"), text("n"), text("password"));
  // The prefix still announces 8 bytes for "password" but only 7 are left. This failure has an
  // empty detail, unlike a cut in a fixed-size number, which reports an unexpected end of file.
  webdav.pop_back();
  EXPECT_EQ(decode_error<BackendConfig>(webdav), "io error: ");
  // Cut inside the third text's length prefix instead.
  Bytes short_len = concat(u32le(3), text("u"), text("n"), Bytes{8, 0, 0});
  EXPECT_EQ(decode_error<BackendConfig>(short_len), "io error: unexpected end of file");
}

TEST(BackendConfig, RefreshTokenOnlyForOAuthProviders) {
  // Taken by non-const reference because the token is overwritten through the returned pointer.
  for (auto& c : backend_cases()) {
    SCOPED_TRACE(c.name);
    bool oauth = c.config.is<BackendConfig::Dropbox>() || c.config.is<BackendConfig::Gdrive>() ||
                 c.config.is<BackendConfig::OneDrive>();
    EXPECT_EQ(c.config.refresh_token() != nullptr, oauth);
    if (oauth) {
      *c.config.refresh_token() = "fresh";
      // Reads through the const overload, showing that both overloads point at the token held in
      // the config and not at a copy.
      EXPECT_EQ(*std::as_const(c.config).refresh_token(), "fresh");
    }
  }
}

TEST(BackendConfig, OAuthStoreNameIsKeptOrDerivedFromTheToken) {
  // SHA-256("abc") begins ba7816bf8f01cfea.
  BackendConfig d = BackendConfig::Dropbox{"abc"};
  // The derived name is the provider's prefix, a colon and the first 8 bytes of the token's
  // SHA-256 as 16 hex digits. The prefix keeps equal tokens of different providers apart.
  EXPECT_EQ(d.oauth_store_name(), "dropbox:ba7816bf8f01cfea");
  EXPECT_EQ(BackendConfig(BackendConfig::Gdrive{"abc"}).oauth_store_name(),
            "gdrive:ba7816bf8f01cfea");
  EXPECT_EQ(BackendConfig(BackendConfig::OneDrive{"abc"}).oauth_store_name(),
            "onedrive:ba7816bf8f01cfea");
  // Local has no token to derive from, so the answer is nullopt and not an empty string.
  EXPECT_EQ(BackendConfig(BackendConfig::Local{}).oauth_store_name(), std::nullopt);
  // Kept, the name no longer follows the token.
  d.keep_oauth_store_name();
  *d.refresh_token() = "new token";
  // Deriving again from "new token" would give another digest. The old one shows that the stored
  // name takes precedence, so a refreshed token still leads to the same store.
  EXPECT_EQ(d.oauth_store_name(), "dropbox:ba7816bf8f01cfea");
  EXPECT_EQ(d.get_if<BackendConfig::Dropbox>()->store_name, "dropbox:ba7816bf8f01cfea");
  // Keeping again keeps the first name.
  d.keep_oauth_store_name();
  EXPECT_EQ(d.oauth_store_name(), "dropbox:ba7816bf8f01cfea");
}

// Holds for a type that can be written to an ostream. Used in negated form below, it turns an
// accidental operator<< for a credential type into a compile error.
template <class T>
concept Streamable = requires(std::ostream& os, const T& v) {
  os << v;
};

TEST(BackendConfig, CredentialsHaveNoTextForm) {
  static_assert(!Streamable<BackendConfig>);
  static_assert(!Streamable<BackendConfig::S3>);
  static_assert(!Streamable<BackendConfig::WebDav>);
  static_assert(!Streamable<BackendConfig::Dropbox>);
  static_assert(!Streamable<BackendConfig::Gdrive>);
  static_assert(!Streamable<BackendConfig::OneDrive>);
  // Entries and catalogs hold backend configs, so printing either of them could reveal the
  // credentials inside.
  static_assert(!Streamable<DiskEntry>);
  static_assert(!Streamable<DiskCatalog>);
  static_assert(!std::is_convertible_v<BackendConfig, std::string>);
}

// ---- catalog ---------------------------------------------------------------

DiskEntry minimal_entry() {
  DiskEntry e;
  e.id = disk_id(0xab);
  e.name = "D";
  e.ec = EcParams{4, 2};
  return e;
}

TEST(DiskCatalogCodec, MinimalEntryAndCatalogLayout) {
  DiskEntry e = minimal_entry();
  // In order: id 16, name 9, backend count 8, ec 2, interval tag 1, mode 4, then one tag each for
  // deleted_at, description and reclaiming, 43 bytes together.
  Bytes entry = concat(records_filled(16, 0xab), text("D"), u64le(0), Bytes{4, 2}, Bytes{0}, u32le(0),
                       Bytes{0}, Bytes{0}, Bytes{0});
  auto bytes = encode_record(e);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, entry);
  EXPECT_EQ(bytes->size(), 43u);

  DiskCatalog cat{{e}};
  auto cat_bytes = encode_record(cat);
  ASSERT_TRUE(cat_bytes);
  // A catalog adds just an eight-byte count in front of its entries, hence 43 + 8 = 51, and an
  // empty one is the count alone.
  EXPECT_EQ(*cat_bytes, concat(u64le(1), entry));
  EXPECT_EQ(cat_bytes->size(), 51u);
  EXPECT_EQ(*encode_record(DiskCatalog{}), u64le(0));
}

TEST(DiskCatalogCodec, OptionalFieldsAndFullEntry) {
  DiskEntry e = minimal_entry();
  // An empty description is present, which is not the same as absent, and the encoding has to keep
  // the two apart.
  e.description = "";
  auto empty_desc = *encode_record(e);
  // description follows mode (36..39) and the deleted_at tag (40): tag 01, an empty text.
  EXPECT_EQ(Bytes(empty_desc.begin() + 41, empty_desc.begin() + 50), concat(Bytes{1}, u64le(0)));
  // The tag byte is already part of the 43, so an empty text adds only its eight-byte length.
  EXPECT_EQ(empty_desc.size(), 43u + 8u);

  // Fills each optional field with a different value. The two timestamps differ by 100, so a swap
  // of deleted_at and reclaiming would show.
  DiskEntry full = minimal_entry();
  full.backends = {BackendConfig::Velmora{}, BackendConfig::Dropbox{"t"}};
  full.snapshot_interval_secs = 3600;
  full.mode = DiskMode::Ephemeral;
  full.deleted_at = 1'700'000'000;
  full.description = "lavoro è qui";
  full.reclaiming = 1'700'000'100;
  auto bytes = *encode_record(full);
  Bytes expected =
      concat(records_filled(16, 0xab), text("D"), u64le(2), u32le(2), u32le(4), text("t"), Bytes{0}, Bytes{4, 2},
             Bytes{1}, u64le(3600), u32le(1), Bytes{1}, u64le(1'700'000'000), Bytes{1},
             text("lavoro è qui"), Bytes{1}, u64le(1'700'000'100));
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(roundtrip(full), full);
}

TEST(DiskCatalogCodec, CatalogWrittenBeforeStoreNamesStillDecodes) {
  // A catalog as written before the OAuth backends carried their store's name:
  // the token is the variant's only field. The byte after it is a Local index
  // (0, which the current layout would take for an absent name) or the erasure
  // parameters (4, no valid tag).
  const Bytes tail = concat(Bytes{4, 2}, Bytes{0}, u32le(0), Bytes{0}, Bytes{0}, Bytes{0});
  // The first entry puts Local right behind an OAuth token, and the second puts the erasure
  // parameters there. The first can pass for the current layout for a few bytes, so one field is
  // not enough to tell the layouts apart.
  const Bytes older =
      concat(u64le(2),
             concat(records_filled(16, 0xab), text("D"), u64le(3), u32le(4), text("a"), u32le(0),
                    u32le(5), text("b"), tail),
             concat(records_filled(16, 0xcd), text("E"), u64le(1), u32le(6), text("tok"), tail));
  DiskEntry d = minimal_entry();
  d.backends = {BackendConfig::Dropbox{"a"}, BackendConfig::Local{}, BackendConfig::Gdrive{"b"}};
  DiskEntry e = minimal_entry();
  e.id = disk_id(0xcd);
  e.name = "E";
  e.backends = {BackendConfig::OneDrive{"tok"}};
  const DiskCatalog expected{{d, e}};

  auto back = decode_record<DiskCatalog>(older);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(*back == expected);
  // The names come from the tokens, as for a store created from them.
  EXPECT_EQ(back->disks[0].backends[0].oauth_store_name(),
            BackendConfig(BackendConfig::Dropbox{"a"}).oauth_store_name());
  EXPECT_EQ(back->disks[1].backends[0].oauth_store_name(),
            BackendConfig(BackendConfig::OneDrive{"tok"}).oauth_store_name());
  // Saved again, it has the current layout, one absent-name tag per OAuth backend.
  auto again = encode_record(*back);
  ASSERT_TRUE(again);
  // Three OAuth backends (Dropbox, Gdrive, OneDrive) each gain one tag byte; Local has no such
  // field and does not grow.
  EXPECT_EQ(again->size(), older.size() + 3);
  EXPECT_TRUE(decode_record<DiskCatalog>(*again) == expected);

  // A current catalog keeps its bytes and its names.
  DiskCatalog named = expected;
  // Covers both ways a name gets in, derived from the token and given outright, so the current
  // layout is read with tag 1 as well as with tag 0.
  named.disks[0].backends[0].keep_oauth_store_name();
  named.disks[1].backends[0] = BackendConfig::OneDrive{"new", "onedrive:0123456789abcdef"};
  auto named_bytes = encode_record(named);
  ASSERT_TRUE(named_bytes);
  EXPECT_TRUE(decode_record<DiskCatalog>(*named_bytes) == named);

  // A catalog neither layout reads whole fails with the current layout's error.
  Bytes cut = older;
  // Losing the last byte removes the reclaiming tag of the final entry, so the older layout fails
  // too, at the very end.
  cut.pop_back();
  // (Read as current, the Local index gives an absent name and the next index
  // starts inside it: 00 00 00 05.)
  EXPECT_EQ(decode_error<DiskCatalog>(cut),
            "invalid value: integer `83886080`, expected variant index 0 <= i < 7");
  // Two bytes do not even fill the eight-byte entry count.
  EXPECT_EQ(decode_error<DiskCatalog>(Bytes{1, 0}), "io error: unexpected end of file");
}

TEST(DiskCatalogCodec, ModeIndexOutOfRange) {
  auto bytes = *encode_record(minimal_entry());
  bytes[36] = 2;  // mode index, after id, name, backends, ec and the interval tag
  EXPECT_EQ(decode_error<DiskEntry>(bytes),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
}

TEST(DiskEntry, StatesFromTheTwoTimestamps) {
  // Active needs both timestamps absent. Reclaiming depends on its own timestamp alone, so the
  // last row counts as reclaiming although deleted_at was never set, and an entry with only
  // deleted_at is neither.
  struct Case {
    std::optional<std::uint64_t> deleted_at, reclaiming;
    bool active, reclaiming_state;
  } cases[] = {
      {std::nullopt, std::nullopt, true, false},
      {10, std::nullopt, false, false},  // in the disk trash
      {10, 20, false, true},
      {std::nullopt, 20, false, true},
  };
  DiskCatalog cat;
  for (const auto& c : cases) {
    DiskEntry e = minimal_entry();
    e.deleted_at = c.deleted_at;
    e.reclaiming = c.reclaiming;
    EXPECT_EQ(e.is_active(), c.active);
    EXPECT_EQ(e.is_reclaiming(), c.reclaiming_state);
    // Numbered by the current list size, disk0 to disk3, so the comparison after the round trip
    // would notice a changed order.
    e.name = "disk" + std::to_string(cat.disks.size());
    cat.disks.push_back(e);
  }
  EXPECT_EQ(roundtrip(cat), cat);  // states and order unchanged
}

TEST(DiskEntry, IsByoWhenAnyBackendIsBrought) {
  DiskEntry e = minimal_entry();
  // No backends at all counts as not brought, as do Local and Velmora together. A single brought
  // backend among others is enough to turn the answer.
  EXPECT_FALSE(e.is_byo());
  e.backends = {BackendConfig::Local{}, BackendConfig::Velmora{}};
  EXPECT_FALSE(e.is_byo());
  e.backends.push_back(BackendConfig::WebDav{});
  EXPECT_TRUE(e.is_byo());
}

}  // namespace
}  // namespace velmora

// ---- disk state records ----------------------------------------------------

namespace velmora {
namespace {

InodeId inode_id(std::uint8_t fill) { return InodeId::from(records_filled(16, fill)); }
NodeId node_of(std::uint8_t fill) { return NodeId::from(records_filled(32, fill)); }

// Three fragments to match the 2 + 1 of ec. The fill goes into the length, keys and hashes, so two
// placements with different fills never compare equal, and only fragment 1 has a locator, so both
// the set and the unset form are encoded.
PlacementEntry sample_placement(std::uint8_t fill) {
  PlacementEntry p;
  p.ec = EcParams{2, 1};
  p.ct_len = 1000 + fill;
  for (std::uint16_t i = 0; i < 3; ++i) {
    FragmentLoc f;
    f.index = i;
    f.backend = "local";
    f.object_key = "disks/x/obj/" + std::to_string(fill) + "-" + std::to_string(i);
    f.frag_hash = Hash::from(records_filled(32, static_cast<std::uint8_t>(fill + i)));
    if (i == 1) f.locator = "loc";
    p.fragments.push_back(f);
  }
  return p;
}

// Mixes the shapes a summary can take: single names, a full group with a count of 4 beyond the
// three listed, an empty deleted group and one rename.
VersionSummary sample_summary() {
  VersionSummary s;
  s.added.push("a.txt");
  s.modified = ChangeGroup{{"m1", "m2", "m3"}, 4};
  s.renamed.push("old", "new", true);
  return s;
}

TEST(DiskRecordCodec, SizePointExample) {
  SizePoint p{256, 4096, 0, "auto", ""};
  auto bytes = encode_record(p);
  ASSERT_TRUE(bytes);
  // The bytes as written out in the format's description.
  Bytes expected;
  // Three eight-byte numbers, then "auto" as 8 + 4 bytes and an empty label as 8, which gives 44.
  ASSERT_TRUE(
      from_hex("0001000000000000"
               "0010000000000000"
               "0000000000000000"
               "0400000000000000"
               "6175746f"
               "0000000000000000",
               expected));
  EXPECT_EQ(*bytes, expected);
  EXPECT_EQ(bytes->size(), 44u);
  EXPECT_EQ(roundtrip(p), p);
  SizePoint manual{1, 2, 3, "manual", "prima"};
  // The fixed part is 40 bytes, three numbers and two text lengths; "manual" adds 6 and "prima" 5.
  EXPECT_EQ(encoded_size(manual), 40u + 6u + 5u);
  EXPECT_EQ(roundtrip(manual), manual);
}

TEST(DiskRecordCodec, FileVersionAndTrashEntryLayout) {
  FileVersion v{node_of(0xcd), 1'600'000'000};
  EXPECT_EQ(*encode_record(v), concat(records_filled(32, 0xcd), u64le(1'600'000'000)));
  EXPECT_EQ(roundtrip(v), v);

  TrashEntry t;
  // A 128-bit id with different halves, 2 high and 1 low. The low half is stored first, so the
  // bytes begin with u64le(1) and then u64le(2).
  t.id = (static_cast<unsigned __int128>(2) << 64) | 1;
  t.original_path = "/docs/a.txt";
  t.kind = NodeKind::Dir;
  t.inode = inode_id(0x0e);
  t.deleted_at = 99;
  auto bytes = *encode_record(t);
  EXPECT_EQ(bytes,
            concat(u64le(1), u64le(2), text("/docs/a.txt"), u32le(1), records_filled(16, 0x0e), u64le(99)));
  // The fixed part is 16 id, 8 path length, 4 kind, 16 inode and 8 deleted_at, 52 bytes.
  EXPECT_EQ(bytes.size(), 52u + t.original_path.size());
  EXPECT_EQ(roundtrip(t), t);

  // Skips the id (16), the path length (8) and the 11 bytes of the path, landing on offset 35, the
  // low byte of the kind index.
  bytes[16 + 8 + 11] = 2;  // kind index
  EXPECT_EQ(decode_error<TrashEntry>(bytes),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
}

TEST(DiskRecordCodec, SummaryLayout) {
  VersionSummary empty;
  EXPECT_TRUE(empty.empty());
  auto bytes = *encode_record(empty);
  // Each of the four groups is an eight-byte list count and a four-byte more counter, 12 bytes
  // even when empty, so 48 in total.
  EXPECT_EQ(bytes,
            concat(u64le(0), u32le(0), u64le(0), u32le(0), u64le(0), u32le(0), u64le(0), u32le(0)));
  EXPECT_EQ(bytes.size(), 48u);

  RenameGroup r;
  r.push("a", "b", true);
  auto rb = *encode_record(r);
  EXPECT_EQ(rb, concat(u64le(1), text("a"), text("b"), Bytes{1}, u32le(0)));
  EXPECT_EQ(std::get<2>(roundtrip(r).pairs[0]), true);
  // Offset 26: the list count (8) and two one-letter texts of 9 bytes each come before the changed
  // flag. A bool accepts only 0 and 1, so 2 is refused instead of being read as true.
  rb[8 + 9 + 9] = 2;
  EXPECT_EQ(decode_error<RenameGroup>(rb),
            "invalid u8 while decoding bool, expected 0 or 1, found 2");

  VersionSummary s = sample_summary();
  EXPECT_FALSE(s.empty());
  EXPECT_EQ(roundtrip(s), s);
  // A summary with no names but a non-zero more still describes changes, so empty has to look at
  // the counters as well as the lists.
  VersionSummary only_more;
  only_more.deleted.more = 1;
  EXPECT_FALSE(only_more.empty());
}

TEST(ChangeGroups, ListThreeAndCountTheRest) {
  ChangeGroup g;
  // The first three names are kept in the order they were pushed. The other two only raise the
  // counter, so their names are lost for good.
  for (const char* n : {"1", "2", "3", "4", "5"}) g.push(n);
  EXPECT_EQ(g.names, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(g.more, 2u);

  RenameGroup r;
  // The changed flag alternates, so the third pair carries false (2 % 2) and the fourth, o3, is
  // only counted.
  for (int i = 0; i < 4; ++i) r.push("o" + std::to_string(i), "n" + std::to_string(i), i % 2);
  ASSERT_EQ(r.pairs.size(), 3u);
  EXPECT_EQ(r.pairs[2], RenamePair("o2", "n2", false));
  EXPECT_EQ(r.more, 1u);
}

TEST(ChangeGroups, PageJsonForm) {
  VersionSummary s = sample_summary();
  nlohmann::ordered_json j = version_summary_json(s);
  // Compared as a dumped string, because looking values up by key would not notice a change in key
  // order.
  EXPECT_EQ(j.dump(), R"({"added":{"names":["a.txt"],"more":0},)"
                      R"("modified":{"names":["m1","m2","m3"],"more":4},)"
                      R"("deleted":{"names":[],"more":0},)"
                      R"("renamed":{"pairs":[["old","new",true]],"more":0}})");
  // A plain json object holds the same values, keys sorted.
  nlohmann::json plain = s;
  EXPECT_EQ(plain["renamed"]["pairs"][0][2], true);
  EXPECT_EQ(plain["modified"]["more"], 4);
}

TEST(DiskRecordCodec, SnapshotRecordSummaryTag) {
  FatState fat;
  SnapshotRecord rec;
  rec.snapshot = fat.tree_hash();
  rec.label = "prima";
  rec.created_at = 5;
  rec.is_auto = true;
  rec.seq = 7;
  auto bytes = *encode_record(rec);
  // The tail is the auto flag (1), seq (8) and the absent summary tag (1), ten bytes, so the flag
  // can be found from the end whatever the length of the label and the inode table.
  EXPECT_EQ(Bytes(bytes.end() - 10, bytes.end()), concat(Bytes{1}, u64le(7), Bytes{0}));
  EXPECT_EQ(roundtrip(rec), rec);

  rec.summary = sample_summary();
  EXPECT_EQ(roundtrip(rec), rec);

  // These bytes were encoded before the summary was set, so the flag is still ten from the end;
  // with a summary present the offset would hit something else.
  bytes[bytes.size() - 10] = 2;  // the auto flag
  EXPECT_EQ(decode_error<SnapshotRecord>(bytes),
            "invalid u8 while decoding bool, expected 0 or 1, found 2");
}

TEST(DiskStateCodec, NewDiskRoundTrip) {
  DiskState fresh;
  auto bytes = encode_disk_state(fresh);
  ASSERT_TRUE(bytes);
  auto back = decode_disk_state(*bytes);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(back->chunk_keys_masked);
  EXPECT_EQ(back->next_snapshot_seq, 1u);
  EXPECT_FALSE(back->last_change);
  EXPECT_TRUE(*back == fresh);
  // The tail: last_change tag, the masked flag, next_snapshot_seq, an empty
  // history, generation 0.
  EXPECT_EQ(Bytes(bytes->end() - 26, bytes->end()),
            concat(Bytes{0}, Bytes{1}, u64le(1), u64le(0), u64le(0)));
}

TEST(DiskStateCodec, UnmaskedFlagTravelsUnchanged) {
  DiskState s;
  s.chunk_keys_masked = false;
  auto bytes = *encode_disk_state(s);
  // Three eight-byte numbers follow the flag (next_snapshot_seq, the history count and
  // generation), which puts it 25 from the end. This holds only while the size history is empty.
  ASSERT_EQ(bytes[bytes.size() - 25], 0x00);
  auto back = decode_disk_state(bytes);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->chunk_keys_masked);
  EXPECT_EQ(*encode_disk_state(*back), bytes);

  bytes[bytes.size() - 25] = 2;
  auto bad = decode_disk_state(bytes);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid u8 while decoding bool, expected 0 or 1, found 2");
}

// Builds a state with at least two elements in most of its collections. The directory is created
// before the file inside it, and the snapshot is taken after both, so its table contains them. The
// digest in FrozenTablesAreStoredInFullInEveryRecord depends on these exact values.
DiskState populated_state() {
  DiskState s;
  ChunkRef c;
  c.id = ChunkId::from(records_filled(32, 0x44));
  c.plain_len = 10;
  c.ct_len = 42;
  EXPECT_TRUE(s.fat.create("/docs"));
  EXPECT_TRUE(s.fat.put_file("/docs/a.txt", FileNode{{c}, 10}));
  // The tree assigns the inode itself, so it is looked up by path to key the version list under
  // the file's real inode.
  InodeId file = *s.fat.resolve("/docs/a.txt");
  s.placement[c.id] = sample_placement(1);
  s.placement[ChunkId::from(records_filled(32, 0x45))] = sample_placement(2);
  s.trash.push_back(TrashEntry{1, "/old", NodeKind::File, inode_id(9), 100});
  s.trash.push_back(TrashEntry{2, "/old dir", NodeKind::Dir, inode_id(10), 101});
  SnapshotRecord snap;
  snap.snapshot = s.fat.tree_hash();
  snap.label = "etichetta";
  snap.created_at = 200;
  snap.seq = 1;
  snap.summary = sample_summary();
  s.snapshots.push_back(snap);
  s.inode_versions[file] = {FileVersion{node_of(1), 10}, FileVersion{node_of(2), 20}};
  s.inode_versions[inode_id(3)] = {FileVersion{node_of(3), 30}};
  s.last_change = sample_summary();
  s.next_snapshot_seq = 2;
  s.size_history = {SizePoint{1, 2, 0, "auto", ""}, SizePoint{3, 4, 1, "manual", "etichetta"}};
  return s;
}

TEST(DiskStateCodec, PopulatedRoundTripAndEveryCutFails) {
  DiskState s = populated_state();
  auto bytes = encode_disk_state(s);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), encoded_size(s));
  auto back = decode_disk_state(*bytes);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(*back == s);
  // Compares the list of files by itself too, as the decoded tree has to answer lookups and not
  // merely hold equal records.
  EXPECT_EQ(back->fat.file_index(), s.fat.file_index());

  // Extra bytes after the record are ignored; any shorter input fails.
  Bytes longer = concat(*bytes, Bytes{1, 2, 3});
  ASSERT_TRUE(decode_disk_state(longer));
  // Tries each shorter length from zero up. All must fail as io errors: a prefix that decoded
  // would let a half-written state pass for a whole one, and another kind of error would mean
  // bytes were read as the wrong field.
  for (std::size_t n = 0; n < bytes->size(); ++n) {
    auto cut = decode_disk_state(ByteView(bytes->data(), n));
    ASSERT_FALSE(cut) << "cut at " << n;
    EXPECT_TRUE(cut.error().display().starts_with("io error: ")) << cut.error().display();
  }
}

TEST(DiskStateCodec, FieldOrderOfStateAndDelta) {
  // One element in every list and map, so each field's place shows in the bytes.
  DiskState s;
  ChunkId chunk = ChunkId::from(records_filled(32, 0x44));
  s.placement[chunk] = sample_placement(1);
  s.trash.push_back(TrashEntry{1, "/t", NodeKind::File, inode_id(9), 100});
  SnapshotRecord snap;
  snap.snapshot = s.fat.tree_hash();
  snap.label = "l";
  snap.created_at = 200;
  snap.seq = 1;
  s.snapshots.push_back(snap);
  s.inode_versions[inode_id(3)] = {FileVersion{node_of(3), 30}};
  s.last_change = sample_summary();
  s.chunk_keys_masked = false;
  s.next_snapshot_seq = 9;
  s.size_history = {SizePoint{1, 2, 0, "auto", ""}};
  s.generation = 7;

  Bytes fat = *encode_record(s.fat);
  // A snapshot record is the frozen tree, label, created_at, auto flag, seq and summary tag, here
  // false, 1 and absent.
  Bytes snapshot =
      concat(*encode_record(snap.snapshot), text("l"), u64le(200), Bytes{0}, u64le(1), Bytes{0});
  EXPECT_EQ(*encode_record(snap), snapshot);
  Bytes expected =
      concat(fat, u64le(1), chunk.bytes(), *encode_record(s.placement[chunk]), u64le(1),
             *encode_record(s.trash[0]), u64le(1), snapshot, u64le(1), records_filled(16, 3), u64le(1),
             records_filled(32, 3), u64le(30), Bytes{1}, *encode_record(*s.last_change), Bytes{0}, u64le(9),
             u64le(1), *encode_record(s.size_history[0]), u64le(7));
  // Compared in hex so that a failure shows the two byte strings in a readable form.
  EXPECT_EQ(to_hex(*encode_disk_state(s)), to_hex(expected));

  // A delta is shorter than a state: the tree changes, added placements, the trash list and the
  // link, with no snapshots, versions or history.
  StateDelta d;
  d.fat = s.fat.take_delta();
  d.placement_added = {{chunk, sample_placement(1)}};
  d.trash = s.trash;
  // Eight different bytes make the byte order visible: stored, the link begins with 08 and ends
  // with 01.
  d.link = 0x0102030405060708;
  Bytes delta = concat(*encode_record(d.fat), u64le(1), chunk.bytes(),
                       *encode_record(d.placement_added[0].second), u64le(1),
                       *encode_record(d.trash[0]), u64le(0x0102030405060708));
  EXPECT_EQ(to_hex(*encode_state_delta(d)), to_hex(delta));
}

// A frozen table is stored as the inode map itself: count, then inode and
// node per entry, after the tree id and the root. Records taken of one tree
// share their table in memory but each writes it out in full.
TEST(DiskStateCodec, FrozenTablesAreStoredInFullInEveryRecord) {
  FatState fat;
  Snapshot one = fat.tree_hash();
  // A new tree holds the root alone, so the table has one entry and can be written out by hand
  // below.
  ASSERT_EQ(one.inodes.size(), 1u);
  const NodeId root_node = *fat.node_id_of(fat.root());
  auto raw = [](ByteView v) { return Bytes(v.begin(), v.end()); };
  EXPECT_EQ(to_hex(*encode_record(one)),
            to_hex(concat(raw(one.id.view()), raw(fat.root().view()), u64le(1), raw(fat.root().view()),
                          raw(root_node.view()))));

  // Two records of one tree, then one of a changed tree: the same bytes as
  // this state was always stored in.
  DiskState s = populated_state();
  // The copy keeps the same frozen tree as the first record and changes only seq and label, which
  // gives the case of two records sharing one table.
  SnapshotRecord again = s.snapshots[0];
  again.seq = 2;
  again.label = "di nuovo";
  s.snapshots.push_back(again);
  // Changes the live tree after two records were taken of it; those must keep their old tables,
  // and only the next tree_hash sees b.txt.
  ASSERT_TRUE(s.fat.put_file("/docs/b.txt", FileNode{}));
  SnapshotRecord changed = again;
  changed.snapshot = s.fat.tree_hash();
  changed.seq = 3;
  s.snapshots.push_back(changed);
  const auto bytes = encode_disk_state(s);
  ASSERT_TRUE(bytes);
  // One digest over the whole encoded state catches changes the round trip cannot, such as two
  // fields swapped in both encoder and decoder. It also moves when the sample helpers change, so
  // edit those with care: a new digest is only right if the stored format is known to be
  // unchanged.
  EXPECT_EQ(to_hex(hash(*bytes).view()), "5a8868f7e0025b4912051a41e4d18c9d7ac33fca2c66ecb3a36ee1452578fd1e");
  auto back = decode_disk_state(*bytes);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(*back == s);
  EXPECT_EQ(back->snapshots[1].snapshot.inodes.size(), s.snapshots[0].snapshot.inodes.size());
  // Adding b.txt brings one more inode, while the second record keeps the size of the first.
  EXPECT_EQ(back->snapshots[2].snapshot.inodes.size(), s.snapshots[0].snapshot.inodes.size() + 1);
}

TEST(DiskStateCodec, RepeatedInodeKeyKeepsTheLaterList) {
  // Two entries for one inode, as a map encoding of another writer could hold.
  Bytes map = concat(u64le(2), records_filled(16, 7), u64le(1), records_filled(32, 1), u64le(10), records_filled(16, 7),
                     u64le(2), records_filled(32, 2), u64le(20), records_filled(32, 3), u64le(30));
  auto back = decode_record<InodeVersions>(map);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  // The later list replaces the earlier one and is not merged with it: the version with node 1 and
  // time 10 is gone, and two entries in the input leave one key.
  EXPECT_EQ(back->at(inode_id(7)), (std::vector<FileVersion>{{node_of(2), 20}, {node_of(3), 30}}));
}

TEST(StateDeltaCodec, EmptyDeltaCarriesRootAndCounterAndEmptiesTrash) {
  FatState fat;
  // Clearing the pending changes first makes take_delta find no nodes or inodes, hence the two
  // zero counts at the start of the bytes.
  fat.clear_dirty();
  StateDelta d;
  d.fat = fat.take_delta();
  const InodeId root = fat.root();
  auto bytes = encode_state_delta(d);
  ASSERT_TRUE(bytes);
  // nodes, inodes, root, next_inode, placements, trash, link.
  EXPECT_EQ(to_hex(*bytes),
            to_hex(concat(u64le(0), u64le(0), Bytes(root.bytes.begin(), root.bytes.end()),
                          u64le(static_cast<std::uint64_t>(fat.next_inode())),
                          u64le(static_cast<std::uint64_t>(fat.next_inode() >> 64)), u64le(0),
                          u64le(0), u64le(0))));
  auto back = decode_state_delta(*bytes);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->fat.root, fat.root());
  EXPECT_EQ(back->fat.next_inode, fat.next_inode());
  EXPECT_TRUE(back->trash.empty());
}

TEST(StateDeltaCodec, PopulatedRoundTrip) {
  DiskState s = populated_state();
  StateDelta d;
  d.fat = s.fat.take_delta();
  d.placement_added = {{ChunkId::from(records_filled(32, 0x44)), sample_placement(1)},
                       {ChunkId::from(records_filled(32, 0x45)), sample_placement(2)}};
  d.trash = s.trash;
  StateDelta back = roundtrip(d);
  EXPECT_EQ(back, d);
  // Makes sure the equality above compared real content: the sample tree was never cleared, so its
  // nodes must appear in the delta.
  EXPECT_FALSE(back.fat.nodes.empty());
}

}  // namespace
}  // namespace velmora
