#pragma once

// Microsoft's side of the OneDrive store: hosts and application id from
// configuration, the authorize URL, the refresh and code-exchange forms, Graph
// item addressing, listing pages and the owner label. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/oauth/oauth.hpp"

namespace velmora {

inline constexpr std::string_view kMsTokenPath = "/common/oauth2/v2.0/token";
inline constexpr std::string_view kMsAuthorizePath = "/common/oauth2/v2.0/authorize";
inline constexpr std::string_view kOneDriveScope = "Files.ReadWrite.AppFolder offline_access";
// Largest content sent in one PUT; one byte more opens an upload session.
inline constexpr std::size_t kOneDriveSimpleUploadMax = 4194304;
// Every piece of an upload session but the last.
inline constexpr std::size_t kOneDriveUploadPiece = 10485760;
inline constexpr std::string_view kOneDriveSessionBody =
    R"({"item":{"@microsoft.graph.conflictBehavior":"replace"}})";

// Where the store talks to and as whom. Configuration, never code: the
// environment gives VELMORA_ONEDRIVE_CLIENT_ID, and VELMORA_ONEDRIVE_LOGIN_HOST /
// VELMORA_ONEDRIVE_GRAPH_HOST override Microsoft's public hosts.
struct OneDriveConfig {
  // The Microsoft identity platform, e.g. "https://login.microsoftonline.com".
  std::string login_base;
  // Microsoft Graph, e.g. "https://graph.microsoft.com".
  std::string graph_host;
  // The application (client) id; empty when not configured.
  std::string client_id;

  // GRAPH_BASE: the Graph host and "/v1.0".
  std::string graph_base() const { return graph_host + "/v1.0"; }
  std::string token_url() const { return login_base + std::string(kMsTokenPath); }

  static StorageResult<OneDriveConfig> from_environment();
};

std::string onedrive_authorize_url(const OneDriveConfig& config, std::string_view client_id,
                                   std::string_view challenge, std::string_view redirect_uri);
oauth::FormFields onedrive_refresh_form(std::string_view refresh_token, std::string_view client_id);
oauth::FormFields onedrive_exchange_form(std::string_view client_id, std::string_view code,
                                         std::string_view verifier, std::string_view redirect_uri);
const oauth::RefreshRules& onedrive_refresh_rules();
const oauth::ExchangeRules& onedrive_exchange_rules();
// Backend with "Microsoft non ha restituito un refresh token (serve lo scope offline_access)".
StorageError onedrive_missing_refresh_token();

// The Graph URL of the item of a key: '/' trimmed from both ends, the rest
// path-encoded; the application folder itself for an empty key.
std::string onedrive_item_url(std::string_view graph_base, std::string_view key,
                              std::string_view suffix);
// The DELETE address of a key (no suffix, no special form for an empty key).
std::string onedrive_delete_url(std::string_view graph_base, std::string_view key);
// The key with every '/' removed from both ends.
std::string_view onedrive_trim(std::string_view key);

struct OneDriveListEntry {
  std::string name;
  bool is_folder = false;
  friend bool operator==(const OneDriveListEntry&, const OneDriveListEntry&) = default;
};
struct OneDriveListPage {
  std::vector<OneDriveListEntry> entries;
  std::optional<std::string> next_link;
};
// Reads a children page. A body that is not JSON, or whose "value" is not an
// array, is not a page: nothing (the caller fails the listing rather than end it
// early). Children without a string "name" are skipped.
std::optional<OneDriveListPage> onedrive_parse_list_page(std::string_view body);

// "owner" → "user" → "displayName", else "email", else "userPrincipalName".
std::optional<std::string> onedrive_owner_label(std::string_view body);

// "bytes {first}-{last}/{total}" of the piece [offset, end).
std::string onedrive_content_range(std::uint64_t offset, std::uint64_t end, std::uint64_t total);

}  // namespace velmora
