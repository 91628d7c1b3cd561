#include "core/records/account_records.hpp"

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
  return const_cast<std::string*>(std::as_const(*this).refresh_token());
}

bool DiskEntry::is_byo() const {
  return std::any_of(backends.begin(), backends.end(),
                     [](const BackendConfig& b) { return b.is_brought(); });
}

}  // namespace velmora
