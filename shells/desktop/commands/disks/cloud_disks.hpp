#pragma once

// Disks of the cloud data space: the backend factory every data space's Core
// uses to build the chunk stores of a disk's backends, the conversion of the
// page's storage descriptions, and the two commands that create a disk on the
// vendor's storage or on storage the user brings.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/dropbox/dropbox_protocol.hpp"
#include "backends/gdrive/gdrive_protocol.hpp"
#include "backends/onedrive/onedrive_protocol.hpp"
#include "shells/desktop/dispatch/backend_dto.hpp"
#include "shells/desktop/state/app_state.hpp"
#include "types/result.hpp"

namespace velmora::commands {

// Where the OAuth stores find the application's registration with each
// provider; the program reads them from the environment.
struct ProviderSettings {
  std::function<StorageResult<DropboxConfig>()> dropbox = [] { return DropboxConfig::from_environment(); };
  std::function<StorageResult<GdriveConfig>()> gdrive = [] { return GdriveConfig::from_environment(); };
  std::function<StorageResult<OneDriveConfig>()> onedrive = [] { return OneDriveConfig::from_environment(); };
  // A provider rotated the refresh token of a backend of that disk: the new
  // one must reach the disk's catalog entry, or the next start refreshes with
  // the retired token. Called on the store's thread, perhaps while a command
  // holds the sign-in lock. Unset: the rotation lives for this run only.
  std::function<void(const DiskId& disk, const std::string& old_token, const std::string& new_token)> token_rotated;
};

// The factory of one data space: `local_store` answers Local, the session (when
// present) serves Velmora, and S3 stores carry object lock for
// `object_lock_days` when set. Builds a new store at every call.
BackendFactoryPtr new_backend_factory(ObjectStorePtr local_store, std::optional<std::uint32_t> object_lock_days,
                                      std::shared_ptr<cloud::CpSession> session,
                                      ProviderSettings providers = {});

// The stored description of one page description; an OAuth kind takes the
// token linked in this run. The caller holds the sign-in lock.
Result<BackendConfig, std::string> backend_config_from_dto(const shell::BackendDto& dto,
                                                                   const Session& session);

inline constexpr std::string_view kSingleProviderText =
    "In questa fase un disco BYO usa un solo provider (nessuna ridondanza).";
// Nothing when exactly one backend and no parity.
std::optional<std::string> check_single_provider(std::size_t backends, std::uint8_t parity);

CmdResult create_velmora_disk(ShellState& state, const std::string& name, bool ephemeral);
CmdResult create_byo_disk(ShellState& state, const std::string& name, const std::vector<shell::BackendDto>& backends,
                          std::uint8_t data, std::uint8_t parity, bool ephemeral);

// The local data space over the unlocked key and the folder's stores.
Core open_local_space(std::shared_ptr<const SecretBytes> key, BlobStorePtr meta, ObjectStorePtr chunks);

}  // namespace velmora::commands
