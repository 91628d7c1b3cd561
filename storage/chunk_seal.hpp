#pragma once

// Chunk sealing: a chunk's payload (stored or one Zstandard frame behind a
// flag byte) encrypted under a key derived from the chunk's own content, so
// equal content under one secret gives the same id and the same sealed bytes.

#include <bit>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/seal.hpp"
#include "storage/cdc.hpp"
#include "storage/error.hpp"
#include "storage/executor.hpp"
#include "types/bytes.hpp"
#include "types/ids.hpp"

namespace velmora {

// Associated data of every sealed chunk, used bare (no envelope magic).
inline constexpr std::string_view CHUNK_AAD = "qbqgpwe-rjtzo-l7";
// Plaintexts shorter than this are never compressed.
inline constexpr std::size_t COMPRESS_MIN = 64;
inline constexpr int CHUNK_ZSTD_LEVEL = 3;

// No chunk's plaintext is longer than the largest chunk a chunker may be
// configured for; a payload that decompresses to more is damaged or forged.
// Sealing and opening share this one bound: a longer plaintext is sealed
// stored, never as a frame that opening would refuse.
inline constexpr std::size_t MAX_CHUNK_PLAIN = kChunkerLargestMax;
// The largest Zstandard window a chunk's frame may ask for: the one that
// covers MAX_CHUNK_PLAIN (a frame over fewer bytes never needs more).
inline constexpr int kChunkWindowLogMax = std::bit_width(MAX_CHUNK_PLAIN - 1);

// Payload flags.
inline constexpr std::uint8_t kPayloadStored = 0x00;
inline constexpr std::uint8_t kPayloadZstd = 0x01;

struct SealedChunk {
  SealedBlob sealed;
  ChunkId id;
  // The chunk key in the clear; the caller masks it before storing it when
  // the disk masks its chunk keys.
  SymKey key;
};

// Seals one chunk under the disk's 32-byte convergence secret. Never fails;
// a plaintext longer than MAX_CHUNK_PLAIN is stored uncompressed.
SealedChunk encrypt_chunk(ByteView secret32, ByteView plain);
// The same with the id and key that chunk_id_and_key already derived for
// plain under the secret (so the content is not hashed again). The
// ciphertext may come from the buffer pool; give_buffer takes it back.
SealedChunk encrypt_chunk(ByteView plain, const ChunkId& id, const SymKey& key);

// Seals every span of data, on the pool, in parallel; the result is in span
// order and equal to calling encrypt_chunk on each span in turn.
std::vector<SealedChunk> encrypt_chunks(ByteView secret32, ByteView data,
                                        std::span<const ChunkSpan> spans,
                                        Executor& executor = Executor::compute());

struct SealedSpans {
  std::vector<ChunkSpan> spans;
  // One per span, in the same order.
  std::vector<SealedChunk> chunks;
};

// cdc_split and encrypt_chunks in one pass: each chunk is handed to the pool
// as soon as it is cut, so cutting and sealing overlap. Same result as
// cdc_split followed by encrypt_chunk on every span.
SealedSpans split_and_seal(ByteView secret32, ByteView data, const ChunkerConfig& config = {},
                           Executor& executor = Executor::compute());

// Opens a sealed chunk: Crypto when it does not open, InvalidInput for an
// empty payload or an unknown flag, Compression when the body does not decode
// or would decode to more than MAX_CHUNK_PLAIN bytes (decoding stops there).
StorageResult<Bytes> decrypt_chunk(const SymKey& key, const SealedBlob& sealed);
// The same, opened in place: the plaintext is returned in the ciphertext's
// own buffer when the chunk is stored uncompressed.
StorageResult<Bytes> decrypt_chunk(const SymKey& key, SealedBlob&& sealed);

}  // namespace velmora
