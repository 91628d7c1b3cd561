#pragma once

// The keys of a disk, the metadata-store keys of its records, and the sealed
// forms of its state and journal records.
//
// A sealed record is stored as
//   "VLMR", u16 version 1, then the record encoding of a SealedBlob
//   (u32 algorithm, 12-byte nonce, 32-byte commitment, u64 length,
//   ciphertext with its 16-byte tag),
// the nonce being the first 12 bytes of the plaintext's BLAKE3 hash, so an
// unchanged record seals to the same bytes. The record is encoded once,
// straight into the buffer that is returned, and encrypted there in place:
// a state of many chunks costs no further copy. Opening decrypts straight
// from the stored bytes in the same way.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/records/core_error.hpp"
#include "core/records/disk_state.hpp"
#include "crypto/secret.hpp"
#include "storage/blob_store.hpp"
#include "types/bytes.hpp"
#include "types/codec.hpp"
#include "types/ids.hpp"

namespace velmora {

inline constexpr std::string_view kDiskKeyLabel = "velmora-disk-key-v1";
// Also the associated-data label of the sealed state.
inline constexpr std::string_view kDiskStateLabel = "velmora-disk-state-v1";
inline constexpr std::string_view kDiskJournalLabel = "velmora-disk-journal-v1";

// ---- keys ----------------------------------------------------------------

// subkey(user key, "velmora-disk-key-v1" ‖ dk ‖ disk id): 67 bytes of input.
// `dk` is the disk's 32-byte secret as stored under dk_object_key; fatal (as
// every 32-byte-key primitive) when the user key or dk is not 32 bytes.
SecretBytes derive_disk_key(const SecretBytes& user_key, ByteView dk, const DiskId& disk_id);

// subkey(disk key, "velmora-disk-state-v1" ‖ disk id): 37 bytes of input. The
// key of the sealed state and of every journal record; the caller wipes it.
SymKey derive_state_key(ByteView disk_key, const DiskId& disk_id);
inline SymKey derive_state_key(const SecretBytes& disk_key, const DiskId& disk_id) {
  return derive_state_key(disk_key.expose(), disk_id);
}

// The disk key of an existing disk, from the user key and "disks/{}/dk":
// 32 stored bytes give derive_disk_key; an absent record (NotFound only) or
// one of another length gives a copy of the user key (disks made before the
// per-disk secret existed). Any other storage error (offline, backend, ...)
// is returned as CoreError::Storage: it says nothing about the key, and
// guessing one would turn it into a wrong-key failure of the state.
CoreResult<SecretBytes> load_disk_key(const SecretBytes& user_key, const DiskId& disk_id,
                                      BlobStore& meta);

// ---- metadata-store keys ----------------------------------------------------

// "disks/{32 hex}/dk"
std::string dk_object_key(const DiskId& disk_id);
// "disks/{32 hex}/state"
std::string state_object_key(const DiskId& disk_id);
// "disks/{32 hex}/jrnl/"
std::string journal_prefix(const DiskId& disk_id);
// The prefix followed by n in decimal, zero-padded to 20 digits, so that the
// keys sort in record order.
std::string journal_record_key(const DiskId& disk_id, std::uint64_t n);

// ---- sealing -----------------------------------------------------------------

namespace sealed_record {
// Envelope header, algorithm, nonce, commitment, ciphertext length.
inline constexpr std::size_t kPrefixSize = 6 + 4 + 12 + 32 + 8;
inline constexpr std::size_t kTagSize = 16;

// Seals in place: `buf` holds kPrefixSize bytes of room, then the
// `plain_len` bytes of plaintext, then kTagSize bytes of room. Writes the
// header and the blob fields, encrypts the plaintext where it lies and puts
// the tag after it; `buf` is then the stored record.
// A zeroed buffer of `size` bytes. A large one is asked for in huge pages
// where the system offers them: a state of many chunks is tens of megabytes,
// and touching it 4 KiB at a time costs more than encoding it.
Bytes make_buffer(std::size_t size);

void seal_in_place(Bytes& buf, std::size_t plain_len, const SymKey& state_key,
                   std::string_view label);

// The previous data format of the disk state, which older releases wrote: the
// same buffer sealed with the bare label as associated data, then stripped of
// the envelope header, so the record encoding of the SealedBlob is all that
// is stored.
void seal_in_place_previous_format(Bytes& buf, std::size_t plain_len, const SymKey& state_key,
                                   std::string_view label);
}  // namespace sealed_record

// The stored record of any value with a record encoding (DiskState,
// StateDelta, or a caller's own struct whose codec writes the same fields
// from references, to seal an engine's state without copying it first),
// sealed under the state key with `label` (kDiskStateLabel or
// kDiskJournalLabel) bound into the associated data with the envelope's
// magic and version. An encoding failure gives CoreError::StateSerde.
template <class Record>
CoreResult<Bytes> seal_record(const Record& record, const SymKey& state_key,
                              std::string_view label) {
  Encoder<SizeSink> sizer{SizeSink{}};
  codec(sizer, const_cast<Record&>(record));
  const std::uint64_t n = sizer.sink().size;
  constexpr std::size_t extra = sealed_record::kPrefixSize + sealed_record::kTagSize;
  if (sizer.sink().overflow || n > SIZE_MAX / 2 - extra)
    return std::unexpected(CoreError(CodecError{"record too large to encode"}));
  Bytes buf = sealed_record::make_buffer(static_cast<std::size_t>(n) + extra);
  Encoder<WriteSink> writer{WriteSink{buf.data() + sealed_record::kPrefixSize}};
  codec(writer, const_cast<Record&>(record));
  sealed_record::seal_in_place(buf, static_cast<std::size_t>(n), state_key, label);
  return buf;
}

// The stored record of an already encoded plaintext (one copy of it).
Bytes seal_encoded(ByteView plaintext, const SymKey& state_key, std::string_view label);
// The same in the previous data format (sealed_record::seal_in_place_previous_format).
Bytes seal_encoded_previous_format(ByteView plaintext, const SymKey& state_key, std::string_view label);

// The stored form of a disk state / journal record; derive the state key
// from the disk key and id, and wipe it before returning.
CoreResult<Bytes> seal_disk_state(const DiskState& state, ByteView disk_key, const DiskId& disk_id);
CoreResult<Bytes> seal_state_delta(const StateDelta& delta, ByteView disk_key,
                                   const DiskId& disk_id);

// ---- opening -----------------------------------------------------------------

// The encoded DiskState inside a stored state record (decode it with
// decode_disk_state). CoreError::Format for an envelope this release does not
// read (fewer than 4 bytes or another magic: Unrecognised; "VLMR" and 4-5
// bytes: Truncated; version 0: Unsupported; 2 and up: Newer);
// CoreError::StateSerde when the SealedBlob does not decode; CoreError::Crypto
// (CommitmentMismatch, AeadFailed) for a wrong key or damaged contents.
// Bytes without the envelope that open as a state in the previous data format
// are read too, with `previous_format` (when given) set; it is cleared for the
// current format. Bytes that open in neither give the envelope's error.
CoreResult<WipedBytes> open_state_blob(ByteView bytes, const SymKey& state_key,
                                       bool* previous_format = nullptr);

// One journal record, opened under the state key derived from the disk key
// and id (wiped before returning) with the journal label, and decoded. Errors
// as open_state_blob's; a StateDelta that does not decode gives StateSerde.
// `repaired` counts the strings repaired in it (decode_state_delta).
CoreResult<StateDelta> open_journal_record(ByteView bytes, ByteView disk_key, const DiskId& disk_id,
                                           std::uint64_t* repaired = nullptr);
inline CoreResult<StateDelta> open_journal_record(ByteView bytes, const SecretBytes& disk_key,
                                                  const DiskId& disk_id,
                                                  std::uint64_t* repaired = nullptr) {
  return open_journal_record(bytes, disk_key.expose(), disk_id, repaired);
}

// The plaintext of a stored record under the state key and label; what both
// openers share. Errors as open_state_blob's.
CoreResult<WipedBytes> open_sealed_record(ByteView bytes, const SymKey& state_key,
                                          std::string_view label);

// ---- sizes -------------------------------------------------------------------

// The bytes the placed fragments occupy: over every entry
// (d + parity) × ⌈ct_len / d⌉ with d the data count, 1 when it is 0.
std::uint64_t placement_stored_bytes(const PlacementMap& placement);

}  // namespace velmora
