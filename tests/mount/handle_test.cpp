// Mount handles over real disks and real FUSE mounts: the worker's saves,
// uploads, offline retry and snapshots; the immediate and deferred unmount;
// the headless worker; read-only views; the shared disk operations. The chunk
// store is the scriptable fake, the disk has an on-disk cache and a pending
// folder. Periods are short ones given to the handle; tests wait on
// conditions, never on a fixed sleep.

#include "mount/mount_handle.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "core/catalog/lifecycle.hpp"
#include "core/catalog/lifecycle_test_support.hpp"
#include "core/catalog/stored_versions.hpp"
#include "core/engine/engine_test_access.hpp"
#include "core/engine/engine_test_support.hpp"
#include "storage/cdc.hpp"
#include "core/records/disk_keys.hpp"
#include "mount/host.hpp"
#include "mount/worker.hpp"
#include "tests/support/forwarding_env.hpp"
#include "tests/support/mount_fixture.hpp"

namespace velmora {
namespace {

using lifecycle_testing::TestSpace;
using testing::FakeOp;
using testing::run_tool;

// Polls until the condition holds; generous, for slow and sanitized runs.
bool eventually(const std::function<bool()>& condition,
                std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

WorkerPeriods short_periods() {
  WorkerPeriods p;
  p.tick = std::chrono::milliseconds(10);
  p.save = std::chrono::milliseconds(50);
  p.retry = std::chrono::milliseconds(100);
  p.finish_pause = std::chrono::milliseconds(5);
  p.unmount_drain = std::chrono::milliseconds(500);
  return p;
}

// A worker's context over `engine`, as the mount builds it, for tests that
// run its passes themselves.
WorkerContext worker_context(Engine engine, WorkerPeriods periods) {
  WorkerContext ctx;
  ctx.periods = periods;
  ctx.exit_now = std::make_shared<std::atomic<bool>>(false);
  ctx.fs = std::make_shared<SharedFileSystem>(FileSystem(std::move(engine)));
  ctx.upload_rate = std::make_shared<std::atomic<std::uint64_t>>(0);
  ctx.dirty = std::make_shared<std::atomic<bool>>(false);
  ctx.finish = std::make_shared<std::atomic<bool>>(false);
  ctx.save_lock = std::make_shared<std::mutex>();
  ctx.worker_done = std::make_shared<std::atomic<bool>>(false);
  return ctx;
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::fuse_usable());
    ::setenv("XDG_RUNTIME_DIR", (space_.dir.path() / "run").c_str(), 1);
    ::setenv("LOCALAPPDATA", (space_.dir.path() / "app").c_str(), 1);
    ::setenv("VELMORA_DBG_LOG", "1", 1);
    std::filesystem::create_directories(space_.dir.path() / "run");
    {
      auto created = open_or_create_disk(space_.core, "disco");
      ASSERT_TRUE(created) << created.error().display();
    }
    disk_ = space_.entry("disco");
  }
  void TearDown() override {
    // Handles unmount before the space goes.
    handle_.reset();
    for (const char* letter : {"E", "F", "G"}) {
      EXPECT_FALSE(winfsp::is_active_mount_point(space_.dir.path() / "run" / "velmora" / letter));
    }
    ::unsetenv("VELMORA_DBG_LOG");
  }

  Engine open_engine() {
    auto e = open_disk(space_.core, "disco");
    EXPECT_TRUE(e) << e.error().display();
    return std::move(*e);
  }
  void mount(std::optional<AutoSnapshotPolicy> policy = std::nullopt, std::string drive = "E:",
             WorkerPeriods periods = short_periods()) {
    auto h = mount_filesystem(open_engine(), drive, policy, periods);
    ASSERT_TRUE(h) << h.error().display();
    handle_.emplace(std::move(*h));
  }
  std::filesystem::path folder(const char* letter = "E") const {
    return space_.dir.path() / "run" / "velmora" / letter;
  }
  std::string at(std::string_view name, const char* letter = "E") const {
    return (folder(letter) / name).string();
  }
  static void put(const std::string& path, const std::string& content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
  }
  static std::string cat(const std::string& path) { return run_tool({"cat", path}).out; }
  std::string diag_log() const {
    std::ifstream in(space_.dir.path() / "app" / "Velmora" / "velmora-diag.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string disk_prefix() const { return "disks/" + hex_id16(disk_.id) + "/"; }
  // Writes of the disk's state and journal that reached the metadata store.
  std::size_t state_writes() const {
    std::size_t n = 0;
    for (const auto& key : space_.meta->keys()) {
      if (key.starts_with(disk_prefix() + "state") || key.starts_with(disk_prefix() + "jrnl/")) {
        n += space_.meta->writes(key).size();
      }
    }
    return n;
  }
  std::filesystem::path pending_state() const {
    return space_.pending_root() / hex_id16(disk_.id) / "state";
  }
  std::size_t chunk_objects() const {
    std::size_t n = 0;
    for (const auto& key : space_.chunks->keys()) n += key.starts_with(disk_prefix() + "obj/");
    return n;
  }

  TestSpace space_;
  DiskEntry disk_;
  std::optional<MountHandle> handle_;
};

TEST_F(HandleTest, ChangesAreSavedSoonOnceForABurstAndTheirChunksUploaded) {
  mount();
  ASSERT_TRUE(handle_->is_mounted());
  const std::size_t before = state_writes();
  // A burst of changes while a save cannot run: one save takes all of them.
  {
    auto share = handle_->share();
    std::lock_guard hold(*share.save_lock);
    for (int i = 0; i < 30; ++i) put(at("f" + std::to_string(i)), "content " + std::to_string(i));
  }
  ASSERT_TRUE(eventually([&] { return handle_->pending_uploads() == 0 && chunk_objects() > 0; }));
  ASSERT_TRUE(eventually([&] { return state_writes() > before; }));
  // Once for the burst, once more at most for the placements of a drain
  // that ran beside it: never once per change.
  ASSERT_TRUE(eventually([&] {
    auto engine = open_disk(space_.core, "disco");
    return engine && engine->read_file("/f29") && text_of(*engine->read_file("/f29")) == "content 29";
  }));
  EXPECT_LE(state_writes() - before, 3u);
  EXPECT_EQ(handle_->upload_rate(), 0u);  // idle again

  // The handle's own view of the drive.
  EXPECT_EQ(handle_->drive(), "E:");
  EXPECT_EQ(handle_->internal_path("e:\\Docs\\a.txt"), "/Docs/a.txt");
  EXPECT_EQ(handle_->internal_path("E:"), "/");
  EXPECT_EQ(handle_->internal_path("Y:\\Docs"), std::nullopt);
  EXPECT_EQ(handle_->version_view_path("ab", "a.txt"), "E:\\.velmora-versioni\\ab\\a.txt");
  EXPECT_TRUE(handle_->reattach("F:"));  // already mounted: nothing changes
  EXPECT_EQ(handle_->drive(), "E:");
  EXPECT_FALSE(winfsp::is_active_mount_point(folder("F")));
}

TEST_F(HandleTest, OfflineWritesStageAndTheRetryUploadsAndStoresTheState) {
  mount();
  space_.chunks->script().fail_always(FakeOp::Put, "", StorageError::offline());
  space_.meta->script().fail_always(FakeOp::Put, disk_prefix(), StorageError::offline());
  put(at("a"), std::string(300000, 'a'));
  // Saves go to the pending state; nothing reached the chunk store.
  ASSERT_TRUE(eventually([&] { return handle_->has_local_state_file(); }));
  EXPECT_GT(handle_->pending_uploads(), 0u);
  EXPECT_EQ(chunk_objects(), 0u);
  space_.chunks->script().clear_rules();
  space_.meta->script().clear_rules();
  ASSERT_TRUE(eventually([&] {
    return handle_->pending_uploads() == 0 && !handle_->has_local_state_file();
  }));
  EXPECT_GT(chunk_objects(), 0u);
  EXPECT_NE(diag_log().find("offline.retry"), std::string::npos);

  // Offline with nothing to upload (a new folder): the retry still brings
  // the disk back and its state to the store.
  space_.meta->script().fail_always(FakeOp::Put, disk_prefix(), StorageError::offline());
  ASSERT_EQ(::mkdir(at("cartella").c_str(), 0700), 0);
  ASSERT_TRUE(eventually([&] { return handle_->has_local_state_file(); }));
  EXPECT_EQ(handle_->pending_uploads(), 0u);
  space_.meta->script().clear_rules();
  ASSERT_TRUE(eventually([&] { return !handle_->has_local_state_file(); }));
  handle_.reset();
  Engine reopened = open_engine();
  EXPECT_TRUE(reopened.stat("/cartella"));
  EXPECT_EQ(text_of(*reopened.read_file("/a")), std::string(300000, 'a'));
}

TEST_F(HandleTest, AutomaticSnapshotsAndVersionsOnlyWithAPolicy) {
  AutoSnapshotPolicy every_pass;
  every_pass.interval_secs = 0;
  mount(every_pass);
  put(at("doc"), "uno");
  put(at("doc"), "due");
  ASSERT_TRUE(eventually([&] {
    for (const auto& s : handle_->share().list_snapshots()) {
      if (s.is_auto) return true;
    }
    return false;
  }));
  auto versions = handle_->share().file_versions("/doc");
  ASSERT_TRUE(versions) << versions.error();
  EXPECT_FALSE(versions->empty());
  handle_.reset();

  // Without a policy: no snapshot, no version, whatever happens.
  mount(std::nullopt, "F:");
  put(at("other", "F"), "uno");
  put(at("other", "F"), "due");
  const std::size_t before = state_writes();
  ASSERT_TRUE(eventually([&] { return state_writes() > before; }));
  auto share = handle_->share();
  const std::size_t snapshots = share.list_snapshots().size();
  auto none = share.file_versions("/other");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  handle_.reset();
  Engine reopened = open_engine();
  EXPECT_EQ(reopened.snapshot_list().size(), snapshots);
}

TEST_F(HandleTest, ImmediateUnmountKeepsAFileStillBeingWrittenInTheTrash) {
  mount();
  put(at("finito"), "complete");
  int fd = ::open(at("in-copia.bin").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string part(100000, 'p');
  EXPECT_EQ(::write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  EXPECT_EQ(handle_->writing_handle_count(), 1u);
  auto failure = handle_->unmount();  // the copy is still open
  ::close(fd);
  EXPECT_EQ(failure, std::nullopt);
  handle_.reset();
  EXPECT_FALSE(winfsp::is_active_mount_point(folder()));

  Engine reopened = open_engine();
  EXPECT_FALSE(reopened.stat("/in-copia.bin"));  // no half copy in its place
  EXPECT_EQ(text_of(*reopened.read_file("/finito")), "complete");
  auto trash = reopened.trash_entries();
  ASSERT_EQ(trash.size(), 1u);
  auto restored = reopened.trash_restore(trash[0].id, false);
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_EQ(text_of(*reopened.read_file(*restored)), part);  // nothing lost
  // The incident line names the file by its label only.
  const std::string log = diag_log();
  EXPECT_NE(log.find("unmount.copie_incomplete: rimosse=1 prima=file#"), std::string::npos) << log;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("unmount.") != std::string::npos) {
      EXPECT_EQ(line.find("in-copia"), std::string::npos) << line;
    }
  }
}

TEST_F(HandleTest, AFileClosedCompleteStaysWhenItIsStillBeingWrittenAtUnmount) {
  mount();
  put(at("diario.log"), "riga 1\n");
  // A program that logs keeps the finished file open and writes on.
  int fd = ::open(at("diario.log").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::write(fd, "riga 2\n", 7), 7);
  auto failure = handle_->unmount();
  ::close(fd);
  EXPECT_EQ(failure, std::nullopt);
  handle_.reset();
  Engine reopened = open_engine();
  EXPECT_EQ(text_of(*reopened.read_file("/diario.log")), "riga 1\nriga 2\n");
  EXPECT_TRUE(reopened.trash_entries().empty());
}

// A small file system of its own mounted on a folder for one test, gone
// again when the test ends.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::filesystem::path& at, const char* size) : at_(at) {
    std::filesystem::create_directories(at);
    mounted_ = run_tool({"mount", "-t", "tmpfs", "-o", std::string("size=") + size, "tmpfs",
                         at.string()})
                   .exit_code == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) (void)run_tool({"umount", "-l", at_.string()});
  }
  bool mounted() const { return mounted_; }
  bool grow(const char* size) {
    return run_tool({"mount", "-o", std::string("remount,size=") + size, at_.string()}).exit_code == 0;
  }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

TEST_F(HandleTest, AFullDataSpaceAnswersEnospcUnmountsAndMountsAgainOnceThereIsRoom) {
  // The disk's cache, where written chunks wait for their upload, on a
  // device of one MiB.
  SmallFileSystem small(space_.l2_root(), "1m");
  ASSERT_TRUE(small.mounted()) << "mounting a tmpfs needs root, as in CI";
  mount();
  put(at("prima"), "salvato prima");
  const Bytes big = engine_testing::noise(3 << 20, 7);
  int fd = ::open(at("grande.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::write(fd, big.data(), big.size()), static_cast<ssize_t>(big.size()));
  errno = 0;
  EXPECT_EQ(::fsync(fd), -1);
  EXPECT_EQ(errno, ENOSPC) << std::strerror(errno);
  errno = 0;
  EXPECT_EQ(::close(fd), -1);
  EXPECT_EQ(errno, ENOSPC) << std::strerror(errno);
  EXPECT_EQ(cat(at("prima")), "salvato prima");
  // No copy in progress holds the disk: the unmount goes and names what it
  // could not save.
  EXPECT_TRUE(eventually([&] { return handle_->writing_handle_count() == 0; }));
  auto failure = handle_->unmount();
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->find("file non salvati (1): file#"), std::string::npos) << *failure;
  EXPECT_EQ(failure->find("grande"), std::string::npos) << "labels, never paths: " << *failure;
  handle_.reset();
  EXPECT_FALSE(winfsp::is_active_mount_point(folder()));

  ASSERT_TRUE(small.grow("64m"));
  mount();
  EXPECT_EQ(cat(at("prima")), "salvato prima");
  put(at("dopo"), "c'è spazio");
  EXPECT_EQ(cat(at("dopo")), "c'è spazio");
  EXPECT_EQ(handle_->unmount(), std::nullopt);
  handle_.reset();
}

TEST_F(HandleTest, DeferredUnmountFinishesInTheBackgroundAndReattaches) {
  WorkerPeriods patient = short_periods();
  patient.finish_idle_passes = 1000000;  // finishing waits for the store
  mount(std::nullopt, "E:", patient);
  // Uploads are refused (not offline) until the test lets them through.
  space_.chunks->script().fail_always(FakeOp::Put, "", StorageError::backend("busy"));
  put(at("grande"), std::string(600000, 'g'));
  ASSERT_GT(handle_->pending_uploads(), 0u);
  handle_->request_finish();
  auto guard = handle_->checkpoint_guard();
  ASSERT_TRUE(guard.has_value());
  auto host = handle_->take_host();
  ASSERT_NE(host, nullptr);
  EXPECT_FALSE(handle_->is_mounted());
  host.reset();
  EXPECT_FALSE(winfsp::is_active_mount_point(folder()));  // the drive went at once
  guard.reset();  // the checkpoint: a save when anything is left to save
  EXPECT_GT(handle_->pending_uploads(), 0u);
  EXPECT_FALSE(handle_->worker_finished());

  // Mounted again while the worker still finishes: the same worker goes back
  // to ordinary passes and the drive shows the disk on the old letter.
  ASSERT_TRUE(handle_->reattach("E:"));
  EXPECT_TRUE(handle_->is_mounted());
  EXPECT_EQ(cat(at("grande")), std::string(600000, 'g'));
  EXPECT_FALSE(handle_->worker_finished());

  // Deferred again, now with the store taking uploads: the worker finishes.
  handle_->request_finish();
  auto second_guard = handle_->checkpoint_guard();
  host = handle_->take_host();
  host.reset();
  second_guard.reset();
  space_.chunks->script().clear_rules();
  ASSERT_TRUE(eventually([&] { return handle_->worker_finished(); }));
  EXPECT_EQ(handle_->pending_uploads(), 0u);
  EXPECT_NE(diag_log().find("deferred.finalize"), std::string::npos);

  // A reattach after the worker ended starts a new one.
  ASSERT_TRUE(handle_->reattach("E:"));
  EXPECT_FALSE(handle_->worker_finished());
  put(at("dopo"), "nuovo");
  ASSERT_TRUE(eventually([&] { return handle_->pending_uploads() == 0; }));
  handle_->request_finish();
  auto last = handle_->take_host();
  last.reset();
  ASSERT_TRUE(eventually([&] { return handle_->worker_finished(); }));
  handle_.reset();
  EXPECT_NE(diag_log().find("bg_finalized=1"), std::string::npos);
  Engine reopened = open_engine();
  EXPECT_EQ(reopened.pending_count(), 0u);
  EXPECT_EQ(text_of(*reopened.read_file("/dopo")), "nuovo");
}

TEST_F(HandleTest, AHeadlessWorkerUploadsWhatWasLeftAndEndsByItself) {
  mount();
  space_.chunks->script().fail_always(FakeOp::Put, "", StorageError::backend("busy"));
  put(at("lasciato"), std::string(400000, 'l'));
  handle_.reset();  // the drain could upload nothing
  Engine engine = open_engine();
  ASSERT_GT(engine.pending_count(), 0u);
  space_.chunks->script().clear_rules();
  handle_.emplace(start_mount_worker(std::move(engine), std::nullopt, short_periods()));
  EXPECT_FALSE(handle_->is_mounted());
  EXPECT_EQ(handle_->drive(), "");
  ASSERT_TRUE(eventually([&] { return handle_->worker_finished(); }));
  EXPECT_FALSE(handle_->is_mounted());
  handle_.reset();
  EXPECT_EQ(open_engine().pending_count(), 0u);
}

// The disk listing and the pin and pending commands open their own copy of a
// mounted disk from its stored state, which does not know the chunks staged
// since the last save: that copy must leave them for the mounted instance.
// Staging that the mounted state itself no longer needs goes at the mount.
TEST_F(HandleTest, AnotherOpeningOfAMountedDiskKeepsItsStagedChunks) {
  const std::filesystem::path cache = space_.l2_root() / hex_id16(disk_.id);
  std::filesystem::create_directories(cache / "staging");
  const std::string stray(64, 'a');
  std::ofstream(cache / stray) << "residuo";
  std::ofstream(cache / "staging" / stray).flush();
  const auto staged = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(cache / "staging")) ++n;
    return n;
  };

  WorkerPeriods periods = short_periods();
  periods.save = std::chrono::hours(1);  // the store keeps the state from before the write
  mount(std::nullopt, "E:", periods);
  EXPECT_EQ(staged(), 0u);
  EXPECT_FALSE(std::filesystem::exists(cache / stray));

  space_.chunks->script().fail_always(FakeOp::Put, "", StorageError::backend("busy"));
  const std::string content(300000, 'n');
  put(at("nuovo"), content);
  ASSERT_TRUE(eventually([&] { return handle_->pending_uploads() > 0; }));
  const std::size_t written = staged();
  ASSERT_GT(written, 0u);
  for (int i = 0; i < 2; ++i) {
    Engine copy = open_engine();
    EXPECT_FALSE(copy.stat("/nuovo"));
  }
  ASSERT_EQ(staged(), written);

  space_.chunks->script().clear_rules();
  ASSERT_TRUE(eventually([&] { return handle_->pending_uploads() == 0; }));
  // Uploaded, but no save names the placements yet: the staged copies stay.
  EXPECT_EQ(staged(), written);
  handle_.reset();
  // The unmount's save took them.
  EXPECT_EQ(staged(), 0u);
  Engine reopened = open_engine();
  EXPECT_EQ(reopened.pending_count(), 0u);
  EXPECT_EQ(text_of(*reopened.read_file("/nuovo")), content);
}

TEST_F(HandleTest, SnapshotAndStoredVersionViewsMountReadOnlyWithTheirContent) {
  mount();
  put(at("doc"), "prima");
  auto seq = handle_->share().create_snapshot("fissata");
  ASSERT_TRUE(seq) << seq.error();
  put(at("doc"), "dopo");
  ASSERT_FALSE(handle_->share().publish_snapshot("pubblicata", "manual"));
  handle_.reset();

  auto snapshot = snapshot_view(space_.core, "disco", *seq);
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  auto view = mount_read_only_view(std::move(*snapshot), "F:");
  ASSERT_TRUE(view) << view.error().display();
  handle_.emplace(std::move(*view));
  EXPECT_EQ(cat(at("doc", "F")), "prima");
  EXPECT_FALSE(handle_->checkpoint_guard().has_value());
  EXPECT_EQ(handle_->pending_uploads_cached(), 0u);
  errno = 0;
  EXPECT_LT(::open(at("nuovo", "F").c_str(), O_WRONLY | O_CREAT, 0600), 0);
  EXPECT_EQ(errno, EROFS);
  const std::size_t before = state_writes();
  handle_.reset();
  EXPECT_EQ(state_writes(), before);  // a view saves nothing

  auto stamps = cloud_disk_versions(space_.core, "disco");
  ASSERT_TRUE(stamps && !stamps->empty());
  auto stored = cloud_view_version(space_.core, "disco", stamps->back());
  ASSERT_TRUE(stored) << stored.error().display();
  view = mount_read_only_view(std::move(*stored), "G:");
  ASSERT_TRUE(view) << view.error().display();
  handle_.emplace(std::move(*view));
  EXPECT_EQ(cat(at("doc", "G")), "dopo");
  EXPECT_NE(::mkdir(at("x", "G").c_str(), 0700), 0);
  EXPECT_EQ(errno, EROFS);
}

// A file saved twice in a row keeps the first content as a version, though
// the kernel releases the first descriptor only after the second save (here
// a copy of the descriptor keeps it open past its close).
TEST_F(HandleTest, EachCloseAfterAWriteKeepsAVersionBeforeTheRelease) {
  AutoSnapshotPolicy policy;
  mount(policy);
  const int fd = ::open(at("conti").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "uno", 3), 3);
  const int copy = ::dup(fd);
  ASSERT_GE(copy, 0);
  ASSERT_EQ(::close(fd), 0);
  put(at("conti"), "due");
  ASSERT_EQ(::close(copy), 0);
  MountShare share = handle_->share();
  auto versions = share.file_versions("/conti");
  ASSERT_TRUE(versions) << versions.error();
  std::vector<std::string> contents;
  for (const auto& v : *versions) contents.push_back(text_of(*share.read_file_version("/conti", v.node_hex)));
  EXPECT_NE(std::find(contents.begin(), contents.end(), "uno"), contents.end());
}

TEST_F(HandleTest, SharedOperationsWorkWhileTheDiskIsMountedAndInUse) {
  AutoSnapshotPolicy policy;  // versions on; snapshots on the default interval
  mount(policy);
  put(at("lettera"), "versione uno");
  put(at("lettera"), "versione due");
  EXPECT_EQ(cat(at("lettera")), "versione due");  // the kernel now caches it
  MountShare share = handle_->share();
  auto versions = share.file_versions("/lettera");
  ASSERT_TRUE(versions) << versions.error();
  ASSERT_FALSE(versions->empty());
  std::string old_version;
  for (const auto& v : *versions) {
    auto bytes = share.read_file_version("/lettera", v.node_hex);
    ASSERT_TRUE(bytes) << bytes.error();
    if (text_of(*bytes) == "versione uno") old_version = v.node_hex;
  }
  ASSERT_FALSE(old_version.empty());
  EXPECT_NE(share.read_file_version("/lettera", std::string(64, '0')).error().find(
                "versione del file non trovata"),
            std::string::npos);
  // Restored: the drive shows the old content at once.
  ASSERT_EQ(share.restore_file_version("/lettera", old_version), std::nullopt);
  EXPECT_EQ(cat(at("lettera")), "versione uno");
  EXPECT_EQ(text_of(*share.read_current_file("/lettera")), "versione uno");

  // Snapshots and publish while a file is open on the drive.
  int fd = ::open(at("aperto").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, "x", 1), 1);
  auto seq = share.create_snapshot("mano");
  ASSERT_TRUE(seq) << seq.error();
  EXPECT_EQ(share.snapshot_would_duplicate(), *seq);
  EXPECT_EQ(share.publish_snapshot("sync", "sync"), std::nullopt);
  EXPECT_GE(share.list_snapshots().size(), 2u);
  EXPECT_EQ(::close(fd), 0);
  EXPECT_TRUE(share.file_versions("/assente").error().starts_with("core: "));
}

TEST_F(HandleTest, AFailedFinalSaveIsReportedAndKeepsTheStateLocally) {
  // No periodic save or retry before the unmount: its own save is the one that fails.
  WorkerPeriods quiet = short_periods();
  quiet.save = std::chrono::hours(1);
  quiet.retry = std::chrono::hours(1);
  mount(std::nullopt, "E:", quiet);
  {
    // No save may slip in before the store breaks.
    auto share = handle_->share();
    std::lock_guard hold(*share.save_lock);
    put(at("a"), "dati");
    space_.meta->script().fail_always(FakeOp::Put, disk_prefix(), StorageError::backend("rotto"));
  }
  auto failure = handle_->unmount();
  ASSERT_TRUE(failure.has_value()) << diag_log();
  // The store's error, or (when a worker's save had already failed and taken
  // the disk offline) the offline text.
  EXPECT_TRUE(failure->find("rotto") != std::string::npos ||
              failure->starts_with("offline: "))
      << *failure;
  EXPECT_TRUE(std::filesystem::exists(pending_state()));
  EXPECT_NE(diag_log().find("unmount.flush"), std::string::npos);
  space_.meta->script().clear_rules();
  handle_.reset();
  Engine reopened = open_engine();  // the pending state is adopted
  auto content = reopened.read_file("/a");
  ASSERT_TRUE(content) << content.error().display();
  EXPECT_EQ(text_of(*content), "dati");
}

TEST_F(HandleTest, AWorkerSaveThatFailedIsReportedByTheLaterUnmount) {
  // The worker's save fails and keeps the state offline before the unmount
  // comes, which then has nothing new to write. The store still lacks the
  // state, so that is no clean unmount. Two orders: the worker was finishing
  // and ended after its failed final save; the worker has retried the
  // network since.
  for (const bool finishing : {true, false}) {
    SCOPED_TRACE(finishing ? "finishing worker" : "retry");
    mount();
    std::atomic<int> refused{0};
    const std::string prefix = disk_prefix();
    space_.meta->script().set_hook(
        [&](FakeOp op, std::string_view key) -> std::optional<StorageError> {
          if (op != FakeOp::Put || !key.starts_with(prefix)) return std::nullopt;
          refused.fetch_add(1);
          return StorageError::backend("rotto");
        });
    put(at("a"), finishing ? "fine" : "dati");
    if (finishing) {
      handle_->request_finish();
      ASSERT_TRUE(eventually([&] { return handle_->worker_finished(); })) << diag_log();
    } else {
      ASSERT_TRUE(eventually([&] { return refused.load() > 0; }));
      // The retry brings the disk online only until its next save fails
      // again, a moment no poll can be sure to see: the unmount may meet
      // either, and both must report the missing state.
      ASSERT_TRUE(eventually([&] { return diag_log().find("offline.retry") != std::string::npos; }))
          << diag_log();
    }
    auto failure = handle_->unmount();
    space_.meta->script().set_hook(nullptr);
    ASSERT_TRUE(failure.has_value()) << diag_log();
    EXPECT_TRUE(failure->find("rotto") != std::string::npos || failure->starts_with("offline: "))
        << *failure;
    EXPECT_TRUE(std::filesystem::exists(pending_state()));
    handle_.reset();
    Engine reopened = open_engine();  // the pending state is adopted
    auto content = reopened.read_file("/a");
    ASSERT_TRUE(content) << content.error().display();
    EXPECT_EQ(text_of(*content), finishing ? "fine" : "dati");
  }
}

TEST_F(HandleTest, APurgedDiskIsNeitherDrainedNorSaved) {
  mount();
  space_.chunks->script().fail_always(FakeOp::Put, "", StorageError::backend("busy"));
  std::size_t before = 0;
  {
    auto share = handle_->share();
    std::lock_guard hold(*share.save_lock);  // no save before the purge
    put(at("via"), "da buttare");
    before = state_writes();
    handle_->abandon();
  }
  handle_.reset();
  EXPECT_FALSE(winfsp::is_active_mount_point(folder()));
  EXPECT_LE(state_writes(), before + 1);  // at most a save already waiting for the lock
  const std::string log = diag_log();
  EXPECT_NE(log.find("abbandonato=1"), std::string::npos);
  EXPECT_EQ(log.find("unmount.drain"), std::string::npos);  // no drain, no final flush
}

// The cache's files, with some of them gone: reads of the named files find
// nothing, as after a deletion behind the program's back.
class HidingEnv final : public testing::ForwardingEnv {
 public:
  EnvResult<ReadResult> read_file(const path& p, const ReadOptions& options) override {
    if (hidden.contains(p.filename().string()))
      return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    return ForwardingEnv::read_file(p, options);
  }
  std::set<std::string> hidden;  // set before the drain, only read during it
};

// A drain whose first batch is missing from the local cache reports it, sets
// it aside and uploads what lies behind it, instead of stopping there for good.
TEST_F(HandleTest, ChunksMissingFromTheCacheAreReportedAndTheRestDrains) {
  auto env = std::make_shared<HidingEnv>();
  space_.core.set_env(env);
  auto shared = std::make_shared<SharedFileSystem>(FileSystem(open_engine()));
  FileSystem& fs = shared->fs;
  constexpr int kFiles = 80;
  for (int i = 0; i < kFiles; ++i) {
    auto h = fs.create("/f" + std::to_string(i));
    ASSERT_TRUE(h) << h.error().display();
    const std::string content(5000, static_cast<char>('A' + i % 26));
    ASSERT_TRUE(fs.write(*h, 0, as_bytes(content + std::to_string(i))));
    ASSERT_TRUE(fs.close(*h));
  }
  ASSERT_EQ(fs.engine().pending_count(), static_cast<std::uint64_t>(kFiles));
  const std::vector<ChunkId> first = fs.engine().staged_batch(64);
  ASSERT_EQ(first.size(), 64u);
  for (const ChunkId& id : first) env->hidden.insert(chunk_key_text(id));

  std::atomic<bool> stay{false};
  std::atomic<std::uint64_t> rate{0};
  for (int pass = 0; pass < 10 && drain_batch(*shared, 64, stay, rate); ++pass) {
  }
  EXPECT_EQ(chunk_objects(), static_cast<std::size_t>(kFiles - 64));
  EXPECT_EQ(fs.engine().pending_count(), 64u);  // still waiting, not dropped
  const std::string log = diag_log();
  EXPECT_NE(log.find("drain.missing"), std::string::npos) << log;
  EXPECT_NE(log.find("64 chunk mancanti dalla cache locale"), std::string::npos) << log;

  // Staged again (the same content written anew), a chunk goes up at last.
  env->hidden.clear();
  auto h = fs.create("/again");
  ASSERT_TRUE(h);
  ASSERT_TRUE(fs.write(*h, 0, as_bytes(std::string(5000, 'A') + "0")));
  ASSERT_TRUE(fs.close(*h));
  EXPECT_TRUE(drain_batch(*shared, 64, stay, rate));
  EXPECT_EQ(fs.engine().pending_count(), 63u);
}

// A disk whose state holds names that are not UTF-8, as versions that took
// any bytes for a name stored them: it opens and mounts, the names repaired
// (two that repair alike each kept), the repair in the diagnostics log.
TEST_F(HandleTest, ADiskHoldingNamesThatAreNotUtf8OpensWithTheNamesRepaired) {
  {
    FileSystem fs(open_engine());
    for (const auto& [path, content] :
         {std::pair{"/cafX.txt", "primo"}, {"/cafY.txt", "secondo"}}) {
      auto h = fs.create(path);
      ASSERT_TRUE(h) << h.error().display();
      ASSERT_TRUE(fs.write(*h, 0, as_bytes(std::string_view(content))));
      ASSERT_TRUE(fs.close(*h));
    }
    EngineTestAccess::full_save_needed(fs.engine()) = true;
    ASSERT_TRUE(fs.engine().commit());
  }
  // The stored state rewritten with the names' last letters as Latin-1 bytes.
  const std::string key = state_object_key(disk_.id);
  auto disk_key = load_disk_key(space_.core.user_key(), disk_.id, *space_.meta);
  ASSERT_TRUE(disk_key);
  SymKey state_key = derive_state_key(*disk_key, disk_.id);
  auto sealed = space_.meta->current(key);
  ASSERT_TRUE(sealed);
  auto plain = open_state_blob(*sealed, state_key);
  ASSERT_TRUE(plain);
  std::string text(reinterpret_cast<const char*>(plain->data()), plain->size());
  for (const auto& [from, to] :
       {std::pair{"cafX.txt", "caf\xe9.txt"}, {"cafY.txt", "caf\xe8.txt"}}) {
    std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    for (; at != std::string::npos; at = text.find(from, at)) text.replace(at, 8, to);
  }
  space_.meta->insert(key, seal_encoded(as_bytes(text), state_key, kDiskStateLabel));
  state_key.wipe();
  {
    auto unrepaired = decode_record<DiskState>(as_bytes(text).subspan(0));
    // What opening the disk said before: "string is not valid utf8".
    EXPECT_FALSE(unrepaired);
  }

  mount();
  const std::string repaired = "caf\xEF\xBF\xBD.txt";
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder()))
    names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{repaired, repaired + " (2)"}));
  std::set<std::string> contents = {cat(at(repaired)), cat(at(repaired + " (2)"))};
  EXPECT_EQ(contents, (std::set<std::string>{"primo", "secondo"}));
  const std::string log = diag_log();
  EXPECT_NE(log.find("state.repair"), std::string::npos) << log;
  EXPECT_NE(log.find("nomi non UTF-8 riparati"), std::string::npos) << log;
  handle_.reset();
  // It opens again, with the same names.
  Engine again = open_engine();
  EXPECT_TRUE(again.stat("/" + repaired));
}

TEST_F(HandleTest, ABusyLetterFailsWithTheCollisionTextAndLeavesNothing) {
  mount();
  auto second = mount_filesystem(open_engine(), "E:", std::nullopt, short_periods());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().display().find("D0000035"), std::string::npos)
      << second.error().display();
  EXPECT_TRUE(handle_->is_mounted());
}


// The window reads the count of chunks to upload that the worker reports: it
// must count them while their one batch is still going up. One worker pass
// over a disk with staged chunks; the store holds every chunk upload at a
// gate until the count has been read.
TEST(WorkerPassTest, TheReportedUploadCountShowsTheChunksOfABatchWhileItGoesUp) {
  TestSpace space;
  ASSERT_TRUE(open_or_create_disk(space.core, "disco"));
  auto engine = open_disk(space.core, "disco");
  ASSERT_TRUE(engine) << engine.error().display();
  ASSERT_TRUE(engine->write_file("/lento", Bytes(300000, 0x6c)));
  const std::uint64_t staged = engine->pending_count();
  ASSERT_GT(staged, 0u);

  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    int waiting = 0;
    bool open = false;
    void release() {
      {
        std::lock_guard lock(m);
        open = true;
      }
      cv.notify_all();
    }
  };
  // Shared with the hook, which the store keeps beyond this body; opened on
  // every way out of it so that no upload stays held.
  auto gate = std::make_shared<Gate>();
  struct Opener {
    std::shared_ptr<Gate> gate;
    ~Opener() { gate->release(); }
  } opener{gate};
  space.chunks->script().set_hook([gate](FakeOp op, std::string_view key) -> std::optional<StorageError> {
    if (op != FakeOp::Put && op != FakeOp::PutLocated) return std::nullopt;
    if (key.find("/obj/") == std::string_view::npos) return std::nullopt;
    std::unique_lock lock(gate->m);
    ++gate->waiting;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->open; });
    return std::nullopt;
  });

  auto pending = std::make_shared<std::atomic<std::uint64_t>>(0);
  WorkerContext ctx = worker_context(std::move(*engine), short_periods());
  ctx.pending = pending;
  WorkerPass pass(ctx);
  std::thread worker([&] { pass.run_once(); });
  {
    std::unique_lock lock(gate->m);
    const bool held = gate->cv.wait_for(lock, std::chrono::seconds(120), [&] { return gate->waiting > 0; });
    EXPECT_TRUE(held) << "no chunk upload reached the store";
  }
  // Held at the gate: the batch has not gone up, and the count shows it.
  EXPECT_EQ(pending->load(), staged);
  const auto stored_chunks = [&] {
    std::size_t n = 0;
    for (const auto& key : space.chunks->keys()) n += key.find("/obj/") != std::string::npos;
    return n;
  };
  EXPECT_EQ(stored_chunks(), 0u);
  gate->release();
  worker.join();
  EXPECT_EQ(pending->load(), 0u);
  EXPECT_GT(stored_chunks(), 0u);
  std::lock_guard lock(ctx.fs->mutex);
  EXPECT_EQ(ctx.fs->fs.pending_uploads(), 0u);
}

// A file rewritten in place leaves its old chunks behind at every store; the
// worker collects them while mounted once what rewrites let go of passes its
// bar, and not before.
TEST(WorkerPassTest, CollectsWhatRewritesLetGoOfOnceItPassesTheBar) {
  for (const bool past_bar : {false, true}) {
    SCOPED_TRACE(past_bar ? "past the bar" : "below the bar");
    TestSpace space;
    ASSERT_TRUE(open_or_create_disk(space.core, "disco"));
    auto engine = open_disk(space.core, "disco");
    ASSERT_TRUE(engine) << engine.error().display();
    WorkerPeriods periods = short_periods();
    periods.collect_released_min = past_bar ? 1 << 20 : 64 << 20;
    WorkerContext ctx = worker_context(std::move(*engine), periods);
    WorkerPass pass(ctx);
    const auto stored_chunks = [&] {
      std::size_t n = 0;
      for (const auto& key : space.chunks->keys()) n += key.find("/obj/") != std::string::npos;
      return n;
    };
    const auto rewrite = [&](std::uint64_t seed) {
      {
        std::lock_guard lock(ctx.fs->mutex);
        ASSERT_TRUE(ctx.fs->fs.engine().write_file("/db", engine_testing::noise(3 << 20, seed)));
      }
      pass.run_once();
    };
    const auto chunks_of = [](std::uint64_t seed) {
      return cdc_split(engine_testing::noise(3 << 20, seed)).size();
    };
    rewrite(1);
    ASSERT_EQ(stored_chunks(), chunks_of(1));
    rewrite(2);
    rewrite(3);
    EXPECT_EQ(stored_chunks(), past_bar ? chunks_of(3) : chunks_of(1) + chunks_of(2) + chunks_of(3));
    std::lock_guard lock(ctx.fs->mutex);
    auto back = ctx.fs->fs.engine().read_file("/db");
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, engine_testing::noise(3 << 20, 3));
  }
}

// Until a saved state in the store names the placements of a drain's
// uploads, their staged copies are the only way back to the data: a worker
// save that failed (and went to the pending folder) keeps them, the next one
// that reaches the store lets them go.
TEST(WorkerPassTest, StagedCopiesOfUploadsGoOnlyAfterTheWorkerSavedThemToTheStore) {
  TestSpace space;
  ASSERT_TRUE(open_or_create_disk(space.core, "disco"));
  auto engine = open_disk(space.core, "disco");
  ASSERT_TRUE(engine) << engine.error().display();
  const Bytes content(300000, 0x73);
  ASSERT_TRUE(engine->write_file("/salvato", content));
  ASSERT_GT(engine->pending_count(), 0u);
  const std::shared_ptr<ChunkL2> l2 = engine->l2_cache();
  ASSERT_TRUE(l2);
  const std::uint64_t staged = l2->stats().staging_bytes;
  ASSERT_GT(staged, 0u);
  const std::string disk_prefix = "disks/" + hex_id16(space.entry("disco").id) + "/";

  WorkerPeriods periods = short_periods();
  periods.save = std::chrono::milliseconds(0);
  periods.retry = std::chrono::milliseconds(0);
  WorkerContext ctx = worker_context(std::move(*engine), periods);
  const auto pending = [&] {
    std::lock_guard lock(ctx.fs->mutex);
    return ctx.fs->fs.pending_uploads();
  };

  space.meta->script().fail_always(FakeOp::Put, disk_prefix, StorageError::backend("rotto"));
  {
    WorkerPass pass(ctx);
    ASSERT_TRUE(pass.run_once());
  }
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(l2->stats().staging_bytes, staged);

  space.meta->script().clear_rules();
  ctx.dirty->store(true);
  {
    WorkerPass pass(ctx);
    ASSERT_TRUE(pass.run_once());
  }
  EXPECT_EQ(l2->stats().staging_bytes, 0u);
  auto stored = open_disk(space.core, "disco");
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(stored->pending_count(), 0u);
  auto back = stored->read_file("/salvato");
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, content);
}

}  // namespace
}  // namespace velmora
