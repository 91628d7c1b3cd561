#pragma once

// Large byte buffers kept between chunks. Sealing, erasure coding and
// uploading each need a buffer of about a chunk's size per chunk; fresh ones
// cost a page fault per 4 KiB on first touch, which made sealing several
// times slower than the encryption itself. Buffers handed back here are taken
// again by the next chunk.
//
// A buffer taken with take_buffer holds exactly the asked number of zero
// bytes, so nothing of its earlier use shows. Buffers of kMinPooledBuffer bytes
// and up are kept, at most kMaxPooledBytes of them in all. Smaller ones from
// kMinShelvedBuffer up (a small file's chunk) are kept too, but only
// kMaxShelvedBuffers of them: a file of one small chunk takes and gives back
// one at a time, and a fresh one each time came from the top of the heap,
// new pages every few files. The rest are simply freed. Safe from any thread.

#include <cstddef>
#include <memory>

#include "types/bytes.hpp"

namespace velmora {

inline constexpr std::size_t kMinPooledBuffer = std::size_t{64} << 10;
// Room for the fragments and rebuilt chunks of a read's window in flight,
// so a sequential read takes kept buffers instead of fresh ones.
inline constexpr std::size_t kMaxPooledBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMinShelvedBuffer = std::size_t{1} << 10;
inline constexpr std::size_t kMaxShelvedBuffers = 32;

// n zero bytes, in a kept buffer when one is large enough.
Bytes take_buffer(std::size_t n);
// n bytes for a caller that overwrites every one of them (a file read, a
// copy, a decoding): a kept buffer is not zeroed first and holds whatever
// its last user left (see give_buffer).
Bytes take_buffer_for_overwrite(std::size_t n);
// Hands a buffer back for reuse (or frees it). Its content is never a key:
// ciphertext, fragments, buffers zeroed whole and the plaintext of chunks
// read (the user's data, which the RAM cache keeps a copy of anyway) come
// back here, and every taker overwrites what it takes or is given zeros.
void give_buffer(Bytes&& buffer);
// The bytes of capacity kept right now, small buffers left out.
std::size_t pooled_buffer_bytes();
// The small buffers kept right now.
std::size_t shelved_buffer_count();
// Frees every kept buffer.
void release_pooled_buffers();

// A shared buffer that goes back to the pool when its last holder lets go.
std::shared_ptr<Bytes> share_pooled(Bytes&& buffer);

}  // namespace velmora
