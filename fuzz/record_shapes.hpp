#pragma once

// Record shapes that exercise every rule of the record encoding: nested
// sequences, both kinds of map, optionals, data-less and data-carrying
// enumerations, strings, byte vectors, tuples, fixed arrays and 128-bit
// integers. Shared by the decoder's random-input test and the fuzz targets.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include "types/bytes.hpp"
#include "types/codec.hpp"
#include "types/ids.hpp"

namespace velmora::shapes {

enum class Mode : std::uint32_t { Cached = 0, Ephemeral = 1 };
enum class Alg : std::uint32_t { GcmSiv = 0 };

}  // namespace velmora::shapes

VELMORA_CODEC_ENUM(velmora::shapes::Mode, 2);
VELMORA_CODEC_ENUM(velmora::shapes::Alg, 1);

namespace velmora::shapes {

struct Leaf {
  std::uint8_t u8 = 0;
  std::int16_t i16 = 0;
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  unsigned __int128 u128 = 0;
  bool flag = false;
  std::array<std::uint8_t, 5> raw{};
  Hash hash;
  InodeId inode;
  friend bool operator==(const Leaf&, const Leaf&) = default;
};
template <class IO>
void codec(IO& io, Leaf& v) {
  io(v.u8, v.i16, v.u32, v.i64, v.u128, v.flag, v.raw, v.hash, v.inode);
}

// A seven-variant enumeration with data, like a backend description.
struct Local {
  friend bool operator==(const Local&, const Local&) = default;
};
template <class IO>
void codec(IO&, Local&) {}
struct S3 {
  std::string endpoint, region, bucket, access, secret;
  friend bool operator==(const S3&, const S3&) = default;
};
template <class IO>
void codec(IO& io, S3& v) {
  io(v.endpoint, v.region, v.bucket, v.access, v.secret);
}
struct Vendor {
  friend bool operator==(const Vendor&, const Vendor&) = default;
};
template <class IO>
void codec(IO&, Vendor&) {}
struct WebDav {
  std::string base_url, username, password;
  friend bool operator==(const WebDav&, const WebDav&) = default;
};
template <class IO>
void codec(IO& io, WebDav& v) {
  io(v.base_url, v.username, v.password);
}
template <int N>
struct Token {
  std::string refresh_token;
  friend bool operator==(const Token&, const Token&) = default;
};
template <class IO, int N>
void codec(IO& io, Token<N>& v) {
  io(v.refresh_token);
}
using Backend = std::variant<Local, S3, Vendor, WebDav, Token<0>, Token<1>, Token<2>>;

struct Nested {
  std::vector<std::vector<Leaf>> grid;
  std::map<std::string, std::optional<Bytes>> named;
  std::unordered_map<InodeId, std::vector<std::string>> index;
  std::optional<std::variant<std::uint64_t, std::string, Leaf>> choice;
  std::vector<std::tuple<std::string, std::string, bool>> pairs;
  Mode mode = Mode::Cached;
  std::vector<Backend> backends;
  std::optional<std::optional<std::uint64_t>> deep;
  std::string text;
  friend bool operator==(const Nested&, const Nested&) = default;
};
template <class IO>
void codec(IO& io, Nested& v) {
  io(v.grid, v.named, v.index, v.choice, v.pairs, v.mode, v.backends, v.deep, v.text);
}

// The shape of a sealed payload: algorithm, nonce, commitment, ciphertext.
struct Sealed {
  Alg alg = Alg::GcmSiv;
  Nonce nonce;
  Commitment commitment;
  Bytes ciphertext;
  friend bool operator==(const Sealed&, const Sealed&) = default;
};
template <class IO>
void codec(IO& io, Sealed& v) {
  io(v.alg, v.nonce, v.commitment, v.ciphertext);
}

// A valid value of each shape, as a seed for mutation.
inline Nested sample_nested() {
  Nested n;
  Leaf a;
  a.u8 = 7;
  a.i16 = -2;
  a.u32 = 70000;
  a.i64 = -5;
  a.u128 = (static_cast<unsigned __int128>(1) << 100) | 3;
  a.flag = true;
  a.raw = {1, 2, 3, 4, 5};
  a.hash.bytes[0] = 0xAB;
  a.inode.bytes[15] = 1;
  n.grid = {{a, Leaf{}}, {}, {a}};
  n.named = {{"a", Bytes{1, 2}}, {"b", std::nullopt}, {"è", Bytes{}}};
  n.index[a.inode] = {"x", "yz"};
  n.choice = std::variant<std::uint64_t, std::string, Leaf>(std::string("scelta"));
  n.pairs = {{"old", "new", true}};
  n.mode = Mode::Ephemeral;
  n.backends = {Local{},        S3{"e", "r", "b", "a", "s"},
                Vendor{},       WebDav{"u", "n", "p"},
                Token<0>{"t0"}, Token<1>{"t1"},
                Token<2>{"t2"}};
  n.deep = std::optional<std::uint64_t>(3600);
  n.text = "testo";
  return n;
}

inline Sealed sample_sealed() {
  Sealed s;
  s.nonce.bytes[0] = 3;
  s.commitment.bytes[31] = 9;
  s.ciphertext = Bytes(40, 0x5A);
  return s;
}

// Decodes one shape; a decoded value must survive encoding and decoding
// again unchanged, with the encoding exactly as long as announced. Returns
// false when that does not hold (a decode failure is fine).
template <class T>
bool roundtrip_holds(ByteView input) {
  auto decoded = decode_record<T>(input);
  if (!decoded) return !decoded.error().text.empty();
  auto encoded = encode_record(*decoded);
  if (!encoded || encoded->size() != encoded_size(*decoded)) return false;
  auto again = decode_record<T>(*encoded);
  return again && *again == *decoded;
}

// Every shape over the same input.
inline bool all_shapes_hold(ByteView input) {
  return roundtrip_holds<Nested>(input) && roundtrip_holds<Sealed>(input) &&
         roundtrip_holds<Leaf>(input) && roundtrip_holds<std::vector<Backend>>(input) &&
         roundtrip_holds<std::unordered_map<std::string, std::vector<Bytes>>>(input) &&
         roundtrip_holds<std::vector<std::optional<std::string>>>(input);
}

}  // namespace velmora::shapes
