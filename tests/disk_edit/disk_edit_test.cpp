// Renaming and describing a closed disk, converting an open one, and storing
// a newly linked OAuth token in a brought disk, remounting it on its letter.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/catalog/lifecycle.hpp"
#include "platform/winfsp/winfsp.hpp"
#include "shells/desktop/commands/disks/disk_edit.hpp"
#include "shells/desktop/commands/disks/disks.hpp"
#include "tests/disk_edit/fixture.hpp"
#include "tests/fakes/fake_drives.hpp"
#include "tests/support/mount_fixture.hpp"

namespace velmora::commands {
namespace {

using namespace disk_edit_testing;

// Runs the disk commands against a Machine with a local account, compares each whole answer, Json
// or refusal text, with the expected one, and then reads the stored entry back to see what
// changed. Where a disk only has to count as open, a StandInDisk goes into open_disks under
// disks_mutex; the other tests mount through FUSE and check the files themselves. Open disks are
// keyed by data space and name together, so one name can be open in one space and closed in the
// other. The Dropbox tests depend on order: environment, fake grant, account, disk entry, mount,
// and uploads drained before the grant is revoked.
std::unexpected<std::string> edit_error(std::string_view t) { return std::unexpected(std::string(t)); }

// An open disk without a drive host behind it: what the map holds while a
// disk is mounted or still closing.
class StandInDisk final : public OpenDisk {
 public:
  // convert_error is what every conversion of this disk answers, with nullopt standing for
  // success. The counter is borrowed, so it must outlive any conversion made through the disk.
  explicit StandInDisk(std::optional<std::string> convert_error = std::nullopt, int* conversions = nullptr)
      : convert_error_(std::move(convert_error)), conversions_(conversions) {}
  std::string drive() const override { return "Q:"; }
  bool holds_drive() const override { return true; }
  std::size_t writing_handle_count() const override { return 0; }
  std::uint64_t pending_uploads() override { return 0; }
  std::uint64_t pending_uploads_cached() const override { return 0; }
  // Stays false, so a caller that asks sees a disk whose worker is still running. detach and
  // reattach report success without doing anything.
  bool worker_finished() const override { return false; }
  Result<void, std::string> detach() override { return {}; }
  Result<void, std::string> reattach(const std::string&, const std::filesystem::path&) override { return {}; }
  void abandon() override {}
  // Counts before answering, so a failed conversion counts too: one success and one failure
  // sharing a counter leave it at 2.
  std::optional<std::string> convert_format() override {
    if (conversions_) ++*conversions_;
    return convert_error_;
  }

 private:
  std::optional<std::string> convert_error_;
  // Not owned; null means conversions are not counted.
  int* conversions_;
};

// Every test gets a fresh Machine with two closed disks, Foto and Lavoro, in the local space, so
// no rename or open disk carries over between tests.
class DiskEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(create_account_cmd(m.state, kPassword));
    ASSERT_TRUE(create_disk(m.state, "Foto"));
    ASSERT_TRUE(create_disk(m.state, "Lavoro"));
  }
  // A missing entry fails the test here as well as giving nullopt, so it cannot pass for a disk
  // that has no description.
  std::optional<std::string> description(const std::string& name) {
    auto e = m.entry(name);
    EXPECT_TRUE(e) << name;
    return e ? e->description : std::nullopt;
  }
  // Takes disks_mutex itself. A key that is already in the map keeps its present disk, because
  // emplace does not replace.
  void hold_open(const std::string& space, const std::string& name) {
    std::lock_guard lock(m.state.disks_mutex);
    m.state.open_disks.emplace(DiskKey{space, name}, std::make_unique<StandInDisk>());
  }
  Machine m;
};

TEST_F(DiskEditTest, RenameTrimsAndSetsOrClearsTheDescription) {
  // A limit counted in bytes would refuse this string, so accepting it shows that the 200 are
  // characters.
  const std::string two_hundred = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "è";  // 400 bytes, 200 characters
    return s;
  }();
  struct Case {
    const char* what;
    std::string new_name;
    std::optional<std::string> desc;
    CmdResult answer;
    std::string name_after;
    std::optional<std::string> desc_after;
  };
  // The cases run in order on one disk, and each starts from what the one before left. The
  // 201-character case expects two_hundred back only because the previous case stored it, so
  // moving a row changes the expected values after it.
  const std::vector<Case> cases = {
      {"trimmed name and description", "  Foto 2024 \t", "  vacanze  ", Json(nullptr), "Foto 2024", "vacanze"},
      {"same name, new description", "Foto 2024", "estate", Json(nullptr), "Foto 2024", "estate"},
      {"200 characters", "Foto 2024", two_hundred, Json(nullptr), "Foto 2024", two_hundred},
      {"201 characters keep the old", "Foto 2024", two_hundred + "x",
       edit_error("descrizione troppo lunga (max 200 caratteri)"), "Foto 2024", two_hundred},
      {"blank description clears", "Foto 2024", "   ", Json(nullptr), "Foto 2024", std::nullopt},
      {"null clears", "Foto 2024", std::nullopt, Json(nullptr), "Foto 2024", std::nullopt},
      {"empty name", "   ", "x", edit_error("(de)serializzazione dello stato: il nome del disco non può essere vuoto"),
       "Foto 2024", std::nullopt},
      {"another disk's name", "Lavoro", "x", edit_error("disco già esistente"), "Foto 2024", std::nullopt},
  };
  // Follows the disk through its renames: Foto for the first case, Foto 2024 from the second on.
  // Refused renames leave it unchanged.
  std::string current = "Foto";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rename_disk(m.state, current, "local", c.new_name, c.desc), c.answer);
    current = c.name_after;
    ASSERT_TRUE(m.entry(current)) << current;
    EXPECT_EQ(description(current), c.desc_after);
  }
  // The old name is gone, so the rename moved the entry and did not copy it. Lavoro survives the
  // refused attempt to take its name.
  EXPECT_FALSE(m.entry("Foto"));
  EXPECT_TRUE(m.entry("Lavoro"));
  EXPECT_EQ(rename_disk(m.state, "Nessuno", "local", "Altro", std::nullopt), edit_error("disco non trovato"));
}

TEST_F(DiskEditTest, RenameRefusesAnOpenDiskAndNeedsItsDataSpace) {
  hold_open("local", "Foto");
  // The same name in the other space is another disk.
  hold_open("cloud", "Lavoro");
  EXPECT_EQ(rename_disk(m.state, "Foto", "local", "Nuovo", "d"),
            edit_error("Chiudi il disco prima di rinominarlo o modificarne la descrizione."));
  EXPECT_TRUE(m.entry("Foto"));
  EXPECT_EQ(description("Foto"), std::nullopt);
  // Goes through although cloud/Lavoro is open, because the check looks for the pair of space and
  // name, and local/Lavoro is closed.
  EXPECT_EQ(rename_disk(m.state, "Lavoro", "local", "Ufficio", "d"), Json(nullptr));
  EXPECT_TRUE(m.entry("Ufficio"));
  // There is no cloud connection here either, yet the answer is about the open disk: that check
  // comes before the one for the data space. The next call names a disk that is not open in the
  // cloud space and gets the connection refusal.
  EXPECT_EQ(rename_disk(m.state, "Lavoro", "cloud", "X", std::nullopt),
            edit_error("Chiudi il disco prima di rinominarlo o modificarne la descrizione."));
  EXPECT_EQ(rename_disk(m.state, "Foto", "cloud", "X", std::nullopt), edit_error("Non connesso a un account Velmora."));
  {
    std::lock_guard lock(m.state.disks_mutex);
    m.state.open_disks.clear();
  }
  ASSERT_TRUE(logout(m.state));
  EXPECT_EQ(rename_disk(m.state, "Foto", "local", "X", std::nullopt), edit_error("Non autenticato."));
}

TEST_F(DiskEditTest, ConversionNeedsAnOpenDiskAndClearsTheFlagOnlyOnSuccess) {
  EXPECT_EQ(convert_disk_format(m.state, "Foto", "local"),
            edit_error("Apri il disco per convertirlo (la conversione riscrive il suo stato)."));
  int conversions = 0;
  {
    std::lock_guard lock(m.state.disks_mutex);
    m.state.open_disks.emplace(DiskKey{"local", "Foto"}, std::make_unique<StandInDisk>(std::nullopt, &conversions));
    m.state.open_disks.emplace(DiskKey{"local", "Lavoro"},
                               std::make_unique<StandInDisk>("fs: scrittura non riuscita", &conversions));
    // Both disks start out flagged, so the set afterwards shows which conversion removed its own
    // entry.
    m.state.legacy_format_disks = {{"local", "Foto"}, {"local", "Lavoro"}};
  }
  // The text from convert_format comes back unchanged as the refusal of the command.
  EXPECT_EQ(convert_disk_format(m.state, "Lavoro", "local"), edit_error("fs: scrittura non riuscita"));
  EXPECT_EQ(convert_disk_format(m.state, "Foto", "local"), Json(nullptr));
  EXPECT_EQ(conversions, 2);
  {
    std::lock_guard lock(m.state.disks_mutex);
    // Only the successful disk left the set; Lavoro stays flagged and can be converted later.
    EXPECT_EQ(m.state.legacy_format_disks, (std::set<DiskKey>{{"local", "Lavoro"}}));
    m.state.open_disks.clear();
  }
  const std::string log = read_all(m.dir.path() / "diag.log");
  EXPECT_NE(log.find("formato.convertito name=Foto space=local"), std::string::npos) << log;
  // A failed conversion writes no line with its disk's name, so the log names converted disks
  // only.
  EXPECT_EQ(log.find("name=Lavoro"), std::string::npos) << log;
}

TEST_F(DiskEditTest, ConversionOfAMountedDiskInTheCurrentFormatSucceedsAndKeepsItMounted) {
  ASSERT_TRUE(velmora::testing::fuse_usable());
  ASSERT_EQ(mount_disk(m.state, "Foto", "V:", "local"), Json(false));
  ASSERT_TRUE(write_file(m.drive_folder('V') / "a.txt", "prima"));
  EXPECT_EQ(convert_disk_format(m.state, "Foto", "local"), Json(nullptr));
  EXPECT_TRUE(winfsp::is_active_mount_point(m.drive_folder('V')));
  EXPECT_EQ(read_all(m.drive_folder('V') / "a.txt"), "prima");
  ASSERT_TRUE(m.writes_settled("Foto"));
  ASSERT_EQ(unmount_disk(m.state, "Foto", "local"), Json(nullptr));
}

TEST_F(DiskEditTest, ReconnectRefusals) {
  m.add_entry("Dav", {BackendConfig{BackendConfig::WebDav{"https://dav.example/velmora", "u", "p"}}});
  m.add_entry("GDrive", {BackendConfig{BackendConfig::Gdrive{"vecchio"}}});
  // The comparison is exact, and this command's wording differs from the "disco non trovato" of
  // rename_disk in capital and full stop.
  EXPECT_EQ(reconnect_byo_disk(m.state, "Nessuno", "local"), edit_error("Disco non trovato."));
  EXPECT_EQ(reconnect_byo_disk(m.state, "Dav", "local"),
            edit_error("Questo disco non usa un provider OAuth (Dropbox/Google Drive/OneDrive)."));
  EXPECT_EQ(reconnect_byo_disk(m.state, "Foto", "local"),
            edit_error("Questo disco non usa un provider OAuth (Dropbox/Google Drive/OneDrive)."));
  // A Dropbox link of this run does not serve a Google Drive disk.
  m.state.session.dropbox_token = "rt-dropbox";
  EXPECT_EQ(reconnect_byo_disk(m.state, "GDrive", "local"),
            edit_error("Collega prima l'account Google Drive, poi riconnetti."));
  EXPECT_EQ(reconnect_byo_disk(m.state, "GDrive", "cloud"), edit_error("Non connesso a un account Velmora."));
  // None of the refusals above touched the stored token. The test for a missing token makes that
  // case fail as an empty string instead of dereferencing nothing.
  EXPECT_EQ(m.entry("GDrive")->backends[0].refresh_token() ? *m.entry("GDrive")->backends[0].refresh_token() : "",
            "vecchio");

  // A closed disk only takes the token; it is not mounted.
  m.state.session.gdrive_token = "rt-nuovo";
  // Null is the answer for a closed disk; a mounted one, which is remounted, answers false as
  // mount_disk does.
  EXPECT_EQ(reconnect_byo_disk(m.state, "GDrive", "local"), Json(nullptr));
  EXPECT_EQ(*m.entry("GDrive")->backends[0].refresh_token(), "rt-nuovo");
  std::lock_guard lock(m.state.disks_mutex);
  EXPECT_TRUE(m.state.open_disks.empty());
}

TEST(OAuthProviderOf, TheFirstOAuthBackendInListOrder) {
  const BackendConfig s3{BackendConfig::S3{"https://s3.example", "eu", "b", "a", "s"}};
  const BackendConfig dav{BackendConfig::WebDav{"https://dav.example", "u", "p"}};
  const BackendConfig drop{BackendConfig::Dropbox{"t"}};
  const BackendConfig one{BackendConfig::OneDrive{"t"}};
  EXPECT_EQ(oauth_provider_of({}), std::nullopt);
  EXPECT_EQ(oauth_provider_of({s3, dav}), std::nullopt);
  // Position in the list decides, not a ranking of providers: OneDrive wins here because it stands
  // before Dropbox, and the next line swaps the outcome.
  EXPECT_EQ(oauth_provider_of({s3, one, drop}), OAuthProvider::OneDrive);
  EXPECT_EQ(oauth_provider_of({drop, one}), OAuthProvider::Dropbox);
}

// A Dropbox disk whose first grant was revoked: the account is linked again,
// the disk takes the new token and comes back on its letter with every file.
TEST(ReconnectMounted, RemountsOnTheSameLetterAndEveryFileReadsBack) {
  ASSERT_TRUE(velmora::testing::fuse_usable());
  velmora::testing::FakeDropbox dropbox;
  // Read by the store when the disk opens; set before any thread starts.
  ::setenv("VELMORA_DROPBOX_API_HOST", dropbox.base_url().c_str(), 1);
  ::setenv("VELMORA_DROPBOX_CONTENT_HOST", dropbox.base_url().c_str(), 1);
  ::setenv("VELMORA_DROPBOX_WEB_HOST", dropbox.base_url().c_str(), 1);
  ::setenv("VELMORA_DROPBOX_APP_KEY", "velmora-test", 1);
  dropbox.oauth().accept_refresh_token("rt-primo");

  // Declared after the fake service, so it is destroyed first and the service still answers while
  // the machine shuts down.
  Machine m;
  ASSERT_TRUE(create_account_cmd(m.state, kPassword));
  {
    // The lock covers only the direct use of the session and is released before mount_disk runs.
    std::lock_guard lock(m.state.session_mutex);
    auto made = create_disk_entry(*m.state.session.local, "Cassetta",
                                  {BackendConfig{BackendConfig::Dropbox{"rt-primo"}}}, 1, 0, DiskMode::Cached);
    ASSERT_TRUE(made) << made.error().display();
  }
  ASSERT_EQ(mount_disk(m.state, "Cassetta", "W:", "local"), Json(false));
  const fs::path w = m.drive_folder('W');
  std::string big(300 * 1024, '\0');
  // The i / 7 term stretches the repeat of the pattern from 256 to 896 bytes. Byte 7, for example,
  // is 7 * 131 + 1 = 918, stored as 918 mod 256 = 150.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + i / 7);
  ASSERT_TRUE(write_file(w / "grande.bin", big));
  ASSERT_EQ(::mkdir((w / "cartella").c_str(), 0700), 0);
  ASSERT_TRUE(write_file(w / "cartella" / "nota.txt", "ciao"));
  // Everything written so far has reached the store under the first grant.
  ASSERT_TRUE(m.writes_settled("Cassetta"));
  ASSERT_TRUE(eventually([&] {
    // Taken anew for each poll, so the mutex is free between polls while the uploads drain.
    std::lock_guard lock(m.state.disks_mutex);
    return m.state.open_disks.at({"local", "Cassetta"})->pending_uploads() == 0;
  }));

  // The provider revokes the first grant; the user links the account again.
  dropbox.oauth().revoke("rt-primo");
  dropbox.oauth().accept_refresh_token("rt-secondo");
  {
    // Setting the session token directly takes the place of the linking flow; reconnect_byo_disk
    // picks it up from there.
    std::lock_guard lock(m.state.session_mutex);
    m.state.session.dropbox_token = "rt-secondo";
  }
  ASSERT_EQ(reconnect_byo_disk(m.state, "Cassetta", "local"), Json(false));
  EXPECT_TRUE(winfsp::is_active_mount_point(w));
  {
    std::lock_guard lock(m.state.disks_mutex);
    ASSERT_TRUE(m.state.open_disks.contains({"local", "Cassetta"}));
    // The command was given no letter, so W: can only have come from the disk that was open.
    EXPECT_EQ(m.state.open_disks.at({"local", "Cassetta"})->drive(), "W:");
  }
  EXPECT_EQ(*m.entry("Cassetta")->backends[0].refresh_token(), "rt-secondo");
  EXPECT_EQ(read_all(w / "grande.bin"), big);
  EXPECT_EQ(read_all(w / "cartella" / "nota.txt"), "ciao");

  // The new grant carries new writes too, across a close and a new mount.
  ASSERT_TRUE(write_file(w / "dopo.txt", "riconnesso"));
  ASSERT_TRUE(m.writes_settled("Cassetta"));
  auto closed = unmount_disk(m.state, "Cassetta", "local");
  ASSERT_EQ(closed, Json(nullptr)) << closed.error();
  EXPECT_FALSE(winfsp::is_active_mount_point(w));
  // A different letter from before, so the files are read through a new mount folder and not
  // through what was left of the old one.
  ASSERT_EQ(mount_disk(m.state, "Cassetta", "X:", "local"), Json(false));
  const fs::path x = m.drive_folder('X');
  EXPECT_EQ(read_all(x / "dopo.txt"), "riconnesso");
  EXPECT_EQ(read_all(x / "grande.bin"), big);
  ASSERT_TRUE(m.writes_settled("Cassetta"));
  ASSERT_EQ(unmount_disk(m.state, "Cassetta", "local"), Json(nullptr));
}


// False covers three cases: the listing failed, the name is not in it, or the entry has no
// needs_reauth field. The first entry with the name decides, whatever its data space.
bool reports_needs_reauth(ShellState& state, const std::string& name) {
  auto listed = list_disks(state);
  if (!listed) return false;
  for (const Json& d : *listed)
    if (d.at("name") == name) return d.value("needs_reauth", false);
  return false;
}

// The provider revokes a mounted Dropbox disk's grant: a file written after
// that stays staged, and the disk says it needs the account linked again.
TEST(RevokedGrant, AMountedDiskWithAStagedChunkReportsItNeedsReauth) {
  ASSERT_TRUE(velmora::testing::fuse_usable());
  velmora::testing::FakeDropbox dropbox;
  ::setenv("VELMORA_DROPBOX_API_HOST", dropbox.base_url().c_str(), 1);
  ::setenv("VELMORA_DROPBOX_CONTENT_HOST", dropbox.base_url().c_str(), 1);
  ::setenv("VELMORA_DROPBOX_WEB_HOST", dropbox.base_url().c_str(), 1);
  ::setenv("VELMORA_DROPBOX_APP_KEY", "velmora-test", 1);
  dropbox.oauth().accept_refresh_token("rt-primo");

  Machine m;
  ASSERT_TRUE(create_account_cmd(m.state, kPassword));
  {
    std::lock_guard lock(m.state.session_mutex);
    // Chunks stage in a local cache and go up from the drive's worker, as on
    // a cloud-space disk.
    m.state.session.local->set_l2_cache(m.dir.path() / "cache", 64ull << 20);
    // Set together with the cache before the disk is created and mounted.
    m.state.session.local->set_pending_root(m.dir.path() / "pending");
    auto made = create_disk_entry(*m.state.session.local, "Cassetta",
                                  {BackendConfig{BackendConfig::Dropbox{"rt-primo"}}}, 1, 0, DiskMode::Cached);
    ASSERT_TRUE(made) << made.error().display();
  }
  ASSERT_EQ(mount_disk(m.state, "Cassetta", "W:", "local"), Json(false));
  const fs::path w = m.drive_folder('W');
  // Locks on every call, so it must not be called with disks_mutex held. at() throws if the disk
  // has left the map.
  const auto pending = [&] {
    std::lock_guard lock(m.state.disks_mutex);
    return m.state.open_disks.at({"local", "Cassetta"})->pending_uploads();
  };
  ASSERT_TRUE(write_file(w / "prima.txt", "prima"));
  ASSERT_TRUE(m.writes_settled("Cassetta"));
  // Starting from zero means that whatever is pending later comes from writes made after the
  // revocation.
  ASSERT_TRUE(eventually([&] { return pending() == 0; }));
  const std::size_t stored = dropbox.files().size();
  EXPECT_FALSE(reports_needs_reauth(m.state, "Cassetta"));

  dropbox.oauth().revoke("rt-primo");
  // Revoking the refresh token alone could leave an access token already handed out in use.
  // Expiring those too forces a refresh, which the revoked grant refuses.
  dropbox.oauth().expire_access_tokens();
  std::string after(120 * 1024, '\0');
  // Byte 32, for example, is 32 * 197 + 1 + 11 = 6316, stored as 6316 mod 256 = 172.
  for (std::size_t i = 0; i < after.size(); ++i) after[i] = static_cast<char>(i * 197 + (i >> 5) + 11);
  // The write succeeds although the provider now refuses, because the content is staged locally
  // first.
  ASSERT_TRUE(write_file(w / "dopo.bin", after));
  ASSERT_TRUE(m.writes_settled("Cassetta"));
  // Polled, since the refusal only shows once the drive's worker has tried to upload.
  EXPECT_TRUE(eventually([&] { return reports_needs_reauth(m.state, "Cassetta"); }));
  EXPECT_GT(pending(), 0u);
  // The same number of files as before the revocation: nothing of dopo.bin reached the provider.
  EXPECT_EQ(dropbox.files().size(), stored);
  // With nothing new at the provider, these bytes can only come from this machine, so a staged
  // file stays readable.
  EXPECT_EQ(read_all(w / "dopo.bin"), after);
}

}  // namespace
}  // namespace velmora::commands
