#include "storage/chunk_seal.hpp"

#include <zstd.h>

#include <algorithm>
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

// The payload: 0x01 and one Zstandard frame when that is strictly shorter
// than the plaintext, else 0x00 and the plaintext, written at p (room for
// plain.size() + 1 bytes); its length.
std::size_t write_payload(ByteView plain, std::uint8_t* p) {
  // Past the opening's bound a frame would not open again: stored instead.
  if (plain.size() >= COMPRESS_MIN && plain.size() <= MAX_CHUNK_PLAIN) {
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
