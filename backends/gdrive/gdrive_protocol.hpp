#pragma once

// Google's side of the Google Drive store: hosts and client credentials from
// configuration, the authorize URL, the refresh and code-exchange forms, the
// search and listing queries, the multipart upload body and the reading of
// file pages. Pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/oauth/oauth.hpp"
#include "types/bytes.hpp"

namespace velmora {

// The Drive application-data scope: an identifier, the same whatever host serves.
inline constexpr std::string_view kGdriveScope = "https://www.googleapis.com/auth/drive.appdata";
inline constexpr std::string_view kGdriveBoundary = "gdwzwtb_fngdlb_rzeecgvd_7c3d0i2o2d39";

// Configuration, never code: VELMORA_GDRIVE_CLIENT_ID and
// VELMORA_GDRIVE_CLIENT_SECRET; VELMORA_GDRIVE_API_HOST,
// VELMORA_GDRIVE_OAUTH_HOST and VELMORA_GDRIVE_ACCOUNTS_HOST override Google's
// public hosts.
struct GdriveConfig {
  std::string api_base;       // "https://www.googleapis.com"
  std::string oauth_base;     // "https://oauth2.googleapis.com"
  std::string accounts_base;  // "https://accounts.google.com"
  std::string client_id;
  std::string client_secret;

  std::string files_url() const { return api_base + "/drive/v3/files"; }
  std::string upload_url() const { return api_base + "/upload/drive/v3/files"; }
  std::string about_url() const { return api_base + "/drive/v3/about"; }
  std::string token_url() const { return oauth_base + "/token"; }
  std::string authorize_url() const { return accounts_base + "/o/oauth2/v2/auth"; }

  static StorageResult<GdriveConfig> from_environment();
};

std::string gdrive_authorize_url(const GdriveConfig& config, std::string_view client_id,
                                 std::string_view challenge, std::string_view redirect_uri);
oauth::FormFields gdrive_refresh_form(std::string_view refresh_token, std::string_view client_id,
                                      std::string_view client_secret);
oauth::FormFields gdrive_exchange_form(std::string_view client_id, std::string_view client_secret,
                                       std::string_view code, std::string_view verifier,
                                       std::string_view redirect_uri);
const oauth::RefreshRules& gdrive_refresh_rules();
const oauth::ExchangeRules& gdrive_exchange_rules();

// The name inside the search query: '\' doubled, then '\'' escaped with '\'.
std::string gdrive_escape_name(std::string_view name);
// The query pairs of the search for the files of one name. The newest file
// comes first, so that a name left twice by an interrupted upload reads its
// latest content.
oauth::FormFields gdrive_search_query(std::string_view name);
// The query pairs of one listing page (the page token from the second page on).
oauth::FormFields gdrive_list_query(const std::optional<std::string>& page_token);

// {"name":<key>,"parents":["appDataFolder"]}, compact.
std::string gdrive_metadata(std::string_view key);
// The multipart/related upload body with the fixed boundary.
Bytes gdrive_multipart_body(std::string_view metadata, ByteView bytes);
std::string gdrive_multipart_content_type();

struct GdriveListEntry {
  std::string name;
  std::string id;
  friend bool operator==(const GdriveListEntry&, const GdriveListEntry&) = default;
};
struct GdriveListPage {
  std::vector<GdriveListEntry> entries;
  std::optional<std::string> next_page_token;
};
// Reads a files page; elements without string "name" and "id" are skipped. A
// body that is not JSON, or whose "files" is not an array, is not a page: nothing.
std::optional<GdriveListPage> gdrive_parse_files_page(std::string_view body);

// 429, or 403 naming a rate-limit reason.
bool gdrive_rate_limited(int status, std::string_view body);

// "user" → "emailAddress", else "user" → "displayName".
std::optional<std::string> gdrive_label(std::string_view body);

}  // namespace velmora
