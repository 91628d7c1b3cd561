#pragma once

// The user-mode file-system host that the drive host talks to, in the shape of
// the Windows host it was designed for: a file system is created with its
// volume parameters and its callbacks, given a mount point, and served by a
// dispatcher until it is stopped. On Linux the host drives libfuse3's
// high-level API for real: each kernel request becomes the callbacks a Windows
// host would send for it (a stat is an open of the parent folder and a lookup
// by name; an unlink is open, delete disposition, cleanup with the delete
// flag, close), and the callbacks' status values become errnos
// (status_to_errno).
//
// The volume belongs to the mounting user alone: it is never mounted for other
// users, and it reports the mounting user as owner of every entry, folders
// 0700 and files 0600 (0500 and 0400 on a read-only volume), so the kernel's
// permission checks keep everyone else out.
//
// Callbacks run on the dispatcher's threads, several at once; they must be
// safe for concurrent use. Paths handed to callbacks are the disk's own:
// UTF-8, '/'-separated from the root, "/" for the root.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/winfsp/status.hpp"

namespace velmora::winfsp {

// What a callback keeps for one open; the host hands it back unchanged in every
// later callback of that open and never looks inside.
using FileContext = void*;

inline constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr std::uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr std::uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
// Create options.
inline constexpr std::uint32_t FILE_DIRECTORY_FILE = 0x00000001;
inline constexpr std::uint32_t FILE_NON_DIRECTORY_FILE = 0x00000040;
// Granted access.
inline constexpr std::uint32_t FILE_READ_DATA = 0x0001;
inline constexpr std::uint32_t FILE_WRITE_DATA = 0x0002;
inline constexpr std::uint32_t FILE_APPEND_DATA = 0x0004;
inline constexpr std::uint32_t DELETE = 0x00010000;
// Cleanup flags.
inline constexpr std::uint32_t FspCleanupDelete = 0x01;

struct VolumeParams {
  std::uint16_t sector_size = 0;
  std::uint16_t sectors_per_allocation_unit = 0;
  std::uint16_t max_component_length = 0;
  std::uint64_t volume_creation_time = 0;  // FILETIME
  std::uint32_t volume_serial_number = 0;
  std::uint32_t file_info_timeout = 0;  // milliseconds: the kernel's attribute and entry timeouts
  bool case_sensitive_search = false;
  bool case_preserved_names = false;
  bool unicode_on_disk = false;
  bool persistent_acls = false;
  bool read_only_volume = false;
  bool post_cleanup_when_modified_only = false;
  bool always_use_double_buffering = false;
  bool pass_query_directory_file_name = false;
  bool um_file_context_is_user_context2 = false;
  std::string file_system_name;  // the fsname and subtype of the mount
};

// Times are FILETIME units (100 ns since 1601-01-01 UTC; 0 for none).
struct FileInfo {
  std::uint32_t file_attributes = 0;
  std::uint32_t reparse_tag = 0;
  std::uint64_t allocation_size = 0;
  std::uint64_t file_size = 0;
  std::uint64_t creation_time = 0;
  std::uint64_t last_access_time = 0;
  std::uint64_t last_write_time = 0;
  std::uint64_t change_time = 0;
  std::uint64_t index_number = 0;  // the entry's inode number
  std::uint32_t hard_links = 0;
  std::uint32_t ea_size = 0;
};

// What Open and Create fill: the file information and, when the callback
// reports it, the name as the disk stores it.
struct OpenFileInfo {
  FileInfo file_info;
  std::string normalized_name;
};

struct DirInfo {
  FileInfo file_info;
  std::string file_name;  // one component
};

struct VolumeInfo {
  std::uint64_t total_size = 0;
  std::uint64_t free_size = 0;
  std::string volume_label;
};

// FILETIME of a moment given as seconds and nanoseconds since 1970 (0 before).
std::uint64_t filetime_from_unix(std::int64_t secs, std::uint32_t nanos);
// Seconds and nanoseconds since 1970 of a FILETIME (0 for times before 1970).
struct UnixTime {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
};
UnixTime unix_from_filetime(std::uint64_t filetime);

// The entries a ReadDirectory hands back, up to a byte budget: each costs its
// fixed part and its name, rounded up to 8 bytes.
class DirReadBuffer {
 public:
  explicit DirReadBuffer(std::size_t length) : length_(length) {}

  // False (and nothing added) when the entry no longer fits.
  bool add(DirInfo entry);
  std::size_t bytes_transferred() const { return used_; }
  const std::vector<DirInfo>& entries() const { return entries_; }

  static std::size_t entry_cost(const DirInfo& entry);

 private:
  std::size_t length_;
  std::size_t used_ = 0;
  std::vector<DirInfo> entries_;
};

// The directory buffer of one open folder: filled once per listing from the
// start, kept sorted by name, and served from a marker (the last name handed
// out) onwards. Safe for concurrent use.
class DirectoryBuffer {
 public:
  // Locks the buffer. True when the caller must fill it: a reset was asked or
  // it was never filled. Every acquire is followed by release.
  bool acquire(bool reset);
  // Adds one entry while acquired.
  bool fill(DirInfo entry);
  void release();
  // Copies the entries after `marker` (all of them without one) in name order.
  void read(const std::optional<std::string>& marker, DirReadBuffer& out);

 private:
  std::mutex mu_;
  bool filled_ = false;
  bool sorted_ = true;
  std::vector<DirInfo> entries_;
};

// The callbacks of a file system. Each member not overridden answers
// STATUS_INVALID_DEVICE_REQUEST. Members of the Windows host that no Linux
// request reaches (security descriptors, reparse points, streams, extended
// attributes, volume labels, control codes) are not part of this interface;
// the host answers those requests itself (extended attributes: ENOTSUP,
// which the kernel then gives without asking again).
class FileSystemInterface {
 public:
  virtual ~FileSystemInterface() = default;

  virtual NtStatus get_volume_info(VolumeInfo& info);
  virtual NtStatus open(std::string_view file_name, std::uint32_t create_options,
                        std::uint32_t granted_access, FileContext* context, OpenFileInfo& info);
  virtual NtStatus create(std::string_view file_name, std::uint32_t create_options,
                          std::uint32_t granted_access, std::uint32_t file_attributes,
                          std::uint64_t allocation_size, FileContext* context, OpenFileInfo& info);
  virtual NtStatus overwrite(FileContext context, std::uint32_t file_attributes,
                             bool replace_file_attributes, std::uint64_t allocation_size,
                             FileInfo& info);
  // The last descriptor of an open went away, or (with FspCleanupDelete) the
  // open's entry is to be deleted. The host passes the status of a delete on to
  // the caller of unlink or rmdir; other cleanups cannot fail.
  virtual NtStatus cleanup(FileContext context, std::string_view file_name, std::uint32_t flags);
  // Frees the context; always the last callback of an open.
  virtual void close(FileContext context);
  virtual NtStatus read(FileContext context, std::span<std::byte> buffer, std::uint64_t offset,
                        std::uint32_t* bytes_transferred);
  virtual NtStatus write(FileContext context, std::span<const std::byte> buffer,
                         std::uint64_t offset, bool write_to_end_of_file, bool constrained_io,
                         std::uint32_t* bytes_transferred, FileInfo& info);
  // context is null for a flush of the whole volume.
  virtual NtStatus flush(FileContext context, FileInfo& info);
  // fsync and fdatasync of an open, fsyncdir of a folder's open, and (context
  // null) a sync of the whole volume: answers once what was written through
  // it is durable. By default what flush does.
  virtual NtStatus flush_durable(FileContext context, FileInfo& info);
  virtual NtStatus get_file_info(FileContext context, FileInfo& info);
  virtual NtStatus set_basic_info(FileContext context, std::uint32_t file_attributes,
                                  std::uint64_t creation_time, std::uint64_t last_access_time,
                                  std::uint64_t last_write_time, std::uint64_t change_time,
                                  FileInfo& info);
  virtual NtStatus set_file_size(FileContext context, std::uint64_t new_size,
                                 bool set_allocation_size, FileInfo& info);
  // Asks whether the open's entry may be deleted (a non-empty folder may not).
  virtual NtStatus set_delete(FileContext context, std::string_view file_name, bool delete_file);
  virtual NtStatus rename(FileContext context, std::string_view file_name,
                          std::string_view new_file_name, bool replace_if_exists);
  // marker: the last name of the previous call of one listing, none for the
  // first call. The listing ends with a call that adds nothing.
  virtual NtStatus read_directory(FileContext context, const std::optional<std::string>& marker,
                                  DirReadBuffer& buffer);
  virtual NtStatus get_dir_info_by_name(FileContext context, std::string_view file_name,
                                        DirInfo& info);
};

// Whether the host can run: /dev/fuse opens for reading and writing and
// fusermount3 is on the search path. Otherwise the reason, in English, for
// logs and test failures.
std::optional<std::string> host_unavailable_reason();
inline bool host_is_installed() { return !host_unavailable_reason().has_value(); }

// Reads one environment variable; nullopt when unset.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_environment(const char* name);

// The folder a drive letter ("E:") is mounted on: <letter> under
// $XDG_RUNTIME_DIR/velmora, else under $XDG_DATA_HOME/Velmora/mnt (XDG_DATA_HOME
// defaulting to $HOME/.local/share). Empty and relative values count as unset.
// nullopt for a text that is not a letter and a colon, or when no folder is
// known.
std::optional<std::filesystem::path> drive_mount_folder(std::string_view drive,
                                                        const EnvReader& env = process_environment);

// Whether `folder` is the mount point of an active mount of this process's
// mount namespace, as /proc/self/mountinfo lists them (whole paths compared).
bool is_active_mount_point(const std::filesystem::path& folder);
// A dead mount (a FUSE mount whose serving program is gone: ENOTCONN) on
// `folder` is detached; true when one was. Any other mount is left alone.
bool detach_dead_mount(const std::filesystem::path& folder);
// Detaches the dead mounts on this program's own letter folders (E: to Z:),
// left by a run that was killed while it had drives mounted.
void detach_dead_drive_mounts(const EnvReader& env = process_environment);
// The mount points listed in a mountinfo text, unescaped.
std::vector<std::string> mount_points_in(std::string_view mountinfo);

inline constexpr std::chrono::seconds kDispatcherStopLimit{30};

// One file system: the analogue of the Windows host's file-system object.
// create -> set_mount_point -> start_dispatcher; stop in the other order
// (remove_mount_point, stop_dispatcher). Dropping it stops whatever runs, so a
// failure part-way never leaves a mount behind.
class FspFileSystem {
 public:
  static std::unique_ptr<FspFileSystem> create(const VolumeParams& params,
                                               std::shared_ptr<FileSystemInterface> callbacks,
                                               NtStatus* status);
  ~FspFileSystem();
  FspFileSystem(const FspFileSystem&) = delete;
  FspFileSystem& operator=(const FspFileSystem&) = delete;

  // Mounts the volume on a drive letter ("E:", its folder created 0700 as
  // drive_mount_folder says) or on an existing folder given by absolute path.
  // STATUS_OBJECT_NAME_COLLISION when that folder is already a mount point or
  // another file system of this process holds it.
  NtStatus set_mount_point(std::string_view mount_point);
  // Starts serving the kernel's requests on a pool of threads (0: the host
  // chooses how many).
  NtStatus start_dispatcher(unsigned thread_count);
  // Detaches the mount (lazily, so a busy mount still goes at once); harmless
  // when already gone.
  void remove_mount_point();
  // Ends the dispatcher and waits for its threads; callbacks in progress finish
  // first. Our own connection is cut (through the FUSE control file system,
  // mounted by root when absent) so that descriptors kept open on the detached
  // volume or a lost connection never keep it waiting. The wait is bounded by
  // kDispatcherStopLimit: past it the dispatcher is left running, a line goes
  // to the standard error stream and the answer is STATUS_IO_TIMEOUT.
  NtStatus stop_dispatcher();

  // The folder the volume is mounted on, empty before set_mount_point.
  const std::filesystem::path& mount_folder() const;
  // Drops what the kernel caches about one disk path after a change made behind
  // its back.
  void notify_changed(std::string_view path);

  struct Impl;

 private:
  explicit FspFileSystem(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::winfsp
