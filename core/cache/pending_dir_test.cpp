#include "core/cache/pending_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/crash_env.hpp"
#include "tests/support/failing_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using velmora::testing::CrashEnv;
using velmora::testing::FailingEnv;
using velmora::testing::TempDir;

std::vector<std::string> pending_names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// The state read back; a failed read is a failed expectation.
std::optional<Bytes> state_of(const PendingDir& pd) {
  auto read = pd.read_state();
  EXPECT_TRUE(read) << read.error().display();
  return read ? *read : std::nullopt;
}

bool pending_has_temp_files(const fs::path& root) {
  for (const auto& name : pending_names_in(root))
    if (name.front() == '.') return true;
  return false;
}

std::uint32_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(PendingDir, KeepsOneStateFileReplacedWhole) {
  TempDir dir;
  auto pd = PendingDir::open(dir.path() / "pending" / "disk");
  ASSERT_TRUE(pd.has_value());
  EXPECT_TRUE(fs::is_directory(dir.path() / "pending" / "disk"));
  EXPECT_FALSE(pd->state_exists());
  EXPECT_EQ(state_of(*pd), std::nullopt);

  EXPECT_TRUE(pd->write_state(to_bytes("VLMR-first")));
  EXPECT_TRUE(pd->write_state(to_bytes("VLMR-second")));
  EXPECT_TRUE(pd->state_exists());
  EXPECT_EQ(state_of(*pd), to_bytes("VLMR-second"));
  EXPECT_EQ(pending_names_in(pd->path()), std::vector<std::string>{"state"});

  pd->remove_state();
  pd->remove_state();  // already gone: no failure
  EXPECT_FALSE(pd->state_exists());
}

// Two engines of one disk may save at once: each write has its own temporary
// file, so "state" always holds one writer's bytes whole.
TEST(PendingDir, ConcurrentWritersNeverTearTheState) {
  TempDir dir;
  auto pd = PendingDir::open(dir.path());
  ASSERT_TRUE(pd.has_value());
  constexpr std::size_t kSize = 256 << 10;
  std::atomic<int> torn{0}, failed{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 8; ++i) {
        if (!pd->write_state(Bytes(kSize, static_cast<std::uint8_t>(w * 8 + i + 1)))) ++failed;
        auto read = pd->read_state();
        if (!read || !*read) {
          ++torn;
          continue;
        }
        const Bytes& got = **read;
        if (got.size() != kSize ||
            std::any_of(got.begin(), got.end(), [&](auto b) { return b != got.front(); }))
          ++torn;
      }
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(pending_names_in(pd->path()), std::vector<std::string>{"state"});
}

TEST(PendingDir, FailedWriteReportsTheErrorAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto pd = PendingDir::open(dir.path());
  ASSERT_TRUE(pd.has_value());
  fs::create_directories(dir.path() / "state" / "x");  // "state" cannot be replaced
  auto failed = pd->write_state(to_bytes("VLMR"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), StorageErrorKind::Backend);
  EXPECT_FALSE(pending_has_temp_files(dir.path()));

  std::ofstream(dir.path() / "blocker") << "";
  EXPECT_FALSE(PendingDir::open(dir.path() / "blocker" / "disk").has_value());
}

// The state may be the only record of the latest changes: after a crash the
// folder holds the last state written, whole, and a flush that fails is reported.
TEST(PendingDir, TheLastWrittenStateSurvivesACrash) {
  TempDir dir;
  auto env = std::make_shared<CrashEnv>(dir.path());
  const fs::path folder = dir.path() / "pending" / "disk";
  {
    auto pd = PendingDir::open(folder, env);
    ASSERT_TRUE(pd);
    ASSERT_TRUE(pd->write_state(to_bytes("VLMR-first")));
  }
  env->crash();
  {
    auto pd = PendingDir::open(folder, env);
    ASSERT_TRUE(pd);
    EXPECT_EQ(state_of(*pd), to_bytes("VLMR-first"));
    ASSERT_TRUE(pd->write_state(to_bytes("VLMR-second")));
  }
  env->crash();
  auto pd = PendingDir::open(folder, env);
  ASSERT_TRUE(pd);
  EXPECT_EQ(state_of(*pd), to_bytes("VLMR-second"));

  env->fail_flushes(1);
  EXPECT_FALSE(pd->write_state(to_bytes("VLMR-third")));
  env->crash();
  EXPECT_EQ(state_of(*pd), to_bytes("VLMR-second"));
  EXPECT_EQ(pending_names_in(folder), std::vector<std::string>{"state"});
}

// Only a missing file means there is no pending state; a file that is there
// but cannot be read is a failure that names its cause, and is left alone.
TEST(PendingDir, OnlyAMissingFileReadsAsNoState) {
  TempDir dir;
  auto env = std::make_shared<FailingEnv>();
  auto pd = PendingDir::open(dir.path(), env);
  ASSERT_TRUE(pd);
  EXPECT_EQ(state_of(*pd), std::nullopt);
  ASSERT_TRUE(pd->write_state(to_bytes("VLMR-offline")));

  for (const int error : {EIO, EACCES}) {
    env->fail(FailingEnv::Op::Read, dir.path() / "state", error);
    auto failed = pd->read_state();
    ASSERT_FALSE(failed) << error;
    EXPECT_EQ(failed.error().kind(), StorageErrorKind::Backend);
    EXPECT_NE(failed.error().display().find(std::generic_category().message(error)),
              std::string::npos)
        << failed.error().display();
    env->clear();
    EXPECT_EQ(state_of(*pd), to_bytes("VLMR-offline"));
  }

  // Something else under the name: not read, and not taken for no state.
  fs::remove(dir.path() / "state");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "state");
  std::ofstream(dir.path() / "elsewhere") << "VLMR";
  EXPECT_FALSE(pd->read_state());
}

TEST(PendingDir, FolderAndStateAreOwnerOnly) {
  TempDir dir;
  const fs::path folder = dir.path() / "pending" / "disk";
  const mode_t old_mask = ::umask(0);
  {
    auto pd = PendingDir::open(folder);
    ASSERT_TRUE(pd && pd->write_state(to_bytes("VLMR")));
  }
  ::umask(old_mask);
  EXPECT_EQ(mode_of(dir.path() / "pending"), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "state"), 0600u);

  // Made by an older version with open modes: tightened when opened.
  fs::permissions(folder, fs::perms(0755));
  fs::permissions(folder / "state", fs::perms(0644));
  ASSERT_TRUE(PendingDir::open(folder));
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "state"), 0600u);
}

}  // namespace
}  // namespace velmora
