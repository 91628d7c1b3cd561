/*
 * Translates the status a drive callback returns into an errno, a message or a full error text.
 * The functions keep no state and depend on the status alone; the error text is built around the
 * message.
 */
#include "platform/winfsp/status.hpp"

#include <cerrno>
#include <cstdio>

namespace velmora::winfsp {

// Errno values are returned positive. Several statuses may share one, so the mapping cannot be
// reversed.
int status_to_errno(NtStatus status) {
  switch (status) {
    case STATUS_SUCCESS:
      return 0;
    case STATUS_OBJECT_NAME_NOT_FOUND:
    case STATUS_OBJECT_PATH_NOT_FOUND:
      return ENOENT;
    case STATUS_OBJECT_NAME_COLLISION:
      return EEXIST;
    case STATUS_ACCESS_DENIED:
    case STATUS_CANNOT_DELETE:
      return EACCES;
    case STATUS_MEDIA_WRITE_PROTECTED:
      return EROFS;
    case STATUS_NOT_A_DIRECTORY:
      return ENOTDIR;
    case STATUS_FILE_IS_A_DIRECTORY:
      return EISDIR;
    case STATUS_DIRECTORY_NOT_EMPTY:
      return ENOTEMPTY;
    case STATUS_FILE_TOO_LARGE:
      return EFBIG;
    case STATUS_DISK_FULL:
      return ENOSPC;
    case STATUS_NAME_TOO_LONG:
      return ENAMETOOLONG;
    case STATUS_OBJECT_NAME_INVALID:
    case STATUS_INVALID_PARAMETER:
      return EINVAL;
    case STATUS_NOT_SUPPORTED:
    case STATUS_EAS_NOT_SUPPORTED:
      return ENOTSUP;
    case STATUS_NOT_IMPLEMENTED:
      return ENOSYS;
    case STATUS_INSUFFICIENT_RESOURCES:
      return ENOMEM;
    case STATUS_SHARING_VIOLATION:
      return EBUSY;
    default:
      // Unlisted values are split by their top bit: 0x00000103 gives 0, while 0xC0000185 and a
      // warning such as 0x80000005 give EIO.
      return nt_success(status) ? 0 : EIO;
  }
}

// Knows fewer statuses than the errno mapping: STATUS_DISK_FULL has an errno but gives an empty
// message here.
std::string status_message(NtStatus status) {
  switch (status) {
    case STATUS_SUCCESS:
      return "The operation completed successfully.";
    case STATUS_UNSUCCESSFUL:
      return "The requested operation was unsuccessful.";
    case STATUS_INVALID_DEVICE_REQUEST:
      return "The specified request is not a valid operation for the target device.";
    case STATUS_ACCESS_DENIED:
      return "Access is denied.";
    case STATUS_OBJECT_NAME_NOT_FOUND:
      return "Object Name not found.";
    case STATUS_OBJECT_NAME_COLLISION:
      return "Object Name already exists.";
    case STATUS_OBJECT_PATH_NOT_FOUND:
      return "Object Path Component was not a directory object.";
    case STATUS_INSUFFICIENT_RESOURCES:
      return "Insufficient system resources exist to complete the API.";
    default:
      return "";
  }
}

std::string status_error_text(NtStatus status) {
  // The code takes ten characters and a null byte, so 16 is enough.
  char code[16];
  // The OR sets a single bit, turning 0xC0000022 into 0xD0000022; a value that already has it
  // stays unchanged.
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(status | 0x10000000u));
  std::string text = "Error { code: HRESULT(";
  text += code;
  text += "), message: \"";
  text += status_message(status);
  text += "\" }";
  return text;
}

}  // namespace velmora::winfsp
