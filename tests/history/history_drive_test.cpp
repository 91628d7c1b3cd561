// The history commands over real FUSE drives: a disk created and mounted
// through the commands, snapshots taken while it is mounted, snapshot views
// read with system calls, and live file versions of a disk mounted with an
// automatic-snapshot policy.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "mount/mount_handle.hpp"
#include "platform/winfsp/winfsp.hpp"
#include "shells/desktop/commands/disks/drive_host.hpp"
#include "shells/desktop/commands/history/history_common.hpp"
#include "shells/desktop/commands/disks/space_dir.hpp"
#include "shells/desktop/commands/test_calls.hpp"
#include "tests/support/mount_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<std::string> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool write_all(const fs::path& p, const std::string& bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  // close(2) is where the drive hands the content to the disk.
  return ::close(fd) == 0 && off == bytes.size();
}

template <class F>
bool eventually(F&& f) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

std::unexpected<std::string> text_error(std::string_view s) { return std::unexpected(std::string(s)); }

class HistoryDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(velmora::testing::fuse_usable());
    // Each test runs in its own process: the drive host reads the mount
    // folders from this environment.
    ::setenv("XDG_RUNTIME_DIR", (dir_.path() / "run").c_str(), 1);
    auto backend = open_local_backend(dir_.path() / "space");
    ASSERT_TRUE(backend) << backend.error();
    state_ = std::make_unique<ShellState>();
    state_->session.space_dir = dir_.path() / "space";
    state_->session.chunks = backend->first;
    state_->session.meta = backend->second;
    state_->account_options.kdf = KdfParams{16, 1, 1};
    state_->drive_host = make_fuse_drive_host();
    state_->opener = [this](const fs::path& p) -> Result<void, std::string> {
      opened_.push_back(p);
      return {};
    };
    ASSERT_EQ(call("create", {{"password", "password1"}}), Json(nullptr));
    ASSERT_EQ(call("create_disk", {{"name", "Foto"}}), Json(nullptr));
  }
  void TearDown() override {
    // Whatever the test left open (drives and views) is unmounted here, also
    // after a failure.
    if (state_) (void)call("logout");
    state_.reset();
  }

  CmdResult call(const std::string& name, const Json& args = Json::object()) {
    auto r = run_command(*state_, name, args);
    if (!r) return std::unexpected("unknown command " + name);
    return *r;
  }
  static Json disk(Json extra = Json::object()) {
    Json a{{"name", "Foto"}, {"space", "local"}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }
  fs::path folder(char letter) const { return dir_.path() / "run" / "velmora" / std::string(1, letter); }
  void mount(char letter) {
    auto m = call("mount_disk", disk({{"drive", std::string{letter, ':'}}}));
    ASSERT_TRUE(m) << m.error();
  }

  velmora::testing::TempDir dir_{"velmora-histdrv"};
  std::unique_ptr<ShellState> state_;
  std::vector<fs::path> opened_;
};

TEST_F(HistoryDriveTest, SnapshotsOfAMountedDiskAndViewsOfThem) {
  mount('K');
  const fs::path k = folder('K');
  ASSERT_TRUE(write_all(k / "a.txt", "prima"));
  auto first = call("snapshot_create", disk({{"label", "uno"}}));
  ASSERT_TRUE(first) << first.error();
  const std::uint64_t seq = (*first)["seq"].get<std::uint64_t>();
  EXPECT_EQ(seq, 1u);
  EXPECT_EQ(call("snapshot_would_duplicate", disk()), Json(seq));
  ASSERT_TRUE(write_all(k / "a.txt", "dopo"));
  ASSERT_TRUE(write_all(k / "b.txt", "nuovo"));
  EXPECT_TRUE(eventually([&] { return call("snapshot_would_duplicate", disk()) == Json(nullptr); }));
  auto listed = call("snapshot_list", disk());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["label"], "uno");
  // Restore and delete need the disk closed.
  EXPECT_EQ(call("snapshot_restore", disk({{"seq", seq}})), text_error(kUnmountForTrash));
  EXPECT_EQ(call("snapshot_delete", disk({{"seq", seq}})), text_error(kUnmountForTrash));
  EXPECT_EQ(call("trash_list", disk()), text_error(kUnmountForTrash));

  // A view opens on Z: beside the mounted disk and shows the snapshot only.
  EXPECT_EQ(call("snapshot_view_status", {{"name", "Foto"}}), Json(nullptr));
  EXPECT_EQ(call("snapshot_view", disk({{"seq", 99}})), text_error("snapshot non trovato"));
  opened_.clear();
  ASSERT_EQ(call("snapshot_view", disk({{"seq", seq}})), Json("Z:"));
  const fs::path z = folder('Z');
  ASSERT_EQ(opened_, std::vector<fs::path>{z});
  EXPECT_TRUE(winfsp::is_active_mount_point(z));
  EXPECT_EQ(read_all(z / "a.txt"), "prima");
  EXPECT_FALSE(fs::exists(z / "b.txt"));
  EXPECT_EQ(read_all(k / "a.txt"), "dopo");
  EXPECT_EQ(::open((z / "c.txt").c_str(), O_WRONLY | O_CREAT, 0600), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(call("snapshot_view_status", {{"name", "Foto"}})->dump(), R"({"drive":"Z:","seq":1})");
  Json free = *call("free_drives");
  EXPECT_EQ(std::find(free.begin(), free.end(), Json("Z:")), free.end());
  EXPECT_EQ(call("snapshot_view_open", {{"name", "Foto"}}), Json(nullptr));
  EXPECT_EQ(opened_.back(), z);

  // "--versioni PATH": a path on the mounted drive names its disk and the
  // path inside it, one on the view's drive names the view; a sibling folder
  // or a climb out name nothing.
  struct Resolve {
    std::string path;
    std::optional<std::string> inside;
    const char* space = "local";
  } resolves[] = {{(k / "a.txt").string(), "/a.txt"},
                  {(k / "x" / ".." / "a.txt").string(), "/a.txt"},
                  {k.string() + "/", "/"},
                  {k.string() + "x/a.txt", std::nullopt},
                  {(k / ".." / "L" / "a.txt").string(), std::nullopt},
                  {(z / "a.txt").string(), "/a.txt", "snap-view"},
                  {z.string(), "/", "snap-view"}};
  for (const Resolve& r : resolves) {
    SCOPED_TRACE(r.path);
    auto found = resolve_mounted_path(*state_, r.path);
    ASSERT_EQ(found.has_value(), r.inside.has_value());
    if (!found) continue;
    EXPECT_EQ(found->space, r.space);
    EXPECT_EQ(found->name, "Foto");
    EXPECT_EQ(found->path, *r.inside);
  }

  // A second view of the name replaces the first, on the same letter.
  ASSERT_TRUE(call("snapshot_create", disk({{"label", "due"}})));
  ASSERT_EQ(call("snapshot_view", disk({{"seq", 2}})), Json("Z:"));
  EXPECT_EQ(read_all(z / "b.txt"), "nuovo");
  EXPECT_EQ(call("snapshot_view_status", {{"name", "Foto"}})->dump(), R"({"drive":"Z:","seq":2})");
  {
    std::lock_guard lock(state_->disks_mutex);
    EXPECT_EQ(state_->open_disks.size(), 2u);
  }

  EXPECT_EQ(call("snapshot_close_view", {{"name", "Foto"}}), Json(nullptr));
  EXPECT_FALSE(winfsp::is_active_mount_point(z));
  EXPECT_EQ(call("snapshot_view_status", {{"name", "Foto"}}), Json(nullptr));
  EXPECT_EQ(call("snapshot_view_open", {{"name", "Foto"}}), text_error("Nessuna visualizzazione aperta."));
  EXPECT_EQ(call("snapshot_close_view", {{"name", "Foto"}}), Json(nullptr));
}

// A snapshot of a mounted disk holds the disk's mutex only to take the
// state; files written while the state is being sealed stay on the live disk
// and out of the snapshot.
TEST_F(HistoryDriveTest, ASnapshotRecordsTheDiskAsItWasWhenItStarted) {
  mount('K');
  const fs::path k = folder('K');
  ASSERT_TRUE(write_all(k / "a.txt", "prima"));
  auto first = call("snapshot_create", disk({{"label", "uno"}}));
  ASSERT_TRUE(first) << first.error();
  const std::uint64_t one = (*first)["seq"].get<std::uint64_t>();

  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  snapshot_seal_gate() = [&entered, released] {
    entered.set_value();
    released.wait();
  };
  CmdResult during;
  std::thread taker([&] { during = call("snapshot_create", disk({{"label", "durante"}})); });
  struct Join {
    std::promise<void>& release;
    std::thread& taker;
    ~Join() {
      // Also on a failed assertion: the snapshot ends and its thread is joined.
      try {
        release.set_value();
      } catch (const std::future_error&) {
      }
      if (taker.joinable()) taker.join();
      snapshot_seal_gate() = nullptr;
    }
  } join{release, taker};
  ASSERT_EQ(entered.get_future().wait_for(120s), std::future_status::ready);
  // The drive works meanwhile: these writes need the disk's mutex.
  ASSERT_TRUE(write_all(k / "a.txt", "dopo"));
  ASSERT_TRUE(write_all(k / "b.txt", "nuovo"));
  release.set_value();
  taker.join();
  snapshot_seal_gate() = nullptr;
  ASSERT_TRUE(during) << during.error();
  const std::uint64_t two = (*during)["seq"].get<std::uint64_t>();
  EXPECT_EQ(two, one + 1);
  EXPECT_EQ(read_all(k / "a.txt"), "dopo");
  EXPECT_EQ(read_all(k / "b.txt"), "nuovo");

  // The view reads the stored state: the snapshot as it started.
  ASSERT_EQ(call("snapshot_view", disk({{"seq", two}})), Json("Z:"));
  const fs::path z = folder('Z');
  EXPECT_EQ(read_all(z / "a.txt"), "prima");
  EXPECT_FALSE(fs::exists(z / "b.txt"));
  EXPECT_EQ(call("snapshot_close_view", {{"name", "Foto"}}), Json(nullptr));

  // The writes made during the seal outlive a remount.
  ASSERT_EQ(call("unmount_disk", disk()), Json(nullptr));
  auto settled = [&](const char* command, Json args) {
    CmdResult r;
    EXPECT_TRUE(eventually([&] {
      r = call(command, args);
      return r.has_value() || r.error() != kUnmountForTrash;
    }));
    return r;
  };
  // Delete and restore still work, and a deleted number is not given again.
  EXPECT_TRUE(settled("snapshot_delete", disk({{"seq", two}})));
  EXPECT_EQ(settled("snapshot_restore", disk({{"seq", one}})), Json(nullptr));
  auto listed = call("snapshot_list", disk());
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::uint64_t> seqs;
  for (const auto& s : *listed) seqs.push_back(s["seq"].get<std::uint64_t>());
  std::sort(seqs.begin(), seqs.end());
  // The restore's safety snapshot took the next number, not the deleted one.
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{one, two + 1}));
  mount('K');
  EXPECT_EQ(read_all(k / "a.txt"), "prima");
  EXPECT_FALSE(fs::exists(k / "b.txt"));
  ASSERT_EQ(call("snapshot_view", disk({{"seq", two + 1}})), Json("Z:"));
  EXPECT_EQ(read_all(z / "a.txt"), "dopo");
  EXPECT_EQ(read_all(z / "b.txt"), "nuovo");
}

TEST_F(HistoryDriveTest, AViewNeedsAFreeLetterFromZDownToN) {
  mount('K');
  ASSERT_TRUE(write_all(folder('K') / "a.txt", "x"));
  ASSERT_TRUE(call("snapshot_create", disk({{"label", "uno"}})));
  ASSERT_EQ(call("snapshot_view", disk({{"seq", 1}})), Json("Z:"));
  // Y: holds another mounted disk: the view of that disk skips Z: and Y:.
  ASSERT_TRUE(call("create_disk", {{"name", "Altro"}}));
  ASSERT_TRUE(call("mount_disk", {{"name", "Altro"}, {"drive", "Y:"}, {"space", "local"}}));
  ASSERT_TRUE(write_all(folder('Y') / "b.txt", "y"));
  ASSERT_TRUE(call("snapshot_create", {{"name", "Altro"}, {"space", "local"}, {"label", "a"}}));
  ASSERT_EQ(call("snapshot_view", {{"name", "Altro"}, {"space", "local"}, {"seq", 1}}), Json("X:"));
  EXPECT_EQ(read_all(folder('X') / "b.txt"), "y");
  ASSERT_EQ(call("snapshot_close_view", {{"name", "Altro"}}), Json(nullptr));

  // Every letter from Z down to N taken: the name's previous view is gone too.
  state_->is_mounted = [](const fs::path&) { return true; };
  EXPECT_EQ(call("snapshot_view", disk({{"seq", 1}})), text_error("Nessuna lettera di unità libera."));
  EXPECT_FALSE(winfsp::is_active_mount_point(folder('Z')));
  EXPECT_EQ(call("snapshot_view_status", {{"name", "Foto"}}), Json(nullptr));
}

class LiveVersionsTest : public HistoryDriveTest {
 protected:
  void SetUp() override {
    HistoryDriveTest::SetUp();
    if (HasFatalFailure()) return;
    WorkerPeriods periods;
    periods.tick = 20ms;
    periods.save = 50ms;
    state_->drive_host = make_fuse_drive_host(AutoSnapshotPolicy{}, periods);
  }
  Json versions(const std::string& path) {
    auto v = call("live_file_versions", disk({{"path", path}}));
    EXPECT_TRUE(v) << v.error();
    return v ? *v : Json::array();
  }
};

TEST_F(LiveVersionsTest, SavesGiveVersionsThatRestoreExportAndCompare) {
  mount('K');
  const fs::path k = folder('K');
  ASSERT_EQ(::mkdir((k / "doc").c_str(), 0700), 0);
  const std::vector<std::string> contents = {"uno\n", "uno\ndue\n", "uno\ndue\ntre\n"};
  for (std::size_t i = 0; i < contents.size(); ++i) {
    ASSERT_TRUE(write_all(k / "doc" / "nota.txt", contents[i]));
    // The version is recorded when the kernel releases the file, just after close(2).
    ASSERT_TRUE(eventually([&] {
      auto v = call("live_file_versions", disk({{"path", "/doc/nota.txt"}}));
      return v && v->size() == i + 1;
    }));
  }
  const Json listed = versions("/doc/nota.txt");
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["size"], contents[2].size());
  EXPECT_EQ(listed[2]["size"], contents[0].size());
  const std::string oldest = listed[2]["node"];
  const std::string newest = listed[0]["node"];
  EXPECT_EQ(call("live_file_version_text", disk({{"path", "/doc/nota.txt"}, {"node", newest}}))->dump(),
            R"({"text":"uno\ndue\ntre\n","reason":null})");
  EXPECT_EQ(call("live_file_current_text", disk({{"path", "/doc/nota.txt"}}))->dump(),
            R"({"text":"uno\ndue\ntre\n","reason":null})");

  // Export: the dialog is asked with the file's name; cancelling writes nothing.
  std::vector<SaveDialogRequest> asked;
  std::deque<std::optional<std::string>> answers = {std::nullopt, (dir_.path() / "copia.txt").string()};
  state_->save_dialog = [&](const SaveDialogRequest& r) {
    asked.push_back(r);
    auto a = answers.front();
    answers.pop_front();
    return a;
  };
  const Json oldest_args = disk({{"path", "/doc/nota.txt"}, {"node", oldest}});
  EXPECT_EQ(call("live_file_version_export", oldest_args), Json(nullptr));
  EXPECT_EQ(call("live_file_version_export", oldest_args), Json((dir_.path() / "copia.txt").string()));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].title, "Salva la versione del file");
  EXPECT_EQ(asked[0].suggested_name, "nota.txt");
  EXPECT_EQ(read_all(dir_.path() / "copia.txt"), contents[0]);

  // Restore: the drive shows the old content at once, on top of the list.
  EXPECT_EQ(read_all(k / "doc" / "nota.txt"), contents[2]);
  ASSERT_EQ(call("live_file_version_restore", oldest_args), Json(nullptr));
  EXPECT_EQ(read_all(k / "doc" / "nota.txt"), contents[0]);
  const Json after = versions("/doc/nota.txt");
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0]["node"], oldest);
  ASSERT_EQ(call("live_file_version_restore", oldest_args), Json(nullptr));
  EXPECT_EQ(versions("/doc/nota.txt").size(), 4u);

  // The view opens the version inside the drive's versions folder, and
  // serves its content there.
  opened_.clear();
  ASSERT_EQ(call("live_file_version_view", disk({{"path", "/doc/nota.txt"}, {"node", newest}})), Json(nullptr));
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], k / ".velmora-versioni" / newest / "nota.txt");
  EXPECT_EQ(read_all(opened_[0]), contents[2]);

  // Page input that is not a version node, or a name that would climb out,
  // is refused before any path is built.
  struct Bad {
    std::string path;
    std::string node;
    std::string_view text;
  } bad[] = {{"/doc/nota.txt", std::string(64, 'A'), "versione del file non trovata"},
             {"/doc/nota.txt", "../../../etc", "versione del file non trovata"},
             {"/doc/nota.txt", newest.substr(0, 63), "versione del file non trovata"},
             {"/doc/..", newest, "Percorso del file non valido."}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.node + " " + b.path);
    EXPECT_EQ(call("live_file_version_view", disk({{"path", b.path}, {"node", b.node}})), text_error(b.text));
    if (b.path != "/doc/nota.txt") continue;
    for (const char* cmd : {"live_file_version_restore", "live_file_version_export", "live_file_version_text"})
      EXPECT_EQ(call(cmd, disk({{"path", b.path}, {"node", b.node}})), text_error(b.text)) << cmd;
  }
  EXPECT_EQ(opened_.size(), 1u);
  EXPECT_EQ(asked.size(), 2u);
  // A well-formed node that is not this file's.
  auto unknown = call("live_file_version_restore", disk({{"path", "/doc/nota.txt"}, {"node", std::string(64, 'a')}}));
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("versione del file non trovata"), std::string::npos) << unknown.error();
  auto missing = call("live_file_versions", disk({{"path", "/doc/manca.txt"}}));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("non trovato"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace velmora::commands
