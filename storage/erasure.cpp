/*
 * Splits a sealed chunk into equal data fragments plus parity fragments, and rebuilds the chunk
 * from enough of them, with arithmetic over GF(2^8). Encoding and decoding derive the same matrix
 * from the shape alone, so a fragment's index is all that ties it to its row. The encoder keeps
 * its tables in a cache shared between threads, while the decoder works out its own for each
 * pattern of loss. A separate keyless-looking step hashes a fragment together with a caller's
 * value into 64 bits.
 */
#include "storage/erasure.hpp"

#include <isa-l/erasure_code.h>

#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "crypto/hash.hpp"
#include "storage/buffer_pool.hpp"

namespace velmora {

namespace {

// Matrix row r is built from the field element r, and a byte has 256 of them; a row 256 would wrap
// to 0 and repeat row 0.
constexpr std::size_t kMaxFragments = 256;

std::uint8_t gf_pow(std::uint8_t base, unsigned exp) {
  std::uint8_t out = 1;  // 0^0 = 1
  for (unsigned i = 0; i < exp; ++i) out = gf_mul(out, base);
  return out;
}

// Encoding tables of the parity rows, built once per shape.
struct EncodeTables {
  std::vector<std::uint8_t> gftbls;
};

// Needs a shape that rs_coding_matrix accepts, which rs_encode checks first. The lock is held
// while building, so threads asking for the same new shape build it once. Entries stay for the
// life of the process.
std::shared_ptr<const EncodeTables> encode_tables(std::uint8_t data, std::uint8_t parity) {
  static std::mutex mutex;
  static std::map<std::pair<int, int>, std::shared_ptr<const EncodeTables>> cache;
  std::lock_guard lock(mutex);
  auto& slot = cache[{data, parity}];
  if (!slot) {
    auto matrix = rs_coding_matrix(data, parity);
    auto tables = std::make_shared<EncodeTables>();
    tables->gftbls.resize(std::size_t{32} * data * parity);
    // The first data * data coefficients are the identity rows and are skipped. For 4+2 the parity
    // rows start at byte 16 of 24, and their tables take 32 * 4 * 2 = 256 bytes.
    ec_init_tables(data, parity, matrix.data() + std::size_t{data} * data, tables->gftbls.data());
    slot = std::move(tables);
  }
  return slot;
}

StorageError too_many(std::size_t total) {
  return StorageError::erasure("too many shards: " + std::to_string(total) + " (at most " +
                               std::to_string(kMaxFragments) + ")");
}

}  // namespace

// Computes M = V * T^-1, where V[r][c] = r^c. The top k rows become the identity, so data
// fragments are plain slices of the input, and any k rows stay invertible, so any k fragments are
// enough. An unusable shape gives an empty vector.
std::vector<std::uint8_t> rs_coding_matrix(std::uint8_t data, std::uint8_t parity) {
  const std::size_t k = data;
  const std::size_t n = k + parity;
  if (k == 0 || n > kMaxFragments) return {};
  std::vector<std::uint8_t> v(n * k);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < k; ++c)
      v[r * k + c] = gf_pow(static_cast<std::uint8_t>(r), static_cast<unsigned>(c));
  // T is the top square of V; its rows are distinct field elements, so it is
  // invertible for every shape of at most 256 rows.
  std::vector<std::uint8_t> t(v.begin(), v.begin() + k * k);
  std::vector<std::uint8_t> t_inv(k * k);
  // The inversion overwrites its input, hence the copy in t: V is still needed whole for the
  // product below.
  if (gf_invert_matrix(t.data(), t_inv.data(), static_cast<int>(k)) != 0) return {};
  std::vector<std::uint8_t> m(n * k, 0);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < k; ++c) {
      std::uint8_t sum = 0;
      // Addition in GF(2^8) is XOR.
      for (std::size_t j = 0; j < k; ++j) sum ^= gf_mul(v[r * k + j], t_inv[j * k + c]);
      m[r * k + c] = sum;
    }
  return m;
}

StorageResult<std::vector<Fragment>> rs_encode(ByteView sealed, std::uint8_t data,
                                               std::uint8_t parity) {
  if (data == 0) return std::unexpected(StorageError::invalid_input());
  const std::size_t total = std::size_t{data} + parity;
  // Rounded up: 10 bytes over 4 fragments give shards of 3, the last holding 1 byte and 2 zeros.
  // Empty input still gets shards of one zero byte.
  std::size_t shard = (sealed.size() + data - 1) / data;
  if (shard == 0) shard = 1;
  if (parity > 0 && total > kMaxFragments) return std::unexpected(too_many(total));
  if (shard > static_cast<std::size_t>(INT_MAX))
    return std::unexpected(StorageError::erasure("shard too large"));

  std::vector<Fragment> out(total);
  for (std::size_t i = 0; i < data; ++i) {
    out[i].index = static_cast<std::uint16_t>(i);
    // Both ends are clamped because whole fragments can lie past the input: 5 bytes over 4 give
    // shards of 2, and the last fragment starts and ends at 5, all padding.
    const std::size_t begin = std::min(i * shard, sealed.size());
    const std::size_t end = std::min(begin + shard, sealed.size());
    // One copy into an (often kept) buffer; only the tail the chunk does not
    // reach is zeroed, the padding of the last fragments.
    out[i].bytes = take_buffer_for_overwrite(shard);
    if (end > begin) std::memcpy(out[i].bytes.data(), sealed.data() + begin, end - begin);
    if (end - begin < shard) std::memset(out[i].bytes.data() + (end - begin), 0, shard - (end - begin));
  }
  if (parity == 0) return out;

  std::vector<std::uint8_t*> sources(data), targets(parity);
  for (std::size_t i = 0; i < data; ++i) sources[i] = out[i].bytes.data();
  for (std::size_t p = 0; p < parity; ++p) {
    out[data + p].index = static_cast<std::uint16_t>(data + p);
    // Every byte is written by the coder.
    out[data + p].bytes = take_buffer_for_overwrite(shard);
    targets[p] = out[data + p].bytes.data();
  }
  auto tables = encode_tables(data, parity);
  ec_encode_data(static_cast<int>(shard), data, parity,
                 const_cast<std::uint8_t*>(tables->gftbls.data()), sources.data(), targets.data());
  return out;
}

// Fragments may come in any order. The padding is not recorded in them, so ct_len is what cuts it
// off, as an upper bound on the result.
StorageResult<Bytes> rs_reconstruct(std::span<const std::optional<Fragment>> fragments,
                                    std::uint8_t data, std::uint8_t parity, std::uint64_t ct_len) {
  if (data == 0) return std::unexpected(StorageError::invalid_input());
  const std::size_t k = data;
  const std::size_t total = k + parity;
  std::vector<const Bytes*> slots(total, nullptr);
  std::size_t filled = 0;
  for (const auto& f : fragments) {
    // Absent entries, indices outside the shape and repeats are skipped, the first of an index
    // winning, so filled counts distinct fragments.
    if (!f || f->index >= total || slots[f->index]) continue;
    slots[f->index] = &f->bytes;
    ++filled;
  }
  if (filled < k) return std::unexpected(StorageError::not_enough_fragments());

  auto concat_data = [&](const std::vector<const Bytes*>& parts) {
    std::size_t len = 0;
    for (std::size_t i = 0; i < k; ++i) len += parts[i]->size();
    // With four shards of 3 and ct_len 10, the copy below takes 3, 3, 3 and 1.
    if (len > ct_len) len = static_cast<std::size_t>(ct_len);
    // A kept buffer when one fits: the sealed chunk is opened in it and read
    // from it, and fresh pages for each chunk cost more than all of that.
    Bytes out = take_buffer_for_overwrite(len);
    std::size_t filled = 0;
    for (std::size_t i = 0; i < k && filled < len; ++i) {
      const std::size_t take = std::min(parts[i]->size(), len - filled);
      if (take != 0) std::memcpy(out.data() + filled, parts[i]->data(), take);
      filled += take;
    }
    return out;
  };

  if (parity == 0) {
    for (std::size_t i = 0; i < k; ++i)
      if (!slots[i]) return std::unexpected(StorageError::not_enough_fragments());
    return concat_data(slots);
  }

  if (total > kMaxFragments) return std::unexpected(too_many(total));
  std::size_t shard = 0;
  for (const Bytes* s : slots) {
    if (!s) continue;
    if (shard == 0) shard = s->size();
    if (s->size() != shard)
      return std::unexpected(StorageError::erasure("fragments of unequal length"));
  }
  if (shard == 0) return std::unexpected(StorageError::erasure("empty fragment"));
  if (shard > static_cast<std::size_t>(INT_MAX))
    return std::unexpected(StorageError::erasure("shard too large"));

  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < k; ++i)
    if (!slots[i]) missing.push_back(i);
  // With every data fragment held, joining them is enough and parity is not read.
  if (missing.empty()) return concat_data(slots);

  // The first k fragments held, in index order, and the rows of M that made them.
  const auto m = rs_coding_matrix(data, parity);
  // For 4+2 with fragment 1 lost, this picks 0, 2, 3 and 4: the lowest indices first, so parity
  // only fills the gaps.
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < total && chosen.size() < k; ++i)
    if (slots[i]) chosen.push_back(i);
  std::vector<std::uint8_t> b(k * k), b_inv(k * k);
  for (std::size_t r = 0; r < k; ++r) std::memcpy(&b[r * k], &m[chosen[r] * k], k);
  if (gf_invert_matrix(b.data(), b_inv.data(), static_cast<int>(k)) != 0)
    return std::unexpected(StorageError::erasure("singular decoding matrix"));

  // Data fragment d is row d of B^-1 applied to the chosen fragments.
  std::vector<std::uint8_t> rows(missing.size() * k);
  // Only the lost rows are computed; the data fragments held are used as they are.
  for (std::size_t r = 0; r < missing.size(); ++r)
    std::memcpy(&rows[r * k], &b_inv[missing[r] * k], k);
  std::vector<std::uint8_t> gftbls(32 * k * missing.size());
  ec_init_tables(static_cast<int>(k), static_cast<int>(missing.size()), rows.data(), gftbls.data());
  std::vector<std::uint8_t*> sources(k);
  for (std::size_t r = 0; r < k; ++r)
    sources[r] = const_cast<std::uint8_t*>(slots[chosen[r]]->data());
  std::vector<Bytes> rebuilt(missing.size());
  std::vector<std::uint8_t*> targets(missing.size());
  for (std::size_t r = 0; r < missing.size(); ++r) {
    rebuilt[r] = take_buffer_for_overwrite(shard);
    targets[r] = rebuilt[r].data();
  }
  ec_encode_data(static_cast<int>(shard), static_cast<int>(k), static_cast<int>(missing.size()),
                 gftbls.data(), sources.data(), targets.data());
  // From here slots points into rebuilt, so the join must copy the bytes out before those buffers
  // are given back.
  for (std::size_t r = 0; r < missing.size(); ++r) slots[missing[r]] = &rebuilt[r];
  Bytes out = concat_data(slots);
  // Rebuilt fragments are ciphertext: kept for the next chunk.
  for (Bytes& b : rebuilt) give_buffer(std::move(b));
  return out;
}

std::uint64_t fragment_hash(ByteView value32, ByteView bytes) {
  Blake3Hasher h;
  h.update(value32);
  h.update(bytes);
  const Hash digest = h.finalize();
  std::uint64_t out = 0;
  // Takes the first eight digest bytes as little-endian whatever the machine's byte order: a
  // digest starting 01 02 and then six zeros gives 0x0201.
  for (int i = 7; i >= 0; --i) out = (out << 8) | digest.bytes[static_cast<std::size_t>(i)];
  return out;
}

}  // namespace velmora
