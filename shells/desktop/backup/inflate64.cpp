/*
 * Decodes a Deflate64 stream block by block, pulling input from a callback and pushing output to
 * another, with a 64 KiB circular window as the only history. The run loop reads each block header
 * and hands over to the stored, fixed or dynamic handler; the last two prepare two Huffman tables
 * and share one symbol loop. Every decoded byte goes through the window, which is emptied to the
 * sink when it fills up and once more after the final block. Errors inside travel as exceptions
 * and leave as a result text, so output already handed to the sink may precede a failure.
 */
#include "shells/desktop/backup/inflate64.hpp"

#include <array>
#include <vector>

namespace velmora::backup {

namespace {

constexpr std::size_t kWindow = 65536;
constexpr int kMaxBits = 15;

struct StreamError {
  std::string text;
};

// Canonical Huffman code as counts per length and symbols in code order.
struct Huffman {
  // Entry 0 counts the unused symbols; decoding starts at length 1 and never looks at it.
  std::array<std::uint16_t, kMaxBits + 1> count{};
  std::vector<std::uint16_t> symbol;
};

// Serves one run only, since positions and window are never reset. It keeps references to both
// callbacks, which must outlive it.
class Inflater {
 public:
  Inflater(const ByteSource& in, const ByteSink& out) : in_(in), out_(out), window_(kWindow) {}

  Result<void, std::string> run() {
    try {
      bool last = false;
      while (!last) {
        last = bits(1) != 0;
        switch (bits(2)) {
          case 0: stored(); break;
          case 1: fixed(); break;
          case 2: dynamic(); break;
          default: throw StreamError{"invalid block type"};
        }
      }
      // Hands over the tail that never filled the window. It stays inside the try because the sink
      // can fail here too.
      flush();
      return {};
    } catch (const StreamError& e) {
      return std::unexpected("Deflate64: " + e.text);
    }
  }

 private:
  // Refills up to 16 KiB at a time, so the source may be read past the end of the stream. An empty
  // read counts as an error, because a byte is asked for only when the stream still needs one.
  std::uint8_t next_byte() {
    if (pos_ == len_) {
      auto got = in_(std::span(inbuf_));
      if (!got) throw StreamError{got.error()};
      if (*got == 0) throw StreamError{"truncated stream"};
      pos_ = 0;
      len_ = *got;
    }
    return inbuf_[pos_++];
  }

  // Takes bits lowest first and loads no more bytes than the request needs, so fewer than 8 bits
  // stay behind afterwards. A request for 0 bits reads nothing and gives 0.
  std::uint32_t bits(int need) {
    while (bitcnt_ < need) {
      bitbuf_ |= static_cast<std::uint64_t>(next_byte()) << bitcnt_;
      bitcnt_ += 8;
    }
    auto v = static_cast<std::uint32_t>(bitbuf_ & ((std::uint64_t{1} << need) - 1));
    bitbuf_ >>= need;
    bitcnt_ -= need;
    return v;
  }

  void put(std::uint8_t b) {
    window_[wpos_++] = b;
    if (wpos_ == kWindow) {
      flush();
      wpos_ = 0;
      wrapped_ = true;
    }
  }

  // Sends the bytes between flushed_ and wpos_. At a full window the mark returns to 0, matching
  // the reset of wpos_ that put() does next.
  void flush() {
    if (wpos_ > flushed_) {
      auto r = out_(std::span<const std::uint8_t>(window_.data() + flushed_, wpos_ - flushed_));
      if (!r) throw StreamError{r.error()};
    }
    flushed_ = wpos_ == kWindow ? 0 : wpos_;
  }

  void stored() {
    // Stored data starts on a byte boundary. The leftover bits all belong to the byte already
    // begun, so clearing them loses only padding.
    bitbuf_ = 0;
    bitcnt_ = 0;
    std::uint32_t len = bits(16);
    std::uint32_t nlen = bits(16);
    if (len != (~nlen & 0xffffu)) throw StreamError{"stored block length mismatch"};
    for (std::uint32_t i = 0; i < len; ++i) put(next_byte());
  }

  // Turns code lengths into a table. Lengths {2, 1, 2} for symbols 0, 1, 2 give the order {1, 0,
  // 2}. A set with no used symbol is accepted, and fails only if something is decoded with it.
  static void build(Huffman& h, const std::uint16_t* lengths, int n) {
    h.count.fill(0);
    for (int i = 0; i < n; ++i) h.count[lengths[i]]++;
    if (h.count[0] == n) {
      h.symbol.clear();
      return;
    }
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
      // Free codes double with each extra bit: three codes of length 1 leave 2 - 3 = -1 and are
      // refused, while an incomplete set passes.
      left <<= 1;
      left -= h.count[len];
      if (left < 0) throw StreamError{"over-subscribed code"};
    }
    std::array<std::uint16_t, kMaxBits + 1> offs{};
    for (int len = 1; len < kMaxBits; ++len) offs[len + 1] = offs[len] + h.count[len];
    h.symbol.assign(n, 0);
    for (int i = 0; i < n; ++i)
      if (lengths[i] != 0) h.symbol[offs[lengths[i]]++] = static_cast<std::uint16_t>(i);
  }

  int decode(const Huffman& h) {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
      code |= static_cast<int>(bits(1));
      int count = h.count[len];
      // `first` is the lowest code of this length and `index` its place in the symbol list. With
      // the lengths {2, 1, 2}, bits 1 then 0 make code 2, first 2, index 1: symbol 0.
      if (code - count < first) return h.symbol[index + (code - first)];
      index += count;
      first += count;
      first <<= 1;
      code <<= 1;
    }
    throw StreamError{"invalid code"};
  }

  void codes(const Huffman& lencode, const Huffman& distcode) {
    // Lengths 3..258 as in deflate, except that code 285 is 3 + 16 extra bits.
    static constexpr std::array<std::uint16_t, 29> kLenBase = {
        3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
    static constexpr std::array<std::uint8_t, 29> kLenExtra = {
        0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
    static constexpr std::array<std::uint16_t, 32> kDistBase = {
        1,    2,    3,    4,    5,    7,     9,     13,    17,    25,    33,    49,    65,    97,    129,   193,
        257,  385,  513,  769,  1025, 1537,  2049,  3073,  4097,  6145,  8193,  12289, 16385, 24577, 32769, 49153};
    static constexpr std::array<std::uint8_t, 32> kDistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                               7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
    for (;;) {
      int sym = decode(lencode);
      if (sym < 256) {
        put(static_cast<std::uint8_t>(sym));
        continue;
      }
      if (sym == 256) return;
      sym -= 257;
      if (sym >= 29) throw StreamError{"invalid length code"};
      std::size_t len = kLenBase[sym] + bits(kLenExtra[sym]);
      int dsym = decode(distcode);
      if (dsym >= 32) throw StreamError{"invalid distance code"};
      std::size_t dist = kDistBase[dsym] + bits(kDistExtra[dsym]);
      // Before the first wrap only wpos_ bytes have been written; afterwards the whole window is
      // history, and the largest distance, 49153 + 16383 = 65536, just fits.
      if (!wrapped_ && dist > wpos_) throw StreamError{"distance too far back"};
      std::size_t from = (wpos_ + kWindow - dist) % kWindow;
      // Copies byte by byte because source and target may overlap: distance 1 repeats the last
      // byte. At distance 65536 both positions coincide, so the read must come before put().
      while (len--) {
        std::uint8_t b = window_[from];
        from = (from + 1) % kWindow;
        put(b);
      }
    }
  }

  void fixed() {
    if (!fixed_built_) {
      std::array<std::uint16_t, 288> l{};
      int i = 0;
      for (; i < 144; ++i) l[i] = 8;
      for (; i < 256; ++i) l[i] = 9;
      for (; i < 280; ++i) l[i] = 7;
      for (; i < 288; ++i) l[i] = 8;
      build(fixed_len_, l.data(), 288);
      std::array<std::uint16_t, 32> d{};
      d.fill(5);
      build(fixed_dist_, d.data(), 32);
      fixed_built_ = true;
    }
    codes(fixed_len_, fixed_dist_);
  }

  void dynamic() {
    static constexpr std::array<std::uint8_t, 19> kOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};
    int nlen = static_cast<int>(bits(5)) + 257;
    int ndist = static_cast<int>(bits(5)) + 1;
    int ncode = static_cast<int>(bits(4)) + 4;
    if (nlen > 288 || ndist > 32) throw StreamError{"bad code counts"};
    std::array<std::uint16_t, 320> lengths{};
    for (int i = 0; i < ncode; ++i) lengths[kOrder[i]] = static_cast<std::uint16_t>(bits(3));
    Huffman lencode, distcode;
    build(lencode, lengths.data(), 19);
    lengths.fill(0);
    int index = 0;
    // Literal and distance lengths form one sequence, so a repeat may run across the border
    // between them.
    while (index < nlen + ndist) {
      int sym = decode(lencode);
      if (sym < 16) {
        lengths[index++] = static_cast<std::uint16_t>(sym);
        continue;
      }
      std::uint16_t len = 0;
      int repeat = 0;
      if (sym == 16) {
        if (index == 0) throw StreamError{"repeat with no first length"};
        len = lengths[index - 1];
        repeat = 3 + static_cast<int>(bits(2));
      } else if (sym == 17) {
        repeat = 3 + static_cast<int>(bits(3));
      } else {
        repeat = 11 + static_cast<int>(bits(7));
      }
      if (index + repeat > nlen + ndist) throw StreamError{"too many lengths"};
      while (repeat--) lengths[index++] = len;
    }
    // Without symbol 256 the block could end only in an error.
    if (lengths[256] == 0) throw StreamError{"no end-of-block code"};
    build(lencode, lengths.data(), nlen);
    build(distcode, lengths.data() + nlen, ndist);
    codes(lencode, distcode);
  }

  const ByteSource& in_;
  const ByteSink& out_;
  std::array<std::uint8_t, 16384> inbuf_{};
  std::size_t pos_ = 0, len_ = 0;
  std::uint64_t bitbuf_ = 0;
  int bitcnt_ = 0;
  std::vector<std::uint8_t> window_;
  std::size_t wpos_ = 0, flushed_ = 0;
  bool wrapped_ = false;
  bool fixed_built_ = false;
  Huffman fixed_len_, fixed_dist_;
};

}  // namespace

Result<void, std::string> inflate64(const ByteSource& in, const ByteSink& out) { return Inflater(in, out).run(); }

}  // namespace velmora::backup
