/*
 * Tests the password KDF, the convergent chunk derivations, the chunk key mask and the random
 * values. Key derivation is checked on both sides of its cost limits, against libsodium as a
 * second implementation, and for its reaction to a change in each input. Chunk keys and ids come
 * from fixed secrets, so equality and difference can both be asserted. The object id tests rely on
 * the per-thread reserve in new_object_id, including its refill after a fork.
 */
#include "crypto/kdf.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <ostream>
#include <set>

#include "crypto/random.hpp"

namespace velmora {
namespace {

constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;

// Byte i is i * 7 + 1, so the salt starts 1, 8, 15; being fixed, it makes derived keys repeatable
// within a run.
Salt test_salt() {
  Salt s;
  for (std::size_t i = 0; i < Salt::size; ++i) s.bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return s;
}

struct CostCase {
  KdfParams params;
  bool accepted;
};
void PrintTo(const CostCase& c, std::ostream* os) {
  *os << "m=" << c.params.mem_kib << " KiB t=" << c.params.iterations << " p=" << c.params.parallelism
      << (c.accepted ? " accepted" : " refused");
}

class PasswordKdfCosts : public testing::TestWithParam<CostCase> {};

// Accepted rows run the real Argon2id computation, so they keep memory small; refused rows return
// before anything is allocated, whatever their costs.
TEST_P(PasswordKdfCosts, AcceptsOrRefuses) {
  const CostCase& c = GetParam();
  auto key = derive_password_key(as_bytes("password"), test_salt(), c.params);
  if (c.accepted) {
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->expose().size(), 32u);
  } else {
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), CryptoError::KdfFailed);
  }
}

// Several rows sit exactly on a limit. Two lanes need 8 x 2 = 16 KiB, so 15 is refused and 16
// passes. With 65 lanes, 520 KiB meets the 8 x 65 minimum, so only the cap of 64 refuses it.
// 2097153 is one KiB above 2 GiB. For 0x20000000 lanes the product is 2^32, which would be 0 in 32
// bits.
INSTANTIATE_TEST_SUITE_P(
    Table, PasswordKdfCosts,
    testing::Values(
        // The lower bounds.
        CostCase{{8, 1, 1}, true}, CostCase{{7, 1, 1}, false}, CostCase{{8, 0, 1}, false},
        CostCase{{8, 1, 0}, false}, CostCase{{15, 1, 2}, false}, CostCase{{16, 1, 2}, true},
        // Parallelism past 0xFFFFFF fails whatever the memory, up to the largest
        // 32-bit values, without the 8 x parallelism product wrapping.
        CostCase{{kMax32, 1, 0x1000000}, false}, CostCase{{kMax32, 1, 0x20000000}, false},
        CostCase{{kMax32, 1, 0x80000000u}, false}, CostCase{{kMax32, 1, kMax32}, false},
        CostCase{{kMax32, kMax32, kMax32}, false}, CostCase{{0, kMax32, kMax32}, false},
        // Upper bounds against hostile stored costs.
        CostCase{{2097153, 1, 1}, false}, CostCase{{kMax32, 1, 1}, false},
        CostCase{{8, 64, 1}, true}, CostCase{{8, 65, 1}, false}, CostCase{{8, kMax32, 1}, false},
        CostCase{{512, 1, 64}, true}, CostCase{{520, 1, 65}, false},
        CostCase{{0xFFFFFF * 8u, 1, 0xFFFFFF}, false}));

// libsodium's Argon2id (one lane only) is an independent implementation.
TEST(PasswordKdf, MatchesLibsodiumArgon2id) {
  // sodium_init returns 1 when the library is already initialised, so any value from 0 up is
  // success.
  ASSERT_GE(sodium_init(), 0);
  Salt salt = test_salt();
  // 4 MiB and more take their memory from huge pages, a path of its own.
  for (std::uint32_t mem : {8u, 64u, 4096u, 5000u}) {
    // 8 and 64 KiB stay under one 2 MiB huge page and use Argon2's own allocation. 4096 KiB fills
    // two huge pages exactly, while 5000 KiB (5,120,000 bytes) is rounded up to three.
    for (std::uint32_t it : {1u, 3u}) {
      auto ours = derive_password_key(as_bytes("correct horse"), salt, {mem, it, 1});
      ASSERT_TRUE(ours.has_value());
      std::uint8_t theirs[32];
      const char pw[] = "correct horse";
      // libsodium takes memory in bytes, hence the factor 1024, and sizeof pw - 1 leaves out the
      // terminating NUL, which as_bytes must not see either.
      ASSERT_EQ(crypto_pwhash(theirs, sizeof theirs, pw, sizeof pw - 1, salt.data(), it,
                              std::size_t{mem} * 1024, crypto_pwhash_ALG_ARGON2ID13),
                0);
      EXPECT_EQ(to_hex(ours->expose()), to_hex(ByteView(theirs, 32))) << mem << " " << it;
    }
  }
}

TEST(PasswordKdf, LanesSaltAndPasswordChangeTheKey) {
  Salt salt = test_salt();
  Salt other_salt = salt;
  other_salt.bytes[0] ^= 1;
  auto base = derive_password_key(as_bytes("pw"), salt, {32, 1, 1});
  // Four lanes need at least 8 x 4 = 32 KiB, which is why every call here uses 32: the lane count
  // is then the only difference from base.
  auto lanes = derive_password_key(as_bytes("pw"), salt, {32, 1, 4});
  auto salted = derive_password_key(as_bytes("pw"), other_salt, {32, 1, 1});
  auto other = derive_password_key(as_bytes("pW"), salt, {32, 1, 1});
  auto again = derive_password_key(as_bytes("pw"), salt, {32, 1, 1});
  ASSERT_TRUE(base && lanes && salted && other && again);
  EXPECT_EQ(*base, *again);
  EXPECT_FALSE(*base == *lanes);
  EXPECT_FALSE(*base == *salted);
  EXPECT_FALSE(*base == *other);
}

TEST(KdfParams, DefaultsAndStoredForm) {
  EXPECT_EQ(KdfParams::defaults(), (KdfParams{262144, 3, 1}));
  // Pins the stored layout: three 32-bit fields in order, low byte first, so 0x01020304 becomes
  // 04030201. The codec does not check costs; these would be refused by derive_password_key.
  auto bytes = encode_record(KdfParams{0x01020304, 5, 0xAABBCCDD});
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(to_hex(*bytes), "0403020105000000ddccbbaa");
  auto back = decode_record<KdfParams>(*bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (KdfParams{0x01020304, 5, 0xAABBCCDD}));
}

SymKey kdf_key_of(std::uint8_t seed) {
  SymKey k;
  for (std::size_t i = 0; i < 32; ++i) k.bytes[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

TEST(ChunkIdAndKey, ConvergentUnderOneSecret) {
  Bytes chunk = to_bytes("the same chunk content");
  SymKey secret = kdf_key_of(1), other_secret = kdf_key_of(2);
  auto a = chunk_id_and_key(secret.view(), chunk);
  // A copy at another address shows that the result depends on the content alone.
  auto b = chunk_id_and_key(secret.view(), Bytes(chunk));
  auto c = chunk_id_and_key(other_secret.view(), chunk);
  auto d = chunk_id_and_key(secret.view(), to_bytes("the same chunk contenT"));
  EXPECT_EQ(a.first, b.first);
  EXPECT_EQ(a.second, b.second);
  EXPECT_NE(a.first, c.first);
  EXPECT_NE(a.second, c.second);
  EXPECT_NE(a.first, d.first);
  EXPECT_NE(a.second, d.second);
  // Id and key come from different labels.
  EXPECT_NE(a.first.bytes(), a.second.bytes);
}

TEST(MaskChunkKey, TwiceIsIdentityAndPadDependsOnIdAndKey) {
  SymKey disk_key = kdf_key_of(10);
  auto [id, key] = chunk_id_and_key(kdf_key_of(3).view(), to_bytes("x"));
  // Only the second id is needed, to show that the pad changes with it.
  auto [other_id, unused] = chunk_id_and_key(kdf_key_of(3).view(), to_bytes("y"));
  SymKey masked = mask_chunk_key(disk_key.view(), id, key);
  EXPECT_NE(masked, key);
  // XOR with the same pad undoes itself, so masking the masked key returns the original.
  EXPECT_EQ(mask_chunk_key(disk_key.view(), id, masked), key);
  EXPECT_NE(mask_chunk_key(disk_key.view(), other_id, key), masked);
  EXPECT_NE(mask_chunk_key(kdf_key_of(11).view(), id, key), masked);
}

TEST(RandomValues, ObjectIdsAreLowerHexOf16Bytes) {
  std::set<std::string> seen;
  bool leading_zero = false;
  // 256 names outrun the 32 that one fill serves, so uniqueness is also checked across refills.
  for (int i = 0; i < 256; ++i) {
    std::string id = new_object_id();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    for (std::size_t at = 0; at < 32; at += 2) leading_zero |= id[at] == '0';
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 256u);
  EXPECT_TRUE(leading_zero);  // bytes below 0x10 keep their leading zero
  EXPECT_NE(random_key32(), random_key32());
  EXPECT_NE(random_bytes16(), random_bytes16());
}

TEST(RandomValues, AForkedChildNeverRepeatsTheParentsObjectIds) {
  // The parent has bytes in hand for its next names; a child must not hand
  // out the same ones.
  const std::string before = new_object_id();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string ids;
    for (int i = 0; i < 4; ++i) ids += new_object_id();
    // The child reports through the pipe and its exit code, and leaves with _exit so that it never
    // runs the rest of the test program.
    const bool sent = ::write(fds[1], ids.data(), ids.size()) == static_cast<ssize_t>(ids.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  std::string from_child(4 * 32, '\0');
  std::size_t got = 0;
  // A pipe read may return fewer bytes than asked. The parent has closed its own write end, so a
  // child that dies early gives end of file here instead of a hang.
  while (got < from_child.size()) {
    const ssize_t n = ::read(fds[0], from_child.data() + got, from_child.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, from_child.size());
  std::set<std::string> seen{before};
  // The parent goes on with the bytes it held at the fork, the very ones the child would repeat
  // without a refill.
  for (int i = 0; i < 4; ++i) seen.insert(new_object_id());
  for (std::size_t at = 0; at < from_child.size(); at += 32) seen.insert(from_child.substr(at, 32));
  // One name from before the fork, four from the parent and four from the child.
  EXPECT_EQ(seen.size(), 9u);
}

TEST(RandomValuesDeathTest, FatalMessageCarriesTheSystemStatus) {
  // This style runs the death test in a freshly started process, not just a forked copy.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(crypto_fatal("OS CSPRNG non disponibile", "getrandom: Function not implemented"),
               "^OS CSPRNG non disponibile: getrandom: Function not implemented\n");
}

}  // namespace
}  // namespace velmora
