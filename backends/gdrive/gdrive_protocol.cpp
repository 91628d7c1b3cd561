/*
 * Builds the texts that Google Drive requests carry and reads its file listings, without touching
 * the network. Objects live in the application data folder as a flat set of files whose names are
 * the whole keys, slashes included. Drive addresses files by id, so a key is first looked up with
 * gdrive_search_query, and gdrive_parse_files_page returns each name with its id. An upload joins
 * gdrive_metadata and the content into one multipart body, whose boundary must match the content
 * type sent with it.
 */
#include "backends/gdrive/gdrive_protocol.hpp"

#include <cstring>

namespace velmora {

// Google serves the API, the token endpoint and the consent page from three hosts, each with its
// own override. The first address refused is the error returned, before any field is set.
StorageResult<GdriveConfig> GdriveConfig::from_environment() {
  GdriveConfig c;
  auto api = oauth::base_address(oauth::env_or("VELMORA_GDRIVE_API_HOST", "www.googleapis.com"));
  if (!api) return std::unexpected(api.error());
  auto token =
      oauth::base_address(oauth::env_or("VELMORA_GDRIVE_OAUTH_HOST", "oauth2.googleapis.com"));
  if (!token) return std::unexpected(token.error());
  auto accounts =
      oauth::base_address(oauth::env_or("VELMORA_GDRIVE_ACCOUNTS_HOST", "accounts.google.com"));
  if (!accounts) return std::unexpected(accounts.error());
  c.api_base = *api;
  c.oauth_base = *token;
  c.accounts_base = *accounts;
  c.client_id = oauth::env_or("VELMORA_GDRIVE_CLIENT_ID", "");
  c.client_secret = oauth::env_or("VELMORA_GDRIVE_CLIENT_SECRET", "");
  return c;
}

std::string gdrive_authorize_url(const GdriveConfig& config, std::string_view client_id,
                                 std::string_view challenge, std::string_view redirect_uri) {
  // access_type=offline asks for a refresh token. prompt=consent is needed too: without it Google
  // may leave the token out for a user who has already granted access.
  return config.authorize_url() + "?client_id=" + oauth::encode_query(client_id) +
         "&response_type=code&redirect_uri=" + oauth::encode_query(redirect_uri) +
         "&scope=" + oauth::encode_query(kGdriveScope) +
         "&code_challenge=" + oauth::encode_query(challenge) +
         "&code_challenge_method=S256&access_type=offline&prompt=consent";
}

oauth::FormFields gdrive_refresh_form(std::string_view refresh_token, std::string_view client_id,
                                      std::string_view client_secret) {
  // Google expects the client secret in this form as well as in the code exchange.
  return {{"grant_type", "refresh_token"},
          {"refresh_token", std::string(refresh_token)},
          {"client_id", std::string(client_id)},
          {"client_secret", std::string(client_secret)}};
}

oauth::FormFields gdrive_exchange_form(std::string_view client_id, std::string_view client_secret,
                                       std::string_view code, std::string_view verifier,
                                       std::string_view redirect_uri) {
  return {{"code", std::string(code)},
          {"grant_type", "authorization_code"},
          {"client_id", std::string(client_id)},
          {"client_secret", std::string(client_secret)},
          {"code_verifier", std::string(verifier)},
          {"redirect_uri", std::string(redirect_uri)}};
}

const oauth::RefreshRules& gdrive_refresh_rules() {
  // Created on first use and kept until the program ends, so callers may hold the reference.
  static const oauth::RefreshRules rules{"Google", {}, oauth::kDefaultLifetime};
  return rules;
}

const oauth::ExchangeRules& gdrive_exchange_rules() {
  static const oauth::ExchangeRules rules{
      "scambio codice Google: ",
      "Google non ha restituito un refresh token (servono access_type=offline e prompt=consent)"};
  return rules;
}

// Prepares a name for a single-quoted literal in a Drive query: it's becomes it\'s and a\b becomes
// a\\b. Unescaped, a quote in a key would end the literal and change the query.
std::string gdrive_escape_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out += c;
    }
  }
  return out;
}

// Drive allows several files with the same name in one folder, so a search may find more than one;
// the newest comes first. The name k'1 gives name = 'k\'1' followed by the folder and trash
// conditions.
oauth::FormFields gdrive_search_query(std::string_view name) {
  return {{"q", "name = '" + gdrive_escape_name(name) +
                    "' and 'appDataFolder' in parents and trashed = false"},
          {"spaces", "appDataFolder"},
          {"fields", "files(id,name)"},
          {"pageSize", "10"},
          {"orderBy", "createdTime desc"}};
}

oauth::FormFields gdrive_list_query(const std::optional<std::string>& page_token) {
  oauth::FormFields q = {{"q", "'appDataFolder' in parents and trashed = false"},
                         {"spaces", "appDataFolder"},
                         {"fields", "nextPageToken,files(id,name)"},
                         {"pageSize", "1000"}};
  // Absent for the first page. Later pages repeat the same query and add the token from the page
  // before.
  if (page_token) q.emplace_back("pageToken", *page_token);
  return q;
}

// The key becomes the file name as it stands: "disks/ab/obj/cd" is one name in the application
// folder, not a path of folders.
std::string gdrive_metadata(std::string_view key) {
  nlohmann::ordered_json j;
  j["name"] = std::string(key);
  j["parents"] = nlohmann::ordered_json::array({"appDataFolder"});
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string gdrive_multipart_content_type() {
  return "multipart/related; boundary=" + std::string(kGdriveBoundary);
}

// Lays out a delimiter, the JSON metadata, a second delimiter, the raw content and the closing
// delimiter. The CRLF in front of a delimiter belongs to it and not to the part before, so the
// stored content is exactly the given bytes.
Bytes gdrive_multipart_body(std::string_view metadata, ByteView bytes) {
  const std::string b(kGdriveBoundary);
  const std::string head = "--" + b + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n";
  const std::string middle = "\r\n--" + b + "\r\nContent-Type: application/octet-stream\r\n\r\n";
  // The two extra dashes after the boundary mark the end of the whole body.
  const std::string tail = "\r\n--" + b + "--\r\n";
  Bytes out;
  // The extra 256 bytes are room for the delimiters and part headers; the figure only spares
  // reallocations, since the vector grows if it is too small.
  out.reserve(metadata.size() + bytes.size() + 256);
  auto append = [&](std::string_view s) { out.insert(out.end(), s.begin(), s.end()); };
  append(head);
  append(metadata);
  append(middle);
  out.insert(out.end(), bytes.begin(), bytes.end());
  append(tail);
  return out;
}

std::optional<GdriveListPage> gdrive_parse_files_page(std::string_view body) {
  const nlohmann::json doc = oauth::parse_or_discarded(body);
  const nlohmann::json* files = oauth::member(doc, {"files"});
  if (!files || !files->is_array()) return std::nullopt;
  GdriveListPage page;
  for (const auto& f : *files) {
    const nlohmann::json* name = oauth::member(f, {"name"});
    const nlohmann::json* id = oauth::member(f, {"id"});
    // An entry needs both strings, as a name without an id could not be fetched or deleted; others
    // are skipped without failing the page.
    if (!name || !id || !name->is_string() || !id->is_string()) continue;
    page.entries.push_back({name->get<std::string>(), id->get<std::string>()});
  }
  const nlohmann::json* next = oauth::member(doc, {"nextPageToken"});
  // No token means this is the last page.
  if (next && next->is_string()) page.next_page_token = next->get<std::string>();
  return page;
}

// Drive also sends 403 for missing permissions, so only the named reasons count as rate limits.
// Both searches are needed: find is case-sensitive, and "userRateLimitExceeded" has a capital R
// where the second text has a small one.
bool gdrive_rate_limited(int status, std::string_view body) {
  if (status == 429) return true;
  return status == 403 && (body.find("userRateLimitExceeded") != std::string_view::npos ||
                           body.find("rateLimitExceeded") != std::string_view::npos);
}

std::optional<std::string> gdrive_label(std::string_view body) {
  // The email address is tried before the display name.
  return oauth::first_string(body, {{"user", "emailAddress"}, {"user", "displayName"}});
}

}  // namespace velmora
