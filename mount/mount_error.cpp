/*
 * Builds the errors of a failed mount and their texts: the factories fix the kind and the payload,
 * and display puts the kind's prefix before it.
 */
#include "mount/mount_error.hpp"

namespace velmora {

namespace {
constexpr unsigned kErrorDelayLoadFailed = 1285;
}

MountError MountError::winfsp_init() {
  return MountError(Kind::WinFspInit, "WIN32(" + std::to_string(kErrorDelayLoadFailed) + ")");
}

MountError MountError::mount_failed(winfsp::NtStatus status) {
  return MountError(Kind::MountFailed, winfsp::status_error_text(status));
}

std::string MountError::display() const {
  switch (kind()) {
    case Kind::WinFspInit:
      return "inizializzazione WinFsp fallita: " + text();
    case Kind::MountFailed:
      return "mount fallito: " + text();
    case Kind::Unsupported:
      return "piattaforma non supportata (richiede WinFsp/FUSE)";
  }
  // Reached only by a value outside the enum, since each kind returns above.
  impossible_error_kind();
}

}  // namespace velmora
