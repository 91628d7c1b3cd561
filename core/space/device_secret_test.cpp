/*
 * Checks the sealing of the device secret from both sides: a round trip with its failures under a
 * wrong key or altered bytes, then a table of broken envelopes. Together they pin the split
 * between Crypto errors, for values that decode but do not open, and StateSerde errors, for bytes
 * that never reach decryption.
 */
#include "core/space/device_secret.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/records/formato.hpp"

namespace velmora {
namespace {

TEST(DeviceSecret, SealsConvergentlyAndOpensOnlyUnderItsUserKey) {
  const SecretBytes user_key = SecretBytes::generate();
  const Bytes secret = to_bytes("segreto del dispositivo");

  const Bytes sealed = seal_device_secret(user_key, secret);
  EXPECT_EQ(seal_device_secret(user_key, secret), sealed);
  // Four fixed letters, then the version as two bytes with the low one first: 1, 0 is version 1.
  EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 6), (Bytes{'V', 'L', 'M', 'R', 1, 0}));
  EXPECT_NE(seal_device_secret(user_key, to_bytes("altro")), sealed);

  auto opened = open_device_secret(user_key, sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, secret);

  auto other = open_device_secret(SecretBytes::generate(), sealed);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind(), CoreError::Crypto);
  // A wrong key is told apart from damaged data: it fails the key commitment, while the flipped
  // bit below fails authentication.
  EXPECT_EQ(*other.error().crypto_error(), CryptoError::CommitmentMismatch);

  Bytes tampered = sealed;
  // Flipping one bit at the end keeps the envelope and the length intact, so decoding still
  // succeeds.
  tampered.back() ^= 0x01;
  auto altered = open_device_secret(user_key, tampered);
  ASSERT_FALSE(altered.has_value());
  EXPECT_EQ(altered.error().kind(), CoreError::Crypto);
  EXPECT_EQ(*altered.error().crypto_error(), CryptoError::AeadFailed);

  // An empty secret seals and opens too.
  EXPECT_EQ(open_device_secret(user_key, seal_device_secret(user_key, {})), Bytes{});
}

TEST(DeviceSecret, EnvelopeProblemsAreDecodingErrors) {
  const SecretBytes user_key = SecretBytes::generate();
  const std::string prefix = "(de)serializzazione dello stato: ";
  const std::string unrecognised =
      "formato non riconosciuto (creato da una versione precedente non più supportata)";
  struct Case {
    Bytes bytes;
    std::string text;
  };
  // The letters are checked before the length: five bytes starting with X are unrecognised, not
  // truncated. In the last case the version bytes 1, 1 read as 1 + 256 = 257.
  const Case cases[] = {
      {{}, unrecognised},
      {{'V', 'L', 'M'}, unrecognised},
      {{'V', 'L', 'M', 'R'}, "blob troncato"},
      {{'V', 'L', 'M', 'R', 1}, "blob troncato"},
      {{'X', 'L', 'M', 'R', 1}, unrecognised},
      {{'V', 'L', 'M', 'X', 1, 0}, unrecognised},
      {{'V', 'L', 'M', 'R', 0, 0}, "formato 0: non più supportato da questa versione"},
      {{'V', 'L', 'M', 'R', 2, 0}, "formato 2: creato da una versione più recente di Velmora"},
      {{'V', 'L', 'M', 'R', 1, 1}, "formato 257: creato da una versione più recente di Velmora"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = open_device_secret(user_key, c.bytes);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), CoreError::StateSerde);
    EXPECT_EQ(result.error().display(), prefix + c.text);
  }

  // A sound envelope around a sealed value cut short.
  Bytes cut = seal_device_secret(user_key, to_bytes("x"));
  // Thirty bytes keep the letters and the version whole, so the failure comes from decoding the
  // sealed value.
  cut.resize(30);
  auto result = open_device_secret(user_key, cut);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), CoreError::StateSerde);
}

}  // namespace
}  // namespace velmora
