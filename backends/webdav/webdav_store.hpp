#pragma once

// An ObjectStore over a folder of a WebDAV server (HTTP Basic authentication): every object
// is one file below the base address, its key the path below it.
//
// Contract:
// - Shared by many threads at once; requests run concurrently and take no lock of the
//   store. The known-folders set is behind a short mutex, never held across a request.
// - Every request runs under the store's retry policy on the store's clock (tests inject
//   one); a failed connection or a time limit is Offline at once, never retried.
// - Keys go into request URLs percent-encoded ('/' kept), so keys with blanks, '%', '?',
//   '#' or non-ASCII letters name the same file they read back as; the keys the system
//   writes (hexadecimal names, fixed words, '/') are unchanged by that.
// - The base address must be https://, or http:// towards a loopback host only: the
//   credentials must never travel in clear.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backends/http/http_client.hpp"
#include "storage/clock.hpp"
#include "storage/object_store.hpp"
#include "storage/retry.hpp"
#include "types/result.hpp"

namespace velmora {

struct WebDavEntry {
  std::string key;
  bool collection = false;
  friend bool operator==(const WebDavEntry&, const WebDavEntry&) = default;
};

// The entered base address without surrounding Unicode white space, with '/' appended
// unless it already ends in '/'.
std::string webdav_normalize_base(std::string_view url);
// The path part of a normalized base address ("/" when only scheme and host); the whole
// text when it holds no "://".
std::string webdav_base_path(std::string_view base_url);
// base_url followed by the key without its leading '/', percent-encoded ('/' kept).
std::string webdav_join_url(std::string_view base_url, std::string_view key);
// The key an href of a listing names, or none (outside the base, or the base itself).
std::optional<std::string> webdav_href_to_key(std::string_view href, std::string_view base_url,
                                              std::string_view base_path);
// Where an href of a listing points. Both sides are compared percent-decoded (so either hex
// case, decoded hrefs and absolute URLs of the base's scheme, host and port all name the
// same place); a path that lies outside the base, or that does not decode to UTF-8, is
// reported as such: a listing that met one cannot be trusted to be whole.
struct WebDavHref {
  enum class Place { Inside, Base, Outside, NotUtf8 };
  Place place = Place::Outside;
  // The key (Inside only): the decoded path below the base, without leading or trailing '/'.
  std::string key;
};
WebDavHref webdav_href_place(std::string_view href, std::string_view base_url,
                             std::string_view base_path);
// The entries of a multistatus answer in document order; a body that is not a whole,
// well-formed multistatus document is an error (its text says why), never a partial list.
Result<std::vector<WebDavEntry>, std::string> webdav_parse_multistatus(
    std::string_view body, std::string_view base_url, std::string_view base_path);
// Used bytes, and total = used + available when both read and the sum fits.
StoreUsage webdav_parse_quota(std::string_view body);
StorageError webdav_map_http_error(const http::Failure& failure);

inline constexpr std::string_view webdav_list_body =
    R"(<?xml version="1.0" encoding="utf-8"?><d:propfind xmlns:d="DAV:"><d:prop><d:resourcetype/></d:prop></d:propfind>)";
inline constexpr std::string_view webdav_quota_body =
    R"(<?xml version="1.0" encoding="utf-8"?><d:propfind xmlns:d="DAV:"><d:prop><d:quota-used-bytes/><d:quota-available-bytes/></d:prop></d:propfind>)";

class WebDavStore final : public ObjectStore {
 public:
  // Default retry policy, 30 s per request, 10 s per connection.
  static StorageResult<std::shared_ptr<WebDavStore>> create(std::string id,
                                                            std::string_view base_url,
                                                            std::string_view user,
                                                            std::string_view password);
  static StorageResult<std::shared_ptr<WebDavStore>> with_options(
      std::string id, std::string_view base_url, std::string_view user, std::string_view password,
      RetryPolicy retry, std::chrono::milliseconds request_timeout,
      std::shared_ptr<Clock> clock = steady_clock());

  std::string name() const override { return id_; }
  StorageResult<void> put(std::string_view key, ByteView bytes) override;
  StorageResult<Bytes> get(std::string_view key) override;
  // A missing object is success.
  StorageResult<void> remove(std::string_view key) override;
  // Never fails: what cannot be read is reported as unknown.
  StorageResult<StoreUsage> usage() override;
  // Walks the folder tree below the prefix's folder, one PROPFIND (Depth 1) per folder,
  // depth first; files only. A missing folder lists as empty.
  StorageResult<std::vector<std::string>> list(std::string_view prefix) override;
  // One DELETE of the prefix's folder.
  StorageResult<void> remove_prefix(std::string_view prefix) override;
  bool supports_prefix_delete() const override { return true; }

  const std::string& base_url() const { return base_url_; }
  const std::string& base_path() const { return base_path_; }
  const http::HttpClient& client() const { return *client_; }

  struct Private {};
  WebDavStore(Private, std::string id, std::string base_url, std::string auth_header,
              RetryPolicy retry, http::HttpClientPtr client, std::shared_ptr<Clock> clock);

 private:
  StorageResult<http::Response> send(std::string method, const std::string& url,
                                     std::vector<http::Header> extra = {}, ByteView body = {},
                                     std::optional<std::size_t> max_body = std::nullopt);
  StorageResult<void> make_parents(std::string_view key);
  StorageResult<std::vector<WebDavEntry>> propfind_children(const std::string& url);

  // Constant after construction.
  const std::string id_;
  const std::string base_url_;
  const std::string base_path_;
  const std::string auth_header_;
  const RetryPolicy retry_;
  const http::HttpClientPtr client_;
  const std::shared_ptr<Clock> clock_;

  // Folder paths (no leading or trailing '/') a MKCOL of this object created or found.
  std::mutex known_mutex_;
  std::set<std::string, std::less<>> known_collections_;
};

}  // namespace velmora
