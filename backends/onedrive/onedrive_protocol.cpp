#include "backends/onedrive/onedrive_protocol.hpp"

namespace velmora {

StorageResult<OneDriveConfig> OneDriveConfig::from_environment() {
  OneDriveConfig c;
  auto login = oauth::base_address(
      oauth::env_or("VELMORA_ONEDRIVE_LOGIN_HOST", "login.microsoftonline.com"));
  if (!login) return std::unexpected(login.error());
  auto graph =
      oauth::base_address(oauth::env_or("VELMORA_ONEDRIVE_GRAPH_HOST", "graph.microsoft.com"));
  if (!graph) return std::unexpected(graph.error());
  c.login_base = *login;
  c.graph_host = *graph;
  c.client_id = oauth::env_or("VELMORA_ONEDRIVE_CLIENT_ID", "");
  return c;
}

std::string onedrive_authorize_url(const OneDriveConfig& config, std::string_view client_id,
                                   std::string_view challenge, std::string_view redirect_uri) {
  return config.login_base + std::string(kMsAuthorizePath) +
         "?client_id=" + oauth::encode_query(client_id) +
         "&response_type=code&redirect_uri=" + oauth::encode_query(redirect_uri) +
         "&scope=" + oauth::encode_query(kOneDriveScope) +
         "&code_challenge=" + oauth::encode_query(challenge) +
         "&code_challenge_method=S256&prompt=select_account&response_mode=query";
}

oauth::FormFields onedrive_refresh_form(std::string_view refresh_token,
                                        std::string_view client_id) {
  return {{"grant_type", "refresh_token"},
          {"refresh_token", std::string(refresh_token)},
          {"client_id", std::string(client_id)},
          {"scope", std::string(kOneDriveScope)}};
}

oauth::FormFields onedrive_exchange_form(std::string_view client_id, std::string_view code,
                                         std::string_view verifier, std::string_view redirect_uri) {
  return {{"code", std::string(code)},
          {"grant_type", "authorization_code"},
          {"client_id", std::string(client_id)},
          {"code_verifier", std::string(verifier)},
          {"redirect_uri", std::string(redirect_uri)},
          {"scope", std::string(kOneDriveScope)}};
}

const oauth::RefreshRules& onedrive_refresh_rules() {
  static const oauth::RefreshRules rules{
      "Microsoft", {"AADSTS50173", "AADSTS70000", "AADSTS700082"}, oauth::kDefaultLifetime};
  return rules;
}

const oauth::ExchangeRules& onedrive_exchange_rules() {
  static const oauth::ExchangeRules rules{
      "scambio codice Microsoft: ",
      "Microsoft non ha restituito un refresh token (serve lo scope offline_access)"};
  return rules;
}

StorageError onedrive_missing_refresh_token() {
  return StorageError::backend(onedrive_exchange_rules().missing_refresh_token);
}

std::string_view onedrive_trim(std::string_view key) {
  while (!key.empty() && key.front() == '/') key.remove_prefix(1);
  while (!key.empty() && key.back() == '/') key.remove_suffix(1);
  return key;
}

std::string onedrive_item_url(std::string_view graph_base, std::string_view key,
                              std::string_view suffix) {
  const std::string_view trimmed = onedrive_trim(key);
  if (trimmed.empty()) {
    return std::string(graph_base) + "/me/drive/special/approot/" + std::string(suffix);
  }
  return std::string(graph_base) + "/me/drive/special/approot:/" + oauth::encode_path(trimmed) +
         ":/" + std::string(suffix);
}

std::string onedrive_delete_url(std::string_view graph_base, std::string_view key) {
  return std::string(graph_base) + "/me/drive/special/approot:/" +
         oauth::encode_path(onedrive_trim(key));
}

std::optional<OneDriveListPage> onedrive_parse_list_page(std::string_view body) {
  const nlohmann::json doc = oauth::parse_or_discarded(body);
  const nlohmann::json* value = oauth::member(doc, {"value"});
  if (!value || !value->is_array()) return std::nullopt;
  OneDriveListPage page;
  for (const auto& child : *value) {
    const nlohmann::json* name = oauth::member(child, {"name"});
    if (!name || !name->is_string()) continue;
    const nlohmann::json* folder = oauth::member(child, {"folder"});
    page.entries.push_back({name->get<std::string>(), folder && !folder->is_null()});
  }
  const nlohmann::json* next = oauth::member(doc, {"@odata.nextLink"});
  if (next && next->is_string()) page.next_link = next->get<std::string>();
  return page;
}

std::optional<std::string> onedrive_owner_label(std::string_view body) {
  return oauth::first_string(body, {{"owner", "user", "displayName"},
                                    {"owner", "user", "email"},
                                    {"owner", "user", "userPrincipalName"}});
}

std::string onedrive_content_range(std::uint64_t offset, std::uint64_t end, std::uint64_t total) {
  return "bytes " + std::to_string(offset) + "-" + std::to_string(end - 1) + "/" +
         std::to_string(total);
}

}  // namespace velmora
