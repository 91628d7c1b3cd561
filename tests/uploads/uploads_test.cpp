// Pending uploads of cloud disks through the shell's commands: the figures
// of a closed disk, publishing it (refusals, offline, other failures), the
// upload indicator and synchronisation of a disk mounted for real, and the
// resumption after a sign-in. The cloud space is a Core over a fake metadata
// store and a fake chunk store, with its cache folders where the account's
// cache folder puts them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/catalog/catalog.hpp"
#include "core/catalog/lifecycle.hpp"
#include "core/records/disk_keys.hpp"
#include "mount/host.hpp"
#include "shells/desktop/commands/account/account.hpp"
#include "shells/desktop/commands/account/cloud_session.hpp"
#include "shells/desktop/commands/disks/drive_host.hpp"
#include "shells/desktop/commands/disks/uploads.hpp"
#include "tests/support/fake_blob_store.hpp"
#include "tests/support/fake_object_store.hpp"
#include "tests/support/mount_fixture.hpp"
#include "tests/support/scoped_notice.hpp"
#include "tests/support/temp_dir.hpp"
#include "types/result.hpp"

namespace velmora::commands {
namespace {

using namespace std::chrono_literals;
using testing::FakeBlobStore;
using testing::FakeObjectStore;
using testing::FakeOp;

// Leaves disks with work still to upload, by making state or chunk writes fail through script
// rules, then checks what the shell commands answer, store and keep in the cache folders. The
// fixture's ShellState joins the parts: a session whose Core works over the two fake stores, the
// map of open disks and the diagnostic log. A typical test puts a disk in a chosen condition,
// calls one command, and reads the outcome back through a freshly opened engine. Rules have to be
// cleared between steps, since a rule goes on failing writes until then.
constexpr const char* kEmail = "ada@example.com";

// Polls every 10 ms for up to 60 s, so a passing condition returns at once and the long limit
// costs time only on failure.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline: the condition may have come true during the final sleep.
  return condition();
}

// Periods in milliseconds, so that passes, retries and the finishing of a detached disk fit well
// inside the 60 s of eventually().
WorkerPeriods short_periods() {
  WorkerPeriods p;
  p.tick = 10ms;
  p.save = 50ms;
  p.retry = 100ms;
  p.finish_pause = 5ms;
  p.unmount_drain = 500ms;
  return p;
}

// A disk that stays idle: its worker never runs a pass while the test lasts.
WorkerPeriods idle_periods() {
  // Only the tick changes: at one hour no periodic pass falls due within a test, and the backlog
  // stays for the command under test.
  WorkerPeriods p = short_periods();
  p.tick = std::chrono::hours(1);
  return p;
}

// Copies the characters as raw bytes, for comparison with what read_file returns.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Several chunks per file: content that does not repeat.
std::string varied(std::size_t n, char seed) {
  // A linear congruential generator modulo 2^32: the same length and seed give the same text, so a
  // test can rebuild the expected content instead of keeping it.
  std::string s(n, '\0');
  // The cast to unsigned char keeps seeds from 128 up as small positive numbers where char is
  // signed. Seed 0 starts at x = 1.
  std::uint32_t x = static_cast<unsigned char>(seed) * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    // With seed 0 the first step gives 1015568748, whose top byte is 60, the character '<'.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Each test gets its own folder, stores, core and shell state. Helpers that use ASSERT return only
// from themselves on failure, and the test body goes on after them.
class Uploads : public ::testing::Test {
 protected:
  // The environment and folders come first, then the drive host and the core, and the connection
  // last, because connect() copies core_ into the session.
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", (dir_.path() / "run").c_str(), 1);
    // The runtime folder has to exist before a mount, since the mount point run/velmora/E lies
    // under it.
    std::filesystem::create_directories(dir_.path() / "run");
    state_.product_dir = dir_.path() / "product";
    state_.config_file = state_.product_dir / "config.json";
    // Answers the shell's environment lookups from the test's own folder and reports all other
    // names as unset. The log goes to diag.log, which diag() reads back.
    state_.shell_env = [this](const char* name) -> std::optional<std::string> {
      const std::string_view n(name);
      if (n == "VELMORA_DIAG_FILE") return (dir_.path() / "diag.log").string();
      if (n == "VELMORA_DBG_LOG") return std::string("1");
      if (n == "HOME") return dir_.path().string();
      return std::nullopt;
    };
    state_.drive_host = make_fuse_drive_host(std::nullopt, short_periods());
    // The key is generated anew for each test, so stored objects can be read only through this
    // core or engines opened from it.
    auto core = std::make_shared<Core>(Core::from_user_key(SecretBytes::generate(), meta_, chunks_));
    core->set_default_ec(1, 0);
    // Chunks and pending states go under the folder derived from the account's address. The
    // helpers below look in the same cache_dir(), so both sides have to agree on it.
    core->set_l2_cache(cache_dir() / "chunks", kCloudL2Capacity);
    core->set_pending_root(cache_dir() / "pending");
    core_ = core;
    connect(true);
  }
  // The order matters: held and refused uploads are let through first, the disks are destroyed
  // next, the background tasks are joined after that, and only then is the mount point checked.
  void TearDown() override {
    // An upload still waiting in the hook of hold_uploads() would otherwise spin forever and block
    // the shutdown below.
    gate_ = false;
    std::map<DiskKey, OpenDiskPtr> open;
    {
      // The map is only swapped out under the lock. The disks are destroyed at open.clear(),
      // without the mutex, so a task that needs it can still go on.
      std::lock_guard lock(state_.disks_mutex);
      open.swap(state_.open_disks);
    }
    // A test may end with failure rules in force; without them, disks that are closing can still
    // complete their uploads.
    chunks_->script().clear_rules();
    meta_->script().clear_rules();
    open.clear();
    state_.tasks.join_all();
    // A mount left behind would also stand in the way of removing the temporary folder.
    EXPECT_FALSE(winfsp::is_active_mount_point(dir_.path() / "run" / "velmora" / "E"));
  }

  std::filesystem::path cache_dir() const { return account_cache_dir(dir_.path() / "product", kEmail); }
  // Replaces the whole connection but keeps the same core, so going offline and back leaves disks
  // and stored data as they were.
  void connect(bool online) {
    std::lock_guard lock(state_.session_mutex);
    state_.session.cloud = CloudConnection{kEmail, core_, nullptr, online};
  }
  // Ends only the session. core_ stays, so helpers such as id_of() and open() work without a
  // connection.
  void disconnect() {
    std::lock_guard lock(state_.session_mutex);
    state_.session.cloud.reset();
  }
  // Creates the disk, then hands out a second engine from open(), so tests start from a disk
  // loaded from the store. The first engine is dropped on return.
  Engine create(const std::string& name) {
    auto e = open_or_create_disk(*core_, name);
    EXPECT_TRUE(e) << e.error().display();
    return open(name);
  }
  // Moves the engine out to the caller, who owns it; destroying it closes that view of the disk.
  Engine open(const std::string& name) {
    auto e = open_disk(*core_, name);
    EXPECT_TRUE(e) << e.error().display();
    return std::move(*e);
  }
  // Reads the list of active disks on each call, so it has to run while that list is readable. An
  // unknown name fails the test and gives a default id.
  DiskId id_of(const std::string& name) {
    auto active = active_disks(*core_);
    EXPECT_TRUE(active);
    if (active)
      for (const DiskEntry& e : *active)
        if (e.name == name) return e.id;
    ADD_FAILURE() << "no disk " << name;
    return {};
  }
  // The path is pending/<id in hex>/state. The presence of this file is how the tests tell that a
  // state is kept locally.
  std::filesystem::path state_file(const std::string& name) {
    return cache_dir() / "pending" / hex_id16(id_of(name)) / "state";
  }
  // Counts the checkpoint writes to the disk's state object. Creating a disk may add some, so
  // tests compare with a count taken just before the command.
  std::size_t checkpoints(const std::string& name) {
    std::size_t n = 0;
    for (const auto& w : meta_->writes(state_object_key(id_of(name)))) n += w.checkpoint ? 1 : 0;
    return n;
  }
  // The rule names the disk's own folder of keys, so writes to other disks and to the catalog
  // still succeed.
  void fail_state_writes(const std::string& name, StorageError error) {
    meta_->script().fail_always(FakeOp::Put, "disks/" + hex_id16(id_of(name)) + "/", std::move(error));
  }
  // A closed disk whose state waits in its pending folder; its chunks are
  // stored when `chunks_stored`, else staged.
  void leave_kept_state(const std::string& name, bool chunks_stored) {
    // The engine lives only in this function, so the disk is closed when the caller goes on.
    Engine e = create(name);
    ASSERT_TRUE(e.write_file("/a.txt", bytes_of(varied(300000, 'a'))));
    ASSERT_TRUE(e.write_file("/b.txt", bytes_of("b")));
    fail_state_writes(name, StorageError::offline());
    if (chunks_stored) {
      // publish() uploads the chunks and then fails at the state write, which leaves only the
      // state to deliver.
      ASSERT_TRUE(e.publish(1, "sync", "sync"));
    } else {
      // commit() uploads nothing: the chunks stay staged and the state, refused as offline, goes
      // to the pending folder.
      ASSERT_TRUE(e.commit());
    }
    // The store is reachable again on return, so callers meet only the leftovers. The offline
    // notice raised here stays set until someone takes it.
    meta_->script().clear_rules();
    ASSERT_TRUE(std::filesystem::exists(state_file(name)));
  }
  // Mounts for real and files the disk under {"cloud", name}, the key the commands look up. The
  // map owns the disk: the returned pointer is good only until the entry is removed.
  OpenDisk* mount(const std::string& name, WorkerPeriods periods) {
    // A host of its own lets each test choose the worker's periods; the host in state_ keeps the
    // short ones.
    auto host = make_fuse_drive_host(std::nullopt, periods);
    auto mounted = host->mount(open(name), "E:", dir_.path() / "run" / "velmora" / "E");
    EXPECT_TRUE(mounted) << mounted.error();
    if (!mounted) return nullptr;
    std::lock_guard lock(state_.disks_mutex);
    return state_.open_disks.emplace(DiskKey{"cloud", name}, std::move(*mounted)).first->second.get();
  }
  std::string at(const std::string& file) const { return (dir_.path() / "run" / "velmora" / "E" / file).string(); }
  // Writes through the mounted file system with ordinary file calls, as an application would.
  static void put(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    // Closing before the check matters: buffered data may reach the file only at close, and a
    // failure there has to be seen.
    out.close();
    ASSERT_TRUE(out) << path;
  }
  std::string diag() const {
    std::ifstream in(dir_.path() / "diag.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Moves on by one character after each match, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  static std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // Holds the chunk store's puts while set (see hold_uploads).
  std::atomic<bool> gate_{false};
  // From this call on, a chunk put waits in the store for gate_ to fall. The thread that makes the
  // put is blocked, so the test's own thread must not upload while the gate is set.
  void hold_uploads() {
    gate_ = true;
    chunks_->script().set_hook([this](FakeOp op, std::string_view) -> std::optional<StorageError> {
      while (op == FakeOp::Put && gate_.load()) std::this_thread::sleep_for(1ms);
      // No error is injected: once the gate is open the put goes ahead as usual.
      return std::nullopt;
    });
  }

  // Members are destroyed in reverse order, so the shell state, core and stores go before the
  // temporary folder that holds their files is removed.
  testing::TempDir dir_{"velmora-uploads"};
  testing::ScopedNotice<take_offline_notice> notice_;
  std::shared_ptr<FakeBlobStore> meta_ = FakeBlobStore::create();
  std::shared_ptr<FakeObjectStore> chunks_ = FakeObjectStore::create("cloud");
  std::shared_ptr<Core> core_;
  ShellState state_;
};

// A stand-in for a disk the application holds open, for the refusals.
class HeldDisk final : public OpenDisk {
 public:
  // Fixed answers are enough, because the commands are to refuse or skip such a disk merely for
  // being in the map. It never reports a finished worker.
  std::string drive() const override { return "E:"; }
  bool holds_drive() const override { return true; }
  std::size_t writing_handle_count() const override { return 0; }
  std::uint64_t pending_uploads() override { return 0; }
  std::uint64_t pending_uploads_cached() const override { return 0; }
  bool worker_finished() const override { return false; }
  Result<void, std::string> detach() override { return {}; }
  Result<void, std::string> reattach(const std::string&, const std::filesystem::path&) override { return {}; }
  void abandon() override {}
};

// Walks through the refusals from the first checked to the last by removing one obstacle at a
// time, then publishes with none left.
TEST_F(Uploads, AKeptStateIsCountedRefusedWhileOpenOrOfflineAndThenPublished) {
  leave_kept_state("d", false);
  EXPECT_TRUE(take_offline_notice()) << "the fallback raises the notice";
  EXPECT_FALSE(take_offline_notice()) << "once";
  Json pending = *pending_status(state_, "d");
  // The 300000-byte /a.txt and the one-byte /b.txt give 2 files and 2 chunks.
  EXPECT_EQ(pending.dump(), R"({"has_pending":true,"files":2,"chunks":2})");

  // Open in the application: refused first, also without a connection.
  {
    std::lock_guard lock(state_.disks_mutex);
    state_.open_disks.emplace(DiskKey{"cloud", "d"}, std::make_unique<HeldDisk>());
  }
  // With both obstacles present, the answer below shows that the open disk is checked before the
  // connection.
  disconnect();
  EXPECT_EQ(publish_disk(state_, "d").error(), kUnmountBeforePublishText);
  {
    std::lock_guard lock(state_.disks_mutex);
    state_.open_disks.clear();
  }
  EXPECT_EQ(publish_disk(state_, "d").error(), kConnectAccountText);
  EXPECT_EQ(pending_status(state_, "d").error(), kNotConnected);
  connect(false);
  EXPECT_EQ(publish_disk(state_, "d").error(), kOfflinePublishText);
  connect(true);

  const std::size_t before = checkpoints("d");
  // A null JSON value is the success answer of these commands.
  ASSERT_EQ(publish_disk(state_, "d"), Json(nullptr));
  EXPECT_FALSE(std::filesystem::exists(state_file("d")));
  // The publication adds exactly one checkpoint, however many files it carries.
  EXPECT_EQ(checkpoints("d"), before + 1);
  EXPECT_EQ(pending_status(state_, "d")->dump(), R"({"has_pending":false,"files":0,"chunks":0})");
  EXPECT_FALSE(take_offline_notice());
  // Reading through a new engine proves that the stored state and the uploaded chunks belong
  // together.
  EXPECT_EQ(open("d").read_file("/a.txt").value(), bytes_of(varied(300000, 'a')));
}

// Here the chunks are already stored, so the first two failures can come only from the final state
// write.
TEST_F(Uploads, OnlyAnUnreachableStoreKeepsThePublicationForLater) {
  leave_kept_state("d", true);
  (void)take_offline_notice();

  // Offline at the final write: kept, answered as success, the notice raised.
  fail_state_writes("d", StorageError::offline());
  // The caller sees success although nothing reached the store; the file that remains and the
  // notice are the only signs.
  EXPECT_EQ(publish_disk(state_, "d"), Json(nullptr));
  EXPECT_TRUE(std::filesystem::exists(state_file("d")));
  EXPECT_TRUE(take_offline_notice());
  meta_->script().clear_rules();

  // Any other failure is the answer; the state stays kept all the same.
  fail_state_writes("d", StorageError::backend("quota superata"));
  // The same write fails for a reason other than reachability, so the text of the store has to
  // reach the caller.
  auto refused = publish_disk(state_, "d");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("storage: "), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("quota superata"), std::string::npos) << refused.error();
  EXPECT_TRUE(std::filesystem::exists(state_file("d")));
  meta_->script().clear_rules();

  // A chunk that cannot be uploaded is the answer too.
  Engine e = open("d");
  // New content is needed here: the chunks of the earlier files are stored already and would not
  // be put again.
  ASSERT_TRUE(e.write_file("/c.txt", bytes_of(varied(100000, 'c'))));
  ASSERT_TRUE(e.commit());
  chunks_->script().fail_always(FakeOp::Put, "", StorageError::backend("rifiutato"));
  auto chunk_refused = publish_disk(state_, "d");
  ASSERT_FALSE(chunk_refused);
  EXPECT_TRUE(chunk_refused.error().starts_with("storage: ")) << chunk_refused.error();
  chunks_->script().clear_rules();
  // Neither refusal lost anything: with the store willing, one more call publishes the state and
  // removes the kept file.
  ASSERT_EQ(publish_disk(state_, "d"), Json(nullptr));
  EXPECT_FALSE(std::filesystem::exists(state_file("d")));
}

TEST_F(Uploads, TheIndicatorFollowsAMountedDiskAndRetiresItOnceFinished) {
  ASSERT_TRUE(testing::fuse_usable());
  (void)create("d");
  // A disk that is not mounted has no indicator, shown by null and not by zeros.
  EXPECT_EQ(upload_status(state_, "d", "cloud"), Json(nullptr));
  // A finishing worker that does not give up while the store refuses.
  WorkerPeriods patient = short_periods();
  patient.finish_idle_passes = 1'000'000;
  OpenDisk* disk = mount("d", patient);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(upload_status(state_, "d", "cloud")->dump(), R"({"pending":0,"closing":false,"kbps":0})");
  EXPECT_EQ(upload_status(state_, "d", "local"), Json(nullptr)) << "the space is part of the key";

  // The refusal is set before the file is written, otherwise the worker could upload the chunks
  // before the indicator is read.
  chunks_->script().fail_always(FakeOp::Put, "", StorageError::backend("occupato"));
  put(at("f.bin"), varied(400000, 'f'));
  // The worker counts on its own thread, so the figure appears some time after the write.
  ASSERT_TRUE(eventually([&] { return (*upload_status(state_, "d", "cloud"))["pending"].get<std::uint64_t>() > 0; }))
      << "the worker reports the chunks it could not upload";
  {
    // The window's polling never waits for the disk's lock.
    std::optional<MountShare> share = disk->share();
    ASSERT_TRUE(share);
    // The test holds the file system's mutex itself: a status call that took it would hang here
    // instead of answering from the cached figure.
    std::lock_guard busy(share->fs->mutex);
    EXPECT_GT((*upload_status(state_, "d", "cloud"))["pending"].get<std::uint64_t>(), 0u);
  }
  // Detaching gives the drive up at once while the uploads go on, which is why the status then
  // shows closing with chunks left.
  ASSERT_TRUE(disk->detach());
  Json closing = *upload_status(state_, "d", "cloud");
  EXPECT_TRUE(closing["closing"].get<bool>());
  EXPECT_GT(closing["pending"].get<std::uint64_t>(), 0u);
  chunks_->script().clear_rules();
  // From here on the disk may be destroyed at any poll, so the pointer from mount() is not used
  // again.
  ASSERT_TRUE(eventually([&] { return upload_status(state_, "d", "cloud") == Json(nullptr); }));
  {
    std::lock_guard lock(state_.disks_mutex);
    // Not only the indicator ends: the entry has to leave the map, or the disk would still count
    // as open.
    EXPECT_TRUE(state_.open_disks.empty());
  }
  EXPECT_EQ(open("d").pending_count(), 0u);
  EXPECT_EQ(open("d").read_file("/f.bin").value(), bytes_of(varied(400000, 'f')));
}

// First the refusals, then a backlog larger than one batch, then failures at the state write and
// at the chunks, all on one mounted disk.
TEST_F(Uploads, SyncNowRefusesInOrderThenDrainsAMountedDiskAndPublishes) {
  ASSERT_TRUE(testing::fuse_usable());
  (void)create("d");
  struct Case {
    bool connected;
    bool online;
    std::string_view text;
  };
  // Each case clears the obstacle of the one before. The last leaves the session online, as the
  // rest of the test needs.
  for (const Case& c : {Case{false, false, kConnectAccountText}, Case{true, false, kOfflineSyncText},
                        Case{true, true, kMountToSyncText}}) {
    if (c.connected) connect(c.online);
    else disconnect();
    EXPECT_EQ(sync_now(state_, "d").error(), c.text);
  }

  // An idle worker leaves the whole backlog to the synchronisation: more than
  // one batch of 64 chunks (one per small file).
  ASSERT_NE(mount("d", idle_periods()), nullptr);
  // Refusing puts during the writing keeps an early upload from making the backlog smaller than
  // 150.
  chunks_->script().fail_always(FakeOp::Put, "", StorageError::backend("occupato"));
  // Each file has its own seed, so no two share content: 150 files give 150 chunks, or batches of
  // 64, 64 and 22.
  for (int i = 0; i < 150; ++i) put(at("f" + std::to_string(i)), varied(2000, static_cast<char>(i)));
  chunks_->script().clear_rules();
  // The log is emptied so that the count below covers only puts made by the synchronisation.
  chunks_->script().clear_log();
  const std::size_t before = checkpoints("d");
  {
    OpenDisk* disk = state_.open_disks.at({"cloud", "d"}).get();
    ASSERT_EQ(disk->pending_uploads(), 150u);
  }
  ASSERT_EQ(sync_now(state_, "d"), Json(nullptr));
  EXPECT_GE(chunks_->script().count(FakeOp::Put), 150u);
  // Several batches of chunks, but one checkpoint: the state is written once, after the uploads.
  EXPECT_EQ(checkpoints("d"), before + 1);
  EXPECT_EQ(state_.open_disks.at({"cloud", "d"})->pending_uploads(), 0u);

  // The final write: only an unreachable store is kept for later as a
  // success; any other failure is the answer, with the state kept all the same.
  (void)take_offline_notice();
  put(at("h"), varied(50000, 'h'));
  fail_state_writes("d", StorageError::offline());
  EXPECT_EQ(sync_now(state_, "d"), Json(nullptr));
  EXPECT_TRUE(take_offline_notice());
  meta_->script().clear_rules();
  put(at("i"), varied(50000, 'i'));
  fail_state_writes("d", StorageError::backend("quota superata"));
  auto refused = sync_now(state_, "d");
  ASSERT_FALSE(refused);
  // The text is wrapped by sys_error() here, while publish_disk() answers the bare "storage: "
  // text.
  EXPECT_TRUE(refused.error().starts_with(sys_error("storage: "))) << refused.error();
  EXPECT_NE(refused.error().find("quota superata"), std::string::npos) << refused.error();
  EXPECT_TRUE(std::filesystem::exists(state_file("d"))) << "kept locally";
  meta_->script().clear_rules();
  // The mounted disk stays usable after a failure, and the next call delivers what was kept.
  ASSERT_EQ(sync_now(state_, "d"), Json(nullptr));
  EXPECT_FALSE(std::filesystem::exists(state_file("d")));

  // A chunk that cannot be uploaded is a system error too.
  chunks_->script().fail_always(FakeOp::Put, "", StorageError::backend("occupato"));
  put(at("g"), varied(200000, 'g'));
  fail_state_writes("d", StorageError::backend("rotto"));
  auto failed = sync_now(state_, "d");
  ASSERT_FALSE(failed);
  // Both stores refuse at this point, so only the system-error prefix is checked and not which
  // failure is named. TearDown lifts the rules before the disk closes.
  EXPECT_TRUE(failed.error().starts_with(sys_error(""))) << failed.error();
}

// Four disks cover the four outcomes: "kept" is published, "staged" is uploaded without a drive,
// "held" is skipped as open, and "clean" has nothing to do.
TEST_F(Uploads, ResumePublishesKeptStatesAndDrainsStagedChunksHeadless) {
  leave_kept_state("kept", true);
  // Uploads cut short: chunks staged, the state stored, no pins at all.
  {
    Engine e = create("staged");
    ASSERT_TRUE(e.write_file("/s.bin", bytes_of(varied(400000, 's'))));
    // The state write succeeds here, unlike in leave_kept_state(), so only the staged chunks show
    // that work is left.
    ASSERT_TRUE(e.commit());
    ASSERT_GT(e.pending_count(), 0u);
  }
  ASSERT_FALSE(std::filesystem::exists(state_file("staged")));
  ASSERT_TRUE(std::filesystem::is_empty(cache_dir() / "chunks" / hex_id16(id_of("staged")) / "pins"));
  leave_kept_state("held", false);
  {
    std::lock_guard lock(state_.disks_mutex);
    state_.open_disks.emplace(DiskKey{"cloud", "held"}, std::make_unique<HeldDisk>());
  }
  (void)create("clean");

  // The headless upload waits at the store until the indicator was seen.
  hold_uploads();
  // Taken after hold_uploads(), which has to follow the setup: publishing "kept" puts chunks from
  // this thread and would wait forever. Its later resumption needs only the state write, so the
  // gate does not stop it.
  const std::size_t kept_before = checkpoints("kept");
  resume_pending_sync(state_);
  // The log is read straight after the call, so its lines have to be written by the time the call
  // returns.
  const std::string log = diag();
  const std::string kept_hex = hex_id16(id_of("kept"));
  const std::string staged_hex = hex_id16(id_of("staged"));
  EXPECT_NE(log.find("sync.riprende disco=" + kept_hex + " coda_offline (pubblicazione)"), std::string::npos) << log;
  EXPECT_NE(log.find("sync.riprende ok disco=" + kept_hex + " ms="), std::string::npos) << log;
  EXPECT_NE(log.find("sync.riprende disco=" + staged_hex + " chunk_da_caricare="), std::string::npos) << log;
  EXPECT_EQ(log.find(hex_id16(id_of("held"))), std::string::npos) << "an open disk is skipped silently";
  EXPECT_EQ(log.find(hex_id16(id_of("clean"))), std::string::npos);
  // Two examined: "kept" and "staged". Disks that are open or have nothing waiting are not
  // counted.
  EXPECT_NE(log.find("sync.ripresa esaminati=2 ripresi=2"), std::string::npos) << log;
  EXPECT_NE(log.find("sync.ripresa completata ms="), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(state_file("kept")));
  EXPECT_EQ(checkpoints("kept"), kept_before + 1);
  EXPECT_TRUE(std::filesystem::exists(state_file("held"))) << "the open disk is left alone";

  Json shown = *upload_status(state_, "staged", "cloud");
  // A headless disk has no drive, so it is shown as closing from the start.
  EXPECT_TRUE(shown["closing"].get<bool>());
  EXPECT_GT(shown["pending"].get<std::uint64_t>(), 0u);
  gate_ = false;
  ASSERT_TRUE(eventually([&] { return upload_status(state_, "staged", "cloud") == Json(nullptr); }));
  // Removed only once the upload has finished.
  chunks_->script().set_hook(nullptr);
  EXPECT_EQ(open("staged").pending_count(), 0u);

  // Nothing is done twice.
  resume_pending_sync(state_);
  // The log grows across both runs, so one match in total means that the second run published
  // nothing.
  EXPECT_EQ(count_of(diag(), "coda_offline"), 1u);
  EXPECT_NE(diag().find("sync.ripresa esaminati=0 ripresi=0"), std::string::npos) << diag();
}

// Passes to the real host, then holds the started headless disk until the
// test lets it go, so a sign-out can come in between.
class GatedHost final : public DriveHost {
 public:
  explicit GatedHost(std::shared_ptr<DriveHost> inner) : inner_(std::move(inner)) {}
  bool available() const override { return true; }
  Result<OpenDiskPtr, std::string> mount(Engine e, const std::string& d, const std::filesystem::path& mp) override {
    return inner_->mount(std::move(e), d, mp);
  }
  // Starts the real disk first and blocks afterwards, so the sign-out falls between the start and
  // the moment the caller receives the disk.
  Result<OpenDiskPtr, std::string> start_headless(Engine e, std::optional<AutoSnapshotPolicy> p) override {
    auto started = inner_->start_headless(std::move(e), std::move(p));
    std::unique_lock lock(mutex_);
    started_ = true;
    changed_.notify_all();
    // The wait tests the flag, so a release() that came earlier is not missed, and later starts
    // pass straight through.
    changed_.wait(lock, [&] { return released_; });
    return started;
  }
  // Blocks the test until a headless start has happened; without it the sign-out could come before
  // the resumption reached any disk.
  void wait_started() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::shared_ptr<DriveHost> inner_;
  std::mutex mutex_;
  // One condition serves both flags, so the notifications wake all waiters and each tests its own
  // flag again. mutex_ guards the two flags.
  std::condition_variable changed_;
  bool started_ = false;
  bool released_ = false;
};

TEST_F(Uploads, AResumeOvertakenByASignOutEntersNoDisk) {
  {
    Engine e = create("staged");
    ASSERT_TRUE(e.write_file("/s.bin", bytes_of(varied(400000, 's'))));
    ASSERT_TRUE(e.commit());
    ASSERT_GT(e.pending_count(), 0u);
  }
  // Wraps the host already in the state and has to be installed before the thread starts, because
  // the resumption takes its host from there.
  auto gated = std::make_shared<GatedHost>(state_.drive_host);
  state_.drive_host = gated;
  std::thread resume([&] { resume_pending_sync(state_); });
  gated->wait_started();
  // The disk is started but not yet in the map, so the session closes without seeing it. The
  // resumption has to notice the change itself.
  ASSERT_TRUE(close_session(state_));
  gated->release();
  // Joining first makes the map and the log final before they are checked.
  resume.join();
  {
    std::lock_guard lock(state_.disks_mutex);
    EXPECT_TRUE(state_.open_disks.empty()) << "nothing of the closed session stays open";
  }
  // The disk was examined but not counted as resumed, because it was never entered.
  EXPECT_NE(diag().find("sync.ripresa esaminati=1 ripresi=0"), std::string::npos) << diag();
}

// Tries both ways of having no online connection: no session at all, then a session marked
// offline.
TEST_F(Uploads, ResumeWithoutAnOnlineConnectionOnlyEnds) {
  leave_kept_state("kept", true);
  for (bool connected : {false, true}) {
    if (connected) connect(false);
    else disconnect();
    resume_pending_sync(state_);
  }
  const std::string log = diag();
  // One closing line for each of the two runs, and no examination line: the run ends before it
  // looks at a disk.
  EXPECT_EQ(count_of(log, "sync.ripresa completata ms="), 2u);
  EXPECT_EQ(log.find("sync.ripresa esaminati"), std::string::npos) << log;
  EXPECT_TRUE(std::filesystem::exists(state_file("kept")));
}

// Checks the folder tests alone, on <root>/<hex>/pins and <root>/<hex>/staging. A missing folder
// gives opposite answers: pins count as present, staging as absent.
TEST(UploadFolders, PinnedAndStagedMarkers) {
  testing::TempDir dir("velmora-markers");
  const std::string hex(32, 'a');
  EXPECT_TRUE(has_pinned_chunks(dir.path(), hex)) << "an unreadable pins folder counts";
  EXPECT_FALSE(has_staged_chunks(dir.path(), hex));
  std::filesystem::create_directories(dir.path() / hex / "pins");
  std::filesystem::create_directories(dir.path() / hex / "staging");
  EXPECT_FALSE(has_pinned_chunks(dir.path(), hex));
  EXPECT_FALSE(has_staged_chunks(dir.path(), hex));
  // Empty files with arbitrary names are enough: what counts is that the folder has an entry, not
  // its content.
  std::ofstream(dir.path() / hex / "pins" / "k1").close();
  std::ofstream(dir.path() / hex / "staging" / "k2").close();
  EXPECT_TRUE(has_pinned_chunks(dir.path(), hex));
  EXPECT_TRUE(has_staged_chunks(dir.path(), hex));
}

}  // namespace
}  // namespace velmora::commands
