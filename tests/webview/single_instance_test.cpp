// Two real processes: the first start listens, a second hands its arguments
// over and ends with 0; a socket left by a program that died is replaced.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/single_instance/single_instance.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/webview/child.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

TEST(SingleInstance, SecondStartHandsOverItsArgumentsAndEnds) {
  TempDir dir;
  fs::path folder = dir.path() / "velmora";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  testing::Child first({VELMORA_INSTANCE_PROBE, folder.string()});
  ASSERT_EQ(first.read_line(), "first");

  struct stat st{};
  ASSERT_EQ(stat((folder / "instance.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Paths with blanks, newlines and non-ASCII letters pass unchanged, with
  // the folder the second start ran in (its relative paths are from there).
  std::vector<std::string> args = {"--versioni", "Documenti/così è\nok.txt"};
  std::vector<std::string> argv = {VELMORA_INSTANCE_PROBE, folder.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const fs::path elsewhere = dir.path() / "altrove";
  fs::create_directory(elsewhere);
  testing::Child second(argv, {}, 1, elsewhere.string());
  EXPECT_EQ(second.read_line(), "handed");
  EXPECT_EQ(second.wait_exit(), 0);
  auto line = first.read_line();
  ASSERT_TRUE(line);
  std::vector<std::string> expected = {VELMORA_INSTANCE_PROBE};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(nlohmann::json::parse(*line), (nlohmann::json{{"args", expected}, {"cwd", elsewhere.string()}}));

  testing::Child stopper({VELMORA_INSTANCE_PROBE, folder.string(), "stop"});
  EXPECT_EQ(stopper.wait_exit(), 0);
  EXPECT_EQ(first.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(folder / "instance.sock"));  // the first cleaned up
}

TEST(SingleInstance, AStaleSocketIsReplaced) {
  TempDir dir;
  fs::path folder = dir.path() / "velmora";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // A socket file nobody listens on, as a program that died leaves it.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string p = (folder / "instance.sock").string();
  std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(fd);
  ASSERT_TRUE(fs::exists(p));

  testing::Child first({VELMORA_INSTANCE_PROBE, folder.string()});
  EXPECT_EQ(first.read_line(), "first");
  testing::Child stopper({VELMORA_INSTANCE_PROBE, folder.string(), "stop"});
  EXPECT_EQ(stopper.read_line(), "handed");
  EXPECT_EQ(first.wait_exit(), 0);
}

TEST(SingleInstance, RuntimeFolderIsOwnedAndClosedToOthers) {
  TempDir dir;
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  auto folder = platform::single_instance::runtime_folder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, dir.path() / "velmora");
  struct stat st{};
  ASSERT_EQ(stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder opened to others is closed again.
  chmod(folder->c_str(), 0777);
  ASSERT_TRUE(platform::single_instance::runtime_folder());
  ASSERT_EQ(stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A file in its place is refused.
  fs::remove_all(*folder);
  { std::FILE* f = std::fopen(folder->c_str(), "w"); std::fclose(f); }
  EXPECT_FALSE(platform::single_instance::runtime_folder());
  unsetenv("XDG_RUNTIME_DIR");
}

TEST(SingleInstance, ArgumentEncodingRoundTripsAndRefusesDamage) {
  namespace si = platform::single_instance;
  si::Args a = {"velmora", "", "a\nb", std::string("\0x", 2)};
  EXPECT_EQ(si::decode_args(si::encode_args(a)), a);
  for (std::string bad : {"", "x\n", "2\n1\na", "1\n5\nab", "1\n1\nab", "99999999999999\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(si::decode_args(bad));
  }
  const si::HandOver h{a, "/home/u/così"};
  EXPECT_EQ(si::decode_hand_over(si::encode_hand_over(h)), h);
  EXPECT_FALSE(si::decode_hand_over(si::encode_args({})));
}

}  // namespace
}  // namespace velmora
