/*
 * Checks how errors from the storage, FAT, codec, format and crypto layers become a CoreError: the
 * kind it reports, the Italian text it shows, and the payload it still carries. Tables of cases
 * drive the display and equality tests, while small functions returning CoreResult pass errors
 * upward the way a caller would. One codec error is produced by decoding a record that was really
 * cut short. The tests share no state and can run in any order.
 */
#include "core/records/core_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

struct Record {
  std::uint64_t a = 0;
  std::string b;
};

// One template serves both directions: encode_record reads the fields through it and decode_record
// fills them, which is why the record is taken by non-const reference.
template <class IO>
void codec(IO& io, Record& v) {
  // With b written last, dropping the final two bytes of an encoded record hits the end of its
  // text.
  io(v.a, v.b);
}

// Gets a genuine decoder error by encoding a valid record, cutting its last two bytes and decoding
// the rest. The display test builds its expected text from this error, so it does not depend on
// the decoder's exact wording.
CodecError truncated_decode_error() {
  auto bytes = encode_record(Record{7, "testo"});
  // GoogleTest's ASSERT macros return void, so a helper that returns a value has to use EXPECT.
  EXPECT_TRUE(bytes.has_value());
  Bytes cut(bytes->begin(), bytes->end() - 2);
  auto decoded = decode_record<Record>(ByteView(cut));
  EXPECT_FALSE(decoded.has_value());
  return decoded.error();
}

TEST(CoreError, DisplayTexts) {
  const CodecError codec = truncated_decode_error();
  // The error member is filled by implicit conversion from FatError, StorageError, a bare Kind and
  // so on, so the table also checks that these conversions compile.
  struct Case {
    CoreError error;
    CoreError::Kind kind;
    std::string text;
  };
  // A wrapped error shows its layer's prefix followed by the lower layer's own text. A storage
  // error that holds a crypto error therefore gets two prefixes, "storage: crypto: ".
  // missing_staged_chunks(3) shares the MissingPlacement kind but has its own text with the count
  // in it.
  const Case cases[] = {
      {FatError(FatError::NotFound), CoreError::Fat, "fat: non trovato"},
      {FatError(FatError::Corrupt), CoreError::Fat, "fat: struttura corrotta"},
      {StorageError::offline(), CoreError::Storage, "storage: offline: server non raggiungibile"},
      {StorageError::crypto(CryptoError::AeadFailed), CoreError::Storage,
       "storage: crypto: autenticazione AEAD fallita"},
      {CoreError::MissingPlacement, CoreError::MissingPlacement,
       "chunk assente dalla placement map"},
      {CoreError::missing_staged_chunks(3), CoreError::MissingPlacement,
       "3 chunk in attesa di caricamento assenti dalla cache locale"},
      {codec, CoreError::StateSerde, "(de)serializzazione dello stato: " + codec.display()},
      {CoreError::state_serde("il nome del disco non può essere vuoto"), CoreError::StateSerde,
       "(de)serializzazione dello stato: il nome del disco non può essere vuoto"},
      {FormatoError(FormatoError::Newer, 2), CoreError::Format,
       "formato dei dati: formato 2: creato da una versione più recente di Velmora"},
      {FormatoError(FormatoError::Unsupported, 0), CoreError::Format,
       "formato dei dati: formato 0: non più supportato da questa versione"},
      {FormatoError(FormatoError::Truncated), CoreError::Format, "formato dei dati: blob troncato"},
      {FormatoError(FormatoError::Unrecognised), CoreError::Format,
       "formato dei dati: formato non riconosciuto (creato da una versione precedente non più "
       "supportata)"},
      {CryptoError(CryptoError::CommitmentMismatch), CoreError::Crypto,
       "crypto: verifica del key-commitment fallita"},
      {CryptoError(CryptoError::KdfFailed), CoreError::Crypto,
       "crypto: derivazione chiave (KDF) fallita"},
      {CoreError::BadPassword, CoreError::BadPassword,
       "autenticazione: password errata o record corrotto"},
      {CoreError::NoAccount, CoreError::NoAccount, "nessun account configurato"},
      {CoreError::AccountExists, CoreError::AccountExists, "account già esistente"},
      {CoreError::DiskNotFound, CoreError::DiskNotFound, "disco non trovato"},
      {CoreError::DiskExists, CoreError::DiskExists, "disco già esistente"},
      {CoreError::DescriptionTooLong, CoreError::DescriptionTooLong,
       "descrizione troppo lunga (max 200 caratteri)"},
      {CoreError::NoBackendFactory, CoreError::NoBackendFactory,
       "factory dei backend non configurata (disco BYO)"},
      {CoreError::InsufficientBackends, CoreError::InsufficientBackends,
       "backend insufficienti per la ridondanza richiesta"},
      {CoreError::TrashEntryNotFound, CoreError::TrashEntryNotFound,
       "voce del cestino non trovata"},
      {CoreError::SnapshotNotFound, CoreError::SnapshotNotFound, "snapshot non trovato"},
      {CoreError::VersionNotFound, CoreError::VersionNotFound, "versione del file non trovata"},
  };
  for (const auto& c : cases) {
    // The expected text is streamed so that a failure names the row it came from.
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.display(), c.text);
  }
}

// Pins the numeric values at both ends and at two points between. A kind inserted anywhere ahead
// of VersionNotFound would, for instance, push it from 16 to 17.
TEST(CoreError, KindsKeepTheirDeclarationOrder) {
  EXPECT_EQ(static_cast<int>(CoreError::Fat), 0);
  EXPECT_EQ(static_cast<int>(CoreError::StateSerde), 3);
  EXPECT_EQ(static_cast<int>(CoreError::BadPassword), 6);
  EXPECT_EQ(static_cast<int>(CoreError::VersionNotFound), 16);
}

// Lower-layer results pass upward with a plain return and keep their payload.
CoreResult<int> from_storage() { return std::unexpected(StorageError::offline()); }
CoreResult<int> from_fat() { return std::unexpected(FatError(FatError::NotAFile)); }
CoreResult<int> from_codec(const CodecError& e) { return std::unexpected(e); }
// The parse result has FormatoError as its error type, so the error is unwrapped and rewrapped by
// hand to become a CoreError.
CoreResult<ByteView> from_formato(ByteView bytes) {
  auto payload = formato::parse(bytes);
  if (!payload) return std::unexpected(payload.error());
  return *payload;
}

TEST(CoreError, ConversionsKeepThePayload) {
  auto s = from_storage();
  ASSERT_FALSE(s);
  // Each null check is an ASSERT because the next statement dereferences the pointer.
  ASSERT_NE(s.error().storage_error(), nullptr);
  EXPECT_EQ(s.error().storage_error()->kind(), StorageErrorKind::Offline);
  // The accessor of a layer the error did not come from gives null, so callers can use the
  // accessors to tell the layers apart.
  EXPECT_EQ(s.error().fat_error(), nullptr);

  auto f = from_fat();
  ASSERT_NE(f.error().fat_error(), nullptr);
  EXPECT_EQ(f.error().fat_error()->kind(), FatError::NotAFile);

  // Copy initialisation compiles only while the conversion from CryptoError is not explicit.
  CoreError c = CryptoError(CryptoError::BadLength);
  ASSERT_NE(c.crypto_error(), nullptr);
  EXPECT_EQ(c.crypto_error()->kind(), CryptoError::BadLength);

  auto d = from_codec(CodecError{"input troncato"});
  ASSERT_NE(d.error().serde_text(), nullptr);
  // serde_text() holds the codec's bare text; the "(de)serializzazione dello stato: " prefix
  // appears only in display().
  EXPECT_EQ(*d.error().serde_text(), "input troncato");

  // The four magic bytes with no version after them are recognised as an envelope but are too
  // short, hence Truncated and not Unrecognised.
  const Bytes vlmr = to_bytes("VLMR");
  auto t = from_formato(ByteView(vlmr));
  ASSERT_FALSE(t);
  ASSERT_NE(t.error().formato_error(), nullptr);
  EXPECT_EQ(t.error().formato_error()->kind(), FormatoError::Truncated);
  EXPECT_EQ(t.error().display(), "formato dei dati: blob troncato");

  EXPECT_EQ(CoreError(CoreError::DiskNotFound), CoreError::DiskNotFound);
  // Both errors have the kind Storage, so only the payload can tell them apart.
  EXPECT_NE(CoreError(StorageError::offline()), CoreError(StorageError::not_found()));
}

// Equality takes the payload into account, and a wrapped error never equals
// a bare kind of the core's own.
TEST(CoreError, EqualityComparesKindAndPayload) {
  struct Case {
    CoreError a;
    CoreError b;
    bool equal;
  };
  // The two StorageError::crypto values differ only in the crypto error nested inside them, so
  // equality has to reach through both layers.
  const Case cases[] = {
      {FormatoError(FormatoError::Newer, 2), FormatoError(FormatoError::Newer, 2), true},
      {FormatoError(FormatoError::Newer, 2), FormatoError(FormatoError::Newer, 3), false},
      // Only Newer and Unsupported keep their version.
      {FormatoError(FormatoError::Truncated, 5), FormatoError(FormatoError::Truncated), true},
      {StorageError::backend("uno"), StorageError::backend("uno"), true},
      {StorageError::backend("uno"), StorageError::backend("due"), false},
      {StorageError::backend(""), StorageError::erasure(""), false},
      {StorageError::crypto(CryptoError::AeadFailed), StorageError::crypto(CryptoError::BadLength),
       false},
      {FatError(FatError::NotFound), FatError(FatError::Corrupt), false},
      {FatError(FatError::NotFound), CoreError::Fat, false},
      {CoreError::state_serde("a"), CoreError::state_serde("a"), true},
      {CoreError::state_serde("a"), CoreError::state_serde("b"), false},
      {CoreError::DiskNotFound, CoreError::DiskExists, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.display() << " / " << c.b.display();
    // The kind follows the payload.
    if (c.equal) {
      // Checked for equal pairs only: unequal ones may still share a kind, as Newer 2 and Newer 3
      // are both Format.
      EXPECT_EQ(c.a.kind(), c.b.kind());
    }
  }
  EXPECT_EQ(CoreError(FatError(FatError::NotFound)).kind(), CoreError::Fat);
  EXPECT_EQ(CoreError::state_serde("x").kind(), CoreError::StateSerde);
}

}  // namespace
}  // namespace velmora
