#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "types/bytes.hpp"

namespace velmora {

// Plain fixed-width byte value: copied, compared and hashed byte by byte.
template <std::size_t N>
struct FixedBytes {
  static constexpr std::size_t size = N;
  std::array<std::uint8_t, N> bytes{};

  ByteView view() const { return {bytes.data(), N}; }
  std::uint8_t* data() { return bytes.data(); }
  const std::uint8_t* data() const { return bytes.data(); }

  static FixedBytes from(ByteView v) {
    FixedBytes out;
    std::memcpy(out.bytes.data(), v.data(), v.size() < N ? v.size() : N);
    return out;
  }

  friend bool operator==(const FixedBytes&, const FixedBytes&) = default;
  friend auto operator<=>(const FixedBytes&, const FixedBytes&) = default;
};

// A BLAKE3 digest.
struct Hash : FixedBytes<32> {
  Hash() = default;
  explicit Hash(const FixedBytes<32>& b) : FixedBytes<32>(b) {}
  static Hash from(ByteView v) { return Hash(FixedBytes<32>::from(v)); }
  Hash clone() const { return *this; }
};

// Distinct identifier kinds over one Hash; conversion between them is explicit.
template <class Tag>
struct HashId {
  Hash hash;

  HashId() = default;
  explicit HashId(const Hash& h) : hash(h) {}
  static HashId from(ByteView v) { return HashId(Hash::from(v)); }
  ByteView view() const { return hash.view(); }
  const std::array<std::uint8_t, 32>& bytes() const { return hash.bytes; }

  friend bool operator==(const HashId&, const HashId&) = default;
  friend auto operator<=>(const HashId&, const HashId&) = default;
};

using NodeId = HashId<struct NodeIdTag>;
using ChunkId = HashId<struct ChunkIdTag>;
using SnapshotId = HashId<struct SnapshotIdTag>;

// Distinct 16-byte identifier kinds.
template <class Tag>
struct Id16 : FixedBytes<16> {
  Id16() = default;
  explicit Id16(const FixedBytes<16>& b) : FixedBytes<16>(b) {}
  static Id16 from(ByteView v) { return Id16(FixedBytes<16>::from(v)); }
  friend bool operator==(const Id16&, const Id16&) = default;
  friend auto operator<=>(const Id16&, const Id16&) = default;
};

using DiskId = Id16<struct DiskIdTag>;
using InodeId = Id16<struct InodeIdTag>;

// A plain 32-byte key value; whoever holds secret material in ordinary memory
// wipes it with wipe() when done.
struct SymKey : FixedBytes<32> {
  SymKey() = default;
  explicit SymKey(const FixedBytes<32>& b) : FixedBytes<32>(b) {}
  static SymKey from(ByteView v) { return SymKey(FixedBytes<32>::from(v)); }
  SymKey clone() const { return *this; }
  void wipe();
};

using Salt = FixedBytes<16>;
using Nonce = FixedBytes<12>;
using Commitment = FixedBytes<32>;

// Lower-case hexadecimal text of any byte string, two digits per byte.
std::string to_hex(ByteView bytes);
// Parses even-length hexadecimal text (either case); false on any other input.
bool from_hex(std::string_view text, Bytes& out);

// The one text form of 16-byte identifiers: 32 lower-case hexadecimal digits.
// Exactly 16 bytes: a span of another length is refused where it is written,
// so no shorter value is read past its end and no longer one is cut short.
std::string hex_id16(std::span<const std::uint8_t, 16> id16);
inline std::string hex_id16(const FixedBytes<16>& id) { return hex_id16(std::span(id.bytes)); }

namespace detail {
inline std::size_t mix_bytes(const std::uint8_t* p, std::size_t n) {
  // FNV-1a over all bytes: identifiers may be counters, so no byte is skipped.
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return static_cast<std::size_t>(h ^ (h >> 29));
}
}  // namespace detail

}  // namespace velmora

template <std::size_t N>
struct std::hash<velmora::FixedBytes<N>> {
  std::size_t operator()(const velmora::FixedBytes<N>& v) const noexcept {
    return velmora::detail::mix_bytes(v.data(), N);
  }
};
template <>
struct std::hash<velmora::Hash> {
  std::size_t operator()(const velmora::Hash& v) const noexcept {
    // Digests are uniform: eight bytes are enough.
    std::size_t out;
    std::memcpy(&out, v.data(), sizeof out);
    return out;
  }
};
template <class Tag>
struct std::hash<velmora::HashId<Tag>> {
  std::size_t operator()(const velmora::HashId<Tag>& v) const noexcept {
    return std::hash<velmora::Hash>{}(v.hash);
  }
};
template <class Tag>
struct std::hash<velmora::Id16<Tag>> {
  std::size_t operator()(const velmora::Id16<Tag>& v) const noexcept {
    return velmora::detail::mix_bytes(v.data(), 16);
  }
};
