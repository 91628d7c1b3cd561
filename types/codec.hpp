#pragma once

// Field-order record encoding: little-endian fixed-width integers, a u64
// count before strings, byte vectors, sequences and maps, a u32 variant index
// before an enumeration's content, a 0/1 byte before optionals and for
// booleans, fixed arrays raw. No names, counts of fields, framing or version.
//
// A record type describes its fields once, for all directions:
//
//   template <class IO> void codec(IO& io, SizePoint& v) {
//     io(v.at, v.bytes, v.seq, v.kind, v.title);
//   }
//
// and is then written with encode_record / read with decode_record<T>.
// Enumerations without data declare their variant count with
// VELMORA_CODEC_ENUM(Type, count) at global scope; enumerations with data are
// std::variant.

#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "types/bytes.hpp"
#include "types/ids.hpp"
#include "types/result.hpp"

static_assert(std::endian::native == std::endian::little,
              "the record encoding is written for little-endian hosts");

namespace velmora {

struct CodecError {
  std::string text;
  const std::string& display() const { return text; }
  friend bool operator==(const CodecError&, const CodecError&) = default;
};

template <class T>
using CodecResult = Result<T, CodecError>;

// Variant count of a data-less enumeration; specialised by VELMORA_CODEC_ENUM.
template <class E>
struct CodecEnum;

// Use it at global scope with the enumeration's full name. Inside namespace
// velmora write the specialisation out instead (`template <> struct
// CodecEnum<E> { static constexpr std::uint32_t count = N; };`): g++ refuses
// a qualified name there.
#define VELMORA_CODEC_ENUM(Type, Count)             \
  template <>                                       \
  struct velmora::CodecEnum<Type> {                 \
    static constexpr std::uint32_t count = (Count); \
  }

template <class E>
concept CodecEnumType = std::is_enum_v<E> && requires {
  CodecEnum<E>::count;
};

// The expectation text of an out-of-range variant index.
std::string variant_expectation(std::uint32_t count);
// Description of the first invalid UTF-8 sequence, or nullopt when valid.
std::optional<std::string> utf8_error(const std::uint8_t* p, std::size_t n);
// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_repaired(const std::uint8_t* p, std::size_t n);

inline constexpr std::size_t kMaxPreallocBytes = 1u << 20;

// How many elements a reader reserves for a declared count before decoding
// any: no more than the remaining input could hold at `min_encoded` bytes an
// element, and never more than 1 MiB worth. A count is not trusted for
// memory even when the input could back it (small encodings may stand for
// large elements); a real large table grows as its elements decode.
constexpr std::size_t prealloc_count(std::uint64_t declared, std::size_t remaining,
                                     std::size_t bytes_per_element, std::size_t min_encoded = 1) {
  const std::uint64_t backed = remaining / (min_encoded ? min_encoded : 1);
  const std::uint64_t cap = kMaxPreallocBytes / (bytes_per_element ? bytes_per_element : 1);
  std::uint64_t n = declared < backed ? declared : backed;
  if (n > cap) n = cap;
  return static_cast<std::size_t>(n);
}

// The encoded size of a default value of T: no value of T encodes shorter
// than an empty one, so it bounds how many elements the input can hold.
template <class T>
std::size_t min_encoded_size();

// Counts bytes (size pass).
struct SizeSink {
  std::uint64_t size = 0;
  bool overflow = false;
  void raw(const std::uint8_t*, std::size_t n) {
    if (__builtin_add_overflow(size, static_cast<std::uint64_t>(n), &size)) overflow = true;
  }
};

// Appends into storage reserved by the size pass (write pass).
struct WriteSink {
  std::uint8_t* out;
  void raw(const std::uint8_t* p, std::size_t n) {
    if (n) std::memcpy(out, p, n);
    out += n;
  }
};

template <class Sink>
class Encoder {
 public:
  static constexpr bool decoding = false;
  explicit Encoder(Sink sink) : sink_(sink) {}

  template <class... T>
  void operator()(T&... values);

  void raw(const std::uint8_t* p, std::size_t n) { sink_.raw(p, n); }
  template <class Int>
  void integer(Int v) {
    raw(reinterpret_cast<const std::uint8_t*>(&v), sizeof v);
  }
  void count(std::uint64_t n) { integer(n); }
  bool ok() const { return true; }
  Sink& sink() { return sink_; }

 private:
  Sink sink_;
};

class Decoder {
 public:
  static constexpr bool decoding = true;
  explicit Decoder(ByteView in) : in_(in) {}

  template <class... T>
  void operator()(T&... values);

  bool ok() const { return !error_; }
  const CodecError& error() const { return *error_; }
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return in_.size() - pos_; }

  // Keeps the first failure; every later read is a no-op.
  void fail(std::string text) {
    if (!error_) error_ = CodecError{std::move(text)};
  }
  void fail_eof() { fail("io error: unexpected end of file"); }

  bool raw(std::uint8_t* dst, std::size_t n) {
    if (!ok()) return false;
    if (remaining() < n) {
      fail_eof();
      return false;
    }
    if (n) std::memcpy(dst, in_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  // A view of the next n bytes, consumed; empty and failed when short.
  const std::uint8_t* take(std::size_t n) {
    if (!ok() || remaining() < n) return nullptr;
    const std::uint8_t* p = in_.data() + pos_;
    pos_ += n;
    return p;
  }
  template <class Int>
  void integer(Int& v) {
    Int tmp{};
    if (raw(reinterpret_cast<std::uint8_t*>(&tmp), sizeof tmp)) v = tmp;
  }
  std::uint64_t count() {
    std::uint64_t n = 0;
    integer(n);
    return n;
  }

  // For records that must open whatever an older writer stored in them: a
  // string that is not UTF-8 is repaired (each invalid sequence becomes
  // U+FFFD) and counted instead of failing the record.
  void repair_utf8() { repair_ = true; }
  bool repairing() const { return repair_; }
  std::uint64_t repairs() const { return repairs_; }
  void note_repair() { ++repairs_; }

 private:
  ByteView in_;
  std::size_t pos_ = 0;
  std::optional<CodecError> error_;
  bool repair_ = false;
  std::uint64_t repairs_ = 0;
};

template <class IO>
concept CodecIO = requires {
  IO::decoding;
};

// ---- primitive rules -------------------------------------------------------

template <CodecIO IO, class Int>
requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>) void codec(IO& io, Int& v) {
  io.integer(v);
}

template <CodecIO IO>
void codec(IO& io, unsigned __int128& v) {
  io.integer(v);
}
template <CodecIO IO>
void codec(IO& io, __int128& v) {
  io.integer(v);
}

template <CodecIO IO>
void codec(IO& io, bool& v) {
  std::uint8_t b = v ? 1 : 0;
  io.integer(b);
  if constexpr (IO::decoding) {
    if (!io.ok()) return;
    if (b > 1) {
      io.fail("invalid u8 while decoding bool, expected 0 or 1, found " + std::to_string(b));
      return;
    }
    v = b == 1;
  }
}

template <CodecIO IO>
void codec(IO& io, std::string& v) {
  if constexpr (IO::decoding) {
    std::uint64_t n = io.count();
    if (!io.ok()) return;
    if (io.remaining() < n) {
      io.fail("io error: ");
      return;
    }
    const std::uint8_t* p = io.take(static_cast<std::size_t>(n));
    if (auto err = utf8_error(p, static_cast<std::size_t>(n))) {
      if (io.repairing()) {
        v = utf8_repaired(p, static_cast<std::size_t>(n));
        io.note_repair();
        return;
      }
      io.fail("string is not valid utf8: " + *err);
      return;
    }
    v.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
  } else {
    io.count(v.size());
    io.raw(reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
  }
}

template <CodecIO IO>
void codec(IO& io, Bytes& v) {
  if constexpr (IO::decoding) {
    std::uint64_t n = io.count();
    if (!io.ok()) return;
    if (io.remaining() < n) {
      io.fail_eof();
      return;
    }
    const std::uint8_t* p = io.take(static_cast<std::size_t>(n));
    v.assign(p, p + n);
  } else {
    io.count(v.size());
    io.raw(v.data(), v.size());
  }
}

template <CodecIO IO, std::size_t N>
void codec(IO& io, std::array<std::uint8_t, N>& v) {
  if constexpr (IO::decoding) {
    io.raw(v.data(), N);
  } else {
    io.raw(v.data(), N);
  }
}

template <CodecIO IO, std::size_t N>
void codec(IO& io, FixedBytes<N>& v) {
  codec(io, v.bytes);
}
template <CodecIO IO>
void codec(IO& io, Hash& v) {
  codec(io, v.bytes);
}
template <CodecIO IO, class Tag>
void codec(IO& io, HashId<Tag>& v) {
  codec(io, v.hash.bytes);
}
template <CodecIO IO, class Tag>
void codec(IO& io, Id16<Tag>& v) {
  codec(io, v.bytes);
}

template <CodecIO IO, CodecEnumType E>
void codec(IO& io, E& v) {
  std::uint32_t index = static_cast<std::uint32_t>(v);
  io.integer(index);
  if constexpr (IO::decoding) {
    if (!io.ok()) return;
    if (index >= CodecEnum<E>::count) {
      io.fail("invalid value: integer `" + std::to_string(index) + "`, expected " +
              variant_expectation(CodecEnum<E>::count));
      return;
    }
    v = static_cast<E>(index);
  }
}

template <CodecIO IO, class T>
void codec(IO& io, std::optional<T>& v) {
  if constexpr (IO::decoding) {
    std::uint8_t tag = 0;
    io.integer(tag);
    if (!io.ok()) return;
    if (tag == 0) {
      v.reset();
    } else if (tag == 1) {
      // Decoded in place; a failure abandons the whole record.
      codec(io, v.emplace());
    } else {
      io.fail("tag for enum is not valid, found " + std::to_string(tag));
    }
  } else {
    std::uint8_t tag = v ? 1 : 0;
    io.integer(tag);
    if (v) codec(io, *v);
  }
}

template <CodecIO IO, class T>
requires(!std::is_same_v<T, std::uint8_t>) void codec(IO& io, std::vector<T>& v) {
  if constexpr (IO::decoding) {
    std::uint64_t n = io.count();
    if (!io.ok()) return;
    std::vector<T> out;
    out.reserve(prealloc_count(n, io.remaining(), sizeof(T), min_encoded_size<T>()));
    // Decoded in place; a failure drops the whole vector.
    for (std::uint64_t i = 0; i < n && io.ok(); ++i) {
      if constexpr (std::is_same_v<T, bool>) {
        bool item = false;
        codec(io, item);
        out.push_back(item);
      } else {
        codec(io, out.emplace_back());
      }
    }
    if (io.ok()) v = std::move(out);
  } else {
    io.count(v.size());
    for (auto& item : v) codec(io, item);
  }
}

template <CodecIO IO, class A, class B>
void codec(IO& io, std::pair<A, B>& v) {
  codec(io, v.first);
  codec(io, v.second);
}

template <CodecIO IO, class... T>
void codec(IO& io, std::tuple<T...>& v) {
  std::apply([&](auto&... e) { io(e...); }, v);
}

// A map value type whose encoding reads memory it owns (arrays behind
// pointers) may declare `void codec_prefetch(const V&)` to start loading it;
// encoding a large map then overlaps those loads with the entries before.
struct NoPrefetch {};
template <class T>
NoPrefetch codec_prefetch(const T&) {
  return {};
}
// Asks for the first `n` bytes at `p` (up to 1 KiB) to be brought into cache.
inline void prefetch_bytes(const void* p, std::size_t n) {
  const auto* b = static_cast<const char*>(p);
  const std::size_t end = n < 1024 ? n : 1024;
  for (std::size_t off = 0; off < end; off += 64) __builtin_prefetch(b + off);
}

// A map keyed by names, decoded with repairs: a repaired name may meet
// another that repaired the same way, or a name already so spelt. Names that
// needed no repair keep theirs; a repaired one that meets a taken name takes
// a number, as no entry may be lost.
template <CodecIO IO, class Map>
void codec_repaired_names(IO& io, Map& out, std::uint64_t n) {
  using V = typename Map::mapped_type;
  std::vector<std::pair<std::string, V>> repaired;
  for (std::uint64_t i = 0; i < n && io.ok(); ++i) {
    std::string key;
    const std::uint64_t before = io.repairs();
    codec(io, key);
    if (!io.ok()) return;
    V value{};
    codec(io, value);
    if (!io.ok()) return;
    if (io.repairs() != before) {
      repaired.emplace_back(std::move(key), std::move(value));
    } else {
      out.insert_or_assign(std::move(key), std::move(value));  // the later wins, as unrepaired
    }
  }
  for (auto& [key, value] : repaired) {
    std::string name = key;
    for (std::uint64_t k = 2; out.contains(name); ++k) name = key + " (" + std::to_string(k) + ")";
    out.emplace(std::move(name), std::move(value));
  }
}

template <CodecIO IO, class Map>
void codec_map(IO& io, Map& m) {
  using K = typename Map::key_type;
  using V = typename Map::mapped_type;
  if constexpr (IO::decoding) {
    std::uint64_t n = io.count();
    if (!io.ok()) return;
    Map out;
    if constexpr (requires { out.reserve(std::size_t{}); }) {
      // Hash maps allocate a bucket array of about one pointer per entry on
      // reserve; keep entries plus buckets within the bound (the prime
      // rounding of the bucket count stays inside the second pointer).
      constexpr std::size_t per_entry = sizeof(typename Map::value_type) + 2 * sizeof(void*);
      out.reserve(prealloc_count(n, io.remaining(), per_entry,
                                 min_encoded_size<K>() + min_encoded_size<V>()));
    }
    if constexpr (std::is_same_v<K, std::string>) {
      if (io.repairing()) {
        codec_repaired_names(io, out, n);
        if (io.ok()) m = std::move(out);
        return;
      }
    }
    for (std::uint64_t i = 0; i < n && io.ok(); ++i) {
      K key{};
      codec(io, key);
      if (!io.ok()) break;
      // The value is decoded in its node; a failure drops the whole map. Keys
      // usually come in order, so an ordered map is hinted at its end.
      const std::size_t before = out.size();
      auto it = out.try_emplace(out.end(), std::move(key));
      // A repeated key: the later entry wins.
      if (out.size() == before) it->second = V{};
      codec(io, it->second);
    }
    if (io.ok()) m = std::move(out);
  } else {
    io.count(m.size());
    if constexpr (std::is_same_v<decltype(codec_prefetch(std::declval<const V&>())), NoPrefetch>) {
      for (auto& [key, value] : m) {
        codec(io, const_cast<K&>(key));
        codec(io, value);
      }
    } else {
      // Entries are reached node by node: the arrays of the entries a few
      // nodes ahead are fetched while this one is written.
      constexpr int kAhead = 4;
      auto ahead = m.begin();
      for (int i = 0; i < kAhead && ahead != m.end(); ++i) ++ahead;
      for (auto& [key, value] : m) {
        if (ahead != m.end()) {
          codec_prefetch(ahead->second);
          ++ahead;
        }
        codec(io, const_cast<K&>(key));
        codec(io, value);
      }
    }
  }
}

template <CodecIO IO, class K, class V, class C, class A>
void codec(IO& io, std::map<K, V, C, A>& m) {
  codec_map(io, m);
}
template <CodecIO IO, class K, class V, class H, class E, class A>
void codec(IO& io, std::unordered_map<K, V, H, E, A>& m) {
  codec_map(io, m);
}

namespace detail {
template <class IO, class Variant, std::size_t... I>
void decode_alternative(IO& io, Variant& v, std::uint32_t index, std::index_sequence<I...>) {
  (void)((index == I ? ([&] { codec(io, v.template emplace<I>()); }(), true) : false) || ...);
}
}  // namespace detail

template <CodecIO IO, class... T>
void codec(IO& io, std::variant<T...>& v) {
  constexpr std::uint32_t count = sizeof...(T);
  if constexpr (IO::decoding) {
    std::uint32_t index = 0;
    io.integer(index);
    if (!io.ok()) return;
    if (index >= count) {
      io.fail("invalid value: integer `" + std::to_string(index) + "`, expected " +
              variant_expectation(count));
      return;
    }
    detail::decode_alternative(io, v, index, std::index_sequence_for<T...>{});
  } else {
    std::uint32_t index = static_cast<std::uint32_t>(v.index());
    io.integer(index);
    std::visit([&](auto& alt) { codec(io, alt); }, v);
  }
}

template <class Sink>
template <class... T>
void Encoder<Sink>::operator()(T&... values) {
  (codec(*this, values), ...);
}

template <class... T>
void Decoder::operator()(T&... values) {
  ((ok() ? codec(*this, values) : void()), ...);
}

// ---- whole records ---------------------------------------------------------

template <class T>
std::uint64_t encoded_size(const T& value) {
  Encoder<SizeSink> sizer{SizeSink{}};
  codec(sizer, const_cast<T&>(value));
  return sizer.sink().size;
}

template <class T>
std::size_t min_encoded_size() {
  static const std::size_t size = [] {
    T empty{};
    const std::uint64_t n = encoded_size(empty);
    return n ? static_cast<std::size_t>(n) : std::size_t{1};
  }();
  return size;
}

// The prefix bytes followed by the record's encoding, in one allocation (the
// envelope puts its header in front this way).
template <class T>
CodecResult<Bytes> encode_record_prefixed(ByteView prefix, const T& value) {
  Encoder<SizeSink> sizer{SizeSink{}};
  sizer.raw(prefix.data(), prefix.size());
  codec(sizer, const_cast<T&>(value));
  if (sizer.sink().overflow || sizer.sink().size > SIZE_MAX / 2)
    return std::unexpected(CodecError{"record too large to encode"});
  // The write pass never grows the vector: it only copies into it.
  Bytes out(static_cast<std::size_t>(sizer.sink().size));
  Encoder<WriteSink> writer{WriteSink{out.data()}};
  writer.raw(prefix.data(), prefix.size());
  codec(writer, const_cast<T&>(value));
  return out;
}

template <class T>
CodecResult<Bytes> encode_record(const T& value) {
  return encode_record_prefixed(ByteView{}, value);
}

// Decodes one record from the start of the input; trailing bytes are ignored.
template <class T>
CodecResult<T> decode_record(ByteView input) {
  Decoder dec(input);
  T value{};
  codec(dec, value);
  if (!dec.ok()) return std::unexpected(dec.error());
  return value;
}

// The same, repairing strings that are not UTF-8 (Decoder::repair_utf8);
// `repairs` counts them.
template <class T>
CodecResult<T> decode_record_repairing(ByteView input, std::uint64_t& repairs) {
  Decoder dec(input);
  dec.repair_utf8();
  T value{};
  codec(dec, value);
  repairs = dec.repairs();
  if (!dec.ok()) return std::unexpected(dec.error());
  return value;
}

}  // namespace velmora
