/*
 * Derives the keys of a disk, names its objects in the metadata store, and seals and opens its
 * state and journal records. The user key and the stored dk give the disk key, which gives one
 * state key for both sorts of record; the label in the associated data keeps the two apart.
 * Sealing works inside a single buffer laid out as prefix, plaintext and tag, and the two data
 * formats share the code that fills it. Opening runs the other way, through envelope, blob fields,
 * commitment and decryption, into a buffer that wipes itself. Only the state opener falls back to
 * the previous format.
 */
#include "core/records/disk_keys.hpp"

#include <string.h>
#include <sys/mman.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "core/records/formato.hpp"
#include "crypto/hash.hpp"
#include "crypto/random.hpp"
#include "crypto/seal.hpp"

namespace velmora {

namespace {

// Wipes an ordinary copy of secret bytes on every path out of a scope.
template <class T>
struct WipeOnExit {
  // Held by reference, so the guard has to be declared after the buffer it wipes: destructors run
  // in reverse order, and the buffer is then still alive. explicit_bzero is used because a plain
  // memset before the end of a lifetime may be optimised away.
  T& value;
  ~WipeOnExit() { explicit_bzero(value.data(), value.size()); }
};

std::string disk_prefix(const DiskId& disk_id) { return "disks/" + hex_id16(disk_id); }

}  // namespace

// ---- keys ----------------------------------------------------------------

SecretBytes derive_disk_key(const SecretBytes& user_key, ByteView dk, const DiskId& disk_id) {
  require_key32(user_key.expose());
  // The fixed 32-byte copy from dk below relies on this check.
  require_key32(dk);
  std::array<std::uint8_t, kDiskKeyLabel.size() + 32 + DiskId::size> input;
  // 19 label bytes + 32 + 16. The parts are joined without separators, so their fixed lengths keep
  // the layout unambiguous; a label of another length would change every derived key and stops the
  // build here.
  static_assert(sizeof(input) == 67);
  // Set up before dk is copied in, so no exit can leave the secret on the stack.
  WipeOnExit<decltype(input)> wipe_input{input};
  std::memcpy(input.data(), kDiskKeyLabel.data(), kDiskKeyLabel.size());
  std::memcpy(input.data() + kDiskKeyLabel.size(), dk.data(), 32);
  std::memcpy(input.data() + kDiskKeyLabel.size() + 32, disk_id.data(), DiskId::size);
  SymKey key = subkey(user_key.expose(), ByteView(input));
  SecretBytes out = SecretBytes::from_key(key);
  // The result has to be built before this wipe, which clears the local copy of the key.
  key.wipe();
  return out;
}

// The input here is only a public label and the disk id, so unlike in derive_disk_key it needs no
// wiping.
SymKey derive_state_key(ByteView disk_key, const DiskId& disk_id) {
  require_key32(disk_key);
  std::array<std::uint8_t, kDiskStateLabel.size() + DiskId::size> input;
  static_assert(sizeof(input) == 37);
  std::memcpy(input.data(), kDiskStateLabel.data(), kDiskStateLabel.size());
  std::memcpy(input.data() + kDiskStateLabel.size(), disk_id.data(), DiskId::size);
  return subkey(disk_key, ByteView(input));
}

CoreResult<SecretBytes> load_disk_key(const SecretBytes& user_key, const DiskId& disk_id,
                                      BlobStore& meta) {
  auto dk = meta.get(dk_object_key(disk_id));
  if (!dk) {
    if (dk.error().kind() == StorageError::Kind::NotFound) return user_key.clone();
    return std::unexpected(CoreError(dk.error()));
  }
  // Covers both returns below, including the one for a secret of the wrong length. The derived key
  // is computed before the guard's destructor runs.
  WipeOnExit<Bytes> wipe_dk{*dk};
  if (dk->size() != 32) return user_key.clone();
  return derive_disk_key(user_key, *dk, disk_id);
}

// ---- metadata-store keys ----------------------------------------------------

std::string dk_object_key(const DiskId& disk_id) { return disk_prefix(disk_id) + "/dk"; }
std::string state_object_key(const DiskId& disk_id) { return disk_prefix(disk_id) + "/state"; }
std::string journal_prefix(const DiskId& disk_id) { return disk_prefix(disk_id) + "/jrnl/"; }

std::string journal_record_key(const DiskId& disk_id, std::uint64_t n) {
  // The largest 64-bit value, 18446744073709551615, has exactly 20 digits, so 20 plus the
  // terminator holds every n without truncation.
  char digits[21];
  std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(n));
  return journal_prefix(disk_id) + digits;
}

// ---- sealing -----------------------------------------------------------------

namespace sealed_record {

// The order matters: reserve allocates without writing, the huge-page advice is given, and only
// then does resize zero the memory and touch its pages. Advice given after the zeroing would come
// when small pages already back the buffer.
Bytes make_buffer(std::size_t size) {
  Bytes buf;
  buf.reserve(size);
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  // From 4 MiB up, the allocation holds at least one whole aligned 2 MiB page wherever it starts.
  if (size >= 2 * kHuge) {
    // Only the whole huge pages inside the allocation; nothing is touched yet.
    const auto begin = reinterpret_cast<std::uintptr_t>(buf.data());
    // The start is rounded up and the end down, so memory outside the buffer is not advised. For
    // example, 4 MiB starting 16 bytes past a 2 MiB boundary leaves exactly one huge page between
    // first and last.
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (begin + size) & ~(kHuge - 1);
    // The result is ignored because this is only a hint: if it is refused, the buffer works with
    // ordinary pages.
    if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  // Stays within the reserved capacity, so the buffer does not move away from the advised range.
  buf.resize(size);
  return buf;
}

namespace {

// The sealed blob's fields after the format header: algorithm, nonce,
// commitment and ciphertext length, then the ciphertext sealed in place.
// `fields` points where the algorithm goes; the plaintext lies at
// kPrefixSize in `buf` in both formats.
void seal_fields(Bytes& buf, std::uint8_t* fields, std::size_t plain_len, const SymKey& state_key,
                 ByteView aad) {
  std::uint8_t* const plain = buf.data() + kPrefixSize;
  // Has to be computed before the encryption below, which overwrites the plaintext it is taken
  // from.
  const Nonce nonce = content_nonce(ByteView(plain, plain_len));
  const Commitment commitment = key_commitment(state_key.view(), nonce);
  const auto alg = static_cast<std::uint32_t>(AeadAlg::Aes256GcmSiv);
  // The stored length includes the tag: 9 bytes of plaintext give 25.
  const std::uint64_t ct_len = plain_len + kTagSize;
  std::uint8_t* p = fields;
  std::memcpy(p, &alg, sizeof alg);
  p += sizeof alg;
  std::memcpy(p, nonce.data(), Nonce::size);
  p += Nonce::size;
  std::memcpy(p, commitment.data(), Commitment::size);
  p += Commitment::size;
  std::memcpy(p, &ct_len, sizeof ct_len);
  // This is the crypto layer's overload on raw pointers, not the record-level function of the same
  // name. It needs the kTagSize bytes of room after the plaintext.
  seal_in_place(state_key.view(), nonce, aad, plain, plain_len);
}

// The sealing code writes through raw pointers, so the buffer must have the exact size: 9 bytes of
// plaintext need 62 + 9 + 16 = 87. Any other size is fatal and not a returned error.
void check_size(const Bytes& buf, std::size_t plain_len) {
  if (buf.size() != kPrefixSize + plain_len + kTagSize)
    crypto_fatal("sigillo di un record", "buffer di dimensione errata");
}

}  // namespace

void seal_in_place(Bytes& buf, std::size_t plain_len, const SymKey& state_key,
                   std::string_view label) {
  check_size(buf, plain_len);
  // The same bytes as formato::encode(1, SealedBlob{...}).
  const formato::Header header = formato::header(formato::kVersion);
  std::memcpy(buf.data(), header.data(), header.size());
  // Binding the label and version here makes a state record fail authentication when opened as a
  // journal record, although both use the same key.
  const Bytes aad = formato::aad(label, formato::kVersion);
  seal_fields(buf, buf.data() + header.size(), plain_len, state_key, aad);
}

// The first six bytes stay unused while sealing, so that the plaintext sits at kPrefixSize as
// seal_fields expects, and are removed at the end. Nine bytes of plaintext become 81 stored bytes
// instead of 87.
void seal_in_place_previous_format(Bytes& buf, std::size_t plain_len, const SymKey& state_key,
                                   std::string_view label) {
  check_size(buf, plain_len);
  // No envelope: the bare label is the associated data.
  seal_fields(buf, buf.data() + formato::kHeaderSize, plain_len, state_key, as_bytes(label));
  // Rare (only disks not converted yet): one move of the whole record.
  buf.erase(buf.begin(), buf.begin() + formato::kHeaderSize);
}

}  // namespace sealed_record

Bytes seal_encoded_previous_format(ByteView plaintext, const SymKey& state_key, std::string_view label) {
  Bytes buf = sealed_record::make_buffer(sealed_record::kPrefixSize + plaintext.size() +
                                         sealed_record::kTagSize);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!plaintext.empty())
    std::memcpy(buf.data() + sealed_record::kPrefixSize, plaintext.data(), plaintext.size());
  sealed_record::seal_in_place_previous_format(buf, plaintext.size(), state_key, label);
  return buf;
}

Bytes seal_encoded(ByteView plaintext, const SymKey& state_key, std::string_view label) {
  Bytes buf = sealed_record::make_buffer(sealed_record::kPrefixSize + plaintext.size() +
                                         sealed_record::kTagSize);
  if (!plaintext.empty())
    std::memcpy(buf.data() + sealed_record::kPrefixSize, plaintext.data(), plaintext.size());
  sealed_record::seal_in_place(buf, plaintext.size(), state_key, label);
  return buf;
}

namespace {
template <class Record>
CoreResult<Bytes> seal_under_disk_key(const Record& record, ByteView disk_key,
                                      const DiskId& disk_id, std::string_view label) {
  SymKey state_key = derive_state_key(disk_key, disk_id);
  // An encoding failure stays in the result and does not return early, so the key is wiped on that
  // path too.
  auto out = seal_record(record, state_key, label);
  state_key.wipe();
  return out;
}
}  // namespace

CoreResult<Bytes> seal_disk_state(const DiskState& state, ByteView disk_key,
                                  const DiskId& disk_id) {
  return seal_under_disk_key(state, disk_key, disk_id, kDiskStateLabel);
}

CoreResult<Bytes> seal_state_delta(const StateDelta& delta, ByteView disk_key,
                                   const DiskId& disk_id) {
  return seal_under_disk_key(delta, disk_key, disk_id, kDiskJournalLabel);
}

// ---- opening -----------------------------------------------------------------

namespace {

// A SealedBlob's record encoding opened under the key with the associated
// data. Its fields are read as its record decoding reads them (same checks,
// same texts), but the ciphertext stays a view into the input: a large state
// is decrypted straight from the stored bytes.
CoreResult<WipedBytes> open_sealed_payload(ByteView payload, const SymKey& state_key, ByteView aad) {
  Decoder dec(payload);
  AeadAlg alg{};
  Nonce nonce;
  Commitment commitment;
  dec(alg, nonce, commitment);
  const std::uint64_t ct_len = dec.count();
  // A length beyond the remaining input is refused before it is used to size anything. An earlier
  // decoding error is kept, since this one is raised only while the decoder is still ok.
  if (dec.ok() && dec.remaining() < ct_len) dec.fail_eof();
  const std::uint8_t* ct = dec.take(static_cast<std::size_t>(ct_len));
  // One check covers all the reads above; the fields and the ciphertext pointer are used only
  // after it.
  if (!dec.ok()) return std::unexpected(CoreError(dec.error()));

  // The commitment is checked before anything is decrypted.
  const std::size_t n = ct_len < sealed_record::kTagSize
                            ? 0
                            : static_cast<std::size_t>(ct_len) - sealed_record::kTagSize;
  // The plaintext is wiped when the caller has decoded it.
  WipedBytes plain(sealed_record::make_buffer(n));
  // Takes the ciphertext with its tag and writes only the plaintext: 25 stored bytes need 9 of
  // room. For a ciphertext shorter than the tag, the size above is 0 and the subtraction does not
  // wrap.
  auto opened = open_into(state_key.view(), nonce, commitment, aad,
                          ByteView(ct, static_cast<std::size_t>(ct_len)), plain.data());
  if (!opened) return std::unexpected(CoreError(opened.error()));
  return plain;
}

}  // namespace

CoreResult<WipedBytes> open_sealed_record(ByteView bytes, const SymKey& state_key,
                                          std::string_view label) {
  auto payload = formato::parse(bytes);
  if (!payload) return std::unexpected(CoreError(payload.error()));
  return open_sealed_payload(*payload, state_key, formato::aad(label, formato::kVersion));
}

CoreResult<WipedBytes> open_state_blob(ByteView bytes, const SymKey& state_key, bool* previous_format) {
  // Cleared first, so the flag also reads false after a failure.
  if (previous_format) *previous_format = false;
  auto payload = formato::parse(bytes);
  // Only Unrecognised can mean the previous format. Truncated, Unsupported and Newer are reported
  // for bytes that do start with the magic, and are returned as they are.
  if (!payload && payload.error().kind() == FormatoError::Unrecognised) {
    // No envelope: a state sealed in the previous data format opens under the
    // bare label; anything else keeps the envelope's own error.
    auto older = open_sealed_payload(bytes, state_key, as_bytes(kDiskStateLabel));
    // The inner error is dropped, so an old state under the wrong key reads as Unrecognised, not
    // as a crypto error.
    if (!older) return std::unexpected(CoreError(payload.error()));
    if (previous_format) *previous_format = true;
    return older;
  }
  if (!payload) return std::unexpected(CoreError(payload.error()));
  return open_sealed_payload(*payload, state_key, formato::aad(kDiskStateLabel, formato::kVersion));
}

CoreResult<StateDelta> open_journal_record(ByteView bytes, ByteView disk_key, const DiskId& disk_id,
                                           std::uint64_t* repaired) {
  SymKey state_key = derive_state_key(disk_key, disk_id);
  auto plain = open_sealed_record(bytes, state_key, kDiskJournalLabel);
  // Wiped before the result is looked at, so that the error path is covered as well.
  state_key.wipe();
  if (!plain) return std::unexpected(plain.error());
  auto delta = decode_state_delta(*plain, repaired);
  if (!delta) return std::unexpected(CoreError(delta.error()));
  return std::move(*delta);
}

// ---- sizes -------------------------------------------------------------------

std::uint64_t placement_stored_bytes(const PlacementMap& placement) {
  std::uint64_t total = 0;
  for (const auto& [id, entry] : placement) {
    // A data count of 0 is taken as 1, which also avoids a division by zero.
    const std::uint64_t d = entry.ec.data == 0 ? 1 : entry.ec.data;
    // Rounds up by testing the remainder, since adding d - 1 first could overflow for a length
    // near the 64-bit limit. With ct_len 10 and d 4 this is 2 + 1 = 3, and with parity 2 the entry
    // adds 6 × 3 = 18.
    const std::uint64_t per_fragment = entry.ct_len / d + (entry.ct_len % d != 0 ? 1 : 0);
    total += (d + entry.ec.parity) * per_fragment;
  }
  return total;
}

}  // namespace velmora
