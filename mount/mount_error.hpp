#pragma once

// Why a drive could not be started.

#include <string>
#include <variant>

#include "platform/winfsp/status.hpp"
#include "types/error.hpp"

namespace velmora {

struct MountErrorKinds {
  enum class Kind { WinFspInit, MountFailed, Unsupported };
};

// The payload is the text shown after the kind's prefix.
class MountError : public ErrorValue<MountErrorKinds, std::string> {
 public:
  // The host cannot run here (no usable FUSE): "WIN32(1285)", the code of a
  // runtime that failed to load.
  static MountError winfsp_init();
  // Creating the file system, setting its mount point or starting its
  // dispatcher failed with `status`; the text carries the status as an
  // HRESULT ("D0000035": the drive letter is in use).
  static MountError mount_failed(winfsp::NtStatus status);
  static MountError unsupported() { return MountError(Kind::Unsupported, ""); }

  const std::string& text() const { return payload(); }
  std::string display() const;

  friend bool operator==(const MountError&, const MountError&) = default;

 private:
  MountError(Kind kind, std::string text) : ErrorValue(kind, std::move(text)) {}
};

}  // namespace velmora
