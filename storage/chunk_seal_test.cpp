/*
 * Checks chunk sealing and opening against the real Zstandard library: when a chunk is compressed,
 * that equal content seals equally, which error each kind of damage gives, where decompression
 * stops, and that the parallel paths match the sequential one. Tests go in from two sides. Some
 * seal content with encrypt_chunk and open the blob directly to see the payload; others build a
 * payload by hand, seal it with seal_payload and give it to decrypt_chunk, which reaches payloads
 * that encrypt_chunk would not write. Inputs are built from fixed seeds, so a failure can be
 * repeated.
 */
#include "storage/chunk_seal.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <random>

#include "crypto/hash.hpp"
#include "crypto/kdf.hpp"
#include "storage/buffer_pool.hpp"
#include "tests/support/freed_memory.hpp"
#include "tests/support/sanitizer_build.hpp"
#include "tests/support/test_bytes.hpp"

namespace velmora {
namespace {

using velmora::testing::random_bytes;

// Compressible text of exactly n bytes. The generator restarts from the same seed on each call, so
// equal lengths give equal bytes and a shorter text is a prefix of a longer one; tests call it
// again to rebuild an expected value.
Bytes text_bytes(std::size_t n) {
  static const char* words[] = {"velmora ", "disco ", "cifrato ", "frammento ", "chunk\n"};
  std::mt19937 rng(9);
  Bytes out;
  while (out.size() < n) {
    const char* w = words[rng() % 5];
    out.insert(out.end(), w, w + std::strlen(w));
  }
  // The loop appends whole words and can overshoot by up to 9 bytes, so the last word is cut to
  // fit.
  out.resize(n);
  return out;
}

const SymKey kSecret = SymKey::from(Bytes(32, 0x42));
const SymKey kOtherSecret = SymKey::from(Bytes(32, 0x43));

// The payload flag, read by opening the chunk's sealed bytes directly.
std::uint8_t payload_flag(const SealedChunk& c) {
  auto payload = open_sealed(c.key.view(), c.sealed, as_bytes(CHUNK_AAD));
  EXPECT_TRUE(payload);
  // 0xFF is neither payload flag, so a chunk that fails to open or has no payload also fails the
  // caller's comparison.
  return payload && !payload->empty() ? (*payload)[0] : 0xFF;
}

// A chunk sealed with a payload of our choosing, as a damaged or foreign writer would.
SealedBlob seal_payload(const SymKey& key, const Bytes& payload) {
  // The nonce is taken from the payload here, while encrypt_chunk takes it from the plaintext.
  // Opening works with both, since decrypt_chunk is given nothing but the key and the blob that
  // carries the nonce.
  return seal(key.view(), content_nonce(payload), as_bytes(CHUNK_AAD), payload);
}

TEST(ChunkSeal, FlagTable) {
  struct Case {
    const char* name;
    Bytes plain;
    std::uint8_t flag;
  };
  // 63 and 64 zeros sit on either side of COMPRESS_MIN: both would shrink, but only the second is
  // long enough to be tried. Random bytes are long enough yet stay stored, because their frame
  // would not be shorter.
  const Case cases[] = {
      {"empty", {}, kPayloadStored},
      {"63 zeros", Bytes(63, 0), kPayloadStored},
      {"64 zeros", Bytes(64, 0), kPayloadZstd},
      {"1 MiB random", random_bytes(1 << 20, 1), kPayloadStored},
      {"text", text_bytes(300000), kPayloadZstd},
      // What a chunker of the largest configuration cuts is compressed and
      // opens; anything longer is stored, so that it opens too.
      {"text of the largest chunk", text_bytes(MAX_CHUNK_PLAIN), kPayloadZstd},
      {"text past the largest chunk", text_bytes(MAX_CHUNK_PLAIN + 1), kPayloadStored},
  };
  for (const auto& c : cases) {
    auto sealed = encrypt_chunk(kSecret.view(), c.plain);
    EXPECT_EQ(payload_flag(sealed), c.flag) << c.name;
    auto back = decrypt_chunk(sealed.key, sealed.sealed);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, c.plain) << c.name;
    if (c.flag == kPayloadStored) {
      // A stored chunk grows by the flag byte and the 16 bytes encryption adds: 63 zeros become 80
      // bytes, and an empty chunk still takes 17.
      EXPECT_EQ(sealed.sealed.ciphertext.size(), c.plain.size() + 1 + 16) << c.name;
    } else {
      EXPECT_LT(sealed.sealed.ciphertext.size(), c.plain.size() + 16) << c.name;
    }
  }
}

// Small chunks are first looked at for whether they could compress at all;
// the look must never keep one that Zstandard shortens from being
// compressed, whatever its bytes look like.
TEST(ChunkSeal, SmallChunksAreCompressedWheneverZstdShortensThem) {
  const auto joined = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The values wrap every 256 bytes, so each occurs equally often and a look at byte frequencies
  // alone would call this incompressible, although it repeats throughout.
  Bytes every_value;
  for (int i = 0; i < 4096; ++i) every_value.push_back(static_cast<std::uint8_t>(i));
  const Bytes half = random_bytes(2048, 3);
  const Bytes r = random_bytes(65536, 4);
  Bytes with_copy = r;
  // The only redundancy is one 100-byte match at a distance of 65436 bytes, which a look at nearby
  // bytes would miss.
  std::copy(r.begin(), r.begin() + 100, with_copy.end() - 100);
  Bytes with_zeros = random_bytes(4096, 5);
  std::fill(with_zeros.begin() + 2000, with_zeros.begin() + 2256, 0);
  Bytes counters;
  for (int i = 0; i < 32768; ++i) {
    // Low byte first, so neighbouring pairs differ in one byte and no whole pair occurs twice.
    counters.push_back(static_cast<std::uint8_t>(i));
    counters.push_back(static_cast<std::uint8_t>(i >> 8));
  }
  Bytes skewed = random_bytes(4096, 6);
  // The opposite of the repeated inputs: nothing is copied, only the byte frequencies are uneven,
  // so the gain has to come from entropy coding.
  for (std::size_t i = 0; i < skewed.size(); i += 3) skewed[i] &= 0x0F;
  struct Case {
    const char* name;
    Bytes plain;
  };
  const Case cases[] = {
      {"64 random", random_bytes(64, 7)},
      {"100 random", random_bytes(100, 8)},
      {"4 KiB random", random_bytes(4096, 9)},
      {"64 KiB random", r},
      {"64 KiB + 1 random", random_bytes(65537, 10)},
      {"every byte value in turn", every_value},
      {"16-bit counters", counters},
      {"a random half twice", joined({half, half})},
      {"random, its first 100 bytes again at the end", with_copy},
      {"random with 256 zeros inside", with_zeros},
      {"random with every third byte below 16", skewed},
      {"4 KiB of text", text_bytes(4096)},
  };
  // Room for a frame longer than its input: the largest case is 65537 bytes, and incompressible
  // data gains headers.
  std::vector<std::uint8_t> frame(70000);
  for (const auto& c : cases) {
    const std::size_t n = ZSTD_compress(frame.data(), frame.size(), c.plain.data(), c.plain.size(),
                                        CHUNK_ZSTD_LEVEL);
    ASSERT_FALSE(ZSTD_isError(n)) << c.name;
    // The expected flag comes from Zstandard itself, so the table needs no flags of its own. The
    // comparison is strict: a frame exactly as long as the plaintext gains nothing and the chunk
    // is stored.
    const std::uint8_t expected = n < c.plain.size() ? kPayloadZstd : kPayloadStored;
    auto sealed = encrypt_chunk(kSecret.view(), c.plain);
    EXPECT_EQ(payload_flag(sealed), expected) << c.name;
    auto back = decrypt_chunk(sealed.key, sealed.sealed);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, c.plain) << c.name;
  }
}

TEST(ChunkSeal, ConvergentAndDerivedFromContent) {
  const Bytes plain = text_bytes(5000);
  auto a = encrypt_chunk(kSecret.view(), plain);
  auto b = encrypt_chunk(kSecret.view(), plain);
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.key, b.key);
  EXPECT_EQ(a.sealed, b.sealed);
  // The nonce follows from the plaintext alone, neither from the secret nor from the payload after
  // compression.
  EXPECT_EQ(a.sealed.nonce, content_nonce(plain));
  auto id_key = chunk_id_and_key(kSecret.view(), plain);
  EXPECT_EQ(a.id, id_key.first);
  EXPECT_EQ(a.key, id_key.second);

  // The same content under another secret must share nothing that depends on the key. The nonce is
  // not compared, as it would be equal.
  auto c = encrypt_chunk(kOtherSecret.view(), plain);
  EXPECT_NE(a.id, c.id);
  EXPECT_NE(a.key, c.key);
  EXPECT_NE(a.sealed.commitment, c.sealed.commitment);
  EXPECT_NE(a.sealed.ciphertext, c.sealed.ciphertext);
}

TEST(ChunkSeal, OpeningFailures) {
  auto a = encrypt_chunk(kSecret.view(), text_bytes(1000));
  // This text begins with the same 1000 bytes as the one above, but keys come from the whole
  // content, so the two chunks have different keys.
  auto b = encrypt_chunk(kSecret.view(), text_bytes(2000));
  // Another chunk's key: the commitment is checked before any decryption.
  auto wrong = decrypt_chunk(b.key, a.sealed);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), StorageErrorKind::Crypto);
  EXPECT_EQ(wrong.error().crypto_error(), CryptoError::CommitmentMismatch);
  EXPECT_EQ(wrong.error().display(), "crypto: verifica del key-commitment fallita");

  SealedBlob damaged = a.sealed;
  // Key and commitment stay intact, so the commitment check passes and the flipped bit is caught
  // by the authenticated decryption.
  damaged.ciphertext[3] ^= 1;
  EXPECT_EQ(decrypt_chunk(a.key, damaged).error().crypto_error(), CryptoError::AeadFailed);

  struct Case {
    const char* name;
    Bytes payload;
    StorageErrorKind kind;
  };
  // These payloads are sealed correctly under the right key, so decryption succeeds and the error
  // can only come from reading the flag or the body.
  const Case cases[] = {
      {"empty payload", {}, StorageErrorKind::InvalidInput},
      {"flag 0x02", {0x02, 'a', 'b'}, StorageErrorKind::InvalidInput},
      {"zstd flag, not a frame",
       {0x01, 'n', 'o', 't', ' ', 'z', 's', 't', 'd'},
       StorageErrorKind::Compression},
      {"zstd flag, empty body", {0x01}, StorageErrorKind::Compression},
  };
  for (const auto& c : cases) {
    auto r = decrypt_chunk(a.key, seal_payload(a.key, c.payload));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
  }
  auto r = decrypt_chunk(a.key, seal_payload(a.key, {0x02}));
  EXPECT_EQ(r.error().display(), "input non valido");
}

TEST(ChunkSeal, DecodesEveryFrameAndFramesWithoutContentSize) {
  const Bytes part1 = text_bytes(200000);
  const Bytes part2 = random_bytes(1000, 5);
  Bytes payload = {kPayloadZstd};
  // Frame one: without a content size.
  {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    // Without a content size the decoder cannot size its output from the header and has to grow it
    // while decoding.
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    Bytes frame(ZSTD_compressBound(part1.size()));
    ZSTD_outBuffer out{frame.data(), frame.size(), 0};
    ZSTD_inBuffer in{part1.data(), part1.size(), 0};
    // Zero means the frame is complete; anything else would be bytes still waiting inside the
    // compressor.
    ASSERT_EQ(ZSTD_compressStream2(c, &out, &in, ZSTD_e_end), 0u);
    ZSTD_freeCCtx(c);
    frame.resize(out.pos);
    ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
    payload.insert(payload.end(), frame.begin(), frame.end());
  }
  // Frame two: a plain one-shot frame.
  Bytes frame2(ZSTD_compressBound(part2.size()));
  frame2.resize(ZSTD_compress(frame2.data(), frame2.size(), part2.data(), part2.size(), 3));
  payload.insert(payload.end(), frame2.begin(), frame2.end());

  const SymKey key = SymKey::from(Bytes(32, 9));
  auto back = decrypt_chunk(key, seal_payload(key, payload));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, concat(part1, part2));

  // A truncated second frame does not decode.
  payload.pop_back();
  // The first frame is still whole, so this also shows that output already decoded is not returned
  // when a later frame fails.
  EXPECT_EQ(decrypt_chunk(key, seal_payload(key, payload)).error().kind(),
            StorageErrorKind::Compression);
}

// Decompression stops at the largest chunk size: a small sealed chunk that
// would inflate far beyond it fails as damaged, whatever its frames declare.
TEST(ChunkSeal, DecompressionStopsAtTheLargestChunk) {
  const auto frame = [](std::size_t zeros, bool content_size) {
    const Bytes plain(zeros, 0);
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, content_size ? 1 : 0);
    Bytes out(ZSTD_compressBound(plain.size()));
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    ZSTD_inBuffer in{plain.data(), plain.size(), 0};
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda returns
    // bytes.
    EXPECT_EQ(ZSTD_compressStream2(c, &o, &in, ZSTD_e_end), 0u);
    ZSTD_freeCCtx(c);
    out.resize(o.pos);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Bytes> frames;
    bool ok;
  };
  const std::size_t max = MAX_CHUNK_PLAIN;
  // Without a declared size only the bound stops the frame: four times the
  // largest chunk in the sanitizer builds fails the same way as 64 MiB.
  const std::size_t unsized = kSanitizerBuild ? 4 * max : std::size_t{64} << 20;
  // The bound covers the sum of the frames, not each one: two halves reach it exactly and pass,
  // while a full frame followed by a single byte fails although each would fit alone.
  const Case cases[] = {
      {"exactly the largest chunk", {frame(max, true)}, true},
      {"largest chunk in two frames", {frame(max / 2, false), frame(max / 2, true)}, true},
      {"one byte more", {frame(max + 1, true)}, false},
      {"far past the bound without a content size", {frame(unsized, false)}, false},
      {"frames adding up past the bound", {frame(max, true), frame(1, true)}, false},
  };
  const SymKey key = SymKey::from(Bytes(32, 7));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes payload = {kPayloadZstd};
    for (const Bytes& f : c.frames) payload.insert(payload.end(), f.begin(), f.end());
    // Confirms that the payload itself is small, so a refusal cannot be due to the sealed size.
    ASSERT_LT(payload.size(), std::size_t{64} << 10);
    auto back = decrypt_chunk(key, seal_payload(key, payload));
    if (c.ok) {
      ASSERT_TRUE(back) << back.error().display();
      EXPECT_EQ(back->size(), max);
    } else {
      ASSERT_FALSE(back);
      EXPECT_EQ(back.error().kind(), StorageErrorKind::Compression);
      // The text separates hitting the bound from other decoding failures, which have the same
      // error kind.
      EXPECT_EQ(back.error().text(),
                "decompressed chunk longer than " + std::to_string(max) + " bytes");
    }
  }
}

// A frame header asking for a window past what the largest chunk needs is
// refused before the decoder takes memory for it, whatever it holds.
TEST(ChunkSeal, FramesAskingForMoreWindowThanTheLargestChunkAreRefused) {
  const auto frame = [](int window_log) {
    const Bytes plain = text_bytes(100000);
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log);
    // With the size left out the header has to state a window; a frame that declares its size may
    // leave the window out.
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    Bytes out(ZSTD_compressBound(plain.size()) + 64);
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    // Given in two calls, the compressor cannot shrink the window to the input.
    ZSTD_inBuffer in{plain.data(), plain.size() / 2, 0};
    // The flush writes the header, with its window, before the compressor knows how much input
    // follows. The second call passes the whole buffer with the old position, so it goes on from
    // the middle.
    EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(c, &o, &in, ZSTD_e_flush)));
    in = {plain.data(), plain.size(), in.pos};
    EXPECT_EQ(ZSTD_compressStream2(c, &o, &in, ZSTD_e_end), 0u);
    ZSTD_freeCCtx(c);
    out.resize(o.pos);
    Bytes payload = {kPayloadZstd};
    payload.insert(payload.end(), out.begin(), out.end());
    return payload;
  };
  const SymKey key = SymKey::from(Bytes(32, 8));
  auto fits = decrypt_chunk(key, seal_payload(key, frame(kChunkWindowLogMax)));
  ASSERT_TRUE(fits) << fits.error().display();
  EXPECT_EQ(*fits, text_bytes(100000));
  // The content is the one that just opened, so only the window differs. The first value is one
  // step past the limit; 27 is the largest window Zstandard's streaming decoder accepts by
  // default, so refusing it takes the chunk's own lower limit.
  for (int window_log : {kChunkWindowLogMax + 1, 27, 30}) {
    auto back = decrypt_chunk(key, seal_payload(key, frame(window_log)));
    ASSERT_FALSE(back) << window_log;
    EXPECT_EQ(back.error().kind(), StorageErrorKind::Compression) << window_log;
  }
}

// Parallel sealing hands each chunk key over to its result; the copies it
// worked in are wiped before their memory is freed.
TEST(ChunkSeal, ParallelSealingLeavesNoChunkKeyInFreedMemory) {
  const Bytes data = random_bytes(1 << 20, 11);
  const ChunkerConfig small{4096, 16384, 65536};
  Executor pool(4);
  // Each watch covers a single call and stops while the results are still alive, so keys held by
  // the results do not count as freed.
  velmora::testing::FreedMemoryWatch split_watch;
  const SealedSpans split = split_and_seal(kSecret.view(), data, small, pool);
  split_watch.stop();
  velmora::testing::FreedMemoryWatch seal_watch;
  const std::vector<SealedChunk> sealed = encrypt_chunks(kSecret.view(), data, split.spans, pool);
  seal_watch.stop();
  ASSERT_GT(split.chunks.size(), 8u);
  // Shows that the watch did record freed blocks; otherwise finding no key in them would prove
  // nothing.
  EXPECT_GT(split_watch.blocks(), 0u);
  for (const SealedChunk& c : split.chunks) {
    EXPECT_FALSE(split_watch.saw(c.key.view()));
    // The keys from the first call serve for the second too, since the same spans under the same
    // secret give the same keys.
    EXPECT_FALSE(seal_watch.saw(c.key.view()));
  }
}

// Sealing builds the payload in a (possibly kept) buffer and seals it in
// place; the stored bytes are those of seal() over the payload, whatever the
// buffer held before, and the overload given the derived id and key agrees.
TEST(ChunkSeal, SealedBytesDoNotDependOnTheBufferReused) {
  const std::vector<Bytes> plains = {Bytes{},
                                     to_bytes("piccolo"),
                                     text_bytes(COMPRESS_MIN - 1),
                                     text_bytes(COMPRESS_MIN),
                                     text_bytes(100 << 10),
                                     random_bytes(300 << 10, 21),
                                     text_bytes(1 << 20),
                                     random_bytes(1 << 20, 22)};
  // By the second round the kept buffers may also hold ciphertext from the first, not just the
  // filler.
  for (int round = 0; round < 2; ++round) {
    // Stale bytes in every kept buffer a chunk could take.
    for (std::size_t size : {std::size_t{64} << 10, std::size_t{320} << 10, std::size_t{2} << 20})
      give_buffer(Bytes(size, 0xEE));
    for (const Bytes& plain : plains) {
      SealedChunk c = encrypt_chunk(kSecret.view(), plain);
      auto payload = open_sealed(c.key.view(), c.sealed, as_bytes(CHUNK_AAD));
      ASSERT_TRUE(payload) << plain.size();
      // The expected blob is built by a separate seal() call over the opened payload, with the
      // nonce of the plaintext, so stale bytes or a wrong length would show as a difference.
      EXPECT_EQ(c.sealed, seal(c.key.view(), content_nonce(plain), as_bytes(CHUNK_AAD), *payload))
          << plain.size();
      EXPECT_EQ(decrypt_chunk(c.key, c.sealed), plain) << plain.size();

      auto [id, key] = chunk_id_and_key(kSecret.view(), plain);
      SealedChunk given = encrypt_chunk(plain, id, key);
      EXPECT_EQ(given.id, c.id);
      EXPECT_EQ(given.key, c.key);
      EXPECT_EQ(given.sealed, c.sealed) << plain.size();
      // Given back only after the last comparison, so that later chunks can take buffers holding
      // old ciphertext.
      give_buffer(std::move(c.sealed.ciphertext));
      give_buffer(std::move(given.sealed.ciphertext));
    }
  }
}

TEST(ChunkSeal, ParallelSealingEqualsSequential) {
  // Text around random data gives the pool both compressed and stored chunks, whose sealing takes
  // different amounts of work.
  Bytes data = concat(text_bytes(3 << 20), random_bytes(3 << 20, 6), text_bytes(1 << 20));
  const ChunkerConfig small{4096, 65536, 262144};
  auto spans = cdc_split(data, small);
  ASSERT_GT(spans.size(), 20u);
  Executor pool(4);
  auto parallel = encrypt_chunks(kSecret.view(), data, spans, pool);
  ASSERT_EQ(parallel.size(), spans.size());
  // Compared index by index, since workers may finish in any order but results must stay in span
  // order.
  for (std::size_t i = 0; i < spans.size(); ++i) {
    auto one =
        encrypt_chunk(kSecret.view(), ByteView(data).subspan(spans[i].offset, spans[i].length));
    EXPECT_EQ(parallel[i].id, one.id) << i;
    EXPECT_EQ(parallel[i].key, one.key) << i;
    EXPECT_EQ(parallel[i].sealed, one.sealed) << i;
  }
  EXPECT_TRUE(encrypt_chunks(kSecret.view(), {}, {}, pool).empty());

  // This call cuts the data itself, so its spans are checked against cdc_split before the chunks
  // are compared by index.
  auto both = split_and_seal(kSecret.view(), data, small, pool);
  EXPECT_EQ(both.spans, spans);
  ASSERT_EQ(both.chunks.size(), spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    EXPECT_EQ(both.chunks[i].id, parallel[i].id) << i;
    EXPECT_EQ(both.chunks[i].sealed, parallel[i].sealed) << i;
  }
  EXPECT_TRUE(split_and_seal(kSecret.view(), {}, small, pool).chunks.empty());
}

}  // namespace
}  // namespace velmora
