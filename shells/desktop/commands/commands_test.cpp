// The command bodies over a real local data space in a temporary folder; the
// drive host is a stand-in whose disks report what each test sets.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/catalog/lifecycle.hpp"
#include "shells/desktop/commands/account/account.hpp"
#include "shells/desktop/commands/test_calls.hpp"
#include "shells/desktop/commands/disks/disks.hpp"
#include "shells/desktop/commands/disks/drives.hpp"
#include "shells/desktop/commands/disks/space_dir.hpp"
#include "storage/error.hpp"
#include "tests/support/temp_dir.hpp"
#include "types/ids.hpp"
#include "types/result.hpp"

namespace velmora::commands {
namespace {

using namespace std::chrono_literals;

// What a stand-in disk reports, shared with the test that set it.
struct DiskControl {
  std::mutex m;
  std::string drive;
  bool holds = true;
  std::size_t writing = 0;
  std::uint64_t pending = 0;
  bool finished = false;
  bool abandoned = false;
  // Counts destructor runs. The test keeps its own reference to this block, so it can still read 1
  // here after the disk is gone.
  int destroyed = 0;
  int detached = 0;
};

// A drive that touches no file system. Its answers come from the shared control block, so a test
// can change what the disk reports after the state has taken ownership of it.
class FakeDisk final : public OpenDisk {
 public:
  FakeDisk(std::shared_ptr<DiskControl> c, Engine engine) : c_(std::move(c)), engine_(std::move(engine)) {}
  ~FakeDisk() override {
    std::lock_guard l(c_->m);
    ++c_->destroyed;
  }
  std::string drive() const override { std::lock_guard l(c_->m); return c_->drive; }
  bool holds_drive() const override { std::lock_guard l(c_->m); return c_->holds; }
  std::size_t writing_handle_count() const override { std::lock_guard l(c_->m); return c_->writing; }
  // The exact count and the cached one below read the same number, so a test sets `pending` once
  // for both.
  std::uint64_t pending_uploads() override { std::lock_guard l(c_->m); return c_->pending; }
  std::uint64_t pending_uploads_cached() const override { std::lock_guard l(c_->m); return c_->pending; }
  // A test sets `finished` to play the background worker ending its uploads. The next disk listing
  // is then expected to drop the disk.
  bool worker_finished() const override { std::lock_guard l(c_->m); return c_->finished; }
  // Clears `holds` but leaves the letter in the control block, so `drive` goes on answering the
  // old one while the disk is closing.
  Result<void, std::string> detach() override {
    std::lock_guard l(c_->m);
    c_->holds = false;
    ++c_->detached;
    return {};
  }
  // Records the letter it is given, which lets a test tell whether the command passed the old
  // letter or the newly requested one.
  Result<void, std::string> reattach(const std::string& drive, const std::filesystem::path&) override {
    std::lock_guard l(c_->m);
    c_->holds = true;
    c_->drive = drive;
    return {};
  }
  void abandon() override { std::lock_guard l(c_->m); c_->abandoned = true; }

 private:
  std::shared_ptr<DiskControl> c_;
  // Held so that the engine lives exactly as long as the disk; no member reads it.
  Engine engine_;
};

class FakeHost final : public DriveHost {
 public:
  bool available() const override { return true; }
  // Announces itself first, then waits at the gate, then looks at the failure text. A test that
  // sees `mounts` rise therefore knows that the call is inside the host, and can still set a
  // failure before it opens the gate. A failing mount returns before any control block exists, and
  // the engine passed in is destroyed with the call.
  Result<OpenDiskPtr, std::string> mount(Engine engine, const std::string& drive,
                                                const std::filesystem::path& mp) override {
    {
      std::unique_lock l(m);
      ++mounts;
      last_mount_point = mp;
      cv.notify_all();
      cv.wait(l, [this] { return !hold; });
      if (!fail_text.empty()) return std::unexpected(fail_text);
    }
    auto c = std::make_shared<DiskControl>();
    c->drive = drive;
    {
      std::lock_guard l(m);
      // Registered before the disk is handed over, so `last` finds it as soon as the mount command
      // has returned.
      controls.push_back(c);
    }
    return std::make_unique<FakeDisk>(c, std::move(engine));
  }
  // The control block of the newest successful mount. At least one mount must have succeeded,
  // because the list may not be empty here.
  std::shared_ptr<DiskControl> last() {
    std::lock_guard l(m);
    return controls.back();
  }

  std::mutex m;
  std::condition_variable cv;
  // Closes the gate in `mount`. Change it under `m` and notify `cv` when clearing it, or a waiting
  // mount does not wake.
  bool hold = false;
  // Counts the attempts that reach the host, failed ones included. A value of 0 thus proves that a
  // command refused before asking for a mount.
  int mounts = 0;
  // When not empty, `mount` fails with exactly this text.
  std::string fail_text;
  std::filesystem::path last_mount_point;
  std::vector<std::shared_ptr<DiskControl>> controls;
};

// A metadata store that can be told to fail writes of one key or prefix
// removals, to see what a failed purge leaves.
class FlakyMeta final : public BlobStore {
 public:
  explicit FlakyMeta(BlobStorePtr inner) : inner_(std::move(inner)) {}
  StorageResult<Bytes> get(std::string_view k) override { return inner_->get(k); }
  StorageResult<void> put(std::string_view k, ByteView b) override {
    // The match is on the whole key: with "catalog" set, a write of "catalog" fails and a write
    // under "disks/" still goes through.
    if (fail_put_key == k) return std::unexpected(StorageError::offline());
    return inner_->put(k, b);
  }
  StorageResult<void> remove(std::string_view k) override { return inner_->remove(k); }
  StorageResult<void> remove_prefix(std::string_view p) override {
    // Fails before the inner store is reached, so nothing under the prefix has been removed when
    // the caller sees the error.
    if (fail_remove_prefix) return std::unexpected(StorageError::offline());
    return inner_->remove_prefix(p);
  }
  std::string fail_put_key;
  bool fail_remove_prefix = false;

 private:
  BlobStorePtr inner_;
};

// The space's chunk store, with deletions held at a gate until the test
// opens it: a reclamation then runs for as long as the test wants.
class HeldDeletes final : public ObjectStore {
 public:
  explicit HeldDeletes(ObjectStorePtr inner) : inner_(std::move(inner)) {}
  std::string name() const override { return inner_->name(); }
  StorageResult<void> put(std::string_view k, ByteView b) override { return inner_->put(k, b); }
  StorageResult<Bytes> get(std::string_view k) override { return inner_->get(k); }
  // Waits before forwarding, so an object whose deletion is held is still on disk. Reads, writes
  // and listings skip the gate, and the rest of the program keeps working while a deletion is
  // stuck.
  StorageResult<void> remove(std::string_view k) override {
    wait();
    return inner_->remove(k);
  }
  StorageResult<StoreUsage> usage() override { return inner_->usage(); }
  StorageResult<std::vector<std::string>> list(std::string_view p) override { return inner_->list(p); }
  StorageResult<void> remove_prefix(std::string_view p) override {
    wait();
    return inner_->remove_prefix(p);
  }
  StorageResult<void> remove_prefix_secure(std::string_view p) override {
    wait();
    return inner_->remove_prefix_secure(p);
  }
  bool supports_prefix_delete() const override { return inner_->supports_prefix_delete(); }
  bool is_local() const override { return inner_->is_local(); }
  StorageResult<void> flush_durable() override { return inner_->flush_durable(); }

  // Clearing the flag lets every held deletion go on, as all waiters are notified and each checks
  // the flag again.
  void set_hold(bool on) {
    std::lock_guard l(m_);
    hold_ = on;
    cv_.notify_all();
  }
  // How many deletions are inside `wait` at this moment. While the gate is closed, a value above 0
  // means that a reclamation has started and is stuck.
  int waiting() {
    std::lock_guard l(m_);
    return waiting_;
  }

 private:
  // The condition variable releases the mutex while it waits. That is what allows `waiting` to
  // read the count and `set_hold` to open the gate while deletions are held.
  void wait() {
    std::unique_lock l(m_);
    ++waiting_;
    cv_.wait(l, [this] { return !hold_; });
    --waiting_;
  }
  ObjectStorePtr inner_;
  std::mutex m_;
  std::condition_variable cv_;
  bool hold_ = false;
  int waiting_ = 0;
};

// Polls a condition every 10 ms for up to 60 seconds. The callable may run many times, so checks
// placed inside it are repeated at each poll.
template <class F>
bool eventually(F&& f) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more try after the deadline, for a condition that came true during the last sleep.
  return f();
}

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = open_local_backend(dir_.path() / "space");
    ASSERT_TRUE(backend) << backend.error();
    // The wrapper goes between the session and the real metadata store, so a test can make writes
    // fail at any time after setup.
    meta_ = std::make_shared<FlakyMeta>(backend->second);
    state_.session.space_dir = dir_.path() / "space";
    state_.session.chunks = backend->first;
    state_.session.meta = meta_;
    state_.account_options.kdf = KdfParams{16, 1, 1};
    state_.drive_host = host_;
    // Only the runtime folder is set and any other variable reads as missing, so the mount folders
    // fall inside the temporary folder whatever the machine's own environment says.
    state_.env = [this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "XDG_RUNTIME_DIR") return (dir_.path() / "run").string();
      return std::nullopt;
    };
    state_.is_mounted = [](const std::filesystem::path&) { return false; };
    // Records the folder instead of starting a file manager, so a test can count the openings and
    // compare the paths.
    state_.opener = [this](const std::filesystem::path& p) -> Result<void, std::string> {
      opened_.push_back(p);
      return {};
    };
  }

  // The parent of the mount folders. With drive F: the disk appears in "run/velmora/F" under the
  // temporary folder.
  std::filesystem::path mount_root() const { return dir_.path() / "run" / "velmora"; }

  // An unknown name marks the test as failed but still returns an error result, so the caller does
  // not dereference an empty optional.
  CmdResult call(const std::string& name, const Json& args = Json::object()) {
    auto r = run_command(state_, name, args);
    EXPECT_TRUE(r.has_value()) << "unknown command " << name;
    return r ? *r : std::unexpected(std::string("unknown"));
  }
  void sign_up() { ASSERT_TRUE(call("create", {{"password", "password1"}})); }
  Json disks() {
    auto r = call("list_disks");
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json::array();
  }
  // Gives a null value when no listed disk has the name. Tests compare with null to tell that a
  // disk has left the list.
  Json find_disk(const std::string& name) {
    for (const Json& d : disks())
      if (d["name"] == name) return d;
    return nullptr;
  }

  // Declared first so that it is destroyed last: the state, and whatever it still has open, goes
  // before the temporary folder does.
  testing::TempDir dir_{"velmora-cmd"};
  std::shared_ptr<FlakyMeta> meta_;
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  std::vector<std::filesystem::path> opened_;
  ShellState state_;
};

TEST_F(CommandsTest, AccountCreationSignInLockAndRecovery) {
  EXPECT_EQ(call("has_account"), Json(false));
  EXPECT_EQ(call("create", {{"password", ""}}), std::unexpected(std::string("La password non può essere vuota.")));
  // The rule of a password change holds at creation too.
  EXPECT_EQ(call("create", {{"password", "1234567"}}),
            std::unexpected(std::string("La password deve avere almeno 8 caratteri.")));
  EXPECT_EQ(call("list_disks"), std::unexpected(std::string(kNotSignedIn)));
  sign_up();
  EXPECT_EQ(call("has_account"), Json(true));
  EXPECT_EQ(call("create", {{"password", "other-password"}}), std::unexpected(std::string("account già esistente")));
  EXPECT_TRUE(call("list_disks"));

  auto key = call("generate_recovery", {{"current", "password1"}});
  ASSERT_TRUE(key) << key.error();
  const std::string shown = key->get<std::string>();
  // Eight groups of 8 characters joined by 7 dashes make 64 + 7 = 71. The dashes sit at 8, 17, 26
  // and so on up to 62, which is why the loop below steps by 9.
  ASSERT_EQ(shown.size(), 71u);
  for (std::size_t i = 8; i < 71; i += 9) EXPECT_EQ(shown[i], '-');
  EXPECT_EQ(call("has_recovery"), Json(true));

  EXPECT_EQ(call("logout"), Json(nullptr));
  EXPECT_EQ(call("list_disks"), std::unexpected(std::string(kNotSignedIn)));
  EXPECT_EQ(call("login", {{"password", "wrong"}}),
            std::unexpected(std::string("autenticazione: password errata o record corrotto")));
  EXPECT_EQ(call("list_disks"), std::unexpected(std::string(kNotSignedIn)));

  // Neither this refusal nor the one for the altered key uses up the recovery key: the same text
  // still recovers the account below.
  EXPECT_EQ(call("recover", {{"recoveryKey", shown}, {"newPassword", "1234567"}}),
            std::unexpected(std::string(kShortPasswordText)));
  std::string bad = shown;
  // An 'a' becomes 'b' and anything else becomes 'a', so the key is sure to differ while its
  // length and dashes stay right. The refusal then comes from the key itself and not from its
  // shape.
  bad[0] = bad[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(call("recover", {{"recoveryKey", bad}, {"newPassword", "nuovapassword"}}),
            std::unexpected(std::string("autenticazione: password errata o record corrotto")));
  EXPECT_EQ(call("recover", {{"recoveryKey", shown}, {"newPassword", "nuovapassword"}}), Json(nullptr));
  // Recovery replaces the password, so the one used at sign-up must stop working.
  EXPECT_FALSE(call("login", {{"password", "password1"}}));
  EXPECT_EQ(call("login", {{"password", "nuovapassword"}}), Json(false));

  // A refused change must leave the password alone, which the next call shows by giving
  // "nuovapassword" as the current one.
  EXPECT_EQ(call("change_password", {{"current", "nope"}, {"newPassword", "terzapassword"}}),
            std::unexpected(std::string("Password attuale non corretta.")));
  EXPECT_EQ(call("change_password", {{"current", "nuovapassword"}, {"newPassword", "terzapassword"}}),
            Json(nullptr));
  EXPECT_EQ(call("logout"), Json(nullptr));
  EXPECT_EQ(call("login", {{"password", "terzapassword"}}), Json(false));
}

TEST_F(CommandsTest, OnlyCreateCommandsCreateDisks) {
  sign_up();
  const Json name{{"name", "Nessuno"}, {"space", "local"}};
  for (const char* cmd : {"delete_disk", "restore_disk", "purge_disk"})
    EXPECT_EQ(call(cmd, name), std::unexpected(std::string(kDiskNotFound))) << cmd;
  EXPECT_EQ(call("mount_disk", {{"name", "Nessuno"}, {"drive", "F:"}, {"space", "local"}}),
            std::unexpected(std::string(kDiskNotFound)));
  // The unknown name is refused before the drive host is asked, and the empty list shows that none
  // of the four commands created the disk on the way.
  EXPECT_EQ(host_->mounts, 0);
  EXPECT_EQ(disks(), Json::array());

  EXPECT_EQ(call("create_disk", {{"name", "Foto"}}), Json(nullptr));
  ASSERT_EQ(disks().size(), 1u);
  // Creating an existing name opens it again and changes nothing.
  EXPECT_EQ(call("create_disk", {{"name", "Foto"}}), Json(nullptr));
  EXPECT_EQ(disks().size(), 1u);
  const Json d = find_disk("Foto");
  EXPECT_EQ(d["space"], "local");
  EXPECT_EQ(d["mounted_on"], nullptr);
  EXPECT_EQ(d["files"], 0);
  EXPECT_EQ(d["dirs"], 0);
  EXPECT_EQ(d["id"].get<std::string>().size(), 32u);
}

// One rule for a disk's name at creation and at a rename; free texts are
// bounded.
TEST_F(CommandsTest, DiskNamesFollowTheNameFieldsRuleAndLabelsAreBounded) {
  sign_up();
  const std::string blank = "Il nome del disco non può essere vuoto.";
  const std::string refused = "Il nome del disco contiene caratteri non ammessi.";
  const std::string too_long = "Il nome del disco può avere al massimo 128 caratteri.";
  const std::string not_text = "Il nome del disco non è un testo valido.";
  // Each name is paired with the fault expected, or with nothing when the name is allowed. The
  // name with a null inside is built with its length, 3, because a plain literal would stop at
  // "a", which is a valid name. The limit is tried on both sides: 128 letters pass and 129 do not,
  // and 65 emoji fail because they count as 130 units.
  const std::vector<std::pair<std::string, std::optional<std::string>>> table = {
      {"", blank},
      {"   \t ", blank},
      {std::string("a\0b", 3), refused},
      {"nome\nriga", refused},
      {"abc\u202Egpj.exe", refused},
      {"x\u2066y", refused},
      {"\xff\xfe", not_text},
      {std::string(129, 'a'), too_long},
      {std::string(10 << 10, 'a'), too_long},
      {std::string(128, 'a'), std::nullopt},
      // The page counts UTF-16 units: 64 characters outside the BMP are 128.
      {[] { std::string s; for (int i = 0; i < 64; ++i) s += "\U0001F600"; return s; }(), std::nullopt},
      {[] { std::string s; for (int i = 0; i < 65; ++i) s += "\U0001F600"; return s; }(), too_long},
      {"  Foto è bella  ", std::nullopt},
  };
  for (const auto& [name, fault] : table) {
    // Cut to 40 bytes so that the name of 10 KiB does not fill the failure report.
    SCOPED_TRACE(name.substr(0, 40));
    EXPECT_EQ(disk_name_fault(name), fault);
    // Only refused names go to the command, which must answer with the same text as the rule
    // itself. Since no allowed name is created here, the list must still be empty after the loop.
    if (fault) {
      EXPECT_EQ(call("create_disk", {{"name", name}}), std::unexpected(*fault));
    }
  }
  EXPECT_EQ(disks(), Json::array());
  ASSERT_TRUE(call("create_disk", {{"name", "Foto"}}));
  // 201 characters, one over the limit the message names.
  EXPECT_EQ(call("snapshot_create", {{"name", "Foto"}, {"space", "local"}, {"label", std::string(201, 'e')}}),
            std::unexpected(std::string("L'etichetta può avere al massimo 200 caratteri.")));
}

TEST_F(CommandsTest, DriveMustBeOneLetterFromEToZAndAColon) {
  sign_up();
  ASSERT_TRUE(call("create_disk", {{"name", "Foto"}}));
  // Besides wrong lengths and trailing paths, the list holds the nearest neighbours of valid
  // input: "D:" comes just before E, "[:" just after Z in ASCII, and "E;" has the character that
  // follows the colon.
  for (const char* drive : {"", "E", "e:", "D:", "A:", "EE:", "E:\\", "E:/", "../", "..:", "Z:/x", "[:", "E;"}) {
    EXPECT_EQ(call("mount_disk", {{"name", "Foto"}, {"drive", drive}, {"space", "local"}}),
              std::unexpected(std::string(kBadDriveText)))
        << drive;
  }
  EXPECT_EQ(host_->mounts, 0);
  // A refused letter leaves no trace on disk: not even the parent of the mount folders has been
  // made.
  EXPECT_FALSE(std::filesystem::exists(mount_root()));
  // Both ends of the allowed range. The folder is named by the letter alone, without the colon.
  // The disk is unmounted in each round because a mounted disk refuses a second letter.
  for (const char* drive : {"E:", "Z:"}) {
    ASSERT_EQ(call("mount_disk", {{"name", "Foto"}, {"drive", drive}, {"space", "local"}}), Json(false)) << drive;
    EXPECT_EQ(host_->last_mount_point, mount_root() / std::string(1, drive[0]));
    ASSERT_EQ(call("unmount_disk", {{"name", "Foto"}, {"space", "local"}}), Json(nullptr));
  }
}

TEST_F(CommandsTest, MountListUnmountAndWhatAMountedDiskRefuses) {
  sign_up();
  ASSERT_TRUE(call("create_disk", {{"name", "Foto"}}));
  const Json key{{"name", "Foto"}, {"space", "local"}};
  ASSERT_EQ(call("mount_disk", {{"name", "Foto"}, {"drive", "F:"}, {"space", "local"}}), Json(false));
  // Mounting opens the folder by itself, so one opening is recorded before any explicit request;
  // `open_in_explorer` makes it two.
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], mount_root() / "F");
  EXPECT_EQ(find_disk("Foto")["mounted_on"], "F:");
  EXPECT_EQ(find_disk("Foto")["mount_path"], (mount_root() / "F").string());
  Json free = *call("free_drives");
  // E to Z are 22 letters, and F: is taken, so 21 are left.
  EXPECT_EQ(free.size(), 21u);
  EXPECT_EQ(std::find(free.begin(), free.end(), Json("F:")), free.end());
  EXPECT_EQ(call("open_in_explorer", key), Json(nullptr));
  EXPECT_EQ(opened_.size(), 2u);
  // No file manager: the answer says where the drive is, in the user's words.
  state_.opener = [](const std::filesystem::path&) -> Result<void, std::string> {
    return std::unexpected(std::string("No application is registered as handling this file"));
  };
  EXPECT_EQ(call("open_in_explorer", key),
            std::unexpected("Nessun gestore di file ha aperto il disco: aprilo da " + (mount_root() / "F").string()));

  EXPECT_EQ(call("mount_disk", {{"name", "Foto"}, {"drive", "G:"}, {"space", "local"}}),
            std::unexpected(std::string("Disco già montato.")));
  ASSERT_TRUE(call("create_disk", {{"name", "Altro"}}));
  EXPECT_EQ(call("mount_disk", {{"name", "Altro"}, {"drive", "F:"}, {"space", "local"}}),
            std::unexpected(std::string("La lettera F: è già in uso: scegline un'altra.")));
  EXPECT_EQ(call("delete_disk", key), std::unexpected(std::string("Chiudi il disco prima di eliminarlo.")));
  EXPECT_EQ(call("purge_disk", key),
            std::unexpected(std::string("Chiudi il disco prima di eliminarlo definitivamente.")));

  // The control block of the disk on F:. It stays valid after the disk is closed, so its counters
  // can be read further down.
  auto control = host_->last();
  // One open writing handle is enough to refuse both the unmount and the sign-out. The count goes
  // back to 0 afterwards so that the next steps test pending uploads alone.
  control->writing = 1;
  EXPECT_EQ(call("unmount_disk", key),
            std::unexpected(std::string("Il disco è in uso: una copia è ancora in corso. Attendi che finisca (o "
                                        "annullala) prima di chiudere il disco.")));
  EXPECT_EQ(call("logout"), std::unexpected(std::string(kCopyRunningLockText)));
  control->writing = 0;

  // Uploads pending: the drive goes, the disk stays open and closing.
  control->pending = 5;
  EXPECT_EQ(call("unmount_disk", key), Json(nullptr));
  EXPECT_EQ(control->detached, 1);
  Json d = find_disk("Foto");
  EXPECT_EQ(d["mounted_on"], nullptr);
  EXPECT_EQ(d["closing"], true);
  EXPECT_EQ(call("unmount_disk", key), Json(nullptr));  // a no-op now
  EXPECT_EQ(call("delete_disk", key),
            std::unexpected(std::string("Sincronizzazione in corso (5 blocchi da caricare): attendi che finisca, poi "
                                        "elimina.")));
  // Mounting again re-attaches on its own letter without reopening.
  EXPECT_EQ(call("mount_disk", {{"name", "Foto"}, {"drive", "H:"}, {"space", "local"}}), Json(false));
  // Still one mount in the host: the disk was attached again instead of being opened a second
  // time, and it came back on F: although H: was asked for.
  EXPECT_EQ(host_->mounts, 1);
  EXPECT_EQ(find_disk("Foto")["mounted_on"], "F:");
  control->pending = 5;
  ASSERT_EQ(call("unmount_disk", key), Json(nullptr));
  // Once the worker has finished, listing the disks is what closes the detached one, so the
  // listing must come before the check on `destroyed`.
  control->finished = true;
  EXPECT_EQ(find_disk("Foto")["closing"], false);
  EXPECT_EQ(control->destroyed, 1);

  // Nothing pending: closed at once.
  ASSERT_EQ(call("mount_disk", {{"name", "Foto"}, {"drive", "F:"}, {"space", "local"}}), Json(false));
  EXPECT_EQ(call("unmount_disk", key), Json(nullptr));
  // The second mount made a new control block, so `last` is the disk just closed, while `control`
  // still belongs to the first one.
  EXPECT_EQ(host_->last()->destroyed, 1);
  EXPECT_EQ(find_disk("Foto")["mounted_on"], nullptr);
  EXPECT_EQ(call("open_in_explorer", key), std::unexpected(std::string("Disco non montato.")));
}

TEST_F(CommandsTest, NoCommandWaitsBehindAMount) {
  sign_up();
  ASSERT_TRUE(call("create_disk", {{"name", "Foto"}}));
  {
    std::lock_guard l(host_->m);
    host_->hold = true;
  }
  // The mount blocks at the host's gate, so it needs a thread of its own while the test goes on
  // calling commands.
  std::thread mounter([this] {
    EXPECT_EQ(call("mount_disk", {{"name", "Foto"}, {"drive", "G:"}, {"space", "local"}}), Json(false));
  });
  {
    std::unique_lock l(host_->m);
    // The count rises before the host starts to wait, so seeing 1 means the mount is really in
    // progress and not merely about to start.
    ASSERT_TRUE(host_->cv.wait_for(l, 60s, [this] { return host_->mounts == 1; }));
  }
  // The mount is inside the drive host now; these answer without it.
  Json free = *call("free_drives");
  // A mount in progress already reserves its letter and its disk. G: is no longer free and a
  // second mount or a deletion is refused, although the list does not yet show the disk as
  // mounted.
  EXPECT_EQ(std::find(free.begin(), free.end(), Json("G:")), free.end());
  EXPECT_EQ(find_disk("Foto")["mounted_on"], nullptr);
  EXPECT_EQ(call("mount_disk", {{"name", "Foto"}, {"drive", "H:"}, {"space", "local"}}),
            std::unexpected(std::string("Disco già montato.")));
  EXPECT_EQ(call("delete_disk", {{"name", "Foto"}, {"space", "local"}}),
            std::unexpected(std::string("Chiudi il disco prima di eliminarlo.")));
  {
    std::lock_guard l(host_->m);
    // Changed under the host's mutex and followed by a notification; without these the mount could
    // sleep on and the join below would not return.
    host_->hold = false;
  }
  host_->cv.notify_all();
  mounter.join();
  EXPECT_EQ(find_disk("Foto")["mounted_on"], "G:");
  EXPECT_EQ(call("logout"), Json(nullptr));
  EXPECT_EQ(host_->last()->destroyed, 1);
}

TEST_F(CommandsTest, FailedMountLeavesNothingOpen) {
  sign_up();
  ASSERT_TRUE(call("create_disk", {{"name", "Foto"}}));
  const Json args{{"name", "Foto"}, {"drive", "Q:"}, {"space", "local"}};
  // This host text must reach the user as a letter already taken, with the folder that is
  // occupied. The other failure text below gets no such reading and goes through `sys_error`.
  host_->fail_text = "mount: STATUS D0000035";
  EXPECT_EQ(call("mount_disk", args),
            std::unexpected("La lettera Q: è già in uso: la cartella " + (mount_root() / "Q").string() +
                            " è occupata da un altro montaggio. Scegline un'altra."));
  host_->fail_text = "fuse non disponibile";
  EXPECT_EQ(call("mount_disk", args), std::unexpected(sys_error("fuse non disponibile")));
  host_->fail_text.clear();
  EXPECT_EQ(find_disk("Foto")["mounted_on"], nullptr);
  // The same disk and letter mount at once, so the two failures released both reservations.
  EXPECT_EQ(call("mount_disk", args), Json(false));
}

TEST_F(CommandsTest, DiskTrashRestoreAndPurgeWithProgress) {
  sign_up();
  ASSERT_TRUE(call("create_disk", {{"name", "Foto"}}));
  {
    // The engine is opened directly, without a drive. The block closes it before the commands work
    // on the same disk.
    auto engine = open_disk(*state_.session.local, "Foto");
    ASSERT_TRUE(engine);
    for (int i = 0; i < 20; ++i) {
      // Each file is filled with its own number, so the 20 contents differ from one another.
      Bytes content(5000, static_cast<std::uint8_t>(i));
      ASSERT_TRUE(engine->write_file("f" + std::to_string(i), content));
    }
    ASSERT_TRUE(engine->commit());
  }
  // Taken while the disk is listed, because the folder is checked after the purge, when the list
  // can no longer give the id.
  const std::string id = find_disk("Foto")["id"];
  EXPECT_EQ(find_disk("Foto")["files"], 20);
  const std::filesystem::path disk_dir = state_.session.space_dir / "disks" / id;
  ASSERT_TRUE(std::filesystem::exists(disk_dir));

  const Json key{{"name", "Foto"}, {"space", "local"}};
  ASSERT_EQ(call("delete_disk", key), Json(nullptr));
  EXPECT_EQ(find_disk("Foto"), nullptr);
  Json trash = *call("trashed_disks", {{"space", "local"}});
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(trash[0]["name"], "Foto");
  // 30 days of 86400 seconds each: 30 × 86400 = 2592000.
  EXPECT_EQ(trash[0]["retention_secs"], 2592000);
  // A disk in the trash is out of reach of a second deletion, yet its name stays taken: creating
  // it again fails and points to the trash.
  EXPECT_EQ(call("delete_disk", key), std::unexpected(std::string(kDiskNotFound)));
  auto taken = call("create_disk", {{"name", "Foto"}});
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().find("«Foto» è nel Cestino dischi"), std::string::npos);

  ASSERT_EQ(call("restore_disk", key), Json(nullptr));
  EXPECT_EQ(find_disk("Foto")["files"], 20);
  EXPECT_EQ(*call("trashed_disks", {{"space", "local"}}), Json::array());

  ASSERT_EQ(call("delete_disk", key), Json(nullptr));
  ASSERT_EQ(call("purge_disk", key), Json(nullptr));
  EXPECT_EQ(*call("trashed_disks", {{"space", "local"}}), Json::array());
  // The purge takes the disk out of the trash before it answers, so a repeat finds nothing even if
  // the reclamation is still running.
  EXPECT_EQ(call("purge_disk", key), std::unexpected(std::string(kDiskNotFound)));
  // Listed as reclaiming until its objects are gone, then not at all.
  std::uint64_t last_done = 0;
  // Ends when the disk leaves the list. Until then each poll checks that the progress does not go
  // back and does not pass the total.
  ASSERT_TRUE(eventually([&] {
    Json d = find_disk("Foto");
    if (d.is_null()) return true;
    EXPECT_TRUE(d["reclaiming"].get<bool>());
    const std::uint64_t done = d["reclaiming_done"], total = d["reclaiming_total"];
    EXPECT_GE(done, last_done);
    EXPECT_LE(done, total);
    last_done = done;
    return false;
  }));
  // The task counts itself out just after the catalog change.
  EXPECT_TRUE(eventually([&] { return call("reclaim_active") == CmdResult(Json(0)); }));
  std::error_code ec;
  // The folder may be gone or left behind empty, and both count as reclaimed. The error code keeps
  // a missing folder from throwing.
  EXPECT_TRUE(!std::filesystem::exists(disk_dir, ec) || std::filesystem::is_empty(disk_dir, ec));
  EXPECT_EQ(disks(), Json::array());
}

// The purge answers once the metadata is gone; the chunks go afterwards, in a
// task of the application, while the list shows the disk being reclaimed.
TEST_F(CommandsTest, PurgeAnswersBeforeTheReclamationEnds) {
  auto held = std::make_shared<HeldDeletes>(state_.session.chunks);
  // Put in place before signing up. The wait for a held deletion further down confirms that the
  // reclamation goes through this store.
  state_.session.chunks = held;
  sign_up();
  ASSERT_TRUE(call("create_disk", {{"name", "Foto"}}));
  {
    auto engine = open_disk(*state_.session.local, "Foto");
    ASSERT_TRUE(engine);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(engine->write_file("f" + std::to_string(i), Bytes(5000, i)));
    ASSERT_TRUE(engine->commit());
  }
  const std::string id = find_disk("Foto")["id"];
  const std::filesystem::path objects = state_.session.space_dir / "disks" / id / "obj";
  ASSERT_FALSE(std::filesystem::is_empty(objects));

  // The gate closes just before the purge, so creating and filling the disk were not held up.
  held->set_hold(true);
  const Json key{{"name", "Foto"}, {"space", "local"}};
  ASSERT_EQ(call("purge_disk", key), Json(nullptr));
  // Answered while the chunks are all still there.
  EXPECT_FALSE(std::filesystem::is_empty(objects));
  // Waits for a deletion to be stuck at the gate, so the values read next describe a reclamation
  // under way and not one still to start.
  ASSERT_TRUE(eventually([&] { return held->waiting() > 0; }));
  Json d = find_disk("Foto");
  ASSERT_FALSE(d.is_null());
  EXPECT_EQ(d["reclaiming"], true);
  // The file count is already 0 because the metadata is gone, while the chunks still make up a
  // total to reclaim.
  EXPECT_EQ(d["files"], 0);
  EXPECT_GT(d["reclaiming_total"].get<std::uint64_t>(), 0u);
  // Strictly less, as the held deletion cannot have been counted as done.
  EXPECT_LT(d["reclaiming_done"].get<std::uint64_t>(), d["reclaiming_total"].get<std::uint64_t>());
  EXPECT_EQ(call("reclaim_active"), Json(1));
  // The disk's key and state went before the answer: it no longer opens.
  EXPECT_FALSE(state_.session.meta->get("disks/" + id + "/dk"));
  EXPECT_FALSE(state_.session.meta->get("disks/" + id + "/state"));

  // Opened before the test waits for the end: with the gate closed, the reclamation could not
  // finish.
  held->set_hold(false);
  EXPECT_TRUE(eventually([&] { return find_disk("Foto").is_null(); }));
  EXPECT_TRUE(eventually([&] { return call("reclaim_active") == CmdResult(Json(0)); }));
  std::error_code ec;
  EXPECT_TRUE(!std::filesystem::exists(objects, ec) || std::filesystem::is_empty(objects, ec));
}

TEST_F(CommandsTest, FailedPurgeLeavesTheDiskAsItWas) {
  sign_up();
  ASSERT_TRUE(call("create_disk", {{"name", "Foto"}}));
  {
    auto engine = open_disk(*state_.session.local, "Foto");
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->write_file("a.txt", Bytes{1, 2, 3}));
    ASSERT_TRUE(engine->commit());
  }
  const Json key{{"name", "Foto"}, {"space", "local"}};
  struct Case {
    const char* what;
    bool fail_catalog;
    bool fail_prefix;
  };
  // Two separate points of failure: the write of the catalog, and the removal of the disk's
  // metadata. Both rounds use the same disk, so the second also depends on the first having left
  // it whole.
  for (const Case& c : {Case{"catalog write", true, false}, Case{"metadata removal", false, true}}) {
    meta_->fail_put_key = c.fail_catalog ? "catalog" : "";
    meta_->fail_remove_prefix = c.fail_prefix;
    EXPECT_FALSE(call("purge_disk", key)) << c.what;
    // The faults are lifted before the disk is examined, so that what follows shows what the purge
    // left and not a new failure.
    meta_->fail_put_key.clear();
    meta_->fail_remove_prefix = false;
    Json d = find_disk("Foto");
    ASSERT_FALSE(d.is_null()) << c.what;
    EXPECT_EQ(d["reclaiming"], false) << c.what;
    EXPECT_EQ(d["files"], 1) << c.what;
    // Being listed is not enough: opening the disk shows that the metadata needed for it survived
    // the failed purge.
    auto engine = open_disk(*state_.session.local, "Foto");
    ASSERT_TRUE(engine) << c.what;
  }
  // Neither failed purge may leave a reclamation running, or the chunks of a disk still in use
  // would be deleted.
  EXPECT_EQ(call("reclaim_active"), Json(0));
}

TEST_F(CommandsTest, SignOutClosesEveryOpenDisk) {
  sign_up();
  for (const char* n : {"A", "B"}) ASSERT_TRUE(call("create_disk", {{"name", n}}));
  ASSERT_TRUE(call("mount_disk", {{"name", "A"}, {"drive", "E:"}, {"space", "local"}}));
  ASSERT_TRUE(call("mount_disk", {{"name", "B"}, {"drive", "F:"}, {"space", "local"}}));
  EXPECT_EQ(call("logout"), Json(nullptr));
  // Exactly one destruction for each disk, so none stays open after the sign-out.
  for (auto& c : host_->controls) EXPECT_EQ(c->destroyed, 1);
  // All 22 letters from E to Z are free again, and the question is answered even with nobody
  // signed in.
  EXPECT_EQ(call("free_drives")->size(), 22u);
  EXPECT_EQ(call("list_disks"), std::unexpected(std::string(kNotSignedIn)));
  EXPECT_EQ(call("has_account"), Json(true));
}

TEST(SpaceDir, StatusOfFolders) {
  testing::TempDir dir("velmora-space");
  const auto p = dir.path();
  std::filesystem::create_directories(p / "catalog_only");
  std::ofstream(p / "catalog_only" / "catalog") << "x";
  std::filesystem::create_directories(p / "disks_file");
  std::ofstream(p / "disks_file" / "disks") << "x";
  std::filesystem::create_directories(p / "disks_dir" / "disks");
  std::filesystem::create_directories(p / "empty");
  std::ofstream(p / "a_file") << "x";
  // A "catalog" file is enough to recognise a space, while "disks" counts only as a folder: a
  // plain file of that name makes the folder foreign. A path that is missing or is itself a file
  // reads as "empty".
  const std::pair<std::string, const char*> cases[] = {
      {"catalog_only", "velmora"}, {"disks_dir", "velmora"}, {"disks_file", "foreign"},
      {"empty", "empty"},          {"missing", "empty"},     {"a_file", "empty"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(space_dir_status((p / name).string()), Json(want)) << name;
  EXPECT_EQ(default_space_dir("/x/Velmora"), std::filesystem::path("/x/Velmora/space"));
}

TEST(DiskTexts, ProviderLabelsAndMountErrors) {
  // S3 appears twice and comes first, yet the label is "Dropbox + S3": repeats are merged and the
  // order is not that of the configuration.
  const std::vector<BackendConfig> s3_dropbox_s3{{BackendConfig::S3{}}, {BackendConfig::Dropbox{}},
                                                 {BackendConfig::S3{}}};
  EXPECT_EQ(byo_provider_label(s3_dropbox_s3), "Dropbox + S3");
  // A local store and the program's own service are not named in the label, so with nothing else
  // configured there is none.
  EXPECT_EQ(byo_provider_label({{BackendConfig::Local{}}, {BackendConfig::Velmora{}}}), std::nullopt);
  EXPECT_EQ(byo_provider_label({{BackendConfig::Gdrive{}}, {BackendConfig::WebDav{}}}), "Google Drive + WebDAV");

  // Searching backwards from position 0 can match only at the very start, so this checks the
  // opening words and leaves the rest of the message free.
  EXPECT_EQ(mount_error_text(CoreError(StorageError::offline())).rfind("Server Velmora non raggiungibile", 0), 0u);
  EXPECT_EQ(mount_error_text(CoreError(CoreError::DiskExists)), sys_error(CoreError(CoreError::DiskExists).display()));
  EXPECT_EQ(disk_format_message("formato dei dati: versione più recente").value().rfind("Questo disco è stato creato", 0),
            0u);
  // Of the two format errors, the one that speaks of a newer version gets its own message, and
  // this one falls to the text about an unsupported format.
  EXPECT_EQ(disk_format_message("formato dei dati: magic").value(),
            "Questo disco è in un formato non più supportato da questa versione di Velmora.");
  // Text that is not about the data format gives nothing, which leaves the caller to word the
  // error itself.
  EXPECT_EQ(disk_format_message("altro"), std::nullopt);
}

}  // namespace
}  // namespace velmora::commands
