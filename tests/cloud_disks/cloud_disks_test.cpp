// Creating disks of the cloud data space: the refusals of the two create
// commands in their order, the backend factory's stores, and disks on the
// vendor's storage, Apache WebDAV and s3rver used through real FUSE drives
// and read back after a new sign-in.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <random>
#include <variant>

#include "core/catalog/catalog.hpp"
#include "platform/winfsp/winfsp.hpp"
#include "shells/desktop/commands/disks/cloud_disks.hpp"
#include "shells/desktop/commands/disks/disks.hpp"
#include "storage/local_store.hpp"
#include "tests/cloud_disks/fixture.hpp"
#include "tests/fakes/fake_drives.hpp"
#include "tests/fakes/loopback_server.hpp"
#include "tests/support/mount_fixture.hpp"

namespace velmora::commands {
namespace {

using namespace cloud_disks_testing;
using shell::BackendDto;
using shell::DropboxBackendDto;
using shell::GdriveBackendDto;
using shell::OneDriveBackendDto;
using shell::S3BackendDto;
using shell::WebDavBackendDto;

// Every create that names this backend expects a refusal, so no server has to listen at its
// address.
const BackendDto kS3 = S3BackendDto{"http://127.0.0.1:1", "", "b", "k", "s"};

// Gives the expected text the type of a failed command, so one EXPECT_EQ checks both that the
// command failed and what it said.
std::unexpected<std::string> create_refusal(std::string t) { return std::unexpected(std::move(t)); }

// Base for the tests that need a whole machine: one temporary run folder and one fake vendor
// server per test. The machines point at both, so a machine must not outlive the fixture.
class CloudDisks : public ::testing::Test {
 protected:
  // The final 1 replaces the value an earlier test in the same process left, so the drives land
  // under this test's own folder.
  void SetUp() override {
    // The drive host reads its mount folders from the process environment.
    ::setenv("XDG_RUNTIME_DIR", (run_.path() / "run").c_str(), 1);
  }
  // Returns a machine with no account yet; each test calls sign_up or create_account_cmd itself,
  // depending on whether it wants the cloud link from the start.
  std::unique_ptr<Machine> machine() {
    auto m = std::make_unique<Machine>(fake.base_url());
    // Every other variable reads as unset, so the environment of whoever runs the tests cannot
    // change the outcome. The lambda captures the fixture for run_.
    m->state.env = [this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "XDG_RUNTIME_DIR") return (run_.path() / "run").string();
      return std::nullopt;
    };
    return m;
  }
  // Must spell the same path the drive host builds from XDG_RUNTIME_DIR: 'K' gives run/velmora/K
  // under the temporary folder.
  fs::path drive_folder(char letter) const { return run_.path() / "run" / "velmora" / std::string(1, letter); }
  // Finds a disk by exact name in a fresh listing and gives a null Json when there is none, which
  // is how a test checks that a refused disk left no entry. The space is not compared, so names
  // should be unique within a test.
  Json disk(Machine& m, const std::string& name) {
    auto list = list_disks(m.state);
    EXPECT_TRUE(list) << list.error();
    // EXPECT_TRUE does not stop the function, so a failed listing still has to be kept from being
    // dereferenced.
    if (list)
      for (const Json& d : *list)
        if (d["name"] == name) return d;
    return nullptr;
  }

  velmora::testing::TempDir run_{"velmora-cloud-run"};
  testing::VendorServer fake;
};

// The order under test is name, redundancy numbers, provider count, linked provider, cloud
// connection, being online, and then the core's check of the name. Most inputs break several rules
// at once, and the text that comes back shows which check ran first.
TEST_F(CloudDisks, CreationRefusalsComeInTheirOrder) {
  auto m = machine();
  // This account has no cloud link until cloud_connect further down, and the table of cases
  // depends on that.
  ASSERT_TRUE(create_account_cmd(m->state, kPassword));
  const std::string empty = "Il nome del disco non può essere vuoto.";
  const std::string ec = "Parametri di ridondanza non validi.";
  const std::string single(kSingleProviderText);
  const std::string dropbox = "Collega prima l'account Dropbox, poi crea il disco.";
  const std::string no_cloud = "Connettiti a un account Velmora per creare un disco su cloud.";
  const std::string offline = "Offline: non puoi creare dischi. Riconnettiti quando torni online.";
  // One call to create_byo_disk and the text it must fail with; what is printed when the case does
  // not match.
  struct Case {
    const char* what;
    std::string name;
    std::vector<BackendDto> backends;
    std::uint8_t data, parity;
    std::string expected;
  };
  // Not connected to the cloud: each test before the connection's shows.
  const std::vector<Case> cases = {
      {"blank name before data 0", "  ", {kS3}, 0, 0, empty},
      {"data 0 before the provider count", "a", {kS3, kS3}, 0, 1, ec},
      {"no backend", "a", {}, 1, 0, single},
      {"two backends", "a", {kS3, kS3}, 1, 0, single},
      {"parity above 0", "a", {kS3}, 1, 1, single},
      {"an unlinked provider before the connection", "a", {DropboxBackendDto{}}, 1, 0, dropbox},
      {"google drive", "a", {GdriveBackendDto{}}, 1, 0, "Collega prima l'account Google Drive, poi crea il disco."},
      {"onedrive", "a", {OneDriveBackendDto{}}, 1, 0, "Collega prima l'account OneDrive, poi crea il disco."},
      {"no cloud connection", "a", {kS3}, 1, 0, no_cloud},
  };
  // For example, two backends with data 0 and parity 1 break the redundancy rule, the provider
  // count and the connection rule together, and only the redundancy text may appear.
  for (const Case& c : cases)
    EXPECT_EQ(create_byo_disk(m->state, c.name, c.backends, c.data, c.parity, false), create_refusal(c.expected)) << c.what;
  EXPECT_EQ(create_velmora_disk(m->state, " \t", false), create_refusal(empty));
  EXPECT_EQ(create_velmora_disk(m->state, "a", false),
            create_refusal("Connettiti a un account Velmora per creare un disco Velmora."));

  // A linked token passes the provider test; the connection test follows.
  {
    // The block releases session_mutex before the next command runs on the same session.
    std::lock_guard lock(m->state.session_mutex);
    m->state.session.dropbox_token = "rt-1";
  }
  EXPECT_EQ(create_byo_disk(m->state, "a", {DropboxBackendDto{}}, 1, 0, false), create_refusal(no_cloud));

  auto linked = cloud_connect(m->state, kEmail, kPassword);
  ASSERT_TRUE(linked) << linked.error();
  // Going offline after linking rules out the missing connection as the answer, which leaves the
  // offline refusal.
  m->set_online(false);
  EXPECT_EQ(create_byo_disk(m->state, "a", {kS3}, 1, 0, false), create_refusal(offline));
  EXPECT_EQ(create_velmora_disk(m->state, "a", false), create_refusal(offline));
  // The creations below have to succeed, so the machine must be online again.
  m->set_online(true);

  // The core's own refusals: the name of a disk in the disk trash gives the
  // long text with that name; an active name the short one; case matters.
  ASSERT_EQ(create_velmora_disk(m->state, "Foto", false), Json(nullptr));
  // The mode differs from the first Foto's, so the clash rests on the name alone.
  EXPECT_EQ(create_velmora_disk(m->state, "Foto", true), create_refusal("Esiste già un disco con questo nome."));
  EXPECT_EQ(create_velmora_disk(m->state, "foto", true), Json(nullptr));
  // Deleting moves the disk to the trash and keeps its name taken, which sets up the long refusal.
  ASSERT_EQ(delete_disk(m->state, "Foto", "cloud"), Json(nullptr));
  const std::string trash_text =
      "Un disco chiamato «Foto» è nel Cestino dischi (eliminato, ma recuperabile per 30 giorni), e ne tiene "
      "ancora il nome. Aprilo dal «🗑 Cestino dischi» per ripristinarlo o eliminarlo definitivamente, oppure "
      "scegli un altro nome.";
  // The disk foto is still active here, yet the answer is about the trashed Foto, so names are
  // matched with their case.
  EXPECT_EQ(create_velmora_disk(m->state, "Foto", false), create_refusal(trash_text));
  EXPECT_EQ(create_byo_disk(m->state, "Foto", {kS3}, 1, 0, false), create_refusal(trash_text));
  // A store that cannot be set up fails before anything is written.
  auto bad = create_byo_disk(m->state, "Ftp", {WebDavBackendDto{"ftp://127.0.0.1/x/", "u", "p"}}, 1, 0, false);
  // Stops here on an unexpected success, since error() may only be read from a failed result.
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("storage: ")) << bad.error();
  EXPECT_TRUE(disk(*m, "Ftp").is_null());
}

// Reads the entries from the core instead of the listing, because backends, redundancy and mode
// are what is checked.
TEST_F(CloudDisks, TheVelmoraDiskHasOneBackendAndTheModeAsked) {
  auto m = machine();
  m->sign_up();
  ASSERT_EQ(create_velmora_disk(m->state, " Cache ", false), Json(nullptr));
  ASSERT_EQ(create_velmora_disk(m->state, "Effimero", true), Json(nullptr));
  // Held to the end of the test while the session's core is read; no command is called after this
  // point.
  std::lock_guard lock(m->state.session_mutex);
  auto entries = active_disks(*m->state.session.cloud->core);
  ASSERT_TRUE(entries) << entries.error().display();
  ASSERT_EQ(entries->size(), 2u);
  // The name is stored as sent.
  EXPECT_EQ((*entries)[0].name, " Cache ");
  // The flag false gives Cached and true gives Ephemeral.
  EXPECT_EQ((*entries)[0].mode, DiskMode::Cached);
  EXPECT_EQ((*entries)[1].mode, DiskMode::Ephemeral);
  for (const DiskEntry& e : *entries) {
    ASSERT_EQ(e.backends.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<BackendConfig::Velmora>(e.backends[0].value));
    EXPECT_EQ(e.ec.data, 1);
    EXPECT_EQ(e.ec.parity, 0);
  }
}

// No server is started for the S3 and WebDAV addresses, so making a store has to work without
// reaching one.
TEST(BackendFactory, StoresAreNamedByWhatLocatesTheirStorage) {
  velmora::testing::TempDir dir("velmora-factory");
  auto local = LocalStore::open("local", dir.path());
  ASSERT_TRUE(local);
  ObjectStorePtr local_store = std::move(*local);
  const auto factory = new_backend_factory(local_store, std::nullopt, nullptr);
  struct Case {
    BackendConfig config;
    std::string name;
  };
  // The two S3 cases differ in region and keys but share a name, as only endpoint and bucket
  // count. A WebDAV name keeps the address as given, so the one with a final slash and the one
  // without stay distinct.
  const std::vector<Case> cases = {
      {BackendConfig{BackendConfig::S3{"http://127.0.0.1:9", "", "bucket", "a", "s"}}, "s3:http://127.0.0.1:9/bucket"},
      {BackendConfig{BackendConfig::S3{"http://127.0.0.1:9", "eu", "bucket", "other", "keys"}},
       "s3:http://127.0.0.1:9/bucket"},
      {BackendConfig{BackendConfig::WebDav{"http://127.0.0.1:9/dav/", "u", "p"}}, "webdav:http://127.0.0.1:9/dav/"},
      {BackendConfig{BackendConfig::WebDav{"http://127.0.0.1:9/dav", "u", "p"}}, "webdav:http://127.0.0.1:9/dav"},
      {BackendConfig{BackendConfig::Velmora{}}, "velmora"},
  };
  for (const Case& c : cases) {
    auto store = factory->make_backend(c.config);
    ASSERT_TRUE(store) << c.name << ": " << store.error().display();
    EXPECT_EQ((*store)->name(), c.name);
  }
  // Local is the very store the factory holds.
  EXPECT_EQ(factory->make_backend(BackendConfig{BackendConfig::Local{}}).value(), local_store);
  // Without a session the vendor's storage is always offline.
  auto velmora = factory->make_backend(BackendConfig{BackendConfig::Velmora{}}).value();
  // Making the store succeeded without a session; the failure comes only when it is used.
  auto got = velmora->get("x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), StorageError::Kind::Offline);
  // A provider whose registration is not configured fails as a storage error.
  ProviderSettings none;
  // The registration is fetched through a function, so its absence surfaces when a store is made
  // and the factory itself can still be built.
  none.dropbox = [] { return StorageResult<DropboxConfig>(std::unexpected(StorageError::backend("non configurato"))); };
  auto dropbox = new_backend_factory(local_store, std::nullopt, nullptr, none)
                     ->make_backend(BackendConfig{BackendConfig::Dropbox{"rt"}});
  ASSERT_FALSE(dropbox);
  EXPECT_TRUE(dropbox.error().display().starts_with("storage: ")) << dropbox.error().display();
}

// Every OAuth store of a disk hands on each refresh token its provider
// rotates to, with the token it replaces and the disk it belongs to; a store
// built for no disk keeps its rotation to itself.
TEST(BackendFactory, EveryOAuthStoreOfADiskHandsOnItsRotatedToken) {
  velmora::testing::FakeOneDrive onedrive;
  velmora::testing::FakeGoogleDrive gdrive;
  velmora::testing::FakeDropbox dropbox;
  struct Rotation {
    DiskId disk;
    std::string old_token, new_token;
  };
  std::mutex mutex;
  std::vector<Rotation> seen;
  ProviderSettings providers;
  const std::string o = onedrive.base_url(), g = gdrive.base_url(), d = dropbox.base_url();
  providers.onedrive = [o] { return StorageResult<OneDriveConfig>(OneDriveConfig{o, o, "client-o"}); };
  providers.gdrive = [g] { return StorageResult<GdriveConfig>(GdriveConfig{g, g, g, "client-g", "secret-g"}); };
  providers.dropbox = [d] { return StorageResult<DropboxConfig>(DropboxConfig{d, d, d, "app-key-d"}); };
  // Captures mutex and seen by reference; both are declared before the factory, so they are
  // destroyed after it.
  providers.token_rotated = [&](const DiskId& disk, const std::string& old_token, const std::string& new_token) {
    std::lock_guard lock(mutex);
    seen.push_back({disk, old_token, new_token});
  };
  const auto factory = new_backend_factory(nullptr, std::nullopt, nullptr, providers);
  struct Case {
    std::string what;
    // A reference, so that rotation and expiry act on the very fake the store talks to.
    velmora::testing::FakeOAuth& oauth;
    BackendConfig config;
  };
  const std::vector<Case> cases = {
      {"onedrive", onedrive.oauth(), BackendConfig{BackendConfig::OneDrive{"rt-o"}}},
      {"gdrive", gdrive.oauth(), BackendConfig{BackendConfig::Gdrive{"rt-g"}}},
      {"dropbox", dropbox.oauth(), BackendConfig{BackendConfig::Dropbox{"rt-d"}}},
  };
  for (const Case& c : cases) {
    const std::string first = *c.config.refresh_token();
    c.oauth.accept_refresh_token(first);
    c.oauth.set_rotation(true);
    DiskId disk;
    // The length of the name tells the disks apart: 8 for onedrive, 6 for gdrive, 7 for dropbox. A
    // token reported for the wrong disk would show.
    disk.bytes.fill(static_cast<std::uint8_t>(c.what.size()));
    // Empties the record so that the counts of 1 and 2 below hold for each provider separately.
    seen.clear();
    auto store = factory->make_disk_backend(c.config, disk);
    ASSERT_TRUE(store) << c.what << ": " << store.error().display();
    (void)(*store)->get("x");
    // The read's own result is ignored; it is there to make the store ask for an access token,
    // which rotates the refresh token once.
    ASSERT_EQ(seen.size(), 1u) << c.what;
    EXPECT_EQ(seen[0].disk, disk) << c.what;
    EXPECT_EQ(seen[0].old_token, first) << c.what;
    EXPECT_TRUE(c.oauth.good_refresh_tokens().contains(seen[0].new_token)) << c.what;
    // The next rotation names the token the first one gave.
    c.oauth.expire_access_tokens();
    (void)(*store)->get("x");
    ASSERT_EQ(seen.size(), 2u) << c.what;
    // A store that went on using its first token after the rotation would report that one again
    // here.
    EXPECT_EQ(seen[1].old_token, seen[0].new_token) << c.what;

    // The lone store starts from a fresh token, independent of the ones the disk's store has
    // already traded in.
    c.oauth.accept_refresh_token("rt-alone");
    BackendConfig alone = c.config;
    *alone.refresh_token() = "rt-alone";
    auto lone = factory->make_backend(alone);
    ASSERT_TRUE(lone) << c.what;
    (void)(*lone)->get("x");
    // Still 2: the rotation of the store made without a disk was not handed on.
    EXPECT_EQ(seen.size(), 2u) << c.what;
  }
}

TEST(BackendConfigFromDto, CopiesFieldsAndTakesTheLinkedToken) {
  Session session;
  auto s3 = backend_config_from_dto(S3BackendDto{" e ", "", "b", "a", "s"}, session);
  ASSERT_TRUE(s3);
  // The spaces around the endpoint survive, so the conversion does not trim or check what the page
  // sent.
  EXPECT_EQ(*s3, (BackendConfig{BackendConfig::S3{" e ", "", "b", "a", "s"}}));
  auto dav = backend_config_from_dto(WebDavBackendDto{"https://h/x", "u", "p"}, session);
  EXPECT_EQ(*dav, (BackendConfig{BackendConfig::WebDav{"https://h/x", "u", "p"}}));
  session.gdrive_token = "g-token";
  EXPECT_EQ(*backend_config_from_dto(GdriveBackendDto{}, session),
            (BackendConfig{BackendConfig::Gdrive{"g-token"}}));
  // The token is copied out and stays in the session, ready for the next disk on the same account.
  EXPECT_EQ(session.gdrive_token, "g-token");
}

// A disk created by a command, mounted on a real drive, written with system
// calls, closed, and read back after signing out and in again.
class CloudDiskDrives : public CloudDisks {
 protected:
  // Expects a signed-in machine and an existing disk, and two different letters. An ASSERT that
  // fails in here ends only this helper; the calling test goes on with its next line.
  void round_trip(Machine& m, const std::string& name, char letter, char again) {
    ASSERT_TRUE(velmora::testing::fuse_usable());
    const std::string drive = std::string(1, letter) + ":";
    auto mounted = mount_disk(m.state, name, drive, "cloud");
    ASSERT_EQ(mounted, Json(false)) << (mounted ? "" : mounted.error());
    const fs::path k = drive_folder(letter);
    EXPECT_EQ(disk(m, name)["mounted_on"], drive);
    // The fixed seed gives the same bytes on every run, and their irregular pattern makes a
    // misplaced or blank block visible in the comparison.
    std::mt19937 rng(11);
    std::string big(900 * 1024, '\0');
    for (char& c : big) c = static_cast<char>(rng());
    ASSERT_TRUE(write_all(k / "grande.bin", big));
    ASSERT_EQ(::mkdir((k / "cartella").c_str(), 0700), 0);
    ASSERT_TRUE(write_all(k / "cartella" / "nota.txt", "ciao"));
    // The kernel releases a closed file shortly after close(2) returns; until
    // then the unmount is refused as a copy in progress.
    CmdResult closed;
    // Each try stores its result in closed, so if the wait runs out the last refusal is what gets
    // printed.
    ASSERT_TRUE(eventually([&] { return (closed = unmount_disk(m.state, name, "cloud")).has_value(); }))
        << closed.error();
    // A deferred unmount leaves when its uploads are done.
    ASSERT_TRUE(eventually([&] { return disk(m, name)["closing"] == false; }));
    EXPECT_FALSE(winfsp::is_active_mount_point(k));

    // Signing out and in replaces the session that wrote the files, so what follows has to come
    // from what was stored.
    ASSERT_EQ(logout(m.state), Json(nullptr));
    auto in = login(m.state, kPassword);
    ASSERT_TRUE(in) << in.error();
    // Read before mounting again, so the counts must be known without an open drive.
    const Json after = disk(m, name);
    EXPECT_EQ(after["space"], "cloud");
    // Two files; the folder cartella is not counted.
    EXPECT_EQ(after["files"], 2);
    // 900 * 1024 is 921600 bytes for grande.bin, plus the 4 of "ciao", which makes 921604.
    EXPECT_EQ(after["logical_bytes"], big.size() + 4);
    const std::string again_drive = std::string(1, again) + ":";
    // The second letter leads to another folder, so nothing left under the first mount folder
    // could pass for the files read back.
    ASSERT_EQ(mount_disk(m.state, name, again_drive, "cloud"), Json(false));
    EXPECT_EQ(read_all(drive_folder(again) / "grande.bin"), big);
    EXPECT_EQ(read_all(drive_folder(again) / "cartella" / "nota.txt"), "ciao");
    // Retried for the same reason as the first unmount, since the files have only just been read
    // and closed.
    ASSERT_TRUE(eventually([&] { return unmount_disk(m.state, name, "cloud").has_value(); }));
  }
};

TEST_F(CloudDiskDrives, AVelmoraDiskOnTheServiceKeepsItsFiles) {
  auto m = machine();
  m->sign_up();
  ASSERT_EQ(create_velmora_disk(m->state, "Lavoro", false), Json(nullptr));
  // The vendor's own disk reports no provider, unlike the WebDAV and S3 disks below.
  EXPECT_EQ(disk(*m, "Lavoro")["byo_provider"], nullptr);
  round_trip(*m, "Lavoro", 'K', 'L');
  // The chunks went to the vendor's storage.
  EXPECT_GT(fake.service().chunk_count(), 0u);
}

TEST_F(CloudDiskDrives, ADiskOnApacheWebDavKeepsItsFiles) {
  auto dav = velmora::testing::ApacheDav::start();
  // start() can come back empty or with a server that is not running; the message covers both.
  ASSERT_TRUE(dav && dav->running()) << (dav ? dav->error() : "no server");
  // The folder has to exist before the disk is created, because the backend address points inside
  // it.
  dav->make_folder("velmora");
  auto m = machine();
  m->sign_up();
  // The password holds a colon, a space and a non-ASCII letter, so the login works only if all of
  // them reach the server intact.
  const BackendDto backend = WebDavBackendDto{dav->base_url() + "velmora/", "velmora", "pa:ss wörd"};
  auto created = create_byo_disk(m->state, "Dav", {backend}, 1, 0, false);
  ASSERT_EQ(created, Json(nullptr)) << (created ? "" : created.error());
  EXPECT_EQ(disk(*m, "Dav")["byo_provider"], "WebDAV");
  round_trip(*m, "Dav", 'M', 'N');
  // Counts files directly in the server's data folder, which shows that the disk's contents really
  // went through Apache. Folders alone do not count.
  std::size_t objects = 0;
  for (const auto& e : fs::recursive_directory_iterator(dav->data_dir() / "velmora"))
    if (e.is_regular_file()) ++objects;
  EXPECT_GT(objects, 0u);
}

TEST_F(CloudDiskDrives, ADiskOnS3rverKeepsItsFiles) {
  // Starts the server with the bucket the backend below names; the two must stay the same.
  auto s3 = velmora::testing::S3rver::start({"velmora-disk"});
  ASSERT_TRUE(s3 && s3->running()) << (s3 ? s3->error() : "no server");
  auto m = machine();
  m->sign_up();
  const BackendDto backend = S3BackendDto{s3->endpoint(), "us-east-1", "velmora-disk", "S3RVER", "S3RVER"};
  // Data 2 is accepted with a single backend: the one-provider refusal concerns the number of
  // backends and a parity above 0.
  auto created = create_byo_disk(m->state, "Secchio", {backend}, 2, 0, false);
  ASSERT_EQ(created, Json(nullptr)) << (created ? "" : created.error());
  EXPECT_EQ(disk(*m, "Secchio")["byo_provider"], "S3");
  round_trip(*m, "Secchio", 'O', 'P');
}

}  // namespace
}  // namespace velmora::commands
