#pragma once

// The status values that drive callbacks answer with (Windows NTSTATUS codes),
// and how each one reaches a Linux caller as an errno.

#include <cstdint>
#include <string>

namespace velmora::winfsp {

using NtStatus = std::uint32_t;

inline constexpr NtStatus STATUS_SUCCESS = 0x00000000;
inline constexpr NtStatus STATUS_UNSUCCESSFUL = 0xC0000001;
inline constexpr NtStatus STATUS_NOT_IMPLEMENTED = 0xC0000002;
inline constexpr NtStatus STATUS_INVALID_PARAMETER = 0xC000000D;
inline constexpr NtStatus STATUS_INVALID_DEVICE_REQUEST = 0xC0000010;
inline constexpr NtStatus STATUS_ACCESS_DENIED = 0xC0000022;
inline constexpr NtStatus STATUS_OBJECT_NAME_INVALID = 0xC0000033;
inline constexpr NtStatus STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034;
inline constexpr NtStatus STATUS_OBJECT_NAME_COLLISION = 0xC0000035;
inline constexpr NtStatus STATUS_OBJECT_PATH_NOT_FOUND = 0xC000003A;
inline constexpr NtStatus STATUS_SHARING_VIOLATION = 0xC0000043;
inline constexpr NtStatus STATUS_EAS_NOT_SUPPORTED = 0xC000004F;
inline constexpr NtStatus STATUS_DISK_FULL = 0xC000007F;
inline constexpr NtStatus STATUS_INSUFFICIENT_RESOURCES = 0xC000009A;
inline constexpr NtStatus STATUS_MEDIA_WRITE_PROTECTED = 0xC00000A2;
inline constexpr NtStatus STATUS_FILE_IS_A_DIRECTORY = 0xC00000BA;
inline constexpr NtStatus STATUS_NOT_SUPPORTED = 0xC00000BB;
inline constexpr NtStatus STATUS_DIRECTORY_NOT_EMPTY = 0xC0000101;
inline constexpr NtStatus STATUS_NOT_A_DIRECTORY = 0xC0000103;
inline constexpr NtStatus STATUS_NAME_TOO_LONG = 0xC0000106;
inline constexpr NtStatus STATUS_CANNOT_DELETE = 0xC0000121;
inline constexpr NtStatus STATUS_IO_DEVICE_ERROR = 0xC0000185;
inline constexpr NtStatus STATUS_IO_TIMEOUT = 0xC00000B5;
inline constexpr NtStatus STATUS_FILE_TOO_LARGE = 0xC0000904;

// Success and informational values have the top bit clear.
constexpr bool nt_success(NtStatus status) { return (status & 0x80000000u) == 0; }

// The errno a Linux caller sees for a status (0 for success). Not found ->
// ENOENT, exists -> EEXIST, denied -> EACCES, write-protected -> EROFS, not a
// folder -> ENOTDIR, a folder -> EISDIR, not empty -> ENOTEMPTY, too large ->
// EFBIG, full -> ENOSPC, name too long -> ENAMETOOLONG, not supported ->
// ENOTSUP; every status without a counterpart, failures of storage
// included, is EIO.
int status_to_errno(NtStatus status);

// The system's message text for a status ("" when it has none of ours).
std::string status_message(NtStatus status);

// A failed status as Windows reports it for an HRESULT made from it (the
// status with 0x10000000 added): `Error { code: HRESULT(0xD0000035),
// message: "..." }`. Callers look for the eight hexadecimal digits.
std::string status_error_text(NtStatus status);

}  // namespace velmora::winfsp
