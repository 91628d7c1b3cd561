/*
 * Checks the record envelope from fixed byte strings up to random input. A table drives the parser
 * through its accepted and refused forms, and smaller tests pin the stored kind values, the header
 * bytes and the match between encoding and wrapping. The last test feeds generated and damaged
 * bytes to the parser and passes what it accepts on to a record round trip.
 */
#include "core/records/formato.hpp"

#include <gtest/gtest.h>

#include <random>

#include "fuzz/record_shapes.hpp"

namespace velmora {
namespace {

// Drops the spaces first, so the cases can set magic, version and payload apart. Bad hex is
// reported with the original text but does not stop the test.
Bytes formato_hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  EXPECT_TRUE(from_hex(digits, out)) << text;
  return out;
}

const std::string kUnrecognised =
    "formato non riconosciuto (creato da una versione precedente non più supportata)";

struct ParseCase {
  std::string name;
  std::string input_hex;
  // Either the payload's hex or the error's kind, version and text.
  std::optional<std::string> payload_hex;
  // Ignored, like the version and text, when `payload_hex` is set.
  FormatoError::Kind kind = FormatoError::Unrecognised;
  std::optional<std::uint16_t> version;
  std::string text;
};

TEST(Formato, Parse) {
  const std::vector<ParseCase> cases = {
      {"empty", "", {}, FormatoError::Unrecognised, {}, kUnrecognised},
      {"one_byte", "56", {}, FormatoError::Unrecognised, {}, kUnrecognised},
      {"three_magic_bytes", "564c4d", {}, FormatoError::Unrecognised, {}, kUnrecognised},
      {"magic_alone", "564c4d52", {}, FormatoError::Truncated, {}, "blob troncato"},
      {"magic_and_one_byte", "564c4d5201", {}, FormatoError::Truncated, {}, "blob troncato"},
      {"five_foreign_bytes", "0000000001", {}, FormatoError::Unrecognised, {}, kUnrecognised},
      {"lower_case_magic", "766c6d720100", {}, FormatoError::Unrecognised, {}, kUnrecognised},
      {"sealed_blob_without_envelope",
       "00000000 0300000000000000",
       {},
       FormatoError::Unrecognised,
       {},
       kUnrecognised},
      {"version_1_empty", "564c4d52 0100", std::string(""), {}, {}, ""},
      {"version_1_payload", "564c4d52 0100 deadbeef", std::string("deadbeef"), {}, {}, ""},
      {"version_0",
       "564c4d52 0000 01020304",
       {},
       FormatoError::Unsupported,
       0,
       "formato 0: non più supportato da questa versione"},
      {"version_2",
       "564c4d52 0200",
       {},
       FormatoError::Newer,
       2,
       "formato 2: creato da una versione più recente di Velmora"},
      {"version_256_is_little_endian",
       "564c4d52 0001",
       {},
       FormatoError::Newer,
       256,
       "formato 256: creato da una versione più recente di Velmora"},
      {"version_65535",
       "564c4d52 ffff 00",
       {},
       FormatoError::Newer,
       65535,
       "formato 65535: creato da una versione più recente di Velmora"},
  };
  for (const auto& c : cases) {
    // Names the failing case in the output, since all cases share the assertions below.
    SCOPED_TRACE(c.name);
    Bytes input = formato_hex(c.input_hex);
    auto r = formato::parse(input);
    // Tests whether the optional is set, not whether the text is empty: version_1_empty expects
    // success with a payload of no bytes.
    if (c.payload_hex) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(to_hex(*r), *c.payload_hex);
      // A view into the input, not a copy.
      EXPECT_EQ(r->data(), input.data() + 6);
      // The error checks below would call error() on a result that holds a value.
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().value(), static_cast<std::uint8_t>(c.kind));
    // Compares optionals, so version_0 must report a version of 0, which differs from reporting
    // none.
    EXPECT_EQ(r.error().version(), c.version);
    EXPECT_EQ(r.error().display(), c.text);
  }
}

TEST(Formato, KindValues) {
  // Literal numbers rather than enumerators, so that renumbering the kinds fails here.
  EXPECT_EQ(FormatoError(FormatoError::Unrecognised).value(), 0);
  EXPECT_EQ(FormatoError(FormatoError::Newer, 9).value(), 1);
  EXPECT_EQ(FormatoError(FormatoError::Unsupported, 0).value(), 2);
  EXPECT_EQ(FormatoError(FormatoError::Truncated).value(), 3);
  // Kinds without a version carry none, whatever was passed.
  EXPECT_EQ(FormatoError(FormatoError::Truncated, 5), FormatoError(FormatoError::Truncated));
  EXPECT_EQ(FormatoError(FormatoError::Truncated, 5).version(), std::nullopt);
}

TEST(Formato, HeaderWrapAndAad) {
  EXPECT_EQ(to_hex(formato::header(1)), "564c4d520100");
  // Two different non-zero bytes show the order: 0x0302 is written as 02 then 03.
  EXPECT_EQ(to_hex(formato::header(0x0302)), "564c4d520203");
  EXPECT_EQ(to_hex(formato::wrap(1, formato_hex("0102"))), "564c4d5201000102");
  EXPECT_EQ(to_hex(formato::wrap(1, {})), "564c4d520100");

  EXPECT_EQ(to_hex(formato::aad("", 1)), "564c4d520100");
  const std::string label = "velmora-disk-state-v1";  // 21 bytes
  Bytes aad = formato::aad(label, 1);
  ASSERT_EQ(aad.size(), 27u);
  // The label comes first and the header last, the reverse of wrap: 21 label bytes plus 6 header
  // bytes make the 27 above.
  EXPECT_EQ(to_string(ByteView(aad).first(21)), label);
  EXPECT_EQ(to_hex(ByteView(aad).last(6)), "564c4d520100");
  // The text and byte overloads must give identical associated data.
  EXPECT_EQ(formato::aad(as_bytes(label), 1), aad);
}

TEST(Formato, EncodeIsHeaderThenRecordAndParsesBack) {
  shapes::Sealed blob = shapes::sample_sealed();
  auto bytes = formato::encode(1, blob);
  ASSERT_TRUE(bytes);
  auto record = encode_record(blob);
  ASSERT_TRUE(record);
  // Encoding in one pass must match encoding the record first and wrapping it afterwards.
  EXPECT_EQ(*bytes, formato::wrap(1, *record));
  EXPECT_EQ(bytes->capacity(), bytes->size());  // one exact allocation

  auto payload = formato::parse(*bytes);
  ASSERT_TRUE(payload);
  auto back = decode_record<shapes::Sealed>(*payload);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, blob);

  // The header is the same whatever the record.
  auto other = formato::encode(1, std::string("x"));
  ASSERT_TRUE(other);
  const formato::Header h = formato::header(1);
  ASSERT_GE(other->size(), h.size());
  EXPECT_TRUE(std::equal(h.begin(), h.end(), other->begin()));
}

// Arbitrary and mutated bytes through the parser and on into the decoder.
TEST(Formato, RandomInputs) {
  // A constant seed makes every run produce the same inputs, so a failure can be repeated.
  std::mt19937_64 rng(0xf0a1a7);
  Bytes valid = *formato::encode(1, shapes::sample_sealed());
  for (int i = 0; i < 20000; ++i) {
    Bytes input;
    if (i % 2 == 0) {
      // Lengths run from 0 to 23, on both sides of the six-byte header.
      input.resize(rng() % 24);
      for (auto& b : input) b = static_cast<std::uint8_t>(rng());
      // Random bytes would hardly ever start with the magic, so every fourth iteration plants it
      // when there is room, letting the version checks be reached.
      if (i % 4 == 0 && input.size() >= 4)
        std::copy(formato::kMagic.begin(), formato::kMagic.end(), input.begin());
    } else {
      input = valid;
      // One to three edits, each either cutting the input at a random position or overwriting one
      // byte there.
      for (int e = 0, n = 1 + static_cast<int>(rng() % 3); e < n; ++e) {
        std::size_t at = rng() % input.size();
        if (rng() % 4 == 0)
          input.resize(at);
        else
          input[at] = static_cast<std::uint8_t>(rng());
        // A cut at position 0 leaves nothing, and the next edit would then take a remainder by
        // zero.
        if (input.empty()) break;
      }
    }
    auto r = formato::parse(input);
    if (!r) {
      // Refusal is a valid outcome here; it only has to come with a text.
      ASSERT_FALSE(r.error().display().empty());
      continue;
    }
    ASSERT_EQ(r->data(), input.data() + 6);
    ASSERT_EQ(r->size(), input.size() - 6);
    // An accepted envelope says nothing about the record inside, which may still be damaged, so
    // the payload goes to the shared round-trip check and the whole input is printed on failure.
    ASSERT_TRUE(shapes::roundtrip_holds<shapes::Sealed>(*r)) << to_hex(input);
  }
}

}  // namespace
}  // namespace velmora
