// Reconnecting a disk's OAuth backend with a new token keeps every fragment
// reachable: the store is rebuilt from the disk's record, which keeps the name
// the store was created with (fragments find their store by that name).

#include <gtest/gtest.h>

#include <functional>

#include "backends/dropbox/dropbox_store.hpp"
#include "backends/gdrive/gdrive_store.hpp"
#include "backends/onedrive/onedrive_store.hpp"
#include "core/records/account_records.hpp"
#include "tests/fakes/fake_drives.hpp"
#include "tests/support/fake_clock.hpp"

namespace velmora {
namespace {

using testing::FakeDropbox;
using testing::FakeGoogleDrive;
using testing::FakeOneDrive;

// Builds the store of a record the way the disk does: its token and its name.
using Build = std::function<std::shared_ptr<ObjectStore>(const BackendConfig&)>;

oauth::StoreSettings settings_of(const BackendConfig& config) {
  oauth::StoreSettings s;
  s.refresh_token = *config.refresh_token();
  s.name = config.oauth_store_name();
  s.clock = std::make_shared<testing::FakeClock>();
  return s;
}

struct Provider {
  const char* label;
  BackendConfig first;
  std::function<void(const std::string& token)> accept;
  Build build;
};

TEST(OAuthReconnect, FragmentsWrittenUnderTheFirstTokenAreFoundAfterANewOne) {
  FakeOneDrive onedrive;
  FakeGoogleDrive gdrive;
  FakeDropbox dropbox;
  const std::vector<Provider> providers = {
      {"onedrive", BackendConfig::OneDrive{"first-o"},
       [&](const std::string& t) { onedrive.oauth().accept_refresh_token(t); },
       [&](const BackendConfig& c) -> std::shared_ptr<ObjectStore> {
         return *OneDriveStore::create({onedrive.base_url(), onedrive.base_url(), "app"},
                                       settings_of(c));
       }},
      {"gdrive", BackendConfig::Gdrive{"first-g"},
       [&](const std::string& t) { gdrive.oauth().accept_refresh_token(t); },
       [&](const BackendConfig& c) -> std::shared_ptr<ObjectStore> {
         return *GdriveStore::create(
             {gdrive.base_url(), gdrive.base_url(), gdrive.base_url(), "id", "secret"},
             settings_of(c));
       }},
      {"dropbox", BackendConfig::Dropbox{"first-d"},
       [&](const std::string& t) { dropbox.oauth().accept_refresh_token(t); },
       [&](const BackendConfig& c) -> std::shared_ptr<ObjectStore> {
         return *DropboxStore::create(
             {dropbox.base_url(), dropbox.base_url(), dropbox.base_url(), "key"}, settings_of(c));
       }},
  };
  for (const auto& p : providers) {
    SCOPED_TRACE(p.label);
    BackendConfig record = p.first;
    p.accept(*record.refresh_token());
    // Creation names the store and keeps the name in the record.
    record.keep_oauth_store_name();
    auto store = p.build(record);
    const std::string written_under = store->name();
    const std::vector<std::string> keys = {"disks/d/obj/1", "disks/d/obj/2", "disks/d/obj/3"};
    for (const auto& k : keys) ASSERT_TRUE(store->put(k, to_bytes("v" + k)));

    // The user links the account again: a new token.
    p.accept("second");
    const BackendConfig naive = [&] {
      BackendConfig c = p.first;
      *c.refresh_token() = "second";
      return c;
    }();
    // Named after the new token, the store would no longer be the one the
    // fragments name.
    EXPECT_NE(p.build(naive)->name(), written_under);

    record.keep_oauth_store_name();
    *record.refresh_token() = "second";
    auto rebuilt = p.build(record);
    EXPECT_EQ(rebuilt->name(), written_under);
    for (const auto& k : keys) {
      auto got = rebuilt->get(k);
      ASSERT_TRUE(got) << k << ": " << got.error().display();
      EXPECT_EQ(to_string(*got), "v" + k);
    }
  }
}

}  // namespace
}  // namespace velmora
