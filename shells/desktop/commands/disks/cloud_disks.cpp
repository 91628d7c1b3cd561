/*
 * Builds the chunk stores behind a disk's backend descriptions and creates new disks in the cloud
 * data space. A Core holds the factory and asks it for stores; a visit over the config picks the
 * matching build overload, and the OAuth overloads also wire up a callback that reports token
 * rotations. The two create commands check the name first, then take the sign-in lock, require an
 * online cloud connection and record the disk through create_disk_entry. The local space opens
 * over the same factory, with neither a session nor object lock.
 */
#include "shells/desktop/commands/disks/cloud_disks.hpp"

#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include "backends/dropbox/dropbox_store.hpp"
#include "backends/gdrive/gdrive_store.hpp"
#include "backends/onedrive/onedrive_store.hpp"
#include "backends/s3/s3_store.hpp"
#include "backends/webdav/webdav_store.hpp"
#include "cloud/managed_stores.hpp"
#include "core/catalog/lifecycle.hpp"
#include "shells/desktop/commands/disks/disks.hpp"
#include "storage/offline_store.hpp"
#include "types/result.hpp"
#include "types/text.hpp"

namespace velmora::commands {

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Turns a provider's own pointer type into the common store pointer and a storage error into a
// core error, so the build overloads can share one return type.
template <class T>
CoreResult<ObjectStorePtr> as_store(StorageResult<std::shared_ptr<T>> made) {
  if (!made) return std::unexpected(CoreError(made.error()));
  return ObjectStorePtr(std::move(*made));
}

// The store follows the provider's rotations in memory; the handler hands
// each one on with the token it replaces, so the entry is found by the token
// it holds.
oauth::StoreSettings oauth_settings(const BackendConfig& config, const std::optional<DiskId>& disk,
                                    const ProviderSettings& providers) {
  oauth::StoreSettings s;
  s.refresh_token = *config.refresh_token();
  s.name = config.oauth_store_name();
  // The callback needs an entry to report to and a sink to call. Without either one the store
  // still follows rotations, but nobody outside it hears of them.
  if (disk && providers.token_rotated) {
    // Lives behind a shared pointer because std::function copies its callable and a mutex cannot
    // be copied; all copies of the callback see the same last token.
    struct Last {
      std::mutex mutex;
      std::string token;
    };
    auto last = std::make_shared<Last>();
    last->token = s.refresh_token;
    // The sink is captured by value, as the settings passed in by reference may be gone when the
    // store calls back. Starting from token A, a rotation to B calls sink(id, A, B), and a later
    // one to C calls sink(id, B, C).
    s.on_refresh_token_rotated = [last, id = *disk, sink = providers.token_rotated](const std::string& fresh) {
      std::string old;
      {
        std::lock_guard lock(last->mutex);
        // A repeated report of the token already held is dropped, so the sink never gets an old
        // and a new token that are equal.
        if (last->token == fresh) return;
        old = std::exchange(last->token, fresh);
      }
      // Called after the inner lock is released, so a slow sink, or one that waits for another
      // lock, does not hold up a second rotation on this mutex.
      sink(id, old, fresh);
    };
  }
  return s;
}

// Maps a backend description to a store by overload: each alternative of the config's variant has
// its own build method, and an alternative without one fails to compile. The methods are const and
// change none of the fields.
class ShellBackendFactory final : public BackendFactory {
 public:
  ShellBackendFactory(ObjectStorePtr local, std::optional<std::uint32_t> lock_days,
                      std::shared_ptr<cloud::CpSession> session, ProviderSettings providers)
      : local_(std::move(local)), lock_days_(lock_days), session_(std::move(session)),
        providers_(std::move(providers)) {}

  // Without a disk id the OAuth stores are built with no rotation callback, since there is no
  // catalog entry to update.
  CoreResult<ObjectStorePtr> make_backend(const BackendConfig& config) const override {
    return std::visit([&](const auto& v) { return build(config, v, std::nullopt); }, config.value);
  }
  // The disk id matters to the OAuth overloads alone; the others ignore it.
  CoreResult<ObjectStorePtr> make_disk_backend(const BackendConfig& config, const DiskId& disk) const override {
    return std::visit([&](const auto& v) { return build(config, v, disk); }, config.value);
  }

 private:
  using Disk = std::optional<DiskId>;
  // Hands out the shared store itself, so the disks of this factory with a Local backend work on
  // one store.
  CoreResult<ObjectStorePtr> build(const BackendConfig&, const BackendConfig::Local&, const Disk&) const { return local_; }
  CoreResult<ObjectStorePtr> build(const BackendConfig&, const BackendConfig::Velmora&, const Disk&) const {
    // With no session an offline store stands in, so the build still succeeds and a disk's set of
    // stores stays complete.
    if (!session_) return ObjectStorePtr(OfflineStore::create("velmora"));
    return ObjectStorePtr(std::make_shared<cloud::RestChunkStore>(*session_));
  }
  CoreResult<ObjectStorePtr> build(const BackendConfig&, const BackendConfig::S3& v, const Disk&) const {
    // Named by endpoint and bucket as stored: fragments find their store by it.
    std::string name = "s3:" + v.endpoint + "/" + v.bucket;
    // Tests whether a value is present, not its size: a set value of 0 still takes the object lock
    // path.
    if (lock_days_)
      return as_store(S3Store::create_with_object_lock(std::move(name), v.bucket, v.endpoint, v.region, v.access,
                                                       v.secret, *lock_days_));
    return as_store(S3Store::create(std::move(name), v.bucket, v.endpoint, v.region, v.access, v.secret));
  }
  CoreResult<ObjectStorePtr> build(const BackendConfig&, const BackendConfig::WebDav& v, const Disk&) const {
    return as_store(WebDavStore::create("webdav:" + v.base_url, v.base_url, v.username, v.password));
  }
  // The registration is asked for at each build, so a missing one surfaces here as a core error
  // and not when the factory is made. The other two OAuth overloads work the same way.
  CoreResult<ObjectStorePtr> build(const BackendConfig& c, const BackendConfig::Dropbox&, const Disk& disk) const {
    auto app = providers_.dropbox();
    if (!app) return std::unexpected(CoreError(app.error()));
    return as_store(DropboxStore::create(std::move(*app), oauth_settings(c, disk, providers_)));
  }
  CoreResult<ObjectStorePtr> build(const BackendConfig& c, const BackendConfig::Gdrive&, const Disk& disk) const {
    auto app = providers_.gdrive();
    if (!app) return std::unexpected(CoreError(app.error()));
    return as_store(GdriveStore::create(std::move(*app), oauth_settings(c, disk, providers_)));
  }
  CoreResult<ObjectStorePtr> build(const BackendConfig& c, const BackendConfig::OneDrive&, const Disk& disk) const {
    auto app = providers_.onedrive();
    if (!app) return std::unexpected(CoreError(app.error()));
    return as_store(OneDriveStore::create(std::move(*app), oauth_settings(c, disk, providers_)));
  }

  ObjectStorePtr local_;
  // Empty means S3 stores are created without object lock.
  std::optional<std::uint32_t> lock_days_;
  // Null for the local space, see open_local_space.
  std::shared_ptr<cloud::CpSession> session_;
  ProviderSettings providers_;
};

constexpr std::string_view kEmptyName = "Il nome del disco non può essere vuoto.";
constexpr std::string_view kOfflineCreate = "Offline: non puoi creare dischi. Riconnettiti quando torni online.";

DiskMode mode_of(bool ephemeral) { return ephemeral ? DiskMode::Ephemeral : DiskMode::Cached; }

}  // namespace

BackendFactoryPtr new_backend_factory(ObjectStorePtr local_store, std::optional<std::uint32_t> object_lock_days,
                                      std::shared_ptr<cloud::CpSession> session, ProviderSettings providers) {
  return std::make_shared<ShellBackendFactory>(std::move(local_store), object_lock_days, std::move(session),
                                               std::move(providers));
}

Result<BackendConfig, std::string> backend_config_from_dto(const shell::BackendDto& dto,
                                                                   const Session& session) {
  using R = Result<BackendConfig, std::string>;
  // Refuses an empty token with a text naming the provider, so the config is only built around a
  // token that was really linked.
  const auto linked = [](const std::string& token, std::string_view provider, auto make) -> R {
    if (token.empty()) return fail("Collega prima l'account " + std::string(provider) + ", poi crea il disco.");
    return make(token);
  };
  return std::visit(
      [&](const auto& v) -> R {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, shell::S3BackendDto>) {
          return BackendConfig{BackendConfig::S3{v.endpoint, v.region, v.bucket, v.access, v.secret}};
        } else if constexpr (std::is_same_v<T, shell::WebDavBackendDto>) {
          return BackendConfig{BackendConfig::WebDav{v.base_url, v.username, v.password}};
        } else if constexpr (std::is_same_v<T, shell::DropboxBackendDto>) {
          return linked(session.dropbox_token, "Dropbox",
                        [](const std::string& t) { return R(BackendConfig{BackendConfig::Dropbox{t}}); });
        } else if constexpr (std::is_same_v<T, shell::GdriveBackendDto>) {
          return linked(session.gdrive_token, "Google Drive",
                        [](const std::string& t) { return R(BackendConfig{BackendConfig::Gdrive{t}}); });
        } else {
          // This last branch takes whatever alternative is left. A new kind added to the variant
          // would land here as OneDrive unless it gets its own branch above.
          return linked(session.onedrive_token, "OneDrive",
                        [](const std::string& t) { return R(BackendConfig{BackendConfig::OneDrive{t}}); });
        }
      },
      dto);
}

std::optional<std::string> check_single_provider(std::size_t backends, std::uint8_t parity) {
  // One backend with parity 0 passes; 2 with 0, 1 with 1, and an empty list are all refused.
  if (backends == 1 && parity == 0) return std::nullopt;
  return std::string(kSingleProviderText);
}

CmdResult create_velmora_disk(ShellState& state, const std::string& name, bool ephemeral) {
  if (trim_white_space(name).empty()) return fail(kEmptyName);
  if (auto fault = disk_name_fault(name)) return fail(*fault);
  // Held until the entry is stored, because the Core used below belongs to the session and a
  // sign-out could otherwise free it.
  std::lock_guard lock(state.session_mutex);
  const auto& cloud = state.session.cloud;
  if (!cloud) return fail("Connettiti a un account Velmora per creare un disco Velmora.");
  if (!cloud->online) return fail(kOfflineCreate);
  const Core& core = *cloud->core;
  // One data part and no parity, matching the single backend in the list.
  auto created = create_disk_entry(core, name, {BackendConfig{BackendConfig::Velmora{}}}, 1, 0, mode_of(ephemeral));
  if (!created) return fail(creation_error_text(core, name, created.error()));
  return Json(nullptr);
}

CmdResult create_byo_disk(ShellState& state, const std::string& name, const std::vector<shell::BackendDto>& backends,
                          std::uint8_t data, std::uint8_t parity, bool ephemeral) {
  if (trim_white_space(name).empty()) return fail(kEmptyName);
  if (auto fault = disk_name_fault(name)) return fail(*fault);
  // Checked here because check_single_provider looks at the backend count and the parity, not at
  // the data count.
  if (data == 0) return fail("Parametri di ridondanza non validi.");
  if (auto refused = check_single_provider(backends.size(), parity)) return fail(*refused);
  // Taken before the conversion, which reads the linked tokens from the session, and kept through
  // the creation, so both see the same sign-in.
  std::lock_guard lock(state.session_mutex);
  std::vector<BackendConfig> configs;
  for (const shell::BackendDto& dto : backends) {
    auto config = backend_config_from_dto(dto, state.session);
    // The first description that cannot be converted ends the command, before anything is written
    // to the catalog.
    if (!config) return fail(config.error());
    configs.push_back(std::move(*config));
  }
  const auto& cloud = state.session.cloud;
  if (!cloud) return fail("Connettiti a un account Velmora per creare un disco su cloud.");
  if (!cloud->online) return fail(kOfflineCreate);
  const Core& core = *cloud->core;
  auto created = create_disk_entry(core, name, std::move(configs), data, parity, mode_of(ephemeral));
  if (!created) return fail(creation_error_text(core, name, created.error()));
  return Json(nullptr);
}

Core open_local_space(std::shared_ptr<const SecretBytes> key, BlobStorePtr meta, ObjectStorePtr chunks) {
  // The chunk store is copied here, not moved, because the factory below needs it too: the Core
  // and its Local backends then share one store.
  Core core(std::move(key), std::move(meta), chunks);
  core.set_default_ec(1, 0);
  // The null session makes a Velmora backend resolve to the offline store, and the default
  // provider settings leave token rotations unreported.
  core.set_backend_factory(new_backend_factory(std::move(chunks), std::nullopt, nullptr));
  return core;
}

}  // namespace velmora::commands
