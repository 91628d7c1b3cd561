#pragma once

// FileSystem: one opened disk as the drive sees it. It owns the disk's
// Engine and adds what a drive needs: open files and their handles, the
// last-write times of paths changed during the mount, the files created
// during the mount, and the statistics of the delete filter. Paths are disk
// paths ("/" separated, "/" the root) exactly as the drive host hands them
// over.
//
// Files are written only whole. Every handle on one file shares one open
// file, which holds the whole content once a change needs it: a write
// through any handle is what a read through any other sees, and the whole
// content goes to the engine's write_file at flush and when the last handle
// closes. An open file follows its file, not a path: once its file is
// unlinked or replaced by a rename, its handles go on reading and writing
// that content in memory and never touch what is at the path now. Content
// that could not be stored stays in memory, retried, until a store takes it.
//
// Thread safety: none of its own. A FileSystem, its engine and every value
// it hands out by reference are used by one thread at a time: the drive
// host keeps each object behind one mutex and holds it for the whole of
// every call, const accessors included, network waits included; only the
// fetch step of a read in steps (begin_read, fetch_read, finish_read) runs
// without it, on what the plan took out. Distinct objects share nothing and
// may be used from different threads at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/engine/engine.hpp"
#include "fs/file_buffer.hpp"
#include "fs/path_rules.hpp"
#include "types/error.hpp"
#include "types/result.hpp"

namespace velmora {

struct FsErrorKindList {
  // Unscoped so that callers write FsError::InvalidHandle.
  enum Kind : std::uint8_t {
    Core = 0,
    InvalidHandle = 1,
    ReadOnlyPath = 2,
    SystemPathRefused = 3,
    // A file whose buffer would pass the object's limit, or an offset plus
    // length beyond 64 bits.
    FileTooLarge = 4,
    // No memory for what a change needs.
    OutOfMemory = 5,
  };
};

// The engine's error for Core, or a kind of this layer's own (which carries
// nothing).
using FsErrorPayload = std::variant<FsErrorKindList::Kind, CoreError>;

struct FsErrorKinds : FsErrorKindList {
  // The payload's alternative is the kind.
  static Kind kind_of(const FsErrorPayload& payload) {
    if (const auto* own = std::get_if<Kind>(&payload)) return *own;
    return Core;
  }
};

class FsError : public ErrorValue<FsErrorKinds, FsErrorPayload> {
 public:
  FsError(Kind kind) : ErrorValue(kind) {}  // NOLINT: implicit on purpose
  // Every engine error passes upward unchanged.
  static FsError from_core_error(CoreError e) { return FsError(std::move(e)); }
  // The wrapped error of Core; nullptr otherwise.
  const CoreError* core_error() const { return std::get_if<CoreError>(&payload()); }
  std::string display() const;
  friend bool operator==(const FsError&, const FsError&) = default;

 private:
  explicit FsError(CoreError e) : ErrorValue(std::move(e)) {}
};

template <class T>
using FsResult = Result<T, FsError>;

struct WriteBuffer {
  // The whole content the file will have when stored.
  FileBuffer data;
  // data differs from what was last handed to the engine.
  bool dirty = false;
};

// One file opened through one handle or more; shared by all of them.
struct OpenFile {
  // The file's path now; rename keeps it current.
  std::string path;
  // The file's index in the table (what identifies it across renames).
  std::uint64_t index = 0;
  // Loaded by the first change (create starts it empty and loaded).
  std::optional<WriteBuffer> buffer;
  // The size the table gave at open, while nothing is loaded.
  std::uint64_t size = 0;
  // Its file was unlinked or replaced: it lives on in its handles only and
  // is never stored.
  bool detached = false;
  // Detached while nothing was loaded: the node it had (the engine holds its
  // chunks under `hold`), read from until a change loads it.
  std::optional<FileNode> kept;
  std::uint64_t hold = 0;
  // Handles open on it, and those of them that wrote.
  std::uint64_t handles = 0;
  std::uint64_t writers = 0;
  // Why its content could not be stored the last time (absent: stored, or
  // never tried); the content stays loaded and dirty until a store takes it.
  std::optional<FsError> unsaved;

  std::uint64_t current_size() const { return buffer ? buffer->data.size() : size; }
};

struct OpenHandle {
  // The open file it shares; 0 for a handle on a version.
  std::uint64_t file = 0;
  // A handle on one version inside the versions folder: its node text, path
  // and size.
  std::optional<std::string> version;
  std::string version_path;
  std::uint64_t version_size = 0;
  // Set by every write and size change through it; marks a copy in progress.
  bool written = false;
  // Where the next read of a sequential reader starts.
  mutable std::uint64_t read_next = 0;
};

// What a sequential reader's read brings into the RAM cache beyond itself.
inline constexpr std::uint64_t kReadAheadBytes = std::uint64_t{8} << 20;

struct TrashFilterStats {
  // The most recent outright deletes, oldest first, at most kRecentDeletes.
  std::vector<std::string> recenti;
  std::uint64_t nome_tecnico = 0;
  std::uint64_t vuoto = 0;
  std::uint64_t vita_breve = 0;
  std::uint64_t total() const { return nome_tecnico + vuoto + vita_breve; }
  friend bool operator==(const TrashFilterStats&, const TrashFilterStats&) = default;
};

inline constexpr std::size_t kRecentDeletes = 32;

struct FileStat {
  std::uint64_t size = 0;
  // FILETIME units.
  std::uint64_t write_time = 0;
  std::uint64_t index = 0;
  bool is_dir = false;
  friend bool operator==(const FileStat&, const FileStat&) = default;
};

class FileSystem {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // Takes the opened engine over; `clock` (the system clock when empty) gives
  // every time this object records.
  explicit FileSystem(Engine engine, WallClock clock = {});
  static FileSystem new_read_only(Engine engine, WallClock clock = {});

  FileSystem(FileSystem&&) noexcept = default;
  FileSystem& operator=(FileSystem&&) noexcept = default;

  Engine& engine() { return engine_; }
  const Engine& engine() const { return engine_; }
  bool read_only() const { return read_only_; }
  std::uint64_t mounted_at() const { return mounted_at_; }

  // The largest buffer one file may have; by default a quarter of the
  // machine's physical memory.
  void set_buffer_limit(std::uint64_t bytes) { buffer_limit_ = bytes; }
  std::uint64_t buffer_limit() const { return buffer_limit_; }

  // ---- handles and accessors ---------------------------------------------------
  std::uint64_t next_handle_id() { return next_handle_++; }
  FsResult<void> check_writable() const;
  const TrashFilterStats& trash_filter_stats() const { return trash_filter_; }
  bool handle_written(std::uint64_t id) const;
  // Written through and still the file at its path (not unlinked or
  // replaced): what a version is taken of.
  bool wrote_current_file(std::uint64_t id) const;
  // Kept as handles change: never walks the table.
  std::uint64_t writing_handle_count() const { return writing_handles_; }
  std::uint64_t pending_uploads() const { return engine_.pending_count(); }
  const OpenHandle* handle(std::uint64_t id) const;
  // The open file a handle shares (nullptr for a version's handle).
  const OpenFile* open_file_of(std::uint64_t id) const;
  // The path a handle reads and writes: its open file's path now, or the
  // version's path.
  std::optional<std::string> handle_path(std::uint64_t id) const;
  // The size a handle sees now: its open file's content, else the version's.
  FsResult<std::uint64_t> handle_size(std::uint64_t id) const;

  // `found`, when given, receives the entry as the open's own stat found it
  // (what a stat of the path right after would give): no second walk.
  FsResult<std::uint64_t> open(std::string_view path, FileStat* found = nullptr);
  // What a stat of the handle's path gives, taken from its open file when
  // that holds the content (no walk of the path); nullopt when only a stat
  // of the path can tell (a version, a file not loaded or detached).
  std::optional<FileStat> loaded_stat(std::uint64_t id) const;
  // Hands the handle's file to the engine when it changed (every close of a
  // descriptor): true when content was handed over. A file created during
  // the mount is a finished copy once so flushed after writes through the
  // handle.
  FsResult<bool> flush_handle(std::uint64_t id);
  // The same without marking a finished copy (fsync: the program is not done).
  FsResult<bool> store_handle(std::uint64_t id);
  // Flushes, then forgets the handle. A failed flush forgets it too, but its
  // file's content stays in memory and is tried again (retry_unsaved, and
  // every later flush of the file); the failure is returned.
  FsResult<bool> close(std::uint64_t id);
  // Content a store refused: tries each such file again. True when one was
  // stored.
  bool retry_unsaved();
  // The files whose content could not be stored, sorted, with why.
  std::vector<std::pair<std::string, std::string>> unsaved_files() const;
  // After a save of the state that was to make this content durable failed:
  // the handle's file is written again from memory at its next flush, not
  // taken as stored.
  void mark_rewrite(std::uint64_t id);

  // ---- paths -----------------------------------------------------------------------
  FsResult<FileStat> stat(std::string_view path) const;
  // The size of the loaded content of the file open at this path.
  std::optional<std::uint64_t> open_handle_size(std::string_view path) const;
  // The path as the table spells it (versions-folder paths unchanged).
  FsResult<std::string> lookup_path(std::string_view path) const;
  FsResult<std::vector<std::pair<std::string, NodeKind>>> list_dir(std::string_view path) const;

  // ---- buffered writes ---------------------------------------------------------------
  FsResult<void> load_buffer(std::uint64_t id);
  // The number of bytes taken (all of them).
  FsResult<std::uint64_t> write(std::uint64_t id, std::uint64_t offset, ByteView bytes);
  FsResult<void> set_size(std::uint64_t id, std::uint64_t new_size);
  void touch_node(std::string_view path);
  void set_time_override(std::string_view path, std::uint64_t filetime);

  // ---- shape of the tree -------------------------------------------------------------
  // `made`, when given, receives the new entry's stat.
  FsResult<std::uint64_t> create(std::string_view path, FileStat* made = nullptr);
  FsResult<void> mkdir(std::string_view path);
  FsResult<void> rename(std::string_view from, std::string_view to, bool replace);
  // Noise, empty and short-lived temporary files go outright (counted);
  // everything else, folders always, to the disk's trash. Handles open on
  // the path or below it will not store again.
  // `deleting`: the handle that carries the delete out (an unlink opens the
  // file to delete it); it closes with it, so it keeps nothing.
  FsResult<void> delete_at_cleanup(std::string_view path,
                                   std::optional<std::uint64_t> deleting = std::nullopt);
  // Files created during the mount whose writing handle is still open and
  // that were never flushed at a close after their writes: the copies that
  // never finished, removed outright with their handles. A file once closed
  // complete is a finished copy and stays, whatever is written later.
  std::vector<std::string> remove_incomplete_copies();
  // The same files, sorted, without removing anything, and only those with
  // writes not yet flushed: a handle flushed after its last write (its
  // program closed it, the kernel's release still on its way) is complete.
  std::vector<std::string> incomplete_copies() const;
  FsResult<Bytes> read_whole_file(std::string_view path) const;

  // ---- reads through handles -----------------------------------------------------------
  // At most `length` bytes: from its open file's content when loaded, else
  // its version, else the file at its path now.
  FsResult<Bytes> read(std::uint64_t id, std::uint64_t offset, std::uint64_t length) const;
  // The same read in steps, so that the drive host fetches without its lock:
  // the bytes at once (the open file's content), or a plan of the engine's
  // whose fetch_read runs without the lock and whose finish_read (every plan
  // must be finished) runs under it again.
  FsResult<std::variant<Bytes, ReadPlan>> begin_read(std::uint64_t id, std::uint64_t offset,
                                                     std::uint64_t length) const;
  FsResult<Bytes> finish_read(ReadPlan plan) const;
  // finish_read into the caller's buffer (at least the length begun): the
  // count of bytes written.
  FsResult<std::size_t> finish_read_into(ReadPlan plan, std::span<std::uint8_t> dest) const;
  // The bytes of a fetched plan into the caller's buffer, the plan kept for
  // its finish_read (see Engine::copy_read_into).
  FsResult<std::size_t> copy_read_into(ReadPlan& plan, std::span<std::uint8_t> dest) const;

  // ---- versions, format, garbage ----------------------------------------------------------
  FsResult<void> record_version(std::string_view path, std::uint64_t at);
  FsResult<Bytes> read_version(std::string_view path, std::string_view version) const;
  // The version becomes the file's content (saved at once); the file open at
  // the path drops its content and takes the new size.
  FsResult<void> restore_version(std::string_view path, std::string_view version, std::uint64_t at);
  FsResult<void> convert_format();
  FsResult<void> collect_garbage();

 private:
  FileSystem(Engine engine, WallClock clock, bool read_only);
  std::chrono::system_clock::time_point now() const;
  OpenHandle* find(std::uint64_t id);
  OpenFile* file_of(std::uint64_t id);
  const OpenFile* file_of(std::uint64_t id) const;
  // The open file of the file at `path`, when one is open (detached ones
  // are never found by path).
  OpenFile* file_at(std::string_view path);
  const OpenFile* file_at(std::string_view path) const;
  const OpenFile* open_file_by_index(std::uint64_t index) const;
  // The path's last write time, the mount's time when none is kept.
  std::uint64_t write_time_of(std::string_view path) const;
  void set_written(OpenHandle& h);
  // Refuses what a change through the handle cannot do; loads its content,
  // which will hold at least `holds` bytes.
  FsResult<std::pair<OpenHandle*, OpenFile*>> prepare_change(std::uint64_t id, std::uint64_t holds);
  FsResult<void> load(OpenFile& file);
  FsResult<void> check_size(std::uint64_t size) const;
  // Hands the file's content to the engine when it changed.
  FsResult<bool> store(std::uint64_t file_id);
  // The file lives on in its handles only: content loaded (for reads),
  // never stored again.
  void detach(std::uint64_t file_id, bool drop_changes);
  void forget_file_if_done(std::uint64_t file_id);
  // Lets go of a detached file's kept node and its hold.
  void release_kept(OpenFile& f);
  // The open files (not detached) of the entry at `path` and below it.
  std::vector<std::uint64_t> open_files_at_or_below(std::string_view path);
  // Loads their content, so that their handles read it once its file went;
  // a file whose only handle is `deleting` loads nothing.
  void keep_for_handles(const std::vector<std::uint64_t>& file_ids,
                        std::optional<std::uint64_t> deleting = std::nullopt);
  // Created during the mount, written through a handle still open, and never
  // closed complete.
  bool unfinished_copy(const OpenFile& f) const;

  Engine engine_;
  WallClock clock_;
  TrashFilterStats trash_filter_;
  std::map<std::uint64_t, OpenHandle> handles_;
  std::map<std::uint64_t, OpenFile> files_;
  // The open file of each table index (detached files are not here).
  std::map<std::uint64_t, std::uint64_t> file_by_index_;
  std::map<std::string, std::uint64_t, std::less<>> write_times_;
  struct Created {
    std::uint64_t at = 0;  // seconds
    // Flushed at a close after its writes: a finished copy.
    bool finished = false;
  };
  std::map<std::string, Created, std::less<>> created_this_mount_;
  std::uint64_t next_handle_ = 1;
  std::uint64_t next_file_ = 1;
  std::uint64_t mounted_at_ = 0;
  bool read_only_ = false;
  std::uint64_t buffer_limit_ = 0;
  std::uint64_t writing_handles_ = 0;
};

// A quarter of the machine's physical memory (1 GiB when unknown).
std::uint64_t default_buffer_limit();

}  // namespace velmora
