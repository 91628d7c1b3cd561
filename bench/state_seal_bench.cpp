// Sealing a disk state of 10,000 and 100,000 chunks (100 chunks per file, one
// placement of 4 + 2 fragments per chunk): the record encoding alone, encoding
// plus sealing in place (what a full save does), the same through the
// library's seal and envelope (two more copies of the bytes), and opening plus
// decoding. Rates are MB/s of encoded state.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "bench/synthetic_chunks.hpp"
#include "core/records/disk_keys.hpp"
#include "core/records/formato.hpp"
#include "crypto/hash.hpp"
#include "crypto/seal.hpp"

namespace velmora {
namespace {

// The counter n runs on across files and ends both loops, so the last file may be short: 250
// chunks give /f0 and /f1 with 100 each and /f2 with 50, and 0 gives a state with no files.
DiskState make_state(std::uint32_t chunks) {
  DiskState s;
  const std::string disk = "disks/" + std::string(32, 'a') + "/obj/";
  std::uint32_t n = 0;
  for (std::uint32_t f = 0; n < chunks; ++f) {
    FileNode file;
    for (int c = 0; c < 100 && n < chunks; ++c, ++n) {
      auto [r, e] = bench::synthetic_chunk(
          n, disk, [](std::uint16_t i) { return "local-" + std::to_string(i); });
      file.size += r.plain_len;
      // Only e is moved here; r supplies the key and is still needed for the file's chunk list
      // below.
      s.placement.emplace(r.id, std::move(e));
      file.chunks.push_back(r);
    }
    (void)s.fat.put_file("/f" + std::to_string(f), std::move(file));
  }
  return s;
}

// Builds the state for a size on first request and keeps it for the process, since the library may
// call a benchmark function several times while choosing an iteration count. Inserting into a
// std::map leaves references to its elements valid, so a state handed out earlier survives the
// building of another size.
const DiskState& state(std::uint32_t chunks) {
  static std::map<std::uint32_t, DiskState> states;
  auto it = states.find(chunks);
  if (it == states.end()) it = states.emplace(chunks, make_state(chunks)).first;
  return it->second;
}

const SymKey kDiskKey = SymKey::from(Bytes(32, 0x42));
const DiskId kDiskId = DiskId::from(Bytes(16, 0x07));

void BM_EncodeOnly(benchmark::State& st) {
  // Fetched before the loop, so building the state is not timed.
  const DiskState& s = state(static_cast<std::uint32_t>(st.range(0)));
  std::size_t size = 0;
  for (auto _ : st) {
    auto bytes = encode_disk_state(s);
    size = bytes->size();
    benchmark::DoNotOptimize(bytes->data());
  }
  // size holds the last iteration's length: 10 iterations of 3,000,000 bytes count as 30,000,000.
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * size));
  st.counters["state_bytes"] = static_cast<double>(size);
}

void BM_EncodeAndSealInPlace(benchmark::State& st) {
  const DiskState& s = state(static_cast<std::uint32_t>(st.range(0)));
  std::size_t size = 0;
  for (auto _ : st) {
    auto sealed = seal_disk_state(s, kDiskKey.view(), kDiskId);
    size = sealed->size();
    benchmark::DoNotOptimize(sealed->data());
  }
  // Here size is the length of the sealed output, not of the encoding alone.
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * size));
  st.counters["sealed_bytes"] = static_cast<double>(size);
}

// The path without the in-place sealing, for comparison.
void BM_EncodeAndSealThroughCopies(benchmark::State& st) {
  const DiskState& s = state(static_cast<std::uint32_t>(st.range(0)));
  std::size_t size = 0;
  for (auto _ : st) {
    // Derived inside the loop, so each iteration pays for it, unlike in BM_OpenAndDecode.
    SymKey key = derive_state_key(kDiskKey.view(), kDiskId);
    auto plain = encode_disk_state(s);
    // The nonce is computed from the encoded bytes, so encoding has to come first.
    const SealedBlob blob =
        seal(key.view(), content_nonce(*plain), formato::aad(kDiskStateLabel, 1), *plain);
    auto sealed = formato::encode(1, blob);
    size = sealed->size();
    benchmark::DoNotOptimize(sealed->data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * size));
}

void BM_OpenAndDecode(benchmark::State& st) {
  const DiskState& s = state(static_cast<std::uint32_t>(st.range(0)));
  const Bytes sealed = *seal_disk_state(s, kDiskKey.view(), kDiskId);
  // Must come from the same disk key and id as the sealing above, or the blob would not open.
  const SymKey key = derive_state_key(kDiskKey.view(), kDiskId);
  for (auto _ : st) {
    auto plain = open_state_blob(sealed, key);
    auto back = decode_disk_state(*plain);
    benchmark::DoNotOptimize(back->placement.size());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * sealed.size()));
}

BENCHMARK(BM_EncodeOnly)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeAndSealInPlace)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeAndSealThroughCopies)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAndDecode)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora

// Defines main, so it stands outside the namespaces; the registrations above have run by then as
// static initialisers.
BENCHMARK_MAIN();
