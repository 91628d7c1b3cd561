#pragma once

// Files and time for the local store, the on-disk cache, the pending folder
// and the diagnostics log: one small layer, so that every writer creates
// owner-only files, never follows a link it did not expect, and replaces a
// file the same way; tests swap in a double that can crash.
//
// An Env is safe to use from any number of threads at once and keeps no file
// open between calls. Failures come back as the system's error code; a call
// that fails has changed nothing it promised to leave alone.
//
//   create_dirs     creates a folder and its missing parents, each 0700; appends every
//                   folder that gained an entry (to be flushed by a durable caller)
//   make_private    an existing folder to 0700 or regular file to 0600; links left alone
//   list_dir        a folder's entries with their types as lstat sees them
//   stat            lstat of one path
//   read_file       a regular file whole; links, other kinds and files over the limit refused
//   write_file      a regular file created 0600 or truncated, then written whole
//   append_file     appends to a regular file, created 0600
//   stage_file      the bytes in a fresh temporary sibling of a target (O_EXCL|O_NOFOLLOW, 0600),
//                   flushed when asked
//   commit_file     renames a staged file over its target, flushing the folder when asked;
//                   on failure the staged file is removed
//   commit_new_file the same rename only where the target does not exist yet, never flushing
//   stage_new_file  the bytes of a file meant for a name not taken yet, not named until
//   commit_new      names it, only where nothing of that name exists, never flushing the folder
//   write_new_file  both at once, for a name no one else knows yet
//   discard_file    removes a staged file
//   replace_file    stage_file then commit_file, with or without durability
//   rename          renames one entry over another
//   remove_file     unlinks one entry (a link itself, never its target); missing is done
//   remove_tree     a folder and everything under it (links removed, not followed)
//   overwrite_zeros zeroes a regular file in place in writes of at most 1 MiB and flushes it
//   sync_files      flushes files by path, a bounded number open at a time; a missing file is done;
//                   gives back the paths not flushed
//   sync_staged     flushes the data of staged files together, before any of them is committed
//   sync_dir        flushes a folder's entries
//   sync_fs         flushes the whole file system holding a path
//   clock           monotonic time, sleeps and wall time

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "storage/clock.hpp"
#include "types/bytes.hpp"
#include "types/result.hpp"

namespace velmora {

template <class T>
using EnvResult = Result<T, std::error_code>;

enum class EntryType { Regular, Directory, Symlink, Other };

struct FileInfo {
  EntryType type = EntryType::Other;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point mtime;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;
  // Permission bits.
  std::uint32_t mode = 0;
};

struct DirItem {
  std::string name;
  EntryType type = EntryType::Other;
};

struct ReadOptions {
  // Larger files fail with EFBIG before anything is read.
  std::uint64_t max_size = std::uint64_t{1} << 32;
  // When set, the file's last-write time becomes this once it has been read.
  std::optional<std::chrono::system_clock::time_point> touch;
};

struct ReadResult {
  Bytes bytes;
  // After the read (and the touch): a file replaced or removed meanwhile has no links.
  FileInfo info;
};

struct WriteOptions {
  // The data reaches the device before the call returns (and before a commit's rename).
  bool durable = false;
  // The last-write time the file gets; the kernel's own time when absent.
  std::optional<std::chrono::system_clock::time_point> mtime;
};

inline const WriteOptions kDurableWrite{.durable = true, .mtime = std::nullopt};

struct StagedFile {
  std::filesystem::path temp;
  std::filesystem::path target;
  FileInfo info;
};

// A file written whole for a name that nothing holds yet (stage_new_file),
// waiting for commit_new. On the system's file systems that allow it the file
// has no name meanwhile (`fd` holds it open), so a writer stopped halfway
// leaves nothing behind; elsewhere it is a staged temporary sibling. Closed
// when dropped; a sibling is removed only by commit_new.
struct NewFile {
  StagedFile staged;
  int fd = -1;

  NewFile() = default;
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();
};

class Env {
 public:
  virtual ~Env() = default;

  virtual EnvResult<void> create_dirs(const std::filesystem::path& dir,
                                      std::vector<std::filesystem::path>* changed = nullptr) = 0;
  virtual EnvResult<void> make_private(const std::filesystem::path& path) = 0;
  virtual EnvResult<std::vector<DirItem>> list_dir(const std::filesystem::path& dir) = 0;
  virtual EnvResult<FileInfo> stat(const std::filesystem::path& path) = 0;

  virtual EnvResult<ReadResult> read_file(const std::filesystem::path& path,
                                          const ReadOptions& options = {}) = 0;
  // dest's length when the file is that long, its bytes then in dest; some
  // other length otherwise (dest's content then unspecified). Lets a reader
  // put several files side by side in one buffer. Default: read_file and a copy.
  virtual EnvResult<std::uint64_t> read_file_into(const std::filesystem::path& path,
                                                  std::span<std::uint8_t> dest);
  virtual EnvResult<void> write_file(const std::filesystem::path& path, ByteView bytes,
                                     const WriteOptions& options = {}) = 0;
  virtual EnvResult<void> append_file(const std::filesystem::path& path, ByteView bytes) = 0;
  // An empty file whose name is all that counts (a marker): made when missing,
  // an existing one left empty and owner-only. Never more open than 0600, but
  // a new one keeps what the umask took from that: it is never opened, so it
  // costs one system call instead of two. Default: write_file(path, {}).
  virtual EnvResult<void> make_marker(const std::filesystem::path& path);

  virtual EnvResult<StagedFile> stage_file(const std::filesystem::path& target, ByteView bytes,
                                           const WriteOptions& options = {}) = 0;
  virtual EnvResult<void> commit_file(const StagedFile& staged, bool flush_folder) = 0;
  // Renames a staged file onto its target only when nothing of that name
  // exists: true when done, false when the target exists (the staged file is
  // kept, for commit_file). On failure the staged file is removed. The
  // system's form is one atomic rename; this default, for doubles, asks
  // first.
  virtual EnvResult<bool> commit_new_file(const StagedFile& staged);
  virtual void discard_file(const StagedFile& staged) = 0;
  // The bytes of a new file for `target`, the same as stage_file makes them
  // (0600, the time asked for, flushed when durable), and then its name when
  // nothing of that name exists: true when named, false when the name is
  // taken (the file is dropped, the name left as it was). On failure the
  // file is dropped too. The system's form writes the file without a name and
  // links it in one call; this default, for doubles, is stage_file and
  // commit_new_file.
  virtual EnvResult<NewFile> stage_new_file(const std::filesystem::path& target, ByteView bytes,
                                            const WriteOptions& options = {});
  virtual EnvResult<bool> commit_new(NewFile& file);
  // The same in one step, for a file only its writer names until it
  // returns (an object under a fresh random key): true when written, false
  // when the name is taken (left as it was). The system's form creates the
  // file under its name at once, which spares the link; a writer stopped
  // halfway may then leave a partial file that no one names. On a failure
  // the file is removed. This default is stage_new_file and commit_new.
  virtual EnvResult<bool> write_new_file(const std::filesystem::path& target, ByteView bytes,
                                         const WriteOptions& options = {});
  // stage_file, then commit_file flushing the folder when durable.
  EnvResult<FileInfo> replace_file(const std::filesystem::path& target, ByteView bytes,
                                   const WriteOptions& options = {});

  virtual EnvResult<void> rename(const std::filesystem::path& from,
                                 const std::filesystem::path& to) = 0;
  virtual EnvResult<void> remove_file(const std::filesystem::path& path) = 0;
  virtual EnvResult<void> remove_tree(const std::filesystem::path& path) = 0;
  // The number of writes made (0 for an empty file).
  virtual EnvResult<std::size_t> overwrite_zeros(const std::filesystem::path& path) = 0;

  // The first failure, when any; `unflushed` receives every path not known to be flushed.
  virtual EnvResult<void> sync_files(std::span<const std::filesystem::path> files,
                                     std::vector<std::filesystem::path>& unflushed) = 0;
  virtual EnvResult<void> sync_dir(const std::filesystem::path& dir) = 0;
  virtual EnvResult<void> sync_fs(const std::filesystem::path& path) = 0;

  // Flushes the data of a group of staged files (written without `durable`)
  // as sync_files does, so the device works on all of them at once and the
  // group waits once instead of once a file; a file committed after this
  // call is as durable as one staged with `durable`. `unflushed` receives
  // the positions of those not known to be flushed (each must be discarded,
  // never committed); the first failure is returned. Then commit each, and
  // flush each folder once for the whole group.
  EnvResult<void> sync_staged(std::span<const StagedFile> staged, std::vector<std::size_t>& unflushed);

  virtual Clock& clock() = 0;
};

using EnvPtr = std::shared_ptr<Env>;

// The machine's file system and clocks, shared by the process.
EnvPtr default_env();
// The machine's file system with another time source.
EnvPtr make_system_env(std::shared_ptr<Clock> clock);

// The temporary sibling name ".{name}.tmp{pid}-{n}" of a final name.
std::string env_temp_name(std::string_view final_name, std::uint64_t n);
// Takes the next value of the process-wide temporary-file counter.
std::uint64_t env_next_temp_number();
// True for a name env_temp_name gives (or the older ".{name}.{pid}-{n}.tmp"), so
// leftovers of an interrupted write can be recognised and swept.
bool is_env_temp_name(std::string_view name);
// Files opened at once by sync_files.
inline constexpr std::size_t kSyncBatch = 64;

}  // namespace velmora
