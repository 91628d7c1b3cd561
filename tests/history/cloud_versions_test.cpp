// The stored versions of a cloud disk on the fake vendor service, through
// real FUSE drives: versions listed and summarised, views mounted read-only
// and read with system calls, and a recovery that the next mount and the
// next sign-in keep; a recovery onto a version whose chunks are gone fails
// and leaves the disk as it was.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "cloud/managed_stores.hpp"
#include "platform/winfsp/winfsp.hpp"
#include "shells/desktop/commands/disks/cloud_disks.hpp"
#include "shells/desktop/commands/history/cloud_versions.hpp"
#include "shells/desktop/commands/disks/disks.hpp"
#include "shells/desktop/commands/history/snapshots.hpp"
#include "shells/desktop/commands/history/views.hpp"
#include "tests/cloud_disks/fixture.hpp"
#include "tests/support/mount_fixture.hpp"

namespace velmora::commands {
namespace {

using namespace cloud_disks_testing;

std::unexpected<std::string> text_error(std::string_view s) { return std::unexpected(std::string(s)); }

class CloudVersions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(velmora::testing::fuse_usable());
    m_ = std::make_unique<Machine>(fake_.base_url());
    // The drive host reads the mount folders from the process environment.
    ::setenv("XDG_RUNTIME_DIR", (m_->dir.path() / "run").c_str(), 1);
    m_->state.opener = [this](const fs::path& p) -> Result<void, std::string> {
      opened_.push_back(p);
      return {};
    };
    m_->sign_up();
    ASSERT_EQ(create_velmora_disk(m_->state, "Foto", false), Json(nullptr));
  }
  void TearDown() override { m_.reset(); }

  ShellState& s() { return m_->state; }
  Json listed(const std::string& name) {
    auto list = list_disks(s());
    EXPECT_TRUE(list) << list.error();
    if (list)
      for (const Json& d : *list)
        if (d["name"] == name) return d;
    return nullptr;
  }
  void mount(char letter) {
    auto m = mount_disk(s(), "Foto", std::string{letter, ':'}, "cloud");
    ASSERT_TRUE(m) << m.error();
  }
  void unmount() {
    CmdResult closed;
    ASSERT_TRUE(eventually([&] { return (closed = unmount_disk(s(), "Foto", "cloud")).has_value(); }))
        << closed.error();
    ASSERT_TRUE(eventually([&] { return listed("Foto")["closing"] == false; }));
  }
  std::vector<std::uint64_t> versions() {
    std::vector<std::uint64_t> out;
    auto v = cloud_disk_versions(s(), "Foto");
    EXPECT_TRUE(v) << v.error();
    if (v)
      for (const Json& e : *v) out.push_back(e["at"].get<std::uint64_t>());
    return out;
  }
  // One session of edits: mount, change, a point in time (on an online cloud
  // disk a checkpoint, which the service keeps as a version), unmount; the
  // newest version after it.
  template <class F>
  std::uint64_t edit(F&& change) {
    [&] { mount('K'); }();
    change(m_->drive_folder('K'));
    auto point = snapshot_create(s(), "Foto", "cloud", "");
    EXPECT_TRUE(point) << point.error();
    unmount();
    const auto v = versions();
    EXPECT_FALSE(v.empty());
    return v.empty() ? 0 : v.back();
  }

  velmora::testing::VendorServer fake_;
  std::unique_ptr<Machine> m_;
  std::vector<fs::path> opened_;
};

TEST_F(CloudVersions, ViewsOfStoredVersionsAndARecoveryThatStays) {
  const std::uint64_t v1 = edit([](const fs::path& k) { ASSERT_TRUE(write_all(k / "uno.txt", "uno")); });
  const std::uint64_t v2 = edit([](const fs::path& k) {
    ASSERT_TRUE(write_all(k / "due.txt", "due"));
    ASSERT_EQ(::unlink((k / "uno.txt").c_str()), 0);
  });
  ASSERT_NE(v1, v2);
  const auto all = versions();
  EXPECT_EQ(std::count(all.begin(), all.end(), v1), 1);

  auto summary = cloud_disk_version_summary(s(), "Foto", v2);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ((*summary)["added"]["names"], Json::array({"due.txt"}));
  EXPECT_EQ((*summary)["deleted"]["names"], Json::array({"uno.txt"}));

  // A view of the first version: read-only, on Z:, the file manager opened.
  EXPECT_EQ(cloud_disk_version_view_open(s(), "Foto"), Json(nullptr));
  ASSERT_EQ(cloud_view_disk_version(s(), "Foto", v1), Json("Z:"));
  const fs::path z = m_->drive_folder('Z');
  EXPECT_EQ(read_all(z / "uno.txt"), "uno");
  EXPECT_FALSE(fs::exists(z / "due.txt"));
  EXPECT_LT(::open((z / "nuovo.txt").c_str(), O_WRONLY | O_CREAT, 0600), 0);
  EXPECT_EQ(errno, EROFS);
  ASSERT_FALSE(opened_.empty());
  EXPECT_EQ(opened_.back(), z);
  Json status = Json::object();
  status["drive"] = "Z:";
  status["at"] = v1;
  EXPECT_EQ(cloud_disk_version_view_open(s(), "Foto"), status);

  // A second version of the same disk closes the first view before it picks
  // a letter, so it takes Z: again.
  ASSERT_EQ(cloud_view_disk_version(s(), "Foto", v2), Json("Z:"));
  EXPECT_EQ(read_all(z / "due.txt"), "due");
  EXPECT_FALSE(fs::exists(z / "uno.txt"));
  EXPECT_EQ(cloud_disk_version_view_open(s(), "Foto")->at("at"), v2);
  EXPECT_EQ(cloud_open_disk_version_view(s(), "Foto"), Json(nullptr));
  EXPECT_EQ(cloud_close_disk_version_view(s(), "Foto"), Json(nullptr));
  EXPECT_FALSE(winfsp::is_active_mount_point(z));
  EXPECT_EQ(cloud_disk_version_view_open(s(), "Foto"), Json(nullptr));
  EXPECT_EQ(cloud_close_disk_version_view(s(), "Foto"), Json(nullptr));
  EXPECT_EQ(cloud_open_disk_version_view(s(), "Foto"), text_error(kNoViewOpen));

  // Every letter from Z to N in use.
  s().is_mounted = [](const fs::path&) { return true; };
  EXPECT_EQ(cloud_view_disk_version(s(), "Foto", v1), text_error(kNoFreeViewDrive));
  s().is_mounted = [](const fs::path&) { return false; };
  EXPECT_EQ(cloud_disk_version_view_open(s(), "Foto"), Json(nullptr));

  // A mounted disk is not recovered, and that is said before anything else.
  mount('K');
  EXPECT_EQ(cloud_recover_disk(s(), "Foto", v1), text_error(kUnmountForRecovery));
  unmount();
  EXPECT_EQ(cloud_recover_disk(s(), "Nessuno", v1), text_error(kDiskNotFound));

  ASSERT_EQ(cloud_recover_disk(s(), "Foto", v1), Json(nullptr));
  mount('K');
  const fs::path k = m_->drive_folder('K');
  EXPECT_EQ(read_all(k / "uno.txt"), "uno");
  EXPECT_FALSE(fs::exists(k / "due.txt"));
  unmount();
  ASSERT_EQ(logout(s()), Json(nullptr));
  EXPECT_EQ(cloud_disk_versions(s(), "Foto"), text_error(kNotConnected));
  auto in = login(s(), kPassword);
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(listed("Foto")["files"], 1);
  mount('L');
  EXPECT_EQ(read_all(m_->drive_folder('L') / "uno.txt"), "uno");
  EXPECT_FALSE(fs::exists(m_->drive_folder('L') / "due.txt"));
  unmount();
}

// Mend: the chunks of the version are gone from the service; the recovery
// names how many and the disk keeps its current state.
TEST_F(CloudVersions, ARecoveryOntoLostChunksFailsAndChangesNothing) {
  const std::uint64_t v1 = edit([](const fs::path& k) {
    ASSERT_TRUE(write_all(k / "a.txt", std::string(3000, 'a')));
    ASSERT_TRUE(write_all(k / "b.txt", std::string(3000, 'b')));
  });
  edit([](const fs::path& k) { ASSERT_TRUE(write_all(k / "c.txt", "c")); });
  const auto before = versions();
  {
    std::lock_guard lock(s().session_mutex);
    cloud::RestChunkStore chunks(*s().session.cloud->session);
    ASSERT_TRUE(chunks.remove_prefix("disks/"));
  }
  auto r = cloud_recover_disk(s(), "Foto", v1);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("2 chunk"), std::string::npos) << r.error();
  EXPECT_EQ(versions(), before);
  // Still the current state: three files.
  EXPECT_EQ(listed("Foto")["files"], 3);
}

}  // namespace
}  // namespace velmora::commands
