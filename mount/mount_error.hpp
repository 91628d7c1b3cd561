#pragma once

// Why a drive could not be started.

#include <string>
#include <variant>

#include "platform/winfsp/status.hpp"

namespace velmora {

class MountError {
 public:
  enum class Kind { WinFspInit, MountFailed, Unsupported };

  // The host cannot run here (no usable FUSE): "WIN32(1285)", the code of a
  // runtime that failed to load.
  static MountError winfsp_init();
  // Creating the file system, setting its mount point or starting its
  // dispatcher failed with `status`; the text carries the status as an
  // HRESULT ("D0000035": the drive letter is in use).
  static MountError mount_failed(winfsp::NtStatus status);
  static MountError unsupported() { return MountError(Kind::Unsupported, ""); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string display() const;

 private:
  MountError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace velmora
