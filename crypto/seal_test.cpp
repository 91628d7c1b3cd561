/*
 * Checks the authenticated encryption of seal.hpp from published vectors up to the key wraps built
 * on it, then X25519 key pairs and the error texts. Inputs start as hex or plain strings, become
 * byte buffers, and go through a seal and an open whose result or error is compared. Table-driven
 * tests seal first, alter one input, and expect a particular error, which also pins the order in
 * which opening makes its checks: commitment, then tag, then length of an unwrapped key. The
 * tables are constant and shared by the cases, so every case works on its own copies of key, blob
 * and associated data.
 */
#include "crypto/seal.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "crypto/hash.hpp"
#include "crypto/kdf.hpp"

namespace velmora {
namespace {

// The check on the parse is the non-fatal kind, because a fatal one can't be used in a function
// that returns a value. After malformed text the caller therefore goes on with whatever was
// parsed, and the printed text tells which constant was bad.
Bytes hex(std::string_view text) {
  Bytes out;
  EXPECT_TRUE(from_hex(text, out)) << text;
  return out;
}

// Gives a fixed key of 32 consecutive values, different for each small seed: seed 1 gives bytes 31
// to 62, seed 4 gives 124 to 155. The cast reduces larger sums modulo 256.
SymKey seal_key_of(std::uint8_t seed) {
  SymKey k;
  for (std::size_t i = 0; i < 32; ++i) k.bytes[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return k;
}

// RFC 8452, Appendix C.2 (AEAD_AES_256_GCM_SIV) and C.3 (counter wrap).
struct Vector {
  // All five fields are hex text, so an empty string means zero bytes. The result is 32 digits
  // longer than the plaintext, for the 16-byte tag: the first row has no plaintext and its result
  // is the tag alone.
  const char* key;
  const char* nonce;
  const char* aad;
  const char* plaintext;
  const char* result;  // ciphertext followed by the tag
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. The cut to 16 characters keeps failure lines short and is valid for empty strings too.
void PrintTo(const Vector& v, std::ostream* os) {
  *os << "plaintext \"" << std::string_view(v.plaintext).substr(0, 16) << "\", aad \""
      << std::string_view(v.aad).substr(0, 16) << "\"";
}

constexpr const char* kKey1 = "0100000000000000000000000000000000000000000000000000000000000000";
constexpr const char* kNonce3 = "030000000000000000000000";

const Vector kVectors[] = {
    {kKey1, kNonce3, "", "", "07f5f4169bbf55a8400cd47ea6fd400f"},
    {kKey1, kNonce3, "", "0100000000000000", "c2ef328e5c71c83b843122130f7364b761e0b97427e3df28"},
    {kKey1, kNonce3, "", "01000000000000000000000000000000",
     "85a01b63025ba19b7fd3ddfc033b3e76c9eac6fa700942702e90862383c6c366"},
    {kKey1, kNonce3, "01", "0200000000000000", "1de22967237a813291213f267e3b452f02d01ae33e4ec854"},
    {kKey1, kNonce3, "010000000000000000000000", "02000000",
     "22b3f4cd1835e517741dfddccfa07fa4661b74cf"},
    {kKey1, kNonce3, "010000000000000000000000000000000200",
     "0300000000000000000000000000000004000000",
     "43dd0163cdb48f9fe3212bf61b201976067f342bb879ad976d8242acc188ab59cabfe307"},
    {"e66021d5eb8e4f4066d4adb9c33560e4f46e44bb3da0015c94f7088736864200", "e0eaf5284d884a0e77d31646",
     "", "", "169fbb2fbf389a995f6390af22228a62"},
    {"bae8e37fc83441b16034566b7a806c46bb91c3c5aedb64a6c590bc84d1a5e269", "e4b47801afc0577e34699b9e",
     "4fbdc66f14", "671fdd", "0eaccb93da9bb81333aee0c785b240d319719d"},
    {"3c535de192eaed3822a2fbbe2ca9dfc88255e14a661b8aa82cc54236093bbc23", "688089e55540db1872504e1c",
     "734320ccc9d9bbbb19cb81b2af4ecbc3e72834321f7aa0f70b7282b4f33df23f167541",
     "ced532ce4159b035277d4dfbb7db62968b13cd4eec",
     "626660c26ea6612fb17ad91e8e767639edd6c9faee9d6c7029675b89eaf4ba1ded1a286594"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "", "000000000000000000000000000000004db923dc793ee6497c76dcc03a98e108",
     "f3f80f2cf0cb2dd9c5984fcda908456cc537703b5ba70324a6793a7bf218d3eaffffffff000000000000000000000"
     "000"},
};

class Rfc8452 : public testing::TestWithParam<Vector> {};

TEST_P(Rfc8452, SealsAndOpensThroughOurWrapper) {
  const Vector& v = GetParam();
  Bytes key = hex(v.key), aad = hex(v.aad), plaintext = hex(v.plaintext);
  Nonce nonce = Nonce::from(hex(v.nonce));
  SealedBlob blob = seal(key, nonce, aad, plaintext);
  EXPECT_EQ(blob.alg, AeadAlg::Aes256GcmSiv);
  EXPECT_EQ(blob.nonce, nonce);
  EXPECT_EQ(to_hex(blob.ciphertext), v.result);
  // Recomputes the commitment through subkey, so a change in how seal derives it shows up here
  // even if sealing and opening still agree with each other.
  EXPECT_EQ(blob.commitment, Commitment(subkey(key, nonce.view())));
  // The fatal check below has to come before the value is read, since dereferencing an expected
  // that holds an error is undefined.
  auto opened = open_sealed(key, blob, aad);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(to_hex(*opened), v.plaintext);
}

INSTANTIATE_TEST_SUITE_P(Vectors, Rfc8452, testing::ValuesIn(kVectors));

// A thread keeps its cipher context between uses: nothing of one use (key,
// nonce, associated data, a refused tag, a sealed or opened length) may
// change the next one's result.
TEST(Rfc8452Sequence, EveryUseOnOneThreadMatchesTheVectors) {
  const auto run_all = [] {
    // The second round makes the first vector run straight after the last one, an order that a
    // single pass would not cover.
    for (int round = 0; round < 2; ++round) {
      for (const Vector& v : kVectors) {
        Bytes key = hex(v.key), aad = hex(v.aad), plaintext = hex(v.plaintext);
        Nonce nonce = Nonce::from(hex(v.nonce));
        SealedBlob blob = seal(key, nonce, aad, plaintext);
        EXPECT_EQ(to_hex(blob.ciphertext), v.result);
        // A refused tag in between leaves nothing behind.
        SealedBlob bad = blob;
        // Only the tag changes and the commitment still matches, so the refusal comes from the
        // cipher's own check, after the context has been used.
        bad.ciphertext.back() ^= 1;
        EXPECT_FALSE(open_sealed(key, bad, aad).has_value());
        auto opened = open_sealed(key, blob, aad);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(to_hex(*opened), v.plaintext);
        // In place over a caller's buffer, as chunks are sealed.
        Bytes buf = plaintext;
        // Makes room for the tag that seal_in_place writes after the plaintext; without it the
        // write would run past the end of the buffer. The length passed on the next line is still
        // that of the plaintext alone.
        buf.resize(plaintext.size() + kSealTagSize);
        seal_in_place(key, nonce, aad, buf.data(), plaintext.size());
        EXPECT_EQ(to_hex(buf), v.result);
        // Opened in place the same way, as chunks are read; a refused tag
        // leaves zeroes there, never unauthenticated bytes.
        ASSERT_TRUE(open_into(key, nonce, blob.commitment, aad, buf, buf.data()).has_value());
        // The buffer keeps its full size after opening, with the tag at its end, so only the
        // leading plaintext part is compared.
        EXPECT_EQ(to_hex(ByteView(buf).first(plaintext.size())), v.plaintext);
        Bytes forged = blob.ciphertext;
        forged.back() ^= 1;
        EXPECT_FALSE(open_into(key, nonce, blob.commitment, aad, forged, forged.data()).has_value());
        // The 16 tag bytes are left out because the wipe covers only the plaintext length. For the
        // rows with no plaintext this compares two empty buffers.
        EXPECT_EQ(Bytes(forged.begin(), forged.end() - kSealTagSize), Bytes(plaintext.size(), 0));
      }
    }
  };
  run_all();
  // Runs the whole sequence again on a thread that has done no sealing yet. A fatal check inside
  // the lambda returns from the lambda only, so the join below is still reached; destroying a
  // joinable thread would end the process.
  std::thread other(run_all);
  other.join();
}

// ---- tampering -------------------------------------------------------------

struct Tamper {
  const char* name;
  // Applied after sealing, and free to alter the key, the blob and the associated data that are
  // then used to open.
  std::function<void(SymKey& key, SealedBlob& blob, Bytes& aad)> change;
  CryptoError expected;
};
void PrintTo(const Tamper& t, std::ostream* os) { *os << t.name; }

// The commitment depends on key and nonce only, so changing either gives CommitmentMismatch, while
// damage to ciphertext or associated data gets past it and gives AeadFailed. Rows that pair a
// wrong key with a second fault must still report the mismatch, which proves that check runs
// first, even when the ciphertext is cut to 3 bytes. With the right key, a ciphertext too short to
// hold a tag is AeadFailed, not BadLength.
const Tamper kTampers[] = {
    {"wrong key", [](SymKey& k, SealedBlob&, Bytes&) { k.bytes[5] ^= 1; },
     CryptoError::CommitmentMismatch},
    {"wrong key and wrong aad",
     [](SymKey& k, SealedBlob&, Bytes& a) {
       k.bytes[0] ^= 0x80;
       a.push_back('x');
     },
     CryptoError::CommitmentMismatch},
    {"wrong key and damaged tag",
     [](SymKey& k, SealedBlob& b, Bytes&) {
       k.bytes[31] ^= 1;
       b.ciphertext.back() ^= 1;
     },
     CryptoError::CommitmentMismatch},
    {"wrong key and short ciphertext",
     [](SymKey& k, SealedBlob& b, Bytes&) {
       k.bytes[1] ^= 1;
       b.ciphertext.resize(3);
     },
     CryptoError::CommitmentMismatch},
    {"other aad", [](SymKey&, SealedBlob&, Bytes& a) { a[0] ^= 1; }, CryptoError::AeadFailed},
    {"no aad", [](SymKey&, SealedBlob&, Bytes& a) { a.clear(); }, CryptoError::AeadFailed},
    {"first ciphertext byte", [](SymKey&, SealedBlob& b, Bytes&) { b.ciphertext[0] ^= 1; },
     CryptoError::AeadFailed},
    {"last plaintext byte",
     [](SymKey&, SealedBlob& b, Bytes&) { b.ciphertext[b.ciphertext.size() - 17] ^= 0x40; },
     CryptoError::AeadFailed},
    {"tag byte", [](SymKey&, SealedBlob& b, Bytes&) { b.ciphertext.back() ^= 1; },
     CryptoError::AeadFailed},
    {"byte appended", [](SymKey&, SealedBlob& b, Bytes&) { b.ciphertext.push_back(0); },
     CryptoError::AeadFailed},
    {"commitment byte", [](SymKey&, SealedBlob& b, Bytes&) { b.commitment.bytes[17] ^= 1; },
     CryptoError::CommitmentMismatch},
    {"nonce byte", [](SymKey&, SealedBlob& b, Bytes&) { b.nonce.bytes[11] ^= 1; },
     CryptoError::CommitmentMismatch},
    {"ciphertext of 15 bytes", [](SymKey&, SealedBlob& b, Bytes&) { b.ciphertext.resize(15); },
     CryptoError::AeadFailed},
    {"empty ciphertext", [](SymKey&, SealedBlob& b, Bytes&) { b.ciphertext.clear(); },
     CryptoError::AeadFailed},
};

class SealTamper : public testing::TestWithParam<Tamper> {};

TEST_P(SealTamper, GivesItsError) {
  const Tamper& t = GetParam();
  SymKey key = seal_key_of(1);
  Bytes aad = to_bytes("qbqgpwe-rjtzo-l7");
  // Exactly 40 bytes, so the ciphertext has 56. The row for the last plaintext byte relies on this
  // layout: 56 - 17 = 39, the byte just before the tag.
  Bytes plain = to_bytes("a chunk of forty bytes, more or less....");
  SealedBlob blob = seal(key.view(), content_nonce(plain), aad, plain);
  t.change(key, blob, aad);
  auto opened = open_sealed(key.view(), blob, aad);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), t.expected) << opened.error().display();
}

INSTANTIATE_TEST_SUITE_P(Rows, SealTamper, testing::ValuesIn(kTampers),
                         [](const testing::TestParamInfo<Tamper>& info) {
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter name, so "wrong key" becomes "wrong_key". Two rows whose
                           // names become equal this way would be rejected as duplicates.
                           std::string n = info.param.name;
                           for (char& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// ---- stored form and determinism -------------------------------------------

TEST(SealedBlobStoredForm, EmptyPlaintextIs72BytesInFieldOrder) {
  // The 72 bytes are 4 for the algorithm, 12 for the nonce, 32 for the commitment, 8 for the
  // ciphertext length and 16 for the tag. The offsets below follow from these sizes, so reordering
  // the fields in codec breaks this test and the stored form.
  SymKey key = seal_key_of(2);
  SealedBlob blob = seal(key.view(), content_nonce({}), {}, {});
  ASSERT_EQ(blob.ciphertext.size(), 16u);
  auto stored = encode_record(blob);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 72u);
  const Bytes& s = *stored;
  EXPECT_EQ(to_hex(ByteView(s).subspan(0, 4)), "00000000");
  EXPECT_EQ(to_hex(ByteView(s).subspan(4, 12)), to_hex(blob.nonce.view()));
  EXPECT_EQ(to_hex(ByteView(s).subspan(16, 32)), to_hex(blob.commitment.view()));
  // The length prefix is a 64-bit little-endian integer: 16 is 0x10, and its low byte comes first.
  EXPECT_EQ(to_hex(ByteView(s).subspan(48, 8)), "1000000000000000");
  EXPECT_EQ(to_hex(ByteView(s).subspan(56)), to_hex(blob.ciphertext));

  auto back = decode_record<SealedBlob>(s);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, blob);
  auto opened = open_sealed(key.view(), *back, {});
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());

  // The algorithm field is not examined when opening.
  SealedBlob odd_alg = blob;
  // The enum has a fixed underlying type, so holding a value without an enumerator is well
  // defined.
  odd_alg.alg = static_cast<AeadAlg>(7);
  EXPECT_TRUE(open_sealed(key.view(), odd_alg, {}).has_value());

  Bytes other_alg = s;
  // Byte 0 is the low byte of the little-endian algorithm field, which now reads 1. CodecEnum
  // gives a count of 1, so 0 is the only value that decodes; unknown algorithms are stopped at
  // decoding, not at opening.
  other_alg[0] = 1;
  auto refused = decode_record<SealedBlob>(other_alg);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("invalid value: integer `1`"), std::string::npos)
      << refused.error().display();
}

TEST(Seal, IsDeterministicUnderContentNonce) {
  SymKey key = seal_key_of(3);
  Bytes aad = to_bytes("tlfhnty-jjxl-sggekxm-w9VLMR\x01");
  Bytes plain(100000, 0x5a);
  SealedBlob a = seal(key.view(), content_nonce(plain), aad, plain);
  // Hashes a separate copy, so the nonce has to come from the content and not from the buffer's
  // address.
  SealedBlob b = seal(key.view(), content_nonce(Bytes(plain)), aad, plain);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.ciphertext.size(), plain.size() + 16);
  // Changes the last of the 100000 bytes, to show that the nonce depends on the input right to its
  // end.
  plain[99999] ^= 1;
  EXPECT_NE(seal(key.view(), content_nonce(plain), aad, plain).nonce, a.nonce);
}

// ---- key wraps -------------------------------------------------------------

TEST(KeyWrap, RoundTripsUnderRandomNonces) {
  SymKey wk = seal_key_of(4);
  SecretBytes key = SecretBytes::generate();
  SealedBlob a = wrap_key(wk.view(), key);
  SealedBlob b = wrap_key(wk.view(), key);
  // The same key wrapped twice must differ in its nonce, unlike content sealed under
  // content_nonce.
  EXPECT_NE(a.nonce, b.nonce);
  // 32 bytes of key and 16 of tag.
  EXPECT_EQ(a.ciphertext.size(), 48u);
  auto plain = unwrap_key(wk.view(), a);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->view()[0], key.expose()[0]);
  EXPECT_EQ(*plain, key.to_bytes());
  auto secret = unwrap_key_secret(wk.view(), b);
  ASSERT_TRUE(secret.has_value());
  EXPECT_TRUE(*secret == key);
  // Sealed with the wrap's associated data, so a plain open with none fails.
  EXPECT_EQ(open_sealed(wk.view(), a, {}).error(), CryptoError::AeadFailed);
}

class WrapLength : public testing::TestWithParam<std::size_t> {};

TEST_P(WrapLength, RefusesOpenedValuesOtherThan32Bytes) {
  SecretBytes password_key = SecretBytes::generate();
  // The same derivation that unwrap_user_key does internally, so one blob can be given to all
  // three unwrap functions.
  SymKey w = subkey(password_key.expose(), as_bytes("velmora-userkey-wrap-v1"));
  Bytes value(GetParam(), 0x11);
  // Sealed by hand because wrap_key takes a SecretBytes, which can't hold another length. Key and
  // associated data are those of a real wrap, so opening succeeds and the length check is what
  // refuses the value.
  SealedBlob blob = seal(w.view(), content_nonce(value), as_bytes(kWrapAad), value);
  EXPECT_EQ(unwrap_key(w.view(), blob).error(), CryptoError::BadLength);
  EXPECT_EQ(unwrap_key_secret(w.view(), blob).error(), CryptoError::BadLength);
  EXPECT_EQ(unwrap_user_key(password_key, blob).error(), CryptoError::BadLength);
}

// No bytes, one on either side of 32, and double the length.
INSTANTIATE_TEST_SUITE_P(Lengths, WrapLength, testing::Values(0, 31, 33, 64));

TEST(UserKeyWrap, OpensWithDerivedKeyOrPasswordKeyOnly) {
  SecretBytes password_key = SecretBytes::generate();
  SecretBytes user_key = SecretBytes::generate();
  SealedBlob blob = wrap_user_key(password_key, user_key);
  SymKey w = subkey(password_key.expose(), as_bytes("velmora-userkey-wrap-v1"));

  auto via_w = unwrap_key(w.view(), blob);
  ASSERT_TRUE(via_w.has_value());
  EXPECT_EQ(*via_w, user_key.to_bytes());
  auto via_password = unwrap_user_key(password_key, blob);
  ASSERT_TRUE(via_password.has_value());
  EXPECT_TRUE(*via_password == user_key);

  // The password key is only the input to the derivation; used directly as the wrapping key it
  // fails the commitment.
  EXPECT_EQ(unwrap_key(password_key.expose(), blob).error(), CryptoError::CommitmentMismatch);
  EXPECT_EQ(unwrap_user_key(SecretBytes::generate(), blob).error(),
            CryptoError::CommitmentMismatch);
  // Has to stay last, since it damages the blob that the checks above open.
  blob.ciphertext[3] ^= 1;
  EXPECT_EQ(unwrap_user_key(password_key, blob).error(), CryptoError::AeadFailed);
}

TEST(X25519, FreshPrivateKeysAndTheirPublicKeys) {
  X25519KeyPair a = generate_x25519_keypair();
  X25519KeyPair b = generate_x25519_keypair();
  EXPECT_FALSE(a.private_key == b.private_key);
  EXPECT_NE(a.public_key, b.public_key);
  FixedBytes<32> expected;
  // Derives the public key again from the stored private bytes, which shows that the two halves of
  // the pair belong together.
  ASSERT_EQ(crypto_scalarmult_base(expected.data(), a.private_key.expose().data()), 0);
  EXPECT_EQ(a.public_key, expected);
}

// RFC 7748, section 6.1: the function our key pair relies on.
TEST(X25519, BaseMultiplicationMatchesRfc7748) {
  // This scalar is not in clamped form: clamping turns its first byte from 0x77 into 0x70 and its
  // last from 0x2a into 0x6a. The expected result therefore also confirms that the function clamps
  // by itself, as unclamped stored keys need.
  Bytes alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  FixedBytes<32> pub;
  ASSERT_EQ(crypto_scalarmult_base(pub.data(), alice.data()), 0);
  EXPECT_EQ(to_hex(pub.view()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

// Pins the number and the exact text of each listed kind, so reordering the kinds or rewording a
// message fails here.
TEST(CryptoErrorText, KindsValuesAndDisplay) {
  struct Row {
    CryptoError e;
    int value;
    const char* text;
  };
  const Row rows[] = {
      {CryptoError::AeadFailed, 0, "autenticazione AEAD fallita"},
      {CryptoError::CommitmentMismatch, 1, "verifica del key-commitment fallita"},
      {CryptoError::BadSignature, 2, "firma non valida"},
      {CryptoError::KdfFailed, 3, "derivazione chiave (KDF) fallita"},
      {CryptoError::BadLength, 4, "lunghezza chiave/nonce/dato non valida"},
      {CryptoError::UnsupportedAlgorithm, 5, "algoritmo non supportato"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.e.value(), r.value);
    EXPECT_EQ(r.e.display(), r.text);
  }
}

}  // namespace
}  // namespace velmora
