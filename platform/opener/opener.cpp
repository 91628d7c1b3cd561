/*
 * Opens local paths and web addresses with the desktop's default application. Each kind of target
 * is checked first, then one shared GIO launch turns a failure into the returned text.
 */
#include "platform/opener/opener.hpp"

#include <expected>
#include <gio/gio.h>

namespace velmora::platform::opener {

namespace {
std::expected<void, std::string> launch(const char* uri) {
  GError* err = nullptr;
  if (g_app_info_launch_default_for_uri(uri, nullptr, &err)) return {};
  // The message belongs to err, so it is copied before err is freed.
  std::string text = err ? err->message : "apertura non riuscita";
  if (err) g_error_free(err);
  return std::unexpected(text);
}
}  // namespace

std::expected<void, std::string> SystemOpener::open_path(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::unexpected("percorso non valido");
  GFile* f = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(f);
  g_object_unref(f);
  auto r = launch(uri);
  g_free(uri);
  return r;
}

std::expected<void, std::string> SystemOpener::open_url(const std::string& url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return std::unexpected("indirizzo non valido");
  return launch(url.c_str());
}

}  // namespace velmora::platform::opener
