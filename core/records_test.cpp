/*
 * Pins the byte layout of the account, identity, backend and disk records, along with the
 * behaviour of their small helpers. Expected encodings are put together by hand from u32le, u64le,
 * text and filled and compared with encode_record, so a changed field order or width fails here
 * even when encoder and decoder still agree with each other. roundtrip and decode_error cover the
 * two outcomes of decode_record. The offsets some tests patch, such as 36 and 136, follow from
 * these layouts and move with them.
 */
#include <gtest/gtest.h>

#include <concepts>
#include <ostream>
#include <string>

#include "core/account_records.hpp"

namespace velmora {

// Failure messages of these tests must not dump credentials either.
void PrintTo(const BackendConfig& b, std::ostream* os) {
  *os << "BackendConfig#" << b.index() << "(credentials hidden)";
}

namespace {

// ---- byte-building helpers -------------------------------------------------

Bytes u32le(std::uint32_t v) {
  Bytes out(4);
  // Lowest byte first: 65536 is 0x00010000 and comes out as 00 00 01 00.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}
Bytes u64le(std::uint64_t v) {
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}
// The length prefix counts bytes and is eight bytes wide, so "D" takes 8 + 1 = 9 bytes.
Bytes text(std::string_view s) { return concat(u64le(s.size()), as_bytes(s)); }
Bytes filled(std::size_t n, std::uint8_t b) { return Bytes(n, b); }

template <class T>
T roundtrip(const T& v) {
  auto bytes = encode_record(v);
  EXPECT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), encoded_size(v));
  auto back = decode_record<T>(*bytes);
  EXPECT_TRUE(back.has_value()) << back.error().display();
  // The failure is already recorded at this point; an empty T lets the caller's own comparison
  // still run.
  return back ? *back : T{};
}

template <class T>
std::string decode_error(const Bytes& bytes) {
  auto r = decode_record<T>(bytes);
  // Input that decodes against expectation yields this marker, so the caller's comparison with an
  // error text fails and shows why.
  if (r) return "<decoded>";
  return r.error().display();
}

// Each field gets its own byte value so that swapped fields would show: a fill of 0x10 gives a
// nonce of 0x10, a commitment of 0x11 and a ciphertext of 0x12. With the default length a blob
// encodes to 4 + 12 + 32 + 8 + 48 = 104 bytes.
SealedBlob sample_blob(std::uint8_t fill, std::size_t ct_len = 48) {
  SealedBlob b;
  b.nonce = Nonce::from(filled(12, fill));
  b.commitment = Commitment::from(filled(32, static_cast<std::uint8_t>(fill + 1)));
  b.ciphertext = filled(ct_len, static_cast<std::uint8_t>(fill + 2));
  return b;
}

DiskId disk_id(std::uint8_t fill) { return DiskId::from(filled(16, fill)); }

// ---- account and identity --------------------------------------------------

TEST(AccountRecordCodec, LayoutWithAndWithoutRecovery) {
  AccountRecord rec;
  rec.salt = Salt::from(filled(16, 0x5a));
  rec.kdf = KdfParams{65536, 2, 4};
  rec.wrapped_uk = sample_blob(0x10);

  auto plain = encode_record(rec);
  ASSERT_TRUE(plain);
  Bytes expected =
      concat(u32le(0), filled(16, 0x5a), u32le(65536), u32le(2), u32le(4), u32le(0),
             filled(12, 0x10), filled(32, 0x11), u64le(48), filled(48, 0x12), Bytes{0x00});
  EXPECT_EQ(*plain, expected);
  // 4 for the mode, 16 for the salt, 12 for the three costs, 104 for the blob and 1 for the
  // recovery tag.
  EXPECT_EQ(plain->size(), 137u);

  rec.recovery = sample_blob(0x20);
  auto with = encode_record(rec);
  ASSERT_TRUE(with);
  ASSERT_EQ(with->size(), 241u);
  EXPECT_EQ((*with)[136], 0x01);
  // The recovery tag is the last byte of the short form, so everything before it must match; the
  // tag turns from 0 to 1 and another 104 bytes follow it.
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
  // The mode must be valid again, or decoding would stop there and not reach the recovery tag at 4
  // + 16 + 12 + 104 = 136.
  bytes[0] = 0;
  bytes[136] = 2;  // recovery tag
  EXPECT_EQ(decode_error<AccountRecord>(bytes), "tag for enum is not valid, found 2");
}

TEST(IdentityRecordCodec, Layout) {
  IdentityRecord rec;
  rec.sealing_public.fill(0x77);
  rec.sealing_secret = sample_blob(0x30);
  auto bytes = encode_record(rec);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, concat(filled(32, 0x77), u32le(0), filled(12, 0x30), filled(32, 0x31),
                           u64le(48), filled(48, 0x32)));
  EXPECT_EQ(bytes->size(), 136u);
  EXPECT_EQ(roundtrip(rec), rec);
}

// ---- backend configurations ------------------------------------------------

struct BackendCase {
  const char* name;
  BackendConfig config;
  Bytes bytes;
  // The expected is_brought(): false for Local and Velmora, true for the other variants.
  bool brought;
};

// The rows stand in the order of the variant indexes 0 to 6, and a new variant needs a row here to
// be covered by the tests that loop over them. The empty OneDrive token still encodes its eight
// length bytes.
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
      {"Dropbox", BackendConfig::Dropbox{"tok-d"}, concat(u32le(4), text("tok-d")), true},
      {"Gdrive", BackendConfig::Gdrive{"tok-g"}, concat(u32le(5), text("tok-g")), true},
      {"OneDrive", BackendConfig::OneDrive{""}, concat(u32le(6), text("")), true},
  };
}

TEST(BackendConfigCodec, EveryVariantEncodesItsIndexAndFields) {
  for (const auto& c : backend_cases()) {
    SCOPED_TRACE(c.name);
    auto bytes = encode_record(c.config);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, c.bytes);
    // Decoding starts from the handwritten bytes, not from the encoder's output, so each direction
    // is checked on its own.
    auto back = decode_record<BackendConfig>(c.bytes);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_TRUE(*back == c.config);
    EXPECT_EQ(c.config.is_brought(), c.brought);
  }
}

TEST(BackendConfigCodec, DecodeFailures) {
  // Indexes run from 0 to 6, so 7 is the first one out of range.
  EXPECT_EQ(decode_error<BackendConfig>(u32le(7)),
            "invalid value: integer `7`, expected variant index 0 <= i < 7");
  // WebDav cut inside its third text: the text's bytes run past the end.
  Bytes webdav = concat(u32le(3), text("u"), text("n"), text("password"));
  // The length prefix still says 8 while only 7 bytes of "password" are left.
  webdav.pop_back();
  EXPECT_EQ(decode_error<BackendConfig>(webdav), "io error: ");
  // Cut inside the third text's length prefix instead.
  Bytes short_len = concat(u32le(3), text("u"), text("n"), Bytes{8, 0, 0});
  // Here 3 of the 8 prefix bytes are present, and this cut is reported with a different message
  // from the one above.
  EXPECT_EQ(decode_error<BackendConfig>(short_len), "io error: unexpected end of file");
}

TEST(BackendConfig, RefreshTokenOnlyForOAuthProviders) {
  for (auto& c : backend_cases()) {
    SCOPED_TRACE(c.name);
    bool oauth = c.config.is<BackendConfig::Dropbox>() || c.config.is<BackendConfig::Gdrive>() ||
                 c.config.is<BackendConfig::OneDrive>();
    EXPECT_EQ(c.config.refresh_token() != nullptr, oauth);
    if (oauth) {
      *c.config.refresh_token() = "fresh";
      // Reading the token back through the const overload shows that the pointer leads into the
      // config itself and not to a copy.
      EXPECT_EQ(*std::as_const(c.config).refresh_token(), "fresh");
    }
  }
}

// Satisfied when `os << v` compiles for a const T.
template <class T>
concept Streamable = requires(std::ostream& os, const T& v) {
  os << v;
};

// Everything here is checked at compile time: adding a stream operator for one of these types
// breaks the build instead of failing a run.
TEST(BackendConfig, CredentialsHaveNoTextForm) {
  static_assert(!Streamable<BackendConfig>);
  static_assert(!Streamable<BackendConfig::S3>);
  static_assert(!Streamable<BackendConfig::WebDav>);
  static_assert(!Streamable<BackendConfig::Dropbox>);
  static_assert(!Streamable<BackendConfig::Gdrive>);
  static_assert(!Streamable<BackendConfig::OneDrive>);
  static_assert(!Streamable<DiskEntry>);
  static_assert(!Streamable<DiskCatalog>);
  static_assert(!std::is_convertible_v<BackendConfig, std::string>);
}

// ---- catalog ---------------------------------------------------------------

DiskEntry minimal_entry() {
  // Backends, mode and the optional fields keep their defaults; the 43-byte layout and the offsets
  // used below depend on that.
  DiskEntry e;
  e.id = disk_id(0xab);
  e.name = "D";
  e.ec = EcParams{4, 2};
  return e;
}

TEST(DiskCatalogCodec, MinimalEntryAndCatalogLayout) {
  DiskEntry e = minimal_entry();
  Bytes entry = concat(filled(16, 0xab), text("D"), u64le(0), Bytes{4, 2}, Bytes{0}, u32le(0),
                       Bytes{0}, Bytes{0}, Bytes{0});
  auto bytes = encode_record(e);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, entry);
  // 16 id, 9 name, 8 backend count, 2 ec, 1 interval tag, 4 mode, then one tag each for
  // deleted_at, description and reclaiming.
  EXPECT_EQ(bytes->size(), 43u);

  DiskCatalog cat{{e}};
  auto cat_bytes = encode_record(cat);
  ASSERT_TRUE(cat_bytes);
  EXPECT_EQ(*cat_bytes, concat(u64le(1), entry));
  // The entry count takes 8 bytes before the 43 of the entry; an empty catalog is the count alone.
  EXPECT_EQ(cat_bytes->size(), 51u);
  EXPECT_EQ(*encode_record(DiskCatalog{}), u64le(0));
}

TEST(DiskCatalogCodec, OptionalFieldsAndFullEntry) {
  DiskEntry e = minimal_entry();
  e.description = "";
  auto empty_desc = *encode_record(e);
  // description follows mode (36..39) and the deleted_at tag (40): tag 01, an empty text.
  EXPECT_EQ(Bytes(empty_desc.begin() + 41, empty_desc.begin() + 50), concat(Bytes{1}, u64le(0)));
  // The tag byte exists with or without a description, so an empty one adds only its 8 length
  // bytes and stays distinct from none.
  EXPECT_EQ(empty_desc.size(), 43u + 8u);

  DiskEntry full = minimal_entry();
  full.backends = {BackendConfig::Velmora{}, BackendConfig::Dropbox{"t"}};
  full.snapshot_interval_secs = 3600;
  full.mode = DiskMode::Ephemeral;
  full.deleted_at = 1'700'000'000;
  // The accented letter takes two bytes in UTF-8, so the length prefix is 13 for 12 characters.
  full.description = "lavoro è qui";
  full.reclaiming = 1'700'000'100;
  auto bytes = *encode_record(full);
  Bytes expected =
      concat(filled(16, 0xab), text("D"), u64le(2), u32le(2), u32le(4), text("t"), Bytes{4, 2},
             Bytes{1}, u64le(3600), u32le(1), Bytes{1}, u64le(1'700'000'000), Bytes{1},
             text("lavoro è qui"), Bytes{1}, u64le(1'700'000'100));
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(roundtrip(full), full);
}

TEST(DiskCatalogCodec, ModeIndexOutOfRange) {
  auto bytes = *encode_record(minimal_entry());
  bytes[36] = 2;  // mode index, after id, name, backends, ec and the interval tag
  EXPECT_EQ(decode_error<DiskEntry>(bytes),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
}

TEST(DiskEntry, StatesFromTheTwoTimestamps) {
  // An entry is active only with both timestamps absent, and a reclaiming timestamp decides the
  // reclaiming state whether or not deleted_at is set.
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
    // Distinct names (disk0, disk1 and so on) make a changed order visible in the round trip
    // below.
    e.name = "disk" + std::to_string(cat.disks.size());
    cat.disks.push_back(e);
  }
  EXPECT_EQ(roundtrip(cat), cat);  // states and order unchanged
}

TEST(DiskEntry, IsByoWhenAnyBackendIsBrought) {
  DiskEntry e = minimal_entry();
  EXPECT_FALSE(e.is_byo());
  e.backends = {BackendConfig::Local{}, BackendConfig::Velmora{}};
  EXPECT_FALSE(e.is_byo());
  // One brought backend is enough, even next to Local and Velmora.
  e.backends.push_back(BackendConfig::WebDav{});
  EXPECT_TRUE(e.is_byo());
}

}  // namespace
}  // namespace velmora
