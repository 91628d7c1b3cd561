#include "storage/chunk_seal.hpp"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "crypto/hash.hpp"
#include "crypto/kdf.hpp"
#include "crypto/random.hpp"
#include "storage/buffer_pool.hpp"

namespace velmora {

namespace {

struct CctxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// One compression and one decompression context per thread: building them
// costs more than compressing a small chunk.
ZSTD_CCtx* thread_cctx() {
  thread_local std::unique_ptr<ZSTD_CCtx, CctxFree> ctx(ZSTD_createCCtx());
  return ctx.get();
}
ZSTD_DCtx* thread_dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DctxFree> ctx(ZSTD_createDCtx());
  return ctx.get();
}

// Chunks up to this size are first looked at for whether Zstandard could
// shorten them at all: on a small chunk the compressor's setup and its
// tables' cache misses cost several times the look, and most small files
// that do not compress (pictures, archives, anything encrypted) are whole
// chunks of this size or less.
constexpr std::size_t kIncompressibleProbeMax = std::size_t{64} << 10;

// Whether `plain` surely gives Zstandard nothing to gain: its byte values
// are spread about as evenly as random bytes are (entropy coding would save
// well under one per cent) and no eight-byte window at an anchor appears
// twice. Anchors are the positions of bytes whose low four bits are zero:
// they depend on the content alone, so both copies of a repeat hold the
// same ones, and a repeat of a few dozen bytes holds one nearly always.
// Content with far fewer or far more anchors than random bytes have is not
// random either. Anything else is left to the compressor, which decides as
// before.
bool surely_incompressible(ByteView plain) {
  const std::size_t n = plain.size();
  if (n < COMPRESS_MIN || n > kIncompressibleProbeMax) return false;
  const std::uint8_t* p = plain.data();
  // Four counts per value, so that consecutive bytes of one value do not
  // wait on each other; none exceeds a quarter of the probe's largest size.
  std::uint16_t counts[4][256] = {};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++counts[0][p[i]];
    ++counts[1][p[i + 1]];
    ++counts[2][p[i + 2]];
    ++counts[3][p[i + 3]];
  }
  for (; i < n; ++i) ++counts[0][p[i]];
  // Pairs of equal bytes: random bytes give n(n-1)/2/256 of them.
  std::uint64_t squares = 0;
  for (int v = 0; v < 256; ++v) {
    const std::uint64_t c = std::uint64_t{counts[0][v]} + counts[1][v] + counts[2][v] + counts[3][v];
    squares += c * c;
  }
  const double pairs = double(squares - n) / 2;
  const double random_pairs = double(n) * double(n - 1) / 2 / 256;
  if (pairs > 1.05 * random_pairs + 4 * std::sqrt(random_pairs)) return false;
  // The anchors' windows go into a small open-addressed table (zero marks a
  // free slot, so a window of zeros is remembered aside), all zeros again on
  // the way out: no piece of the plaintext stays in it.
  thread_local std::vector<std::uint64_t> table;
  std::size_t slots = 64;
  while (slots < n / 4) slots <<= 1;
  if (table.size() < slots) table.assign(slots, 0);
  // Already zeros; written once in order all the same, so that the probes
  // below find it in the cache: the table was last touched on whichever
  // processor ran this thread before, and a probe at random into cold lines
  // cost most of the look.
  std::memset(table.data(), 0, slots * sizeof(std::uint64_t));
  struct Wipe {
    std::uint64_t* at;
    std::size_t count;
    ~Wipe() { explicit_bzero(at, count * sizeof *at); }
  } wipe{table.data(), slots};
  const std::size_t mask = slots - 1;
  const std::size_t windows = n - 7;
  std::size_t anchors = 0;
  bool zero_seen = false;
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  for (std::size_t base = 0; base < windows; base += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + base, 8);
    // The top bit of each byte whose low four bits are zero, exactly.
    const std::uint64_t t = word & 0x0F0F0F0F0F0F0F0Full;
    std::uint64_t marks = ~(((t & kLow7) + kLow7) | t | kLow7);
    while (marks != 0) {
      const int bit = std::endian::native == std::endian::little ? std::countr_zero(marks)
                                                                  : 63 - std::countl_zero(marks);
      const std::size_t at = base + (std::endian::native == std::endian::little ? bit >> 3
                                                                                 : 7 - (bit >> 3));
      marks &= ~(std::uint64_t{1} << bit);
      if (at >= windows) continue;
      if (++anchors > slots / 2) return false;
      std::uint64_t window;
      std::memcpy(&window, p + at, 8);
      if (window == 0) {
        if (zero_seen) return false;
        zero_seen = true;
        continue;
      }
      for (std::size_t slot = (window * 0x9E3779B97F4A7C15ull) >> 32 & mask;;
           slot = (slot + 1) & mask) {
        if (table[slot] == window) return false;
        if (table[slot] == 0) {
          table[slot] = window;
          break;
        }
      }
    }
  }
  // Random bytes give one anchor in sixteen windows, give or take a few.
  return anchors >= windows / 32;
}

// The payload: 0x01 and one Zstandard frame when that is strictly shorter
// than the plaintext, else 0x00 and the plaintext, written at p (room for
// plain.size() + 1 bytes); its length.
std::size_t write_payload(ByteView plain, std::uint8_t* p) {
  // Past the opening's bound a frame would not open again: stored instead.
  if (plain.size() >= COMPRESS_MIN && plain.size() <= MAX_CHUNK_PLAIN &&
      !surely_incompressible(plain)) {
    // Room for one byte less than the plaintext: a frame that does not fit
    // is not shorter.
    ZSTD_CCtx* cctx = thread_cctx();
    if (cctx) {
      ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
      ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, CHUNK_ZSTD_LEVEL);
      const std::size_t n =
          ZSTD_compress2(cctx, p + 1, plain.size() - 1, plain.data(), plain.size());
      // A compression error is dropped: the chunk is stored instead.
      if (!ZSTD_isError(n)) {
        p[0] = kPayloadZstd;
        return n + 1;
      }
    }
  }
  p[0] = kPayloadStored;
  if (!plain.empty()) std::memcpy(p + 1, plain.data(), plain.size());
  return plain.size() + 1;
}

StorageResult<Bytes> zstd_decode_all(ByteView body) {
  ZSTD_DCtx* dctx = thread_dctx();
  if (!dctx) return std::unexpected(StorageError::compression("Allocation error"));
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
  // A frame header may ask for any window; no chunk needs one past the
  // bound, and a larger one would have the decoder take its memory first.
  ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, kChunkWindowLogMax);
  // One byte past the bound tells a chunk of exactly the largest size from a
  // longer one.
  constexpr std::size_t limit = MAX_CHUNK_PLAIN + 1;
  const unsigned long long hint = ZSTD_getFrameContentSize(body.data(), body.size());
  std::size_t room = ZSTD_DStreamOutSize();
  if (hint != ZSTD_CONTENTSIZE_UNKNOWN && hint != ZSTD_CONTENTSIZE_ERROR)
    room = std::max(room, static_cast<std::size_t>(std::min<unsigned long long>(hint, limit)));
  room = std::min(room, limit);
  // A kept buffer when one fits: a chunk's worth of fresh pages costs more
  // than decoding it.
  Bytes out = take_buffer_for_overwrite(room);
  std::size_t filled = 0;
  ZSTD_inBuffer in{body.data(), body.size(), 0};
  std::size_t ret = 0;
  // Every frame to the end of the body, frames without a content size included.
  for (;;) {
    if (filled == out.size()) out.resize(std::min(out.size() * 2, limit));
    ZSTD_outBuffer o{out.data() + filled, out.size() - filled, 0};
    ret = ZSTD_decompressStream(dctx, &o, &in);
    if (ZSTD_isError(ret))
      return std::unexpected(StorageError::compression(ZSTD_getErrorName(ret)));
    filled += o.pos;
    if (filled > MAX_CHUNK_PLAIN)
      return std::unexpected(StorageError::compression("decompressed chunk longer than " +
                                                       std::to_string(MAX_CHUNK_PLAIN) + " bytes"));
    // Done when the input is consumed and the decoder has flushed all it holds.
    if (in.pos == in.size && (ret == 0 || o.pos < o.size)) break;
  }
  if (ret != 0) return std::unexpected(StorageError::compression("incomplete Zstandard frame"));
  out.resize(filled);
  return out;
}

}  // namespace

SealedChunk encrypt_chunk(ByteView secret32, ByteView plain) {
  auto [id, key] = chunk_id_and_key(secret32, plain);
  SealedChunk out = encrypt_chunk(plain, id, key);
  key.wipe();
  return out;
}

SealedChunk encrypt_chunk(ByteView plain, const ChunkId& id, const SymKey& key) {
  SealedChunk out;
  out.id = id;
  out.key = key;
  out.sealed.nonce = content_nonce(plain);
  out.sealed.commitment = key_commitment(key.view(), out.sealed.nonce);
  // The payload is built in the buffer that becomes the ciphertext and
  // sealed in place: no second buffer, and no plaintext left behind. The
  // buffer is a kept one when a large enough one is free (fresh pages cost
  // more than the encryption).
  // Not zeroed first: the payload and the tag overwrite the front, and the
  // rest is wiped below.
  Bytes buf = take_buffer_for_overwrite(plain.size() + 1 + kSealTagSize);
  const std::size_t len = write_payload(plain, buf.data());
  seal_in_place(key.view(), out.sealed.nonce, as_bytes(CHUNK_AAD), buf.data(), len);
  // Past the tag: the compressor's pieces of its work, or a kept buffer's
  // earlier bytes.
  const std::size_t sealed_len = len + kSealTagSize;
  if (buf.size() > sealed_len) explicit_bzero(buf.data() + sealed_len, buf.size() - sealed_len);
  buf.resize(sealed_len);
  out.sealed.ciphertext = std::move(buf);
  return out;
}

namespace {

// Seals into a slot; the sealing's own copy of the chunk key is wiped.
void seal_into(SealedChunk& slot, ByteView secret32, ByteView plain) {
  SealedChunk sealed = encrypt_chunk(secret32, plain);
  slot = std::move(sealed);
  sealed.key.wipe();
}

// Waits for every sealing task; a chunk whose task failed (it threw, say
// for want of memory) is sealed again on this thread, where a second failure
// reaches the caller as it would from encrypt_chunk.
template <class Reseal>
void reseal_failed(TaskSet<StorageResult<void>>& tasks, Reseal reseal) {
  std::vector<std::size_t> failed;
  while (auto done = tasks.next())
    if (!done->second) failed.push_back(done->first);
  for (std::size_t i : failed) reseal(i);
}

}  // namespace

std::vector<SealedChunk> encrypt_chunks(ByteView secret32, ByteView data,
                                        std::span<const ChunkSpan> spans, Executor& executor) {
  require_key32(secret32);
  std::vector<SealedChunk> out(spans.size());
  if (spans.size() <= 1) {
    for (std::size_t i = 0; i < spans.size(); ++i)
      seal_into(out[i], secret32, data.subspan(spans[i].offset, spans[i].length));
    return out;
  }
  // Every task is waited for below, so the borrowed data, secret and output
  // outlive them; each task writes only its own slot.
  TaskSet<StorageResult<void>> tasks(executor);
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const ByteView slice = data.subspan(spans[i].offset, spans[i].length);
    SealedChunk* slot = &out[i];
    tasks.spawn([secret32, slice, slot]() -> StorageResult<void> {
      seal_into(*slot, secret32, slice);
      return {};
    });
  }
  reseal_failed(tasks, [&](std::size_t i) {
    seal_into(out[i], secret32, data.subspan(spans[i].offset, spans[i].length));
  });
  return out;
}

SealedSpans split_and_seal(ByteView secret32, ByteView data, const ChunkerConfig& config,
                           Executor& executor) {
  require_key32(secret32);
  SealedSpans out;
  const CdcCutter cutter(config);
  // A deque keeps every slot in place while more are added.
  std::deque<SealedChunk> slots;
  {
    // Every task is waited for below, so the borrowed data, secret and slots
    // outlive them.
    TaskSet<StorageResult<void>> tasks(executor);
    for (std::size_t offset = 0; offset < data.size();) {
      const std::size_t len = cutter.next(data.subspan(offset));
      const ByteView slice = data.subspan(offset, len);
      out.spans.push_back({offset, len});
      SealedChunk* slot = &slots.emplace_back();
      tasks.spawn([secret32, slice, slot]() -> StorageResult<void> {
        seal_into(*slot, secret32, slice);
        return {};
      });
      offset += len;
    }
    reseal_failed(tasks, [&](std::size_t i) {
      seal_into(slots[i], secret32, data.subspan(out.spans[i].offset, out.spans[i].length));
    });
  }
  out.chunks.reserve(slots.size());
  // A chunk key is plain bytes: moving it copies it, so the slot's copy is
  // wiped before the slots are freed.
  for (auto& c : slots) {
    out.chunks.push_back(std::move(c));
    c.key.wipe();
  }
  return out;
}

StorageResult<Bytes> decrypt_chunk(const SymKey& key, SealedBlob&& sealed) {
  Bytes buf = std::move(sealed.ciphertext);
  // Opened in the buffer that holds the ciphertext: no second chunk-sized
  // buffer. A failed open leaves no unauthenticated byte behind.
  if (auto opened = open_into(key.view(), sealed.nonce, sealed.commitment, as_bytes(CHUNK_AAD),
                              buf, buf.data());
      !opened)
    return std::unexpected(StorageError::crypto(opened.error()));
  const std::size_t n = buf.size() - kSealTagSize;
  if (n == 0) return std::unexpected(StorageError::invalid_input());
  switch (buf[0]) {
    case kPayloadStored:
      // The plaintext moves down over the flag; the spare bytes past it hold
      // the tag and one plaintext byte, wiped with the buffer by its owner.
      std::memmove(buf.data(), buf.data() + 1, n - 1);
      buf.resize(n - 1);
      return buf;
    case kPayloadZstd: {
      auto plain = zstd_decode_all(ByteView(buf.data() + 1, n - 1));
      // The frame is plaintext too: wiped before the buffer is kept again.
      explicit_bzero(buf.data(), n);
      give_buffer(std::move(buf));
      return plain;
    }
    default:
      explicit_bzero(buf.data(), n);
      return std::unexpected(StorageError::invalid_input());
  }
}

StorageResult<Bytes> decrypt_chunk(const SymKey& key, const SealedBlob& sealed) {
  SealedBlob copy;
  copy.nonce = sealed.nonce;
  copy.commitment = sealed.commitment;
  copy.ciphertext = take_buffer_for_overwrite(sealed.ciphertext.size());
  if (!sealed.ciphertext.empty())
    std::memcpy(copy.ciphertext.data(), sealed.ciphertext.data(), sealed.ciphertext.size());
  return decrypt_chunk(key, std::move(copy));
}

}  // namespace velmora
