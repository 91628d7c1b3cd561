#pragma once

// The core's one error value: every account, catalog, disk-engine and
// file-engine operation returns its result or a CoreError. It carries the
// errors of the layers below unchanged and adds the core's own conditions.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "core/records/formato.hpp"
#include "crypto/error.hpp"
#include "fat/node.hpp"
#include "storage/error.hpp"
#include "types/codec.hpp"
#include "types/error.hpp"
#include "types/result.hpp"

namespace velmora {

struct CoreErrorKindList {
  // Unscoped so that callers write CoreError::BadPassword.
  enum Kind : std::uint8_t {
    Fat = 0,
    Storage = 1,
    MissingPlacement = 2,
    StateSerde = 3,
    Format = 4,
    Crypto = 5,
    BadPassword = 6,
    NoAccount = 7,
    AccountExists = 8,
    DiskNotFound = 9,
    DiskExists = 10,
    DescriptionTooLong = 11,
    NoBackendFactory = 12,
    InsufficientBackends = 13,
    TrashEntryNotFound = 14,
    SnapshotNotFound = 15,
    VersionNotFound = 16,
  };
};

// MissingPlacement for chunks waiting for their upload whose only copy, in
// the on-disk cache, is gone: how many, for a clearer text than the bare kind's.
struct MissingStagedChunks {
  std::uint64_t count = 0;
  friend bool operator==(const MissingStagedChunks&, const MissingStagedChunks&) = default;
};

// A lower layer's error, the text of StateSerde, the count of missing staged
// chunks, or a kind of the core's own (which carries nothing).
using CoreErrorPayload = std::variant<CoreErrorKindList::Kind, FatError, StorageError, FormatoError,
                                      CryptoError, std::string, MissingStagedChunks>;

struct CoreErrorKinds : CoreErrorKindList {
  // The payload's alternative is the kind.
  static Kind kind_of(const CoreErrorPayload& payload);
};

class CoreError : public ErrorValue<CoreErrorKinds, CoreErrorPayload> {
 public:
  // The longest disk description, in characters.
  static constexpr std::size_t kMaxDescriptionChars = 200;

  // A condition of the core's own (CoreError::DiskNotFound, ...). Fat,
  // Storage, Format, Crypto and StateSerde are built from their payload; given
  // here they carry none.
  CoreError(Kind kind) : ErrorValue(kind) {}  // NOLINT: implicit on purpose

  // The conversions of a lower layer's error, all implicit so that results
  // pass upward with a plain return.
  CoreError(FatError e) : ErrorValue(e) {}                 // NOLINT
  CoreError(StorageError e) : ErrorValue(std::move(e)) {}  // NOLINT
  CoreError(FormatoError e) : ErrorValue(e) {}             // NOLINT
  CoreError(CryptoError e) : ErrorValue(e) {}              // NOLINT
  // A record encoding failure: StateSerde with the encoder's text.
  CoreError(const CodecError& e) : ErrorValue(e.display()) {}  // NOLINT

  // StateSerde with a text of the caller's (validation messages).
  static CoreError state_serde(std::string text) {
    CoreError e(StateSerde);
    e.payload() = std::move(text);
    return e;
  }

  // MissingPlacement naming how many pending chunks have no local copy.
  static CoreError missing_staged_chunks(std::uint64_t count) {
    CoreError e(MissingPlacement);
    e.payload() = MissingStagedChunks{count};
    return e;
  }

  // The payload of the kinds that carry one; nullptr for any other kind.
  const FatError* fat_error() const { return std::get_if<FatError>(&payload()); }
  const StorageError* storage_error() const { return std::get_if<StorageError>(&payload()); }
  const FormatoError* formato_error() const { return std::get_if<FormatoError>(&payload()); }
  const CryptoError* crypto_error() const { return std::get_if<CryptoError>(&payload()); }
  const std::string* serde_text() const { return std::get_if<std::string>(&payload()); }

  // The Italian text the user sees; inner errors appear after their prefix.
  std::string display() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;
};

template <class T>
using CoreResult = Result<T, CoreError>;

}  // namespace velmora
