// The storage audit command over a real local data space in a temporary folder.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "shells/desktop/commands/account/account.hpp"
#include "shells/desktop/commands/reports/debug.hpp"
#include "shells/desktop/commands/disks/disks.hpp"
#include "shells/desktop/commands/disks/space_dir.hpp"
#include "tests/support/temp_dir.hpp"
#include "types/result.hpp"

namespace velmora::commands {
namespace {

// The local chunk store, with listings that can be held at a gate.
class GatedStore final : public ObjectStore {
 public:
  // Takes the chunk store that open_local_backend made; apart from list, each call goes straight
  // through to it.
  explicit GatedStore(ObjectStorePtr inner) : inner_(std::move(inner)) {}
  std::string name() const override { return inner_->name(); }
  StorageResult<void> put(std::string_view key, ByteView bytes) override { return inner_->put(key, bytes); }
  StorageResult<Bytes> get(std::string_view key) override { return inner_->get(key); }
  StorageResult<void> remove(std::string_view key) override { return inner_->remove(key); }
  StorageResult<StoreUsage> usage() override { return inner_->usage(); }
  StorageResult<std::vector<std::string>> list(std::string_view prefix) override {
    {
      // The count goes up and waiters are woken before the gate is tested, so a test can tell that
      // a listing has begun while it is stuck here. The wait gives up m, which lets the test take
      // it and clear hold.
      std::unique_lock l(m);
      ++listing;
      cv.notify_all();
      cv.wait(l, [this] { return !hold; });
    }
    // The lock's scope has closed, so the real listing runs without m.
    return inner_->list(prefix);
  }

  std::mutex m;
  std::condition_variable cv;
  // hold and listing are guarded by m. With hold false at the start, tests that leave the gate
  // alone pass straight through it.
  bool hold = false;
  int listing = 0;

 private:
  ObjectStorePtr inner_;
};

// Opens a local space, puts the gated store in the session and creates an account with two disks.
// The session and store_ share one store, so a test can plant objects beneath the commands and
// hold their listings.
class DebugInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = open_local_backend(dir_.path() / "space");
    // A fatal failure in SetUp keeps the test body from running, so the dereferences below and the
    // tests can rely on the backend.
    ASSERT_TRUE(backend) << backend.error();
    store_ = std::make_shared<GatedStore>(backend->first);
    state_.session.space_dir = dir_.path() / "space";
    state_.session.chunks = store_;
    state_.session.meta = backend->second;
    state_.account_options.kdf = KdfParams{16, 1, 1};
    ASSERT_TRUE(create_account_cmd(state_, "password1"));
    for (const char* name : {"Uno", "Due"}) ASSERT_TRUE(create_disk(state_, name));
  }
  // Gives the id of the first disk with that name, or an empty string when none matches; the first
  // test checks the length before it builds a key from it.
  std::string disk_id(const std::string& name) {
    const Json disks = list_disks(state_).value();
    for (const Json& d : disks)
      if (d["name"] == name) return d["id"];
    return {};
  }

  // Members are destroyed in reverse order, so the session and the store go before the folder they
  // work in.
  testing::TempDir dir_{"velmora-debug"};
  std::shared_ptr<GatedStore> store_;
  ShellState state_;
};

TEST_F(DebugInfo, LocalDisksInCatalogOrderWithTheirOrphans) {
  const std::string uno = disk_id("Uno");
  ASSERT_EQ(uno.size(), 32u);
  // Written straight to the store, with no file behind it. That is why Uno reports one backend
  // object and one orphan but zero logical chunks, and Due, under another prefix, reports none.
  ASSERT_TRUE(store_->put("disks/" + uno + "/obj/orfano", to_bytes("x")));
  const Json info = debug_disk_info(state_, {}).value();
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0]["name"], "[locale] Uno");
  EXPECT_EQ(info[1]["name"], "[locale] Due");
  EXPECT_EQ(info[0]["id"], uno);
  std::vector<std::string> keys;
  for (const auto& [k, v] : info[0].items()) keys.push_back(k);
  // A vector comparison also checks the order of the keys, so moving a field in the report fails
  // here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "ec_data", "ec_parity", "logical_chunks", "live_chunks",
                                            "orphan_chunks_placement", "expected_fragments", "backend_objects",
                                            "physical_bytes", "missing_objects", "orphan_objects",
                                            "metadata_objects"}));
  EXPECT_EQ(info[0]["backend_objects"], 1);
  EXPECT_EQ(info[0]["orphan_objects"], Json::array({"disks/" + uno + "/obj/orfano"}));
  EXPECT_EQ(info[1]["backend_objects"], 0);
  EXPECT_EQ(info[1]["orphan_objects"], Json::array());
  EXPECT_EQ(info[0]["logical_chunks"], 0);
}

TEST_F(DebugInfo, CloudEntriesFirstAndLockedMeansNotSignedIn) {
  // The same space stands in for the cloud one: its entries are tagged and put first.
  const CloudCoreCopy cloud = [this] { return std::optional<Core>(*state_.session.local); };
  const Json info = debug_disk_info(state_, cloud).value();
  std::vector<std::string> names;
  for (const Json& d : info) names.push_back(d["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"[cloud] Uno", "[cloud] Due", "[locale] Uno", "[locale] Due"}));

  ASSERT_TRUE(logout(state_));
  // The cloud source is passed again, yet the result is an error and not a list of cloud entries.
  EXPECT_EQ(debug_disk_info(state_, cloud).error(), kNotSignedIn);
}

TEST_F(DebugInfo, ListingsRunWithoutTheSignInLock) {
  {
    std::lock_guard l(store_->m);
    store_->hold = true;
  }
  // The audit thread writes this, and the test reads it only after join, so it needs no lock.
  CmdResult result;
  std::thread audit([&] { result = debug_disk_info(state_, {}); });
  {
    std::unique_lock l(store_->m);
    // The predicate covers a listing that began before this wait: the count is already above zero
    // and the wait returns at once.
    store_->cv.wait(l, [this] { return store_->listing > 0; });
  }
  // While a listing is held, the sign-in lock is free.
  std::unique_lock session(state_.session_mutex, std::try_to_lock);
  // A non-fatal check, because returning here would destroy a joinable thread, which ends the
  // whole process.
  EXPECT_TRUE(session.owns_lock());
  // Given back before the gate opens, so the audit cannot be blocked by the test if it needs this
  // lock to finish.
  if (session.owns_lock()) session.unlock();
  {
    // Changed under m so that the waiting listing cannot miss it between testing the predicate and
    // going to sleep.
    std::lock_guard l(store_->m);
    store_->hold = false;
  }
  store_->cv.notify_all();
  audit.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->size(), 2u);
}

// An open disk whose file system lock the test can hold.
class FilterDisk final : public OpenDisk {
 public:
  explicit FilterDisk(TrashFilterStats stats) : stats_(std::move(stats)) {}
  std::string drive() const override { return "E:"; }
  bool holds_drive() const override { return true; }
  std::size_t writing_handle_count() const override { return 0; }
  std::uint64_t pending_uploads() override { return 0; }
  std::uint64_t pending_uploads_cached() const override { return 0; }
  bool worker_finished() const override { return false; }
  Result<void, std::string> detach() override { return {}; }
  Result<void, std::string> reattach(const std::string&, const std::filesystem::path&) override { return {}; }
  void abandon() override {}
  std::optional<TrashFilterStats> trash_filter_stats() const override {
    // Trying a std::mutex that the same thread already owns is undefined, so the test has to hold
    // fs_lock from another thread.
    std::unique_lock lock(fs_lock, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return stats_;
  }
  mutable std::mutex fs_lock;

 private:
  TrashFilterStats stats_;
};

TEST(DebugTrashFilter, OneCardPerIdleDiskInTableOrder) {
  ShellState state;
  // An empty table gives an empty array, not an error.
  EXPECT_EQ(debug_trash_filter(state).value(), Json::array());

  auto add = [&](std::string space, std::string name, TrashFilterStats st) {
    auto disk = std::make_unique<FilterDisk>(std::move(st));
    // Taken before the move; it stays valid for as long as the table owns the disk.
    FilterDisk* raw = disk.get();
    state.open_disks[{std::move(space), std::move(name)}] = std::move(disk);
    return raw;
  };
  // The counts 2, 1 and 0 come back below as nome_tecnico, vuoto and vita_breve, with totale 3 as
  // their sum.
  add("local", "Zeta", {{"/~$a.docx", "/b.tmp"}, 2, 1, 0});
  FilterDisk* busy = add("local", "Busy", {{}, 9, 9, 9});
  add("cloud", "Alfa", {});

  // A disk busy with a drive callback (its lock held by another thread) is
  // left out, not waited for.
  std::mutex m;
  std::condition_variable cv;
  bool holding = false;
  bool release = false;
  std::thread callback([&] {
    // fs_lock is taken before holding is announced, so once the test sees holding the disk is busy
    // for certain.
    std::lock_guard fs(busy->fs_lock);
    std::unique_lock l(m);
    holding = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  });
  {
    std::unique_lock l(m);
    cv.wait(l, [&] { return holding; });
  }
  // release is set only after this call, so a version that waited for the busy disk would hang
  // here.
  const Json cards = debug_trash_filter(state).value();
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  callback.join();
  // Fatal checks start after the join, when a return can no longer leave the thread running. Alfa
  // comes first although it was added last, because the keys sort by space and then by name.
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0]["disk"], "[cloud] Alfa");
  EXPECT_EQ(cards[0]["totale"], 0);
  EXPECT_EQ(cards[0]["recenti"], Json::array());
  const Json& zeta = cards[1];
  EXPECT_EQ(zeta["disk"], "[local] Zeta");
  std::vector<std::string> keys;
  for (const auto& [k, v] : zeta.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"disk", "nome_tecnico", "vuoto", "vita_breve", "totale", "recenti"}));
  EXPECT_EQ(zeta["nome_tecnico"], 2);
  EXPECT_EQ(zeta["vuoto"], 1);
  EXPECT_EQ(zeta["vita_breve"], 0);
  EXPECT_EQ(zeta["totale"], 3);
  EXPECT_EQ(zeta["recenti"], Json::array({"/~$a.docx", "/b.tmp"}));

  // With the callback over, Busy gets its card: three disks, three cards.
  EXPECT_EQ(debug_trash_filter(state).value().size(), 3u);
}

}  // namespace
}  // namespace velmora::commands
