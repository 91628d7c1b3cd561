// Record encoding speed on a disk-state-sized record: 100,000 chunk
// references in 1,000 file nodes plus a placement per chunk. Prints MB/s of
// encoded bytes for encode_record and decode_record, and for a plain copy of
// the same number of bytes as the reference.

#include <benchmark/benchmark.h>

#include <cstring>
#include <unordered_map>
#include <vector>

#include "types/codec.hpp"
#include "types/ids.hpp"

namespace velmora {
namespace {

// Builds one large record in memory a single time and times three loops over its encoded form.
// Plain structs make up the record, and a codec overload beside each lists its fields, nesting
// from the whole state down to chunk references and fragment locations. Each benchmark calls
// state() before its loop, which keeps the building out of the measured time. The loops count
// encoded bytes, so their rates compare directly.
struct BenchChunkRef {
  ChunkId id;
  SymKey key;
  Nonce nonce;
  Commitment commitment;
  std::uint32_t plain_len = 0;
  std::uint32_t ct_len = 0;
};
template <class IO>
void codec(IO& io, BenchChunkRef& v) {
  io(v.id, v.key, v.nonce, v.commitment, v.plain_len, v.ct_len);
}

struct BenchFileNode {
  std::vector<BenchChunkRef> chunks;
  std::uint64_t size = 0;
};
template <class IO>
void codec(IO& io, BenchFileNode& v) {
  io(v.chunks, v.size);
}

struct BenchLoc {
  std::uint32_t store = 0;
  std::uint8_t index = 0;
};
template <class IO>
void codec(IO& io, BenchLoc& v) {
  io(v.store, v.index);
}

// The defaults give 4 + 2 = 6 fragments, the number of locations state() pushes per chunk.
struct BenchPlacement {
  std::uint8_t data = 4, parity = 2;
  std::vector<BenchLoc> frags;
  std::uint32_t ct_len = 0;
};
template <class IO>
void codec(IO& io, BenchPlacement& v) {
  io(v.data, v.parity, v.frags, v.ct_len);
}

struct BenchState {
  std::unordered_map<NodeId, BenchFileNode> nodes;
  std::unordered_map<ChunkId, BenchPlacement> placement;
  std::uint64_t next_snapshot_seq = 1;
};
template <class IO>
void codec(IO& io, BenchState& v) {
  io(v.nodes, v.placement, v.next_snapshot_seq);
}

const BenchState& state() {
  static const BenchState s = [] {
    BenchState s;
    std::uint32_t n = 0;
    for (std::uint32_t f = 0; f < 1000; ++f) {
      NodeId node;
      std::memcpy(node.hash.bytes.data(), &f, sizeof f);
      BenchFileNode& file = s.nodes[node];
      for (int c = 0; c < 100; ++c, ++n) {
        BenchChunkRef r;
        // n runs on across files, so chunk 5 of file 2 gets 205. Restarting it per file would
        // repeat the ids, and emplace would drop the repeats, leaving 100 placements in all.
        std::memcpy(r.id.hash.bytes.data(), &n, sizeof n);
        r.key.bytes.fill(static_cast<std::uint8_t>(n));
        r.plain_len = 1 << 20;
        r.ct_len = (1 << 20) + 16;
        file.chunks.push_back(r);
        file.size += r.plain_len;
        BenchPlacement p;
        // Fragments 0 to 5 alternate between stores 0 and 1. The 2u matters: i % 2 would be an
        // int, which braces refuse to narrow to the unsigned store field.
        for (std::uint8_t i = 0; i < 6; ++i) p.frags.push_back({i % 2u, i});
        p.ct_len = r.ct_len;
        s.placement.emplace(r.id, std::move(p));
      }
    }
    return s;
  }();
  return s;
}

void BM_EncodeRecord(benchmark::State& st) {
  const BenchState& s = state();
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto out = encode_record(s);
    bytes = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
  st.counters["record_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeRecord)->Unit(benchmark::kMillisecond);

void BM_DecodeRecord(benchmark::State& st) {
  Bytes in = *encode_record(state());
  for (auto _ : st) {
    // The decoded maps are destroyed at the end of each pass, so the time includes freeing them.
    auto back = decode_record<BenchState>(in);
    benchmark::DoNotOptimize(back->next_snapshot_seq);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * in.size()));
}
BENCHMARK(BM_DecodeRecord)->Unit(benchmark::kMillisecond);

// Reference: allocate and copy the same number of bytes.
void BM_CopySameBytes(benchmark::State& st) {
  Bytes in = *encode_record(state());
  for (auto _ : st) {
    Bytes out(in.size());
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * in.size()));
}
BENCHMARK(BM_CopySameBytes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
