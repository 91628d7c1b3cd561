#pragma once

// Synthetic chunk records for the state benchmarks: chunk n of 1 MiB with a
// 4 + 2 placement whose fragment keys live under `obj_prefix`. Every value is
// derived from n, so states built twice are equal.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "crypto/hash.hpp"
#include "fat/node.hpp"
#include "storage/router.hpp"

namespace velmora::bench {

// `backend_of(i)` names the store of fragment i.
template <class BackendOf>
std::pair<ChunkRef, PlacementEntry> synthetic_chunk(std::uint32_t n, const std::string& obj_prefix,
                                                    BackendOf backend_of) {
  ChunkRef r;
  std::memcpy(r.id.hash.bytes.data(), &n, sizeof n);
  r.key.bytes.fill(static_cast<std::uint8_t>(n));
  r.nonce.bytes.fill(static_cast<std::uint8_t>(n >> 8));
  r.commitment.bytes.fill(static_cast<std::uint8_t>(n >> 16));
  r.plain_len = 1 << 20;
  r.ct_len = (1 << 20) + 16;
  PlacementEntry entry;
  entry.ec = {4, 2};
  entry.ct_len = r.ct_len;
  for (std::uint16_t i = 0; i < 6; ++i) {
    char object[33];
    std::snprintf(object, sizeof object, "%08x%08x%016x", n, i, n * 6u + i);
    FragmentLoc loc;
    loc.index = i;
    loc.backend = backend_of(i);
    loc.object_key = obj_prefix + object;
    loc.frag_hash = hash(as_bytes(loc.object_key));
    entry.fragments.push_back(std::move(loc));
  }
  return {r, std::move(entry)};
}

}  // namespace velmora::bench
