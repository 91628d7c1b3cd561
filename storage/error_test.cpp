/*
 * Fixes the exact wording of storage errors and of the two formatting helpers behind them, mostly
 * through tables of input and expected text. The error table also ties each kind to its numeric
 * value and its retry answer, so changing a message, the enum order or the retry rule shows up
 * here.
 */
#include "storage/error.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(StorageError, DisplayTextsAndRetryability) {
  struct Case {
    StorageError error;
    StorageErrorKind kind;
    const char* text;
    bool retryable;
  };
  // One row per kind, in enum order: the loop compares each row's position with the kind's number,
  // so a new kind belongs at the place its value gives.
  const Case cases[] = {
      {StorageError::backend("boom"), StorageErrorKind::Backend, "backend: boom", true},
      {StorageError::not_found(), StorageErrorKind::NotFound, "oggetto non trovato", false},
      {StorageError::already_exists(), StorageErrorKind::AlreadyExists, "esiste già", false},
      {StorageError::erasure("x"), StorageErrorKind::Erasure, "erasure coding: x", false},
      {StorageError::not_enough_fragments(), StorageErrorKind::NotEnoughFragments,
       "frammenti insufficienti per ricostruire", false},
      {StorageError::crypto(CryptoError::CommitmentMismatch), StorageErrorKind::Crypto,
       "crypto: verifica del key-commitment fallita", false},
      {StorageError::compression("bad frame"), StorageErrorKind::Compression,
       "compressione: bad frame", false},
      {StorageError::invalid_input(), StorageErrorKind::InvalidInput, "input non valido", false},
      {StorageError::unsupported("y"), StorageErrorKind::Unsupported,
       "operazione non supportata: y", false},
      {StorageError::offline(), StorageErrorKind::Offline, "offline: server non raggiungibile",
       false},
      {StorageError::rate_limited(1500ms), StorageErrorKind::RateLimited,
       "rate-limit: riprova tra 1.5s", true},
      {StorageError::auth_revoked(), StorageErrorKind::AuthRevoked,
       "autorizzazione revocata: riconnetti l'account", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(c.error.is_retryable(), c.retryable) << c.text;
    // The pointer difference is the row index; it works because c is a reference into the array,
    // not a copy.
    EXPECT_EQ(static_cast<int>(c.kind), &c - cases) << "variant order";
  }
  EXPECT_EQ(StorageError::crypto(CryptoError::AeadFailed).crypto_error(), CryptoError::AeadFailed);
  EXPECT_EQ(StorageError::rate_limited(5s).wait(), 5s);
}

TEST(StorageError, LocalIoErrorCarriesSystemMessage) {
  auto e = StorageError::io(std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(e.kind(), StorageErrorKind::Backend);
  // The expected text is built from the same error code because the system's wording differs
  // between platforms.
  EXPECT_EQ(e.display(),
            "backend: " + std::make_error_code(std::errc::permission_denied).message());
}

TEST(FormatDuration, ShortDebugForm) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  // Covers both sides of a unit boundary (999ns, 1us), zeros inside the fraction that must stay
  // (1.01s, 1.000000001s), and 60s and 3600s, which stay in seconds as the largest unit.
  const Case cases[] = {
      {1500ms, "1.5s"},  {150ms, "150ms"},
      {30s, "30s"},      {60s, "60s"},
      {0ns, "0ns"},      {999ns, "999ns"},
      {1us, "1µs"},      {2500ns, "2.5µs"},
      {1500us, "1.5ms"}, {1000000001ns, "1.000000001s"},
      {1010ms, "1.01s"}, {3600s, "3600s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.text);
}

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quoted("disks/ab"), "\"disks/ab\"");
  EXPECT_EQ(quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoted("\n\t\r"), "\"\\n\\t\\r\"");
  // The explicit length 3 keeps the leading NUL, at which a plain C string would end.
  EXPECT_EQ(quoted(std::string_view("\0\x01\x7f", 3)), "\"\\0\\u{1}\\u{7f}\"");
  // The two UTF-8 bytes of è are above 0x7f and pass unchanged, as does the single quote.
  EXPECT_EQ(quoted("è '"), "\"è '\"");
}

}  // namespace
}  // namespace velmora
