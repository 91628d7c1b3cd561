// The data-space folder: telling a data space from other folders, and the
// switch to another folder, moving the data along when asked, with every step
// of the move failing in turn.

#include <gtest/gtest.h>

#include <map>

#include "shells/desktop/commands/disks/disks.hpp"
#include "shells/desktop/commands/disks/space_dir.hpp"
#include "shells/desktop/state/settings.hpp"
#include "tests/disk_edit/fixture.hpp"

namespace velmora::commands {
namespace {

using namespace disk_edit_testing;

// Wraps the text in the failed result that the commands return, so one EXPECT_EQ checks both that
// a call failed and its exact wording.
std::unexpected<std::string> space_error(std::string_view t) { return std::unexpected(std::string(t)); }

// Makes the parent folders first, since an ofstream cannot create them. The stream is a temporary,
// so the file is written and closed before the next statement runs.
void touch(const fs::path& p, const std::string& bytes = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Every entry below `root` without following links: path -> kind and bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // symlink_status looks at the entry itself. A missing root gives an empty map, and two missing
  // folders therefore compare equal.
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (fs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec)) {
    const auto rel = fs::relative(it->path(), root).string();
    const auto st = it->symlink_status();
    // A link is recorded by its target text and never read through, while a file holding "x"
    // becomes "file:x". Comparing two maps thus compares kinds and contents together.
    if (fs::is_symlink(st)) out[rel] = "link:" + fs::read_symlink(it->path()).string();
    else if (fs::is_directory(st)) out[rel] = "dir";
    else out[rel] = "file:" + read_all(it->path());
  }
  return out;
}

// Each case isolates one rule. A "catalog" or "account" entry is enough to make a data space, but
// "disks" counts only when it is a folder. A missing path and a plain file both answer "empty",
// not an error.
TEST(SpaceDirStatus, TellsDataSpacesFromOtherFolders) {
  velmora::testing::TempDir dir("velmora-space-status");
  const fs::path d = dir.path();
  touch(d / "a-file");
  touch(d / "only-catalog" / "catalog");
  touch(d / "disks-file" / "disks");
  fs::create_directories(d / "disks-folder" / "disks");
  fs::create_directories(d / "empty");
  touch(d / "foreign" / "foto.jpg");
  fs::create_directories(d / "dangling-account");
  // The link points to nothing, so a check that follows links would miss it. The name itself being
  // taken must be enough.
  fs::create_symlink(d / "nowhere", d / "dangling-account" / "account");
  touch(d / "only-backup" / "account.bak");
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {d / "missing", "empty"},          {d / "a-file", "empty"},
      {d / "empty", "empty"},            {d / "only-catalog", "velmora"},
      {d / "disks-file", "foreign"},     {d / "disks-folder", "velmora"},
      {d / "foreign", "foreign"},        {d / "dangling-account", "velmora"},
      {d / "only-backup", "foreign"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(space_dir_status(path.string()), Json(want)) << path;
}

class SetSpaceDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An account with a disk holding data, then signed out.
    ASSERT_TRUE(create_account_cmd(m.state, kPassword));
    ASSERT_TRUE(create_disk(m.state, "Foto"));
    // set_space_dir refuses while someone is signed in, so the fixture has to sign out before any
    // test can switch folders.
    ASSERT_TRUE(logout(m.state));
    old_dir = m.state.session.space_dir;
    // A file of the user's that is not part of the data space. The moves must leave it where it
    // is.
    touch(old_dir / "mio.txt", "dell'utente");
    ASSERT_TRUE(fs::exists(old_dir / "account.bak"));
    ASSERT_TRUE(fs::is_directory(old_dir / "disks"));
  }
  // Copies through the real copy, failing at call number `fail_at` (0: never).
  SpaceDirSteps counting(int fail_at, bool settings_fail = false) {
    SpaceDirSteps s = default_space_dir_steps();
    // Taken out before s.copy_file is replaced. Calling s.copy_file from inside the new function
    // would call itself.
    auto real = s.copy_file;
    s.copy_file = [this, real, fail_at](const fs::path& a, const fs::path& b) -> Result<void, std::string> {
      // Counting starts at 1, so 0 never matches. With fail_at 3, calls 1 and 2 really copy and
      // call 3 fails without touching the disk. The counter lives in the fixture and carries on
      // across calls, so a test resets it before each counted run.
      if (++copies == fail_at) return std::unexpected(std::string("Input/output error"));
      return real(a, b);
    };
    if (settings_fail)
      s.save_settings = [](ShellState&, const std::string&) -> Result<void, std::string> {
        return std::unexpected(std::string("No space left on device"));
      };
    return s;
  }
  // Reads the settings file again each time, so it shows what was saved and not what the session
  // holds in memory.
  std::string settings_dir() { return shell::load_config(m.state.config_file, m.state.shell_env).space_dir; }
  // What a complete rollback means: the old tree byte for byte, none of the moved names in the
  // target (not even as a dangling link), and the session still on the old folder. It also
  // requires that no settings file exists, so it fits only tests that have not yet switched
  // successfully.
  void expect_unchanged(const std::map<std::string, std::string>& before, const fs::path& target) {
    EXPECT_EQ(tree(old_dir), before);
    for (std::string_view name : kMovedEntries) EXPECT_FALSE(fs::exists(fs::symlink_status(target / name))) << name;
    EXPECT_EQ(m.state.session.space_dir, old_dir);
    EXPECT_FALSE(fs::exists(m.state.config_file));
  }

  Machine m;
  fs::path old_dir;
  int copies = 0;
};

TEST_F(SetSpaceDirTest, MovesTheDataAndTheAccountBackupThenSignsInThere) {
  // Neither level exists yet, so the move has to create both.
  const fs::path target = m.dir.path() / "nuova" / "spazio";
  const auto before = tree(old_dir);
  ASSERT_EQ(set_space_dir(m.state, target.string(), true), Json(nullptr));
  for (std::string_view name : kMovedEntries) {
    EXPECT_TRUE(fs::exists(target / name)) << name;
    EXPECT_FALSE(fs::exists(old_dir / name)) << name;
  }
  // Byte for byte what the old folder held, and nothing else of it.
  auto moved = before;
  // The user's file is the one difference allowed between the old tree and the new one.
  moved.erase("mio.txt");
  EXPECT_EQ(tree(target), moved);
  EXPECT_EQ(read_all(old_dir / "mio.txt"), "dell'utente");
  EXPECT_FALSE(is_data_space(old_dir));
  // The new folder must show up in three places: the saved settings, the session, and the
  // command's answer.
  EXPECT_EQ(settings_dir(), target.string());
  EXPECT_EQ(m.state.session.space_dir, target);
  EXPECT_EQ(space_dir(m.state), Json(target.string()));

  // The old folder no longer holds an account, so this sign-in works only if the session's stores
  // were already reopened on the new folder.
  ASSERT_EQ(login(m.state, kPassword), Json(false));
  auto list = list_disks(m.state);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["name"], "Foto");
  // Signed in now, so even a switch without a move is refused.
  EXPECT_EQ(set_space_dir(m.state, old_dir.string(), false), space_error("Esci prima di cambiare cartella."));
}

TEST_F(SetSpaceDirTest, AFailureAtAnyStepLeavesTheOldFolderInUse) {
  const fs::path target = m.dir.path() / "nuova";
  const auto before = tree(old_dir);
  int files = 0;
  // Only regular files are counted, since folders do not go through copy_file. The count is
  // confirmed below, where a full run must end with copies equal to files.
  for (const auto& [path, kind] : before)
    if (kind.starts_with("file:") && path != "mio.txt") ++files;
  // Keeps the loop below from passing with hardly anything to copy.
  ASSERT_GE(files, 4);
  // Fails the first copy, then the second, up to the last. Every round uses the same target, so
  // each one also starts from what the previous rollback left.
  for (int k = 1; k <= files; ++k) {
    SCOPED_TRACE("copy " + std::to_string(k));
    copies = 0;
    EXPECT_EQ(set_space_dir(m.state, target.string(), true, counting(k)), space_error("Input/output error"));
    expect_unchanged(before, target);
  }
  {
    SCOPED_TRACE("settings");
    copies = 0;
    // Here every copy succeeds and only saving the settings fails. The rollback then has the whole
    // set of copied files to undo.
    EXPECT_EQ(set_space_dir(m.state, target.string(), true, counting(0, true)), space_error("No space left on device"));
    EXPECT_EQ(copies, files);
    expect_unchanged(before, target);
  }
  {
    SCOPED_TRACE("the new folder cannot be made");
    // A regular file stands where a parent folder is needed, so creating "sotto" under it must
    // fail.
    touch(m.dir.path() / "un-file");
    auto answer = set_space_dir(m.state, (m.dir.path() / "un-file" / "sotto").string(), true);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("backend: ")) << answer.error();
    expect_unchanged(before, target);
  }
  // The user's own file named "disks" in the new folder survives a rollback.
  touch(target / "disks", "mio");
  copies = 0;
  // No step is made to fail here: the file already named "disks" in the target is what stops the
  // move.
  EXPECT_FALSE(set_space_dir(m.state, target.string(), true, counting(0)));
  EXPECT_EQ(read_all(target / "disks"), "mio");
  EXPECT_FALSE(fs::exists(target / "account"));
  EXPECT_EQ(tree(old_dir), before);
}

TEST_F(SetSpaceDirTest, SwitchesWithoutCopyingWhenThereIsNothingToMove) {
  // The current folder again: its stores are reopened, nothing copied.
  EXPECT_EQ(set_space_dir(m.state, old_dir.string(), true, counting(0)), Json(nullptr));
  EXPECT_EQ(copies, 0);
  EXPECT_EQ(settings_dir(), old_dir.string());

  // Towards an empty folder without moving: the data stays behind.
  const fs::path empty = m.dir.path() / "vuota";
  EXPECT_EQ(set_space_dir(m.state, empty.string(), false, counting(0)), Json(nullptr));
  EXPECT_EQ(copies, 0);
  EXPECT_TRUE(is_data_space(old_dir));
  EXPECT_EQ(m.state.session.space_dir, empty);
  EXPECT_EQ(has_account(m.state), Json(false));

  // The current folder is no data space: moving only switches.
  const fs::path other = m.dir.path() / "altra";
  // The session is now on "vuota", which has no account, so asking for a move finds nothing to
  // take along.
  EXPECT_EQ(set_space_dir(m.state, other.string(), true, counting(0)), Json(nullptr));
  EXPECT_EQ(copies, 0);
  EXPECT_EQ(m.state.session.space_dir, other);

  // Towards a data space: it becomes the current one as it is.
  EXPECT_EQ(set_space_dir(m.state, old_dir.string(), true, counting(0)), Json(nullptr));
  EXPECT_EQ(copies, 0);
  EXPECT_FALSE(fs::exists(other / "account"));
  EXPECT_EQ(has_account(m.state), Json(true));
  ASSERT_EQ(login(m.state, kPassword), Json(false));
}

TEST_F(SetSpaceDirTest, RefusesWhileADiskIsOpenOrTheTargetLiesInsideTheData) {
  {
    std::lock_guard lock(m.state.disks_mutex);
    // Marks the disk as being mounted by hand, which reaches the refusal without a real drive.
    m.state.mounting.insert({"local", "Foto"});
  }
  EXPECT_EQ(set_space_dir(m.state, (m.dir.path() / "x").string(), true),
            space_error("Smonta i dischi prima di cambiare cartella."));
  {
    std::lock_guard lock(m.state.disks_mutex);
    // Without this the next call would be refused for the mount again, and the check on the target
    // would not be reached.
    m.state.mounting.clear();
  }
  const auto before = tree(old_dir);
  // The target lies in "disks", one of the entries to move, so the folder would have to be copied
  // into itself.
  EXPECT_EQ(set_space_dir(m.state, (old_dir / "disks" / "dentro").string(), true),
            space_error("La nuova cartella non può stare dentro i dati della cartella attuale."));
  EXPECT_EQ(tree(old_dir), before);
  EXPECT_EQ(m.state.session.space_dir, old_dir);
}

TEST_F(SetSpaceDirTest, TheCopyNeverFollowsSymbolicLinks) {
  const fs::path outside = m.dir.path() / "fuori";
  touch(outside / "segreto.txt", "non mio");
  fs::create_symlink(outside, old_dir / "disks" / "verso-fuori");
  // A loop back to the top of the data.
  fs::create_symlink(old_dir / "disks", old_dir / "disks" / "giro");
  const fs::path target = m.dir.path() / "nuova";
  ASSERT_EQ(set_space_dir(m.state, target.string(), true), Json(nullptr));
  EXPECT_TRUE(fs::is_symlink(target / "disks" / "verso-fuori"));
  // The link still names the old "disks" folder, which the move has removed. is_symlink checks the
  // link itself, so it holds although the target is gone.
  EXPECT_TRUE(fs::is_symlink(target / "disks" / "giro"));
  EXPECT_EQ(fs::read_symlink(target / "disks" / "verso-fuori"), outside);
  // Removing the old copies left what the links pointed to alone.
  EXPECT_EQ(read_all(outside / "segreto.txt"), "non mio");
  ASSERT_EQ(login(m.state, kPassword), Json(false));
}


// A move tells the page how far it is, in bytes of file content, as the
// backup does; a switch without a move says nothing.
TEST_F(SetSpaceDirTest, AMoveReportsProgressEndingAtTheBytesMoved) {
  std::uint64_t bytes = 0;
  // Takes off the five characters of "file:" that tree() puts before the content: "file:abc" has
  // size 8 and counts 3 bytes.
  for (const auto& [rel, what] : tree(old_dir))
    if (what.starts_with("file:") && rel != "mio.txt") bytes += what.size() - 5;
  auto t = std::chrono::steady_clock::time_point{};
  // Every reading is one second after the last, so the reports do not depend on how fast the copy
  // really runs.
  m.state.steady_now = [&t] { return t += std::chrono::seconds(1); };
  std::vector<std::pair<std::string, Json>> events;
  const EventSink sink = [&events](std::string_view name, const Json& payload) {
    events.emplace_back(std::string(name), payload);
  };
  ASSERT_EQ(set_space_dir(m.state, (m.dir.path() / "nuova").string(), true, default_space_dir_steps(), sink), Json(nullptr));
  // At least one report must come between the opening one at 0 and the closing one at the total.
  ASSERT_GE(events.size(), 3u);
  std::uint64_t last = 0;
  for (const auto& [name, e] : events) {
    EXPECT_EQ(name, "backup-progress");
    EXPECT_EQ(e["kind"], "move");
    // The total is fixed from the first report on, while "done" may stand still but never go back.
    EXPECT_EQ(e["total"].get<std::uint64_t>(), bytes) << e.dump();
    EXPECT_GE(e["done"].get<std::uint64_t>(), last);
    last = e["done"].get<std::uint64_t>();
  }
  EXPECT_EQ(events.front().second["done"], 0);
  EXPECT_EQ(last, bytes);

  events.clear();
  // The same sink is passed, but without a move there are no bytes to report.
  ASSERT_EQ(set_space_dir(m.state, (m.dir.path() / "altra").string(), false, default_space_dir_steps(), sink), Json(nullptr));
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace velmora::commands
