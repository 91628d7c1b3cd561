/*
 * Builds the texts that Dropbox requests carry and reads the answers back; nothing here touches
 * the network. The environment yields three checked base addresses, the builders turn plain
 * strings into URLs, forms and JSON arguments, and the page reader turns a listing answer into
 * keys. Keys and Dropbox paths are two spellings of one name: dropbox_path puts a single '/' in
 * front and the page reader takes it off again, so a listed key can be passed straight back.
 */
#include "backends/dropbox/dropbox_protocol.hpp"

#include <map>

namespace velmora {

// The first host that base_address refuses ends the call with its error. The fields are filled
// only after the three checks, so a caller gets a complete set of addresses or none.
StorageResult<DropboxConfig> DropboxConfig::from_environment() {
  DropboxConfig c;
  auto api = oauth::base_address(oauth::env_or("VELMORA_DROPBOX_API_HOST", "api.dropboxapi.com"));
  if (!api) return std::unexpected(api.error());
  auto content =
      oauth::base_address(oauth::env_or("VELMORA_DROPBOX_CONTENT_HOST", "content.dropboxapi.com"));
  if (!content) return std::unexpected(content.error());
  auto web = oauth::base_address(oauth::env_or("VELMORA_DROPBOX_WEB_HOST", "www.dropbox.com"));
  if (!web) return std::unexpected(web.error());
  c.api_base = *api;
  c.content_base = *content;
  c.web_base = *web;
  c.app_key = oauth::env_or("VELMORA_DROPBOX_APP_KEY", "");
  return c;
}

std::string dropbox_authorize_url(const DropboxConfig& config, std::string_view app_key,
                                  std::string_view challenge, std::string_view redirect_uri) {
  // token_access_type=offline makes Dropbox issue a refresh token with the code. S256 announces
  // that the challenge is a hash of the verifier, which is itself sent only later, by
  // dropbox_exchange_form.
  return config.web_base + "/oauth2/authorize?client_id=" + oauth::encode_query(app_key) +
         "&response_type=code&token_access_type=offline&code_challenge=" +
         oauth::encode_query(challenge) +
         "&code_challenge_method=S256&redirect_uri=" + oauth::encode_query(redirect_uri);
}

oauth::FormFields dropbox_refresh_form(std::string_view refresh_token, std::string_view app_key) {
  return {{"grant_type", "refresh_token"},
          {"refresh_token", std::string(refresh_token)},
          {"client_id", std::string(app_key)}};
}

oauth::FormFields dropbox_exchange_form(std::string_view app_key, std::string_view code,
                                        std::string_view verifier, std::string_view redirect_uri) {
  // OAuth wants the same redirect_uri here as in the authorize URL, and the verifier whose hash
  // was the challenge there; a mismatch in either makes the server refuse the code.
  return {{"code", std::string(code)},
          {"grant_type", "authorization_code"},
          {"client_id", std::string(app_key)},
          {"code_verifier", std::string(verifier)},
          {"redirect_uri", std::string(redirect_uri)}};
}

const oauth::RefreshRules& dropbox_refresh_rules() {
  // Built once, on the first call, and alive until the program ends, so the returned reference can
  // be kept. The lifetime applies when a token answer states none.
  static const oauth::RefreshRules rules{"Dropbox", {}, oauth::kDropboxDefaultLifetime};
  return rules;
}

const oauth::ExchangeRules& dropbox_exchange_rules() {
  static const oauth::ExchangeRules rules{
      "scambio codice Dropbox: ",
      "Dropbox non ha restituito un refresh token (serve token_access_type=offline)"};
  return rules;
}

// Any number of leading slashes becomes one: "x", "/x" and "//x" all give "/x".
std::string dropbox_path(std::string_view key) {
  while (!key.empty() && key.front() == '/') key.remove_prefix(1);
  return "/" + std::string(key);
}

// The result is a view into the caller's characters, not a copy, so it must not outlive them. A
// prefix made only of slashes comes back empty.
std::string_view dropbox_trim(std::string_view prefix) {
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  return prefix;
}

namespace {
// nlohmann::json keeps members in a std::map (byte order of names) and, with
// ensure_ascii off, writes UTF-8 raw and control characters as \b \t \n \f \r
// or \u00xx: exactly the argument form Dropbox reads.
std::string compact(const nlohmann::json& j) {
  // Invalid UTF-8 is replaced by U+FFFD; the library's default handler would throw instead.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

std::string dropbox_path_arg(std::string_view path) {
  return compact(nlohmann::json{{"path", std::string(path)}});
}

std::string dropbox_upload_arg(std::string_view path) {
  // Overwrite mode lets a repeated upload of the same key succeed, even when an earlier attempt
  // had stored the file and only its answer was lost.
  return compact(nlohmann::json{{"mode", "overwrite"},
                                {"mute", true},
                                {"path", std::string(path)},
                                {"strict_conflict", false}});
}

std::string dropbox_list_body(std::string_view folder) {
  // ordered_json writes members as inserted, so the order of these two assignments is the order on
  // the wire.
  nlohmann::ordered_json j;
  j["path"] = std::string(folder);
  j["recursive"] = true;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dropbox_continue_body(std::string_view cursor) {
  return compact(nlohmann::json{{"cursor", std::string(cursor)}});
}

std::optional<DropboxListPage> dropbox_parse_list_page(std::string_view body) {
  const nlohmann::json doc = oauth::parse_or_discarded(body);
  const nlohmann::json* entries = oauth::member(doc, {"entries"});
  if (!entries || !entries->is_array()) return std::nullopt;
  DropboxListPage page;
  for (const auto& e : *entries) {
    const nlohmann::json* tag = oauth::member(e, {".tag"});
    // Folder and deleted entries share the array with files but hold no object, so they give no
    // key.
    if (!tag || !tag->is_string() || tag->get_ref<const std::string&>() != "file") continue;
    const nlohmann::json* path = oauth::member(e, {"path_display"});
    // path_display comes first because it keeps the letter case of the name, which path_lower
    // loses.
    if (!path || !path->is_string()) path = oauth::member(e, {"path_lower"});
    if (!path || !path->is_string()) continue;
    std::string_view p = path->get_ref<const std::string&>();
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    // p points into doc, which dies on return, so the key is stored as its own string.
    page.keys.emplace_back(p);
  }
  const nlohmann::json* cursor = oauth::member(doc, {"cursor"});
  if (cursor && cursor->is_string()) page.cursor = cursor->get<std::string>();
  const nlohmann::json* more = oauth::member(doc, {"has_more"});
  // Only a JSON true announces more pages; the string "true" or the number 1 reads as false.
  page.has_more = more && more->is_boolean() && more->get<bool>();
  // More pages promised but no way to ask for them: the listing would end short.
  if (page.has_more && page.cursor.empty()) return std::nullopt;
  return page;
}

std::optional<std::string> dropbox_label(std::string_view body) {
  return oauth::first_string(body, {{"name", "display_name"}, {"email"}});
}

}  // namespace velmora
