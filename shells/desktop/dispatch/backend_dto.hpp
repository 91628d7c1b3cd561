#pragma once

// One storage description that the page sends when it creates a disk on
// brought storage, tagged by "kind".

#include <string>
#include <variant>

namespace velmora::shell {

struct S3BackendDto {
  std::string endpoint, region, bucket, access, secret;
};
struct WebDavBackendDto {
  std::string base_url, username, password;
};
struct DropboxBackendDto {};
struct GdriveBackendDto {};
struct OneDriveBackendDto {};

using BackendDto = std::variant<S3BackendDto, WebDavBackendDto, DropboxBackendDto,
                                GdriveBackendDto, OneDriveBackendDto>;

}  // namespace velmora::shell
