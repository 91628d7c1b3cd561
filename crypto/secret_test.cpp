/*
 * Exercises SecretBytes through fake page-lock functions that log their calls in g_log, so a test
 * can see which address ranges were locked, which were unlocked and what the buffer held at that
 * moment. The fixture clears the log and installs the fakes before each test, then puts the
 * previous functions back. Many checks depend on when a destructor runs, so inner blocks, moves
 * and resets end a buffer's life at a chosen point. The last test runs without the fixture.
 */
#include "crypto/secret.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora {
namespace {

struct Call {
  std::uintptr_t addr;
  std::size_t len;
};

// What the fake page-lock functions saw.
struct LockLog {
  // What fake_lock returns: 0 for success, otherwise an errno value such as ENOMEM, whose text the
  // warning is expected to quote.
  int lock_result = 0;
  std::vector<Call> locks, unlocks;
  // The watched buffer's bytes at the moment it was unlocked.
  const std::uint8_t* watched = nullptr;
  std::vector<std::uint8_t> watched_at_unlock;
};
LockLog g_log;

int fake_lock(const void* addr, std::size_t len) {
  g_log.locks.push_back({reinterpret_cast<std::uintptr_t>(addr), len});
  return g_log.lock_result;
}
int fake_unlock(const void* addr, std::size_t len) {
  g_log.unlocks.push_back({reinterpret_cast<std::uintptr_t>(addr), len});
  // Each unlock overwrites the copy, and 32 bytes are read from watched, so it must point at a
  // live buffer of that size.
  if (g_log.watched) g_log.watched_at_unlock.assign(g_log.watched, g_log.watched + 32);
  return 0;
}

bool covers(const Call& c, const void* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  return c.addr <= at && at < c.addr + c.len;
}

std::size_t unlocks_covering(const void* p) {
  std::size_t n = 0;
  for (const Call& c : g_log.unlocks) n += covers(c, p);
  return n;
}

std::array<std::uint8_t, 32> secret_pattern(std::uint8_t seed) {
  std::array<std::uint8_t, 32> out;
  // Seed 1 gives the bytes 1 to 32, none of them zero, so the pattern cannot pass for a wiped
  // buffer. A sum above 255 wraps round to 0.
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(seed + i);
  return out;
}

const std::string kWarningStart =
    "[velmora-crypto] avviso: impossibile pinnare in RAM la memoria dei segreti "
    "(VirtualLock/mlock): ";
const std::string kWarningEnd =
    ". I segreti restano azzerati alla chiusura, ma potrebbero finire nel file di swap su questa "
    "macchina. (L'ibernazione copia comunque la RAM fisica su disco: quel vettore il pinning non "
    "lo chiude nemmeno quando riesce.)\n";

class SecretBytesTest : public testing::Test {
 protected:
  void SetUp() override {
    g_log = LockLog{};
    saved_ = set_memory_lock_ops({fake_lock, fake_unlock});
    // The warning is given once per process, so one spent by an earlier test would otherwise be
    // missing here.
    reset_memory_lock_warning();
  }
  // Locals of the test body are destroyed before this runs, so their unlocks still reach the
  // fakes.
  void TearDown() override { set_memory_lock_ops(saved_); }

  MemoryLockOps saved_{};
};

TEST_F(SecretBytesTest, LocksThePagesOfItsBufferAndWipesBeforeUnlocking) {
  const long page = ::sysconf(_SC_PAGESIZE);
  auto bytes = secret_pattern(1);
  std::uintptr_t addr = 0;
  {
    SecretBytes s(bytes);
    EXPECT_TRUE(s.locked());
    ASSERT_EQ(s.expose().size(), 32u);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), s.expose().begin()));
    addr = reinterpret_cast<std::uintptr_t>(s.expose().data());
    ASSERT_EQ(g_log.locks.size(), 1u);
    const Call& c = g_log.locks[0];
    EXPECT_EQ(c.addr % page, 0u);
    EXPECT_EQ(c.len % page, 0u);
    EXPECT_LE(c.addr, addr);
    // With 4096-byte pages, a buffer starting 4080 bytes into a page ends in the next one, and the
    // range must then be 8192 bytes long.
    EXPECT_GE(c.addr + c.len, addr + 32);
    EXPECT_LT(addr - c.addr, static_cast<std::uintptr_t>(page));  // no page before the buffer
    // Set while the buffer is alive; the closing brace destroys s and triggers the unlock that
    // takes the copy.
    g_log.watched = s.expose().data();
  }
  ASSERT_EQ(g_log.unlocks.size(), 1u);
  EXPECT_EQ(g_log.unlocks[0].addr, g_log.locks[0].addr);
  EXPECT_EQ(g_log.unlocks[0].len, g_log.locks[0].len);
  EXPECT_EQ(g_log.watched_at_unlock, std::vector<std::uint8_t>(32, 0));
}

TEST_F(SecretBytesTest, LockFailureWarnsOncePerProcessAndNeverUnlocks) {
  g_log.lock_result = ENOMEM;
  testing::internal::CaptureStderr();
  {
    SecretBytes a(secret_pattern(1));
    SecretBytes b = SecretBytes::generate();
    SecretBytes c = a.clone();
    EXPECT_FALSE(a.locked());
    EXPECT_FALSE(b.locked());
    EXPECT_FALSE(c.locked());
    EXPECT_EQ(a.to_bytes(), SymKey(FixedBytes<32>{secret_pattern(1)}));
    EXPECT_TRUE(a == c);
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_log.locks.size(), 3u);
  EXPECT_TRUE(g_log.unlocks.empty());
  // Whole-text equality also proves the count: a second warning from the three failed locks would
  // leave more text here.
  EXPECT_EQ(
      err, kWarningStart + std::error_code(ENOMEM, std::system_category()).message() + kWarningEnd);
}

TEST_F(SecretBytesTest, CloneHasItsOwnBufferAndLock) {
  SecretBytes original(secret_pattern(7));
  std::optional<SecretBytes> copy = original.clone();
  EXPECT_TRUE(copy->locked());
  EXPECT_EQ(g_log.locks.size(), 2u);
  EXPECT_NE(copy->expose().data(), original.expose().data());
  EXPECT_TRUE(*copy == original);
  copy.reset();                                               // wipes only the clone's buffer
  EXPECT_EQ(unlocks_covering(original.expose().data()), 0u);  // its pages stay locked
  EXPECT_EQ(original.to_bytes(), SymKey(FixedBytes<32>{secret_pattern(7)}));
  EXPECT_FALSE(original == SecretBytes(secret_pattern(8)));
}

TEST_F(SecretBytesTest, MoveKeepsTheBufferInPlace) {
  SecretBytes a(secret_pattern(3));
  const std::uint8_t* where = a.expose().data();
  SecretBytes b(std::move(a));
  EXPECT_EQ(b.expose().data(), where);
  EXPECT_TRUE(b.locked());
  EXPECT_TRUE(a.expose().empty());  // NOLINT: moved-from state is specified
  SecretBytes c(secret_pattern(4));
  c = std::move(b);  // releases c's old buffer
  EXPECT_EQ(c.expose().data(), where);
  // Holds even if c's old buffer lay in the same page as this one.
  EXPECT_EQ(unlocks_covering(where), 0u);
}

// Page locks do not nest, and small buffers share pages: releasing one holder
// must not unlock a page that another live holder still relies on.
TEST_F(SecretBytesTest, SharedPageStaysLockedUntilItsLastHolderGoes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto page_of = [&](const SecretBytes& s) {
    return reinterpret_cast<std::uintptr_t>(s.expose().data()) / page;
  };
  const std::uint8_t* kept_bytes = nullptr;
  {
    std::vector<SecretBytes> holders;
    for (int i = 0; i < 64; ++i) holders.emplace_back(secret_pattern(static_cast<std::uint8_t>(i)));
    // Sixty-four small buffers: some two of them share a page.
    std::size_t kept = holders.size();
    // A kept equal to size() means no pair yet; the outer loop has to test it because break leaves
    // just the inner one.
    for (std::size_t i = 0; i < holders.size() && kept == holders.size(); ++i) {
      for (std::size_t j = i + 1; j < holders.size(); ++j) {
        if (page_of(holders[i]) == page_of(holders[j])) {
          kept = i;
          break;
        }
      }
    }
    ASSERT_LT(kept, holders.size());
    // The vector keeps an emptied object at this index, so clear releases the other 63 buffers,
    // among them one on the kept page.
    SecretBytes keep = std::move(holders[kept]);
    kept_bytes = keep.expose().data();
    holders.clear();
    EXPECT_EQ(unlocks_covering(kept_bytes), 0u);
    EXPECT_TRUE(keep.locked());
    EXPECT_EQ(keep.to_bytes(), SymKey(FixedBytes<32>{secret_pattern(static_cast<std::uint8_t>(kept))}));
  }
  // The last holder of the page unlocks it, once.
  EXPECT_EQ(unlocks_covering(kept_bytes), 1u);
  EXPECT_EQ(g_log.locks.size(), 64u);  // every holder still makes its own lock attempt
}

TEST(SecretBytesSystem, LocksWithTheRealSystemCallsWhenAllowed) {
  SecretBytes s = SecretBytes::generate();
  SecretBytes t = SecretBytes::generate();
  EXPECT_FALSE(s == t);
  // Root is normally exempt from the limit on locked memory; for other users the lock may fail, so
  // nothing is asserted.
  if (::geteuid() == 0) {
    EXPECT_TRUE(s.locked());
  }
}

}  // namespace
}  // namespace velmora
