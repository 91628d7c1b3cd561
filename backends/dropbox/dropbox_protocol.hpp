#pragma once

// Dropbox's side of the Dropbox store: hosts and app key from configuration,
// the authorize URL, the refresh and code-exchange forms, paths of keys, the
// request arguments (Dropbox-API-Arg and JSON bodies) and the reading of
// listing pages. Pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/oauth/oauth.hpp"

namespace velmora {

// Configuration, never code: VELMORA_DROPBOX_APP_KEY; VELMORA_DROPBOX_API_HOST,
// VELMORA_DROPBOX_CONTENT_HOST and VELMORA_DROPBOX_WEB_HOST override Dropbox's
// public hosts.
struct DropboxConfig {
  std::string api_base;      // "https://api.dropboxapi.com"
  std::string content_base;  // "https://content.dropboxapi.com"
  std::string web_base;      // "https://www.dropbox.com"
  std::string app_key;

  std::string token_url() const { return api_base + "/oauth2/token"; }

  static StorageResult<DropboxConfig> from_environment();
};

std::string dropbox_authorize_url(const DropboxConfig& config, std::string_view app_key,
                                  std::string_view challenge, std::string_view redirect_uri);
oauth::FormFields dropbox_refresh_form(std::string_view refresh_token, std::string_view app_key);
oauth::FormFields dropbox_exchange_form(std::string_view app_key, std::string_view code,
                                        std::string_view verifier, std::string_view redirect_uri);
const oauth::RefreshRules& dropbox_refresh_rules();
const oauth::ExchangeRules& dropbox_exchange_rules();

// "/" and the key without its leading '/'.
std::string dropbox_path(std::string_view key);
// The prefix without leading and trailing '/' (what remove_prefix names).
std::string_view dropbox_trim(std::string_view prefix);

// Compact JSON with members in byte order of their names and raw UTF-8.
std::string dropbox_path_arg(std::string_view path);     // {"path":...}
std::string dropbox_upload_arg(std::string_view path);   // mode, mute, path, strict_conflict
std::string dropbox_list_body(std::string_view folder);  // {"path":...,"recursive":true}
std::string dropbox_continue_body(std::string_view cursor);

struct DropboxListPage {
  std::vector<std::string> keys;
  std::string cursor;
  bool has_more = false;
};
// Reads a list_folder page: file entries only, path_display else path_lower,
// leading '/' removed. A body that is not a JSON object with an "entries"
// array, or that announces more pages without a cursor, is not a page: nothing.
std::optional<DropboxListPage> dropbox_parse_list_page(std::string_view body);

// "name" → "display_name", else "email".
std::optional<std::string> dropbox_label(std::string_view body);

}  // namespace velmora
