// The history commands on disks that are not open: snapshots, the interval
// settings and the file trash over a real local data space in a temporary
// folder, plus the plain functions of the version commands.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>

#include "core/catalog/catalog.hpp"
#include "core/catalog/lifecycle.hpp"
#include "shells/desktop/commands/history/history_common.hpp"
#include "shells/desktop/commands/test_calls.hpp"
#include "shells/desktop/state/settings.hpp"
#include "tests/support/temp_dir.hpp"
#include "types/result.hpp"

namespace velmora::commands {
namespace {

// Copies by length, so zero bytes inside the text are kept.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Has the error type of CmdResult, so a command's whole answer can be compared with it in one
// EXPECT_EQ.
std::unexpected<std::string> text_error(std::string_view s) { return std::unexpected(std::string(s)); }

// Stands in for a disk held open, so the commands that need it closed refuse.
class HeldDisk final : public OpenDisk {
 public:
  // The answers describe a mounted, idle disk: it holds a letter, nothing is being written or
  // uploaded, and its worker still runs.
  std::string drive() const override { return "K:"; }
  bool holds_drive() const override { return true; }
  std::size_t writing_handle_count() const override { return 0; }
  std::uint64_t pending_uploads() override { return 0; }
  std::uint64_t pending_uploads_cached() const override { return 0; }
  bool worker_finished() const override { return false; }
  Result<void, std::string> detach() override { return {}; }
  Result<void, std::string> reattach(const std::string&, const std::filesystem::path&) override {
    return {};
  }
  void abandon() override {}
};

// A view host whose volume start waits until the test lets it go.
class GatedViewHost final : public DriveHost {
 public:
  bool available() const override { return true; }
  Result<OpenDiskPtr, std::string> mount(Engine, const std::string&, const std::filesystem::path&) override {
    // Ordinary mounts are refused, so only the view path can succeed with this host.
    return std::unexpected(std::string("no"));
  }
  Result<OpenDiskPtr, std::string> mount_view(Engine, const std::string& drive,
                                                     const std::filesystem::path&) override {
    // The wait gives up `m` while it sleeps, which lets the test thread take it to read `started`
    // and later set `open`. Both signals share one condition variable, so each side waits with a
    // predicate.
    std::unique_lock l(m);
    started = true;
    cv.notify_all();
    cv.wait(l, [this] { return open; });
    auto disk = std::make_unique<ViewDisk>();
    // The view reports the letter it was asked to use, so the command's answer shows which letter
    // was chosen.
    disk->letter = drive;
    return disk;
  }
  struct ViewDisk final : OpenDisk {
    std::string letter;
    std::string drive() const override { return letter; }
    bool holds_drive() const override { return true; }
    std::size_t writing_handle_count() const override { return 0; }
    std::uint64_t pending_uploads() override { return 0; }
    std::uint64_t pending_uploads_cached() const override { return 0; }
    bool worker_finished() const override { return false; }
    Result<void, std::string> detach() override { return {}; }
    Result<void, std::string> reattach(const std::string&, const std::filesystem::path&) override {
      return {};
    }
    void abandon() override {}
  };
  // Guards `started` and `open`, which two threads read and write.
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  bool open = false;
};

class HistoryTest : public ::testing::Test {
 protected:
  // Builds a signed-out state over a local backend, then creates the account and the disk "Foto"
  // through the same commands the tests call. The backend and the clock are in place first because
  // those commands run on this state.
  void SetUp() override {
    auto backend = open_local_backend(dir_.path() / "space");
    ASSERT_TRUE(backend) << backend.error();
    state_.session.space_dir = dir_.path() / "space";
    state_.session.chunks = backend->first;
    state_.session.meta = backend->second;
    state_.account_options.kdf = KdfParams{16, 1, 1};
    state_.config_file = dir_.path() / "config.json";
    // Time is read from now_ at each call, so a test moves the clock by assigning to it.
    state_.now_secs = [this] { return now_; };
    // Keeps the free-letter check away from the machine's real mount table, which could otherwise
    // change the results.
    state_.is_mounted = [](const std::filesystem::path&) { return false; };
    ASSERT_EQ(call("create", {{"password", "password1"}}), Json(nullptr));
    ASSERT_EQ(call("create_disk", {{"name", "Foto"}}), Json(nullptr));
  }

  CmdResult call(const std::string& name, const Json& args = Json::object()) {
    // Two layers come back: no value means the command name is unknown, while a value holds the
    // command's own success or error.
    auto r = run_command(state_, name, args);
    EXPECT_TRUE(r.has_value()) << "unknown command " << name;
    return r ? *r : std::unexpected(std::string("unknown"));
  }
  static Json disk_args(Json extra = Json::object()) {
    Json a{{"name", "Foto"}, {"space", "local"}};
    // Extras are written last, so they can also replace the default name or space.
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }
  // Changes the stored disk the way a closed-disk operation does.
  void change_disk(const std::function<void(Engine&)>& fn) {
    // Opens the disk directly, without going through a command, so it needs a signed-in session.
    // An ASSERT that fails inside `fn` leaves only `fn`; the commit below still runs.
    auto e = open_disk(*state_.session.local, "Foto");
    ASSERT_TRUE(e) << e.error().display();
    fn(*e);
    ASSERT_TRUE(e->commit());
  }
  std::optional<std::string> read_disk(const std::string& path) {
    // Opens the disk afresh, so it sees committed state only. A missing file and a disk that
    // cannot be opened both give nullopt.
    auto e = open_disk(*state_.session.local, "Foto");
    if (!e) return std::nullopt;
    auto b = e->read_file(path);
    if (!b) return std::nullopt;
    return std::string(b->begin(), b->end());
  }
  std::vector<std::uint64_t> listed_seqs() {
    std::vector<std::uint64_t> out;
    auto list = call("snapshot_list", disk_args());
    EXPECT_TRUE(list) << list.error();
    if (list)
      for (const Json& s : *list) out.push_back(s["seq"].get<std::uint64_t>());
    return out;
  }
  // The key matches disk_args(), so later commands with these arguments find the disk open.
  void hold_open() { state_.open_disks.emplace(DiskKey{"local", "Foto"}, std::make_unique<HeldDisk>()); }

  // Members are destroyed in reverse order: state_ goes first, while the folder it works in and
  // the now_ its clock reads still exist.
  testing::TempDir dir_{"velmora-hist"};
  std::uint64_t now_ = 1000;
  ShellState state_;
};

TEST_F(HistoryTest, SnapshotsListNewestFirstAndTheDuplicateCheckGivesTheLargestNumber) {
  EXPECT_EQ(call("snapshot_list", disk_args()), Json::array());
  // Nothing has been stored to compare with yet, so the answer is null and not a number.
  EXPECT_EQ(call("snapshot_would_duplicate", disk_args()), Json(nullptr));
  change_disk([](Engine& e) { ASSERT_TRUE(e.write_file("/a.txt", bytes_of("uno"))); });

  auto first = call("snapshot_create", disk_args({{"label", "primo"}}));
  ASSERT_TRUE(first) << first.error();
  // The time comes from now_. The first snapshot lists no additions, although /a.txt is already in
  // the tree.
  EXPECT_EQ(first->dump(),
            R"({"seq":1,"label":"primo","created_at":1000,"auto":false,"summary":{"added":{"names":[],"more":0},)"
            R"("modified":{"names":[],"more":0},"deleted":{"names":[],"more":0},"renamed":{"pairs":[],"more":0}}})");
  EXPECT_EQ(call("snapshot_would_duplicate", disk_args()), Json(1));
  // Same second, same tree: the larger number answers; the empty label is kept.
  EXPECT_EQ((*call("snapshot_create", disk_args({{"label", ""}})))["seq"], 2);
  EXPECT_EQ(call("snapshot_would_duplicate", disk_args()), Json(2));
  now_ = 2000;
  change_disk([](Engine& e) { ASSERT_TRUE(e.write_file("/b.txt", bytes_of("due"))); });
  // The live tree now also holds /b.txt, which neither stored snapshot has, so there is no
  // duplicate.
  EXPECT_EQ(call("snapshot_would_duplicate", disk_args()), Json(nullptr));
  EXPECT_EQ((*call("snapshot_create", disk_args({{"label", "terzo"}})))["seq"], 3);
  // Newest first; equal times keep the order they were stored in.
  EXPECT_EQ(listed_seqs(), (std::vector<std::uint64_t>{3, 1, 2}));
  // The order is 3, 1, 2, so index 0 is the snapshot that added /b.txt and index 2 is number 2
  // with the empty label.
  const Json listed = *call("snapshot_list", disk_args());
  EXPECT_EQ(listed[0]["summary"]["added"]["names"], Json::array({"b.txt"}));
  EXPECT_EQ(listed[2]["label"], "");

  // Unknown disks are not created by these commands; the other space is not connected.
  EXPECT_EQ(call("snapshot_list", {{"name", "Altro"}, {"space", "local"}}), text_error("disco non trovato"));
  EXPECT_EQ(call("snapshot_list", {{"name", "Foto"}, {"space", "cloud"}}), text_error(kNotConnected));
  // Signing out changes the reason for refusal: before it the local space was there and only the
  // cloud was not connected.
  ASSERT_EQ(call("logout"), Json(nullptr));
  EXPECT_EQ(call("snapshot_create", disk_args({{"label", "x"}})), text_error(kNotSignedIn));
}

TEST_F(HistoryTest, RestoreTakesASafetySnapshotOnlyWhenTheNumberExists) {
  change_disk([](Engine& e) { ASSERT_TRUE(e.write_file("/a.txt", bytes_of("prima"))); });
  ASSERT_TRUE(call("snapshot_create", disk_args({{"label", "uno"}})));
  change_disk([](Engine& e) {
    ASSERT_TRUE(e.write_file("/a.txt", bytes_of("dopo")));
    ASSERT_TRUE(e.write_file("/nuovo.txt", bytes_of("n")));
  });

  // Number 99 does not exist. The list and the file are then checked because a safety snapshot
  // taken before the look-up would show up as a second entry.
  EXPECT_EQ(call("snapshot_restore", disk_args({{"seq", 99}})), text_error("snapshot non trovato"));
  EXPECT_EQ(listed_seqs(), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(read_disk("/a.txt"), "dopo");

  // Moves the clock so that the safety snapshot can be told from the first one, made at 1000.
  now_ = 1500;
  EXPECT_EQ(call("snapshot_restore", disk_args({{"seq", 1}})), Json(nullptr));
  EXPECT_EQ(read_disk("/a.txt"), "prima");
  // Restoring also removes what was created after the snapshot.
  EXPECT_EQ(read_disk("/nuovo.txt"), std::nullopt);
  const Json listed = *call("snapshot_list", disk_args());
  // The safety snapshot and the one that was restored; restoring does not use up number 1.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["label"], kSafetySnapshotLabel);
  EXPECT_EQ(listed[0]["created_at"], 1500);
  // The live tree equals snapshot 1 again. The safety snapshot holds the state before the restore,
  // so it is not the match.
  EXPECT_EQ(call("snapshot_would_duplicate", disk_args()), Json(1));

  // An open disk is refused before anything else, even a locked space.
  hold_open();
  EXPECT_EQ(call("snapshot_restore", disk_args({{"seq", 1}})), text_error(kUnmountForTrash));
  EXPECT_EQ(call("snapshot_delete", disk_args({{"seq", 1}})), text_error(kUnmountForTrash));
}

TEST_F(HistoryTest, DeleteFreesOnlyChunksNothingElseHoldsAndNumbersAreNeverReused) {
  change_disk([](Engine& e) {
    ASSERT_TRUE(e.write_file("/resta.txt", bytes_of("contenuto che resta")));
    ASSERT_TRUE(e.write_file("/via.txt", bytes_of("contenuto che se ne va")));
  });
  ASSERT_TRUE(call("snapshot_create", disk_args({{"label", "uno"}})));
  ASSERT_TRUE(call("snapshot_create", disk_args({{"label", "due"}})));
  // Every file of snapshot 1 is still held by snapshot 2 and the live tree.
  auto freed = call("snapshot_delete", disk_args({{"seq", 1}}));
  ASSERT_TRUE(freed) << freed.error();
  // Deleting a snapshot succeeds even when it frees nothing.
  EXPECT_EQ((*freed)["chunks_removed"], 0);
  EXPECT_EQ((*freed)["bytes_freed"], 0);

  // With the live copy gone, snapshot 2 is the last holder of /via.txt, so deleting it frees that
  // one chunk. /resta.txt is still in the live tree and must stay readable.
  change_disk([](Engine& e) { ASSERT_TRUE(e.remove_path("/via.txt")); });
  freed = call("snapshot_delete", disk_args({{"seq", 2}}));
  ASSERT_TRUE(freed) << freed.error();
  EXPECT_EQ((*freed)["chunks_removed"], 1);
  EXPECT_GT((*freed)["bytes_freed"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(read_disk("/resta.txt"), "contenuto che resta");

  EXPECT_EQ(call("snapshot_delete", disk_args({{"seq", 2}})), text_error("snapshot non trovato"));
  // No snapshot is left at this point, yet the next number is 3, so numbers cannot come from
  // counting or from the largest one still listed.
  EXPECT_EQ((*call("snapshot_create", disk_args({{"label", "tre"}})))["seq"], 3);
  EXPECT_EQ(listed_seqs(), (std::vector<std::uint64_t>{3}));
}

TEST_F(HistoryTest, IntervalSettingsAreStoredAsGiven) {
  // Null means that no global value has been set; the built-in one is reported beside it.
  EXPECT_EQ(call("snapshot_settings")->dump(), R"({"global":null,"builtin":600})");
  // Puts an unrelated setting into the file first, to show below that storing the interval keeps
  // it.
  shell::Config config = shell::load_config(state_.config_file);
  config.close_action = "tray";
  ASSERT_TRUE(shell::save_config(state_.config_file, config));

  EXPECT_EQ(call("set_global_snapshot_interval", {{"secs", 3600}}), Json(nullptr));
  EXPECT_EQ(call("snapshot_settings")->dump(), R"({"global":3600,"builtin":600})");
  EXPECT_EQ(shell::load_config(state_.config_file).close_action, "tray");
  // Zero is a value of its own and is reported as 0, not as null.
  EXPECT_EQ(call("set_global_snapshot_interval", {{"secs", 0}}), Json(nullptr));
  EXPECT_EQ(call("snapshot_settings")->dump(), R"({"global":0,"builtin":600})");
  EXPECT_EQ(call("set_global_snapshot_interval", {{"secs", nullptr}}), Json(nullptr));
  // Reads the raw text because the loaded form could not tell a key written as null from a key
  // left out.
  std::ifstream in(state_.config_file);
  const std::string written((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(written.find("\"snapshot_interval_secs\": null"), std::string::npos) << written;

  // A disk without its own interval answers null, not the global or built-in one.
  EXPECT_EQ(call("disk_snapshot_interval", disk_args()), Json(nullptr));
  EXPECT_EQ(call("set_disk_snapshot_interval", disk_args({{"secs", 1800}})), Json(nullptr));
  EXPECT_EQ(call("disk_snapshot_interval", disk_args()), Json(1800));
  EXPECT_EQ(call("set_disk_snapshot_interval", disk_args({{"secs", nullptr}})), Json(nullptr));
  EXPECT_EQ(call("disk_snapshot_interval", disk_args()), Json(nullptr));

  // For an unknown disk, reading answers null while setting is an error.
  const Json unknown{{"name", "Nessuno"}, {"space", "local"}};
  EXPECT_EQ(call("disk_snapshot_interval", unknown), Json(nullptr));
  EXPECT_EQ(call("set_disk_snapshot_interval", {{"name", "Nessuno"}, {"space", "local"}, {"secs", 5}}),
            text_error("disco non trovato"));
  // Makes sure the refused call did not create "Nessuno": "Foto" is still the only active disk.
  auto active = active_disks(*state_.session.local);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->size(), 1u);
  // Once signed out even the read fails, unlike the read of an unknown disk above.
  ASSERT_EQ(call("logout"), Json(nullptr));
  EXPECT_EQ(call("set_disk_snapshot_interval", disk_args({{"secs", 5}})), text_error(kNotSignedIn));
  EXPECT_EQ(call("disk_snapshot_interval", disk_args()), text_error(kNotSignedIn));
}

TEST_F(HistoryTest, TrashListsNewestFirstAndRestoresBesideWhatTookThePath) {
  EXPECT_EQ(call("trash_list", disk_args()), Json::array());
  // Filled in by the lambda below, since the engine hands out the ids when entries are moved to
  // the trash.
  unsigned __int128 first = 0, second = 0, folder = 0;
  // The same path goes to the trash twice at time 100, which sets up the tie, and a third file
  // then takes the path. The folder goes in later, at 200, so it must come first in the list.
  change_disk([&](Engine& e) {
    ASSERT_TRUE(e.mkdir("/doc"));
    ASSERT_TRUE(e.write_file("/doc/a.txt", bytes_of("uno")));
    first = *e.move_to_trash("/doc/a.txt", 100);
    ASSERT_TRUE(e.write_file("/doc/a.txt", bytes_of("due!")));
    second = *e.move_to_trash("/doc/a.txt", 100);
    ASSERT_TRUE(e.write_file("/doc/a.txt", bytes_of("oggi")));
    ASSERT_TRUE(e.mkdir("/cartella"));
    ASSERT_TRUE(e.write_file("/cartella/x", bytes_of("12345")));
    ASSERT_TRUE(e.write_file("/cartella/y", bytes_of("678")));
    folder = *e.move_to_trash("/cartella", 200);
  });
  const Json listed = *call("trash_list", disk_args());
  ASSERT_EQ(listed.size(), 3u);
  // A folder's size is the sum of its files: "12345" and "678" give 5 + 3 = 8.
  EXPECT_EQ(listed[0].dump(),
            R"({"id":")" + trash_id_text(folder) + R"(","original_path":"/cartella","kind":"dir","deleted_at":200,"size":8})");
  // Both files were deleted at 100, so they keep the order in which they were stored.
  EXPECT_EQ(listed[1]["id"], trash_id_text(first));
  EXPECT_EQ(listed[1]["size"], 3);
  EXPECT_EQ(listed[2]["id"], trash_id_text(second));
  EXPECT_EQ(listed[2]["kind"], "file");

  // "oggi" occupies /doc/a.txt and replace is false, so the entry lands beside it. The next
  // restore finds that name taken as well and gets the number 2.
  EXPECT_EQ(call("trash_restore", disk_args({{"id", trash_id_text(first)}, {"replace", false}})),
            Json("/doc/a (ripristinato).txt"));
  EXPECT_EQ(call("trash_restore", disk_args({{"id", trash_id_text(second)}, {"replace", false}})),
            Json("/doc/a (ripristinato 2).txt"));
  EXPECT_EQ(read_disk("/doc/a (ripristinato).txt"), "uno");
  EXPECT_EQ(read_disk("/doc/a (ripristinato 2).txt"), "due!");
  // The file that held the path is untouched by both restores.
  EXPECT_EQ(read_disk("/doc/a.txt"), "oggi");
  // A restored entry has left the trash, so its id is no longer found; only the folder remains.
  EXPECT_EQ(call("trash_restore", disk_args({{"id", trash_id_text(first)}, {"replace", false}})),
            text_error("voce del cestino non trovata"));
  EXPECT_EQ(call("trash_list", disk_args())->size(), 1u);
}

TEST_F(HistoryTest, TrashDeleteAndEmptyCollectWhatOnlyTheTrashHeld) {
  unsigned __int128 a = 0;
  change_disk([&](Engine& e) {
    ASSERT_TRUE(e.write_file("/a.bin", bytes_of("solo nel cestino")));
    ASSERT_TRUE(e.write_file("/b.bin", bytes_of("anche questo")));
    a = *e.move_to_trash("/a.bin", 10);
    (void)*e.move_to_trash("/b.bin", 11);
  });
  // "999" is a well-formed id that names no entry, so the error comes from the engine and both
  // entries stay.
  EXPECT_EQ(call("trash_delete", disk_args({{"id", "999"}})), text_error("voce del cestino non trovata"));
  EXPECT_EQ(call("trash_list", disk_args())->size(), 2u);
  auto freed = call("trash_delete", disk_args({{"id", trash_id_text(a)}}));
  ASSERT_TRUE(freed) << freed.error();
  // Nothing but the trash entry held this content, so its one chunk goes with it; /b.bin has
  // different content and stays.
  EXPECT_EQ((*freed)["chunks_removed"], 1);
  EXPECT_EQ(call("trash_list", disk_args())->size(), 1u);
  freed = call("trash_empty", disk_args());
  ASSERT_TRUE(freed) << freed.error();
  EXPECT_EQ((*freed)["chunks_removed"], 1);
  // Emptying took the remaining entry, so the next call works on a trash with nothing in it.
  EXPECT_EQ(call("trash_list", disk_args()), Json::array());
  // An empty trash still runs the collection.
  EXPECT_EQ(call("trash_empty", disk_args())->dump(),
            R"({"chunks_removed":0,"fragments_removed":0,"bytes_freed":0,"nodes_removed":0})");
}

TEST_F(HistoryTest, TrashIdsAreCheckedBeforeTheSpaceAndAfterTheOpenDiskCheck) {
  // Signs, blanks and letters are refused, as is empty text. The two long numbers lie on either
  // side of the 128-bit limit.
  struct Case {
    const char* id;
    bool valid;
  } cases[] = {{"12a", false}, {"", false}, {"-1", false}, {"+1", false}, {" 1", false},
               {"340282366920938463463374607431768211456", false},  // 2^128
               {"340282366920938463463374607431768211455", true}, {"0", true}, {"42", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(parse_trash_id(c.id).has_value(), c.valid);
  }
  // The largest id survives the way to a number and back without losing a digit.
  EXPECT_EQ(trash_id_text(*parse_trash_id("340282366920938463463374607431768211455")),
            "340282366920938463463374607431768211455");
  // Without a session, a malformed id still gets the id error, which shows that it is judged
  // before the data space is looked up.
  ASSERT_EQ(call("logout"), Json(nullptr));
  for (const char* cmd : {"trash_restore", "trash_delete"})
    EXPECT_EQ(call(cmd, disk_args({{"id", "12a"}, {"replace", false}})), text_error(kBadTrashId)) << cmd;
  // A well-formed id passes that check and so reaches the missing session.
  EXPECT_EQ(call("trash_delete", disk_args({{"id", "1"}})), text_error(kNotSignedIn));
  // The open-disks map is filled directly, so the disk counts as open even while signed out. Its
  // refusal must win over both the malformed id and the missing session.
  hold_open();
  for (const char* cmd : {"trash_list", "trash_restore", "trash_delete", "trash_empty", "trash_clean_technical"})
    EXPECT_EQ(call(cmd, disk_args({{"id", "12a"}, {"replace", false}, {"dryRun", true}})),
              text_error(kUnmountForTrash))
        << cmd;
}

TEST_F(HistoryTest, TechnicalCleanUpFollowsItsPrecedenceAndItsDryRunChangesNothing) {
  EXPECT_EQ(call("trash_clean_technical", disk_args({{"dryRun", true}}))->dump(),
            R"({"items":[],"bytes":0,"freed":null})");
  // Five entries go to the trash, and three of their paths are then taken by new files. The first
  // also has a technical name and the second is empty, so each of the three is expected to show a
  // different reason.
  change_disk([&](Engine& e) {
    ASSERT_TRUE(e.write_file("/~$bozza.docx", bytes_of("x")));
    ASSERT_TRUE(e.write_file("/vuoto.txt", bytes_of("")));
    ASSERT_TRUE(e.write_file("/torna.txt", bytes_of("vecchio")));
    ASSERT_TRUE(e.write_file("/tienimi.txt", bytes_of("vero file")));
    ASSERT_TRUE(e.mkdir("/cartella_vuota"));
    for (const char* p : {"/~$bozza.docx", "/vuoto.txt", "/torna.txt", "/tienimi.txt", "/cartella_vuota"})
      ASSERT_TRUE(e.move_to_trash(p, 50));
    // Each path is taken again: only the last has no earlier reason.
    ASSERT_TRUE(e.write_file("/~$bozza.docx", bytes_of("y")));
    ASSERT_TRUE(e.write_file("/vuoto.txt", bytes_of("z")));
    ASSERT_TRUE(e.write_file("/torna.txt", bytes_of("nuovo")));
  });
  const Json preview = *call("trash_clean_technical", disk_args({{"dryRun", true}}));
  // /tienimi.txt has content and a free path, and the empty folder is not treated like an empty
  // file, so neither is listed.
  ASSERT_EQ(preview["items"].size(), 3u) << preview.dump();
  EXPECT_EQ(preview["items"][0]["original_path"], "/~$bozza.docx");
  EXPECT_EQ(preview["items"][0]["reason"], "nome_tecnico");
  EXPECT_EQ(preview["items"][1]["reason"], "vuoto");
  EXPECT_EQ(preview["items"][2]["original_path"], "/torna.txt");
  EXPECT_EQ(preview["items"][2]["reason"], "percorso_rioccupato");
  // "x" has 1 byte, the empty file 0 and "vecchio" 7, which makes 8.
  EXPECT_EQ(preview["bytes"], 8);
  EXPECT_EQ(preview["freed"], nullptr);
  // The preview left all five entries in place.
  EXPECT_EQ(call("trash_list", disk_args())->size(), 5u);

  const Json done = *call("trash_clean_technical", disk_args({{"dryRun", false}}));
  // The real run reports the same items as the preview.
  EXPECT_EQ(done["items"], preview["items"]);
  // Only "x" and "vecchio" had content to free; the empty file adds no chunk. The new files on
  // those paths hold other content.
  EXPECT_EQ(done["freed"]["chunks_removed"], 2);
  const Json left = *call("trash_list", disk_args());
  ASSERT_EQ(left.size(), 2u);
  // Both remaining entries were deleted at 50, so they keep their stored order.
  EXPECT_EQ(left[0]["original_path"], "/tienimi.txt");
  EXPECT_EQ(left[1]["original_path"], "/cartella_vuota");
}

TEST_F(HistoryTest, NoCommandWaitsBehindAViewBeingMounted) {
  change_disk([](Engine& e) { ASSERT_TRUE(e.write_file("/a.txt", bytes_of("a"))); });
  ASSERT_TRUE(call("snapshot_create", disk_args({{"label", "uno"}})));
  // Answers a single variable, with a folder inside the temporary one; other names read as unset,
  // so the machine's own environment plays no part.
  state_.env = [this](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "XDG_RUNTIME_DIR") return (dir_.path() / "run").string();
    return std::nullopt;
  };
  auto host = std::make_shared<GatedViewHost>();
  state_.drive_host = host;
  // Runs on its own thread because the command does not return until the host's gate opens.
  auto viewing = std::async(std::launch::async, [this] { return call("snapshot_view", disk_args({{"seq", 1}})); });
  {
    std::unique_lock l(host->m);
    // The predicate also covers a start that came before this wait. The time limit ends the wait
    // if the command never reaches mount_view.
    ASSERT_TRUE(host->cv.wait_for(l, std::chrono::seconds(60), [&] { return host->started; }));
  }
  // While the volume starts, the open-disks map answers at once and the
  // letter is taken; the trash of another disk can be worked on.
  const Json free = *call("free_drives");
  // Z: is withheld although the mount table check always answers no, so the shell's own state must
  // have reserved it. Y: is still on offer.
  EXPECT_EQ(std::find(free.begin(), free.end(), Json("Z:")), free.end());
  EXPECT_NE(std::find(free.begin(), free.end(), Json("Y:")), free.end());
  // The view is not reported until its volume has started.
  EXPECT_EQ(call("snapshot_view_status", {{"name", "Foto"}}), Json(nullptr));
  EXPECT_EQ(call("trash_list", {{"name", "Foto"}, {"space", "local"}}), Json::array());
  {
    std::lock_guard l(host->m);
    // Set under `m` so that the change cannot slip in between the host's check and its sleep.
    host->open = true;
  }
  host->cv.notify_all();
  // Waits for the command to finish and takes its answer, the letter that was held back above.
  EXPECT_EQ(viewing.get(), Json("Z:"));
  EXPECT_EQ(call("snapshot_view_status", {{"name", "Foto"}})->dump(), R"({"drive":"Z:","seq":1})");
  EXPECT_EQ(call("snapshot_close_view", {{"name", "Foto"}}), Json(nullptr));
}

TEST(TextPreview, FollowsItsTable) {
  // Comparing the dumped text checks the keys, their order and the nulls at once.
  const auto preview = [](const Bytes& b) { return text_preview(b).dump(); };
  // The limit is inclusive: exactly this many bytes are still shown, and one more is too large.
  const std::string limit(kTextPreviewLimit, 'a');
  EXPECT_EQ(text_preview(bytes_of(limit))["text"], limit);
  // The explicit length of 7 in the zero-byte row counts four letters, two bytes for the accented
  // one and the zero itself, which would otherwise end the string. The rows after it hold
  // malformed UTF-8, then empty and valid text.
  struct Case {
    const char* name;
    Bytes content;
    const char* want;
  } cases[] = {
      {"over the limit", Bytes(kTextPreviewLimit + 1, 'a'), R"({"text":null,"reason":"too_large"})"},
      {"a zero byte", bytes_of(std::string("caff\xc3\xa8\0x", 7)), R"({"text":null,"reason":"binary"})"},
      {"a lone 0xE8", Bytes{0xE8}, R"({"text":null,"reason":"binary"})"},
      {"an overlong slash", Bytes{0xC0, 0xAF}, R"({"text":null,"reason":"binary"})"},
      {"a surrogate", Bytes{0xED, 0xA0, 0x80}, R"({"text":null,"reason":"binary"})"},
      {"empty", Bytes{}, R"({"text":"","reason":null})"},
      {"accented text", bytes_of("perché\n€ 😀"), R"({"text":"perché\n€ 😀","reason":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(preview(c.content), c.want) << c.name;
}

TEST(VersionArguments, NodesAndFileNamesAreCheckedAsTheyCome) {
  const std::string good(64, 'a');
  // A node is 64 lowercase hexadecimal digits. Rows two and three miss the length by one; the last
  // three have the right length, so only the check of the characters can refuse them.
  struct {
    std::string node;
    bool valid;
  } nodes[] = {{good, true},
               {std::string(63, 'a'), false},
               {std::string(65, 'a'), false},
               {std::string(64, 'A'), false},
               {std::string(62, 'a') + "/.", false},
               {std::string(63, '0') + "g", false}};
  for (const auto& n : nodes) EXPECT_EQ(valid_version_node(n.node), n.valid) << n.node;
  EXPECT_EQ(default_file_name("/doc/a.txt"), "a.txt");
  // Nothing follows the last slash, so the fixed name "file" is used; text without a slash is
  // taken whole.
  EXPECT_EQ(default_file_name("/doc/"), "file");
  EXPECT_EQ(default_file_name("senza"), "senza");
}

TEST_F(HistoryTest, VersionCommandsNeedTheDiskOpenAndShowNoDialogOtherwise) {
  int asked = 0;
  // Counts the dialogs and answers as if the user had cancelled.
  state_.save_dialog = [&asked](const SaveDialogRequest&) -> std::optional<std::string> {
    ++asked;
    return std::nullopt;
  };
  // The node has a valid form, so the refusal below comes from the disk not being open and not
  // from the argument check.
  const Json a = disk_args({{"path", "/a.txt"}, {"node", std::string(64, 'a')}});
  for (const char* cmd : {"live_file_versions", "live_file_version_restore", "live_file_version_export",
                          "live_file_version_view", "live_file_version_text", "live_file_current_text"})
    EXPECT_EQ(call(cmd, a), text_error(kMountForVersions)) << cmd;
  // Even the export asked for no target, so the open-disk check comes before the dialog.
  EXPECT_EQ(asked, 0);
}

}  // namespace
}  // namespace velmora::commands
