/*
 * Pins down the binary record format from both sides: known values must give exact bytes and
 * decode back, and malformed bytes must give exact error texts. Table-driven cases erase their
 * value type into closures, so one loop can run many types. The memory tests hold a probe for just
 * the duration of one codec call; the probe arms thread-local counters that the replaced global
 * operators update. Later tests cover growth past the first reservation, string checking and
 * repair, map keys, and randomly mutated input.
 */
#include "types/codec.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <random>

#include "fuzz/record_shapes.hpp"
#include "tests/support/sanitizer_build.hpp"

// Allocation probe: while armed on this thread, counts every operator new and
// remembers the largest request. Replaces the global operators in this test
// binary only; unarmed it is a plain malloc/free.
namespace {
// Thread-local state keeps allocations made by other threads out of a measurement and spares the
// counters any locking.
thread_local bool g_armed = false;
thread_local std::size_t g_allocs = 0;
thread_local std::size_t g_largest = 0;
thread_local std::size_t g_total = 0;

void* counted_alloc(std::size_t n) {
  if (g_armed) {
    ++g_allocs;
    g_total += n;
    if (n > g_largest) g_largest = n;
  }
  // malloc(0) may return null, which the throwing operator would turn into bad_alloc, so a
  // zero-byte request asks for one byte.
  return std::malloc(n ? n : 1);
}
}  // namespace

// The default array form forwards here, so array allocations are counted too. The request is
// counted before malloc runs, so a failed one still shows up in the totals.
void* operator new(std::size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
// Memory comes from malloc in counted_alloc, so the delete forms must release it with free; change
// both sides together.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace velmora {
// A data-less enumeration with a one-byte underlying type; still a 32-bit index.
enum class Colour : std::uint8_t { Red, Green, Blue };
}  // namespace velmora
// The second argument is the number of variants: indices 0 to 2 decode, and index 3 is rejected
// with "0 <= i < 3" in the error cases.
VELMORA_CODEC_ENUM(velmora::Colour, 3);

namespace velmora {

namespace {

using shapes::Backend;
using shapes::Leaf;
using shapes::Mode;

// Scoped measurement over the thread's counters. Probes must not nest: an inner one would zero the
// outer one's counts and disarm it on leaving. The accessors read the live counters, so copy the
// figures out before another probe starts.
struct AllocProbe {
  AllocProbe() {
    g_allocs = g_largest = g_total = 0;
    g_armed = true;
  }
  ~AllocProbe() { g_armed = false; }
  std::size_t allocs() const { return g_allocs; }
  std::size_t largest() const { return g_largest; }
  std::size_t total() const { return g_total; }
};

// Spaces are dropped so that literals can group bytes by field. A bad digit records a test failure
// but does not stop the caller, since ASSERT macros cannot be used in a function that returns a
// value.
Bytes hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  EXPECT_TRUE(from_hex(digits, out)) << text;
  return out;
}

struct Point {
  std::uint64_t at = 0;
  std::uint64_t bytes = 0;
  std::uint64_t seq = 0;
  std::string kind;
  std::string title;
  friend bool operator==(const Point&, const Point&) = default;
};
template <class IO>
void codec(IO& io, Point& v) {
  // The argument order is the order on the wire: three 8-byte integers, then two strings, each
  // with an 8-byte length in front. Reordering the arguments changes the format and breaks the
  // size_point case.
  io(v.at, v.bytes, v.seq, v.kind, v.title);
}

struct WithOptional {
  std::optional<std::uint64_t> interval;
  friend bool operator==(const WithOptional&, const WithOptional&) = default;
};
template <class IO>
void codec(IO& io, WithOptional& v) {
  io(v.interval);
}

// ---- bytes of known values -------------------------------------------------

struct ByteCase {
  std::string name;
  // The closure hides the value's type, which lets cases of unrelated types share one vector.
  std::function<testing::AssertionResult()> check;
};

// Encodes the value, compares with the expected bytes and the announced size,
// and decodes the bytes back to an equal value.
template <class T>
ByteCase bytes_case(std::string name, T value, std::string expected_hex) {
  // Both captures are copies because the closure runs after bytes_case has returned. The checks go
  // from cause to effect, so the first message names the earliest step that went wrong: encoding,
  // then the announced size, then decoding.
  return {name, [value, expected_hex]() -> testing::AssertionResult {
            Bytes expected = hex(expected_hex);
            auto encoded = encode_record(value);
            if (!encoded) return testing::AssertionFailure() << encoded.error().text;
            if (*encoded != expected)
              return testing::AssertionFailure() << "encoded " << to_hex(*encoded);
            if (encoded_size(value) != expected.size())
              return testing::AssertionFailure() << "encoded_size " << encoded_size(value);
            auto back = decode_record<T>(expected);
            if (!back) return testing::AssertionFailure() << back.error().text;
            if (!(*back == value)) return testing::AssertionFailure() << "decoded differs";
            return testing::AssertionSuccess();
          }};
}

std::vector<ByteCase> byte_cases() {
  // Eight zero bytes serve both as a zero 64-bit integer and as the length prefix of an empty
  // string, list or map.
  const std::string z8 = "0000000000000000";
  Hash h;
  // Distinct byte values make a reversed or shifted copy visible; a uniform fill would hide it.
  for (std::size_t i = 0; i < 32; ++i) h.bytes[i] = static_cast<std::uint8_t>(i);
  InodeId inode;
  // Marking only the two ends shows that the id is written in storage order, without any byte
  // swap.
  inode.bytes[0] = 0xAA;
  inode.bytes[15] = 0x01;
  // Integers are little-endian: 256 is 0x0100 and becomes 00 01 followed by zeros, 3600 is 0x0E10
  // and becomes 10 0e. Enums and variants start with a 4-byte index, so WebDav gives 03000000 and
  // then its three strings, the empty one as eight zero bytes. An optional takes one tag byte, so
  // a present outer holding an absent inner is 01 00. The map literal lists "b" first, yet "a" is
  // encoded first. Tuples, pairs and fixed arrays carry no length.
  return {
      bytes_case("size_point", Point{256, 4096, 0, "auto", ""},
                 "0001000000000000 0010000000000000" + z8 + "0400000000000000 6175746f" + z8),
      bytes_case("optional_absent", WithOptional{}, "00"),
      bytes_case("optional_3600", WithOptional{3600}, "01 100e000000000000"),
      bytes_case("empty_list", std::vector<Point>{}, z8),
      bytes_case("empty_string", std::string(), z8),
      bytes_case("empty_bytes", Bytes{}, z8),
      bytes_case("empty_map", std::map<std::string, std::uint8_t>{}, z8),
      bytes_case("empty_hash_map", std::unordered_map<std::uint32_t, bool>{}, z8),
      bytes_case("u128_one", static_cast<unsigned __int128>(1), "01" + std::string(30, '0')),
      bytes_case("u128_high", static_cast<unsigned __int128>(0xA1) << 120,
                 std::string(30, '0') + "a1"),
      bytes_case("i128_minus_one", static_cast<__int128>(-1), std::string(32, 'f')),
      bytes_case("u16", std::uint16_t{0x1234}, "3412"),
      bytes_case("i32_minus_two", std::int32_t{-2}, "feffffff"),
      bytes_case("u8", std::uint8_t{0xFE}, "fe"),
      bytes_case("bools", std::make_tuple(true, false), "0100"),
      bytes_case("string_utf8", std::string("è"), "0200000000000000 c3a8"),
      bytes_case("bytes", Bytes{9, 8, 7}, "0300000000000000 090807"),
      bytes_case("list_of_u32", std::vector<std::uint32_t>{1, 2},
                 "0200000000000000 0100000002000000"),
      bytes_case("map_in_key_order", std::map<std::string, std::uint8_t>{{"b", 2}, {"a", 1}},
                 "0200000000000000 0100000000000000 61 01 0100000000000000 62 02"),
      bytes_case("triple", std::make_tuple(std::string("a"), std::string("b"), true),
                 "0100000000000000 61 0100000000000000 62 01"),
      bytes_case("pair", std::make_pair(std::uint8_t{1}, std::uint16_t{2}), "01 0200"),
      bytes_case("fixed_array", std::array<std::uint8_t, 3>{1, 2, 3}, "010203"),
      bytes_case("hash_raw", h, to_hex(h.view())),
      bytes_case("node_id_is_its_hash", NodeId(h), to_hex(h.view())),
      bytes_case("inode_raw", inode, "aa000000000000000000000000000001"),
      bytes_case("plain_enum", Colour::Blue, "02000000"),
      bytes_case("plain_enum_outside_namespace", Mode::Ephemeral, "01000000"),
      bytes_case("variant_without_data", Backend(shapes::Vendor{}), "02000000"),
      bytes_case("variant_with_fields", Backend(shapes::WebDav{"u", "", "p"}),
                 "03000000 0100000000000000 75" + z8 + "0100000000000000 70"),
      bytes_case("variant_last", Backend(shapes::Token<2>{"t"}), "06000000 0100000000000000 74"),
      bytes_case("nested_optional", std::make_optional(std::optional<std::uint8_t>{}), "01 00"),
  };
}

TEST(Codec, KnownBytes) {
  for (auto& c : byte_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.check());
  }
}

// ---- error texts -----------------------------------------------------------

struct ErrorCase {
  std::string name;
  // Only success or the error comes back, so decoders of different types share this signature.
  std::function<CodecResult<bool>(ByteView)> decode;
  std::string input_hex;
  std::string text;
};

template <class T>
std::function<CodecResult<bool>(ByteView)> as() {
  // Adapts decode_record<T> to the common signature by dropping the decoded value and passing the
  // error through unchanged.
  return [](ByteView in) -> CodecResult<bool> {
    auto r = decode_record<T>(in);
    if (!r) return std::unexpected(r.error());
    return true;
  };
}

// Running out of input gives this text for fixed-size values, length prefixes and list elements. A
// string whose body is shorter than its length gives a bare "io error: " instead, and the cases
// below keep the two apart.
const std::string kEof = "io error: unexpected end of file";
const std::string k2p60 = "0000000000000010";  // 2^60, little-endian

std::vector<ErrorCase> error_cases() {
  // UTF-8 errors give the length of the valid start of the bad sequence and its index. In e2 82 41
  // the first two bytes fit and 41 does not, so 2 bytes from index 0. In eda080 the second byte is
  // already out of range after ed, so 1 byte. 61e282 simply ends too early, hence "incomplete"
  // from index 1. Variant indices are read as unsigned: ffffffff is reported as 4294967295. In
  // first_failure_wins the bad byte in kind is reported although title is missing altogether.
  return {
      {"u64_one_byte_short", as<std::uint64_t>(), "01020304050607", kEof},
      {"u16_empty", as<std::uint16_t>(), "", kEof},
      {"u128_short", as<unsigned __int128>(), std::string(30, '0'), kEof},
      {"length_prefix_short", as<std::string>(), "05000000", kEof},
      {"string_bytes_short", as<std::string>(), "0500000000000000 6162", "io error: "},
      {"string_count_2p60", as<std::string>(), k2p60, "io error: "},
      {"string_lone_continuation", as<std::string>(), "0200000000000000 6180",
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"string_bad_second_byte", as<std::string>(), "0300000000000000 e28241",
       "string is not valid utf8: invalid utf-8 sequence of 2 bytes from index 0"},
      {"string_overlong", as<std::string>(), "0200000000000000 c0af",
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"string_surrogate", as<std::string>(), "0300000000000000 eda080",
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"string_incomplete", as<std::string>(), "0300000000000000 61e282",
       "string is not valid utf8: incomplete utf-8 byte sequence from index 1"},
      {"bytes_elements_short", as<Bytes>(), "0400000000000000 010203", kEof},
      {"bytes_count_2p60", as<Bytes>(), k2p60 + "01", kEof},
      {"list_elements_short", as<std::vector<std::uint32_t>>(), "0200000000000000 01000000", kEof},
      {"list_of_records_2p60", as<std::vector<Point>>(), k2p60 + "0100", kEof},
      {"map_2p60", as<std::map<std::uint64_t, std::string>>(), k2p60, kEof},
      {"hash_map_2p60", as<std::unordered_map<std::uint32_t, Bytes>>(), k2p60 + "01", kEof},
      {"map_value_short", as<std::map<std::uint8_t, std::uint32_t>>(), "0100000000000000 07 0100",
       kEof},
      {"fixed_array_short", as<Hash>(), std::string(62, '0'), kEof},
      {"inode_short", as<InodeId>(), "00", kEof},
      {"bool_2", as<bool>(), "02", "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"bool_255", as<bool>(), "ff", "invalid u8 while decoding bool, expected 0 or 1, found 255"},
      {"bool_missing", as<bool>(), "", kEof},
      {"optional_tag_2", as<WithOptional>(), "02 0000000000000000",
       "tag for enum is not valid, found 2"},
      {"optional_tag_200", as<WithOptional>(), "c8", "tag for enum is not valid, found 200"},
      {"optional_tag_missing", as<WithOptional>(), "", kEof},
      {"optional_value_short", as<WithOptional>(), "01 1000", kEof},
      {"plain_enum_3", as<Colour>(), "03000000",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"plain_enum_2_of_2", as<Mode>(), "02000000",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"plain_enum_short", as<Mode>(), "010000", kEof},
      {"variant_7_of_7", as<Backend>(), "07000000",
       "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {"variant_max", as<Backend>(), "ffffffff",
       "invalid value: integer `4294967295`, expected variant index 0 <= i < 7"},
      {"variant_fields_short", as<Backend>(), "01000000 0100000000000000", "io error: "},
      {"single_variant_1", as<shapes::Alg>(), "01000000",
       "invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {"bool_inside_list", as<std::vector<bool>>(), "0200000000000000 0103",
       "invalid u8 while decoding bool, expected 0 or 1, found 3"},
      {"first_failure_wins", as<Point>(),
       "0100000000000000 0200000000000000 0300000000000000 0100000000000000 ff",
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
}

TEST(Codec, ErrorTexts) {
  for (auto& c : error_cases()) {
    SCOPED_TRACE(c.name);
    Bytes input = hex(c.input_hex);
    auto r = c.decode(input);
    // This must be a fatal check, because calling error() on a result that holds a value is
    // undefined.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, c.text);
    // display() must add nothing to the text for these errors.
    EXPECT_EQ(r.error().display(), c.text);
  }
}

// A forged count far beyond the input must fail at the end of the input, not
// reserve memory for the count.
TEST(Codec, ForgedCountReservesAtMostOneMiB) {
  struct Case {
    std::string name;
    std::function<CodecResult<bool>(ByteView)> decode;
  };
  const std::vector<Case> cases = {
      {"list_of_records", as<std::vector<Point>>()},
      {"list_of_large_records", as<std::vector<shapes::Nested>>()},
      {"list_of_bytes", as<std::vector<std::uint8_t>>()},
      {"map", as<std::map<std::uint64_t, Point>>()},
      {"hash_map_small_entries", as<std::unordered_map<std::uint8_t, std::uint8_t>>()},
      {"hash_map", as<std::unordered_map<InodeId, Point>>()},
      {"bytes", as<Bytes>()},
      {"string", as<std::string>()},
  };
  // Eleven bytes in all: the 8-byte count of 2^60 and three bytes of body, too few for the claimed
  // elements.
  Bytes input = hex(k2p60 + "000000");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These outlive the probe's scope, so the assertions below run unarmed and their own
    // allocations are not measured.
    CodecResult<bool> r;
    std::size_t largest, total;
    {
      AllocProbe probe;
      r = c.decode(input);
      largest = probe.largest();
      total = probe.total();
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text.starts_with("io error: ")) << r.error().text;
    EXPECT_LE(largest, std::size_t{1} << 20);
    // The total is bounded as well as the largest request, so many medium reservations cannot slip
    // through. The extra 4096 bytes leave room for small requests.
    EXPECT_LE(total, (std::size_t{1} << 20) + 4096);
  }
}

// The same bound when the input is long: the count is forged, the bytes after
// it fail on the first element, and still at most 1 MiB was reserved. This
// holds for a count the input could back at one byte an element too: small
// encodings may stand for elements many times their size in memory.
TEST(Codec, ForgedCountOverLongInputReservesAtMostOneMiB) {
  struct Case {
    std::string name;
    std::function<CodecResult<bool>(ByteView)> decode;
    std::string text;
  };
  const std::string bad_bool = "invalid u8 while decoding bool, expected 0 or 1, found 255";
  const std::vector<Case> cases = {
      {"list_of_pairs", as<std::vector<std::pair<bool, std::uint64_t>>>(), bad_bool},
      {"list_of_optionals", as<std::vector<std::optional<Point>>>(),
       "tag for enum is not valid, found 255"},
      {"map", as<std::map<bool, Point>>(), bad_bool},
      {"hash_map", as<std::unordered_map<bool, bool>>(), bad_bool},
  };
  // The body is three times the 1 MiB cap, so a reservation sized by the input alone would exceed
  // the limit being tested.
  constexpr std::size_t body = std::size_t{3} << 20;
  // The second count equals the number of body bytes, 3,145,728, so it looks plausible at one byte
  // per element and only the cap in memory terms can hold it back.
  for (const std::uint64_t count : {std::uint64_t{1} << 60, std::uint64_t{body}}) {
    SCOPED_TRACE(count);
    Bytes input(8);
    // The count is copied in host byte order, which matches the format on a little-endian machine.
    std::memcpy(input.data(), &count, 8);
    // The 0xFF filler is invalid both as a bool and as an optional's tag, so decoding fails on the
    // first element whichever type is read.
    input.resize(input.size() + body, 0xFF);
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      CodecResult<bool> r;
      std::size_t largest;
      {
        // The probe starts after the input is built; otherwise the 3 MiB buffer itself would count
        // as the largest request.
        AllocProbe probe;
        r = c.decode(input);
        largest = probe.largest();
      }
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, c.text);
      EXPECT_LE(largest, std::size_t{1} << 20);
    }
  }
}

// Up front a reader reserves the smallest of the count, what the remaining
// input could hold, and 1 MiB worth.
TEST(Codec, PreallocCountIsBoundedByInputAndOneMiB) {
  struct Case {
    std::uint64_t declared;
    std::size_t remaining, per_element, min_encoded, expected;
  };
  constexpr std::size_t mib = std::size_t{1} << 20;
  // In the first row 100,000 elements of 50 bytes need 5,000,000 bytes, which 5 MiB can hold, but
  // at 64 bytes each in memory they pass 1 MiB, so 1,048,576 / 64 = 16,384 remains. The second row
  // needs only 640,000 bytes and is kept whole. In the fifth, 100 remaining bytes at 10 per
  // element allow 10. Divisions round down.
  const Case cases[] = {
      {100000, 5 * mib, 64, 50, mib / 64},                 // backed, above 1 MiB worth: capped
      {10000, 5 * mib, 64, 50, 10000},                     // backed, within 1 MiB worth: whole
      {100000, 100000 * 50 - 1, 64, 50, mib / 64},         // one byte short: capped
      {std::uint64_t{1} << 60, 3 * mib, 18, 2, mib / 18},  // forged over long input
      {std::uint64_t{1} << 60, 100, 8, 10, 10},            // forged over short input: what it holds
      {0, 0, 8, 1, 0},
      {7, 7, 1000, 1, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    EXPECT_EQ(prealloc_count(c.declared, c.remaining, c.per_element, c.min_encoded), c.expected);
  }
  // The minimum assumes empty contents: five 8-byte fields for Point, the lone tag byte for an
  // absent optional, and just the count for a map.
  EXPECT_EQ(min_encoded_size<Point>(), 5 * 8u);
  EXPECT_EQ(min_encoded_size<std::optional<Point>>(), 1u);
  EXPECT_EQ((min_encoded_size<std::unordered_map<std::uint8_t, bool>>()), 8u);
}

// Tables larger than the up-front reservation grow as their elements decode
// and come back whole.
TEST(Codec, LargeTablesGrowPastTheFirstReservation) {
  std::unordered_map<std::uint64_t, std::uint64_t> table;
  std::vector<Point> points;
  // The sanitizer builds' size still passes both reservation caps (32,768
  // map entries, 11,915 points), so growth past them is still what is tested.
  const std::uint64_t count = kSanitizerBuild ? 80000 : 200000;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Multiplying by an odd constant is reversible modulo 2^64, so the keys are all distinct and
    // the table really holds count entries, scattered over the key range.
    table.emplace(i * 0x9E3779B97F4A7C15ull, i);
    // A quarter of the count becomes points: 50,000 normally and 20,000 in sanitizer builds, both
    // above the 11,915 that fit the first reservation.
    if (i % 4 == 0) points.push_back({i, i * 3, i + 1, "k", std::to_string(i)});
  }
  auto table_bytes = encode_record(table);
  auto point_bytes = encode_record(points);
  ASSERT_TRUE(table_bytes);
  ASSERT_TRUE(point_bytes);
  auto table_back = decode_record<std::unordered_map<std::uint64_t, std::uint64_t>>(*table_bytes);
  auto points_back = decode_record<std::vector<Point>>(*point_bytes);
  ASSERT_TRUE(table_back);
  ASSERT_TRUE(points_back);
  EXPECT_EQ(*table_back, table);
  EXPECT_EQ(*points_back, points);
}

// Strings are checked eight bytes at a time while ASCII: an invalid or a
// multi-byte sequence at any offset is still found at its index.
TEST(Codec, StringCheckAtEveryOffset) {
  // Twenty positions cover the first two eight-byte blocks and part of a third, including the
  // offsets on both sides of a block boundary.
  for (std::size_t pos = 0; pos < 20; ++pos) {
    SCOPED_TRACE(pos);
    // The tails place the bad byte at the very end, just before it, and with more than a full
    // block still to follow.
    for (std::size_t tail : {0u, 1u, 9u}) {
      // 0xff can never begin a UTF-8 sequence, so the reported length is 1 at any position.
      std::string bad = std::string(pos, 'a') + '\xff' + std::string(tail, 'b');
      Bytes input(8 + bad.size());
      const std::uint64_t n = bad.size();
      std::memcpy(input.data(), &n, 8);
      std::memcpy(input.data() + 8, bad.data(), bad.size());
      auto r = decode_record<std::string>(input);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text,
                "string is not valid utf8: invalid utf-8 sequence of 1 bytes from "
                "index " +
                    std::to_string(pos));
      // At position 7 this two-byte character straddles the first block boundary, which must not
      // be mistaken for an error.
      const std::string good = std::string(pos, 'a') + "\xc3\xa8" + std::string(tail, 'b');
      auto ok = decode_record<std::string>(*encode_record(good));
      ASSERT_TRUE(ok);
      EXPECT_EQ(*ok, good);
    }
  }
}

TEST(Codec, EncodesInOneAllocationOfTheAnnouncedSize) {
  shapes::Nested value = shapes::sample_nested();
  // The size is taken before the probe is armed, so only the work of encode_record is counted.
  std::uint64_t size = encoded_size(value);
  CodecResult<Bytes> bytes;
  std::size_t allocs;
  {
    AllocProbe probe;
    // The result is moved into the variable, so the assignment adds no allocation to the count.
    bytes = encode_record(value);
    allocs = probe.allocs();
  }
  ASSERT_TRUE(bytes);
  EXPECT_EQ(allocs, 1u);
  EXPECT_EQ(bytes->size(), size);
  // Capacity equal to size shows that the buffer was reserved exactly, with no slack left from
  // growing.
  EXPECT_EQ(bytes->capacity(), size);

  auto back = decode_record<shapes::Nested>(*bytes);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, value);
}

TEST(Codec, PrefixedEncodingIsPrefixThenRecord) {
  Point p{1, 2, 3, "k", "t"};
  Bytes prefix = {0xDE, 0xAD};
  auto plain = encode_record(p);
  auto prefixed = encode_record_prefixed(prefix, p);
  ASSERT_TRUE(plain && prefixed);
  EXPECT_EQ(*prefixed, concat(prefix, *plain));
}

TEST(Codec, DecodingStopsAtTheRecordsEnd) {
  Point p{256, 4096, 7, "auto", "titolo"};
  auto bytes = encode_record(p);
  ASSERT_TRUE(bytes);
  // The three extra bytes would not form a valid record, yet decoding succeeds because a record
  // ends with its last field and what follows is left alone.
  Bytes longer = concat(*bytes, Bytes{0xFF, 0x02, 0x00});
  auto back = decode_record<Point>(longer);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

TEST(Codec, RepeatedMapKeyTheLaterWins) {
  // Two entries of key 5: values 1 then 2; then key 6.
  Bytes input = hex("0300000000000000 05 01 05 02 06 03");
  auto ordered = decode_record<std::map<std::uint8_t, std::uint8_t>>(input);
  auto hashed = decode_record<std::unordered_map<std::uint8_t, std::uint8_t>>(input);
  ASSERT_TRUE(ordered && hashed);
  std::map<std::uint8_t, std::uint8_t> expected{{5, 2}, {6, 3}};
  EXPECT_EQ(*ordered, expected);
  // The hash map is copied into an ordered map so both results can be compared with the same
  // expected value, whatever the iteration order.
  EXPECT_EQ((std::map<std::uint8_t, std::uint8_t>(hashed->begin(), hashed->end())), expected);
}

// Repairing decodes turn what is not UTF-8 into U+FFFD, one per invalid
// sequence (the lead and the continuation bytes it had), and count the
// strings repaired; valid strings pass unchanged.
TEST(Codec, RepairingDecodeReplacesInvalidSequences) {
  const std::string r = "\xEF\xBF\xBD";
  // Some literals are split because a hex escape takes in as many hex digits as follow: the "b" or
  // "A" would otherwise become part of it. The cut sequence e2 82 gives one replacement, while c0
  // af gives two, since c0 cannot lead a sequence and af then stands alone. For the same reason
  // the surrogate gives three and f4 90 80 80 gives four.
  const std::pair<std::string, std::string> cases[] = {
      {"caf\xe9", "caf" + r},
      {"a\x80\x80"
       "b",
       "a" + r + r + "b"},
      {"\xe2\x82", r},  // incomplete at the end
      {"\xe2\x82"
       "A",
       r + "A"},                            // cut short by a letter
      {"\xc0\xaf", r + r},                  // overlong
      {"\xed\xa0\x80", r + r + r},          // surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"ok \xc3\xa9 \xf0\x9f\x98\x80", "ok \xc3\xa9 \xf0\x9f\x98\x80"},
  };
  for (const auto& [in, want] : cases) {
    // Starting from 9 shows that the call sets the count itself, even to 0 when nothing needed
    // repair.
    std::uint64_t repairs = 9;
    // Encoding does not check for UTF-8, so invalid text can be put into a record this way.
    auto got = decode_record_repairing<std::string>(encode_record(in).value(), repairs);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
    // The count is per string, not per replacement: the surrogate case inserts three marks and
    // still counts once.
    EXPECT_EQ(repairs, in == want ? 0u : 1u) << in;
  }
  // Two names that repair alike both stay, the later one numbered.
  const std::map<std::string, int> names = {
      {"caf\xe8", 1}, {"caf\xe9", 2}, {"caf" + r + " (2)", 3}};
  std::uint64_t repairs = 0;
  auto got =
      decode_record_repairing<std::map<std::string, int>>(encode_record(names).value(), repairs);
  ASSERT_TRUE(got);
  EXPECT_EQ(repairs, 2u);
  EXPECT_EQ(*got, (std::map<std::string, int>{
                      {"caf" + r, 1}, {"caf" + r + " (2)", 3}, {"caf" + r + " (3)", 2}}));
}

TEST(Codec, MapEntriesAcceptedInAnyOrder) {
  auto a = decode_record<std::map<std::uint8_t, std::uint8_t>>(hex("0200000000000000 02 20 01 10"));
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (std::map<std::uint8_t, std::uint8_t>{{1, 0x10}, {2, 0x20}}));
}

TEST(Codec, FailedDecodeLeavesNoPartialValue) {
  // The first element is complete, the second is cut: only the error returns.
  Bytes input = hex("0200000000000000 0100000000000000 61 0500000000000000");
  auto r = decode_record<std::vector<std::string>>(input);
  ASSERT_FALSE(r);
  // The second string announces five bytes and none remain, which gives the bare text of a short
  // string body.
  EXPECT_EQ(r.error().text, "io error: ");
}

// Arbitrary and mutated bytes never crash the decoder (the sanitizer build
// checks every read), and whatever decodes survives a round trip.
TEST(Codec, RandomInputs) {
  // A fixed seed makes each run draw the same inputs, so a failure can be repeated. Adding or
  // removing a draw shifts all the inputs after it.
  std::mt19937_64 rng(0x5eed1110);
  // Valid encodings are the starting point for mutation, because purely random bytes seldom get
  // past the first length or index.
  std::vector<Bytes> seeds;
  seeds.push_back(*encode_record(shapes::sample_nested()));
  seeds.push_back(*encode_record(shapes::sample_sealed()));
  seeds.push_back(*encode_record(shapes::sample_nested().backends));
  seeds.push_back(*encode_record(shapes::sample_nested().grid[0][0]));

  auto byte = [&] { return static_cast<std::uint8_t>(rng()); };
  // One input in three is random, 0 to 95 bytes long; the others are a seed with one to four
  // edits.
  for (int i = 0; i < 20000; ++i) {
    Bytes input;
    if (i % 3 == 0) {
      input.resize(rng() % 96);
      for (auto& b : input) b = byte();
    } else {
      input = seeds[rng() % seeds.size()];
      int edits = 1 + static_cast<int>(rng() % 4);
      // A truncation can empty the input, and the loop must then stop, since a remainder by size
      // zero is undefined.
      for (int e = 0; e < edits && !input.empty(); ++e) {
        std::size_t at = rng() % input.size();
        switch (rng() % 5) {
          case 0:
            input[at] = byte();
            break;
          case 1:
            input[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
            break;
          case 2:
            // Cuts the input at a random point, possibly down to nothing.
            input.resize(at);
            break;
          case 3:
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), byte());
            break;
          default:
            // A forged count or index.
            if (at + 8 <= input.size()) {
              // The random shift spreads the values over all magnitudes: a shift of 0 keeps 64
              // bits and a shift of 63 leaves 0 or 1, so small plausible counts come up as well as
              // huge ones.
              std::uint64_t big = rng() >> (rng() % 64);
              std::memcpy(input.data() + at, &big, 8);
            }
        }
      }
    }
    // Stops at the first failure and prints the whole input in hex, so it can be turned into a
    // fixed case.
    ASSERT_TRUE(shapes::all_shapes_hold(input)) << "input " << to_hex(input);
  }
}

}  // namespace
}  // namespace velmora
