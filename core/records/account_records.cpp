/*
 * Answers questions about a disk's storage backends: whether the user brings them, which token
 * they hold and what their store is called. The OAuth variants share one naming rule, where a
 * stored name wins over one derived from the refresh token.
 */
#include "core/records/account_records.hpp"

#include <openssl/sha.h>

#include <algorithm>

namespace velmora {

bool BackendConfig::is_brought() const { return !is<Local>() && !is<Velmora>(); }

const std::string* BackendConfig::refresh_token() const {
  if (auto* d = get_if<Dropbox>()) return &d->refresh_token;
  if (auto* g = get_if<Gdrive>()) return &g->refresh_token;
  if (auto* o = get_if<OneDrive>()) return &o->refresh_token;
  return nullptr;
}

std::string* BackendConfig::refresh_token() {
  // Casting const away is sound because this overload runs only on a non-const object.
  return const_cast<std::string*>(std::as_const(*this).refresh_token());
}

namespace {
std::string derived_store_name(std::string_view prefix, std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(prefix);
  // Eight digest bytes give 16 hex digits, high half first: 0x3f becomes "3f".
  for (int i = 0; i < 8; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

template <class T>
std::optional<std::string> name_of(const T& v, std::string_view prefix) {
  if (v.store_name) return v.store_name;
  return derived_store_name(prefix, v.refresh_token);
}
}  // namespace

std::optional<std::string> BackendConfig::oauth_store_name() const {
  if (auto* d = get_if<Dropbox>()) return name_of(*d, "dropbox:");
  if (auto* g = get_if<Gdrive>()) return name_of(*g, "gdrive:");
  if (auto* o = get_if<OneDrive>()) return name_of(*o, "onedrive:");
  return std::nullopt;
}

// Must run before the refresh token is replaced, or the derived name would follow the new token.
// Repeating it changes nothing, since a stored name is returned as it is.
void BackendConfig::keep_oauth_store_name() {
  auto name = oauth_store_name();
  if (!name) return;
  if (auto* d = get_if<Dropbox>()) d->store_name = std::move(name);
  if (auto* g = get_if<Gdrive>()) g->store_name = std::move(name);
  if (auto* o = get_if<OneDrive>()) o->store_name = std::move(name);
}

// False for a disk without backends of its own.
bool DiskEntry::is_byo() const {
  return std::any_of(backends.begin(), backends.end(),
                     [](const BackendConfig& b) { return b.is_brought(); });
}

}  // namespace velmora
