#pragma once

// FileSystem: one opened disk as the drive sees it. It owns the disk's
// Engine and adds what a drive needs: open handles (each may hold a copy of
// the whole file being written), the last-write times of paths changed
// during the mount, the files created during the mount, and the statistics
// of the delete filter. Paths are disk paths ("/" separated, "/" the root)
// exactly as the drive host hands them over; this layer's own maps compare
// them byte for byte.
//
// Files are written only whole: a handle's changes accumulate in memory and
// the whole content goes to the engine's write_file at flush and close.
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

struct OpenHandle {
  // The path given at open or create; rename keeps it current.
  std::string path;
  // Loaded by the first change (create starts it empty and loaded).
  std::optional<WriteBuffer> buffer;
  // A handle on one version inside the versions folder: its node text.
  std::optional<std::string> version;
  std::uint64_t size = 0;
  // Set by every write and size change; marks a copy in progress.
  bool written = false;
  // Its path was deleted while it was open: it never stores again.
  bool deleted = false;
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
  // Kept as handles change: never walks the table.
  std::uint64_t writing_handle_count() const { return writing_handles_; }
  std::uint64_t pending_uploads() const { return engine_.pending_count(); }
  const OpenHandle* handle(std::uint64_t id) const;

  FsResult<std::uint64_t> open(std::string_view path);
  // True when content was handed to the engine.
  FsResult<bool> flush_handle(std::uint64_t id);
  // Flushes, then forgets the handle; a failed flush keeps it.
  FsResult<bool> close(std::uint64_t id);

  // ---- paths -----------------------------------------------------------------------
  FsResult<FileStat> stat(std::string_view path) const;
  // The largest loaded buffer among the handles on exactly this path.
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
  FsResult<std::uint64_t> create(std::string_view path);
  FsResult<void> mkdir(std::string_view path);
  FsResult<void> rename(std::string_view from, std::string_view to, bool replace);
  // Noise, empty and short-lived temporary files go outright (counted);
  // everything else, folders always, to the disk's trash. Handles open on
  // the path or below it will not store again.
  FsResult<void> delete_at_cleanup(std::string_view path);
  // Files created during the mount whose writing handle is still open: the
  // copies that never finished, removed outright with their handles.
  std::vector<std::string> remove_incomplete_copies();
  // The same files, sorted, without removing anything, and only those with
  // writes not yet flushed: a handle flushed after its last write (its
  // program closed it, the kernel's release still on its way) is complete.
  std::vector<std::string> incomplete_copies() const;
  FsResult<Bytes> read_whole_file(std::string_view path) const;

  // ---- reads through handles -----------------------------------------------------------
  // At most `length` bytes: from the handle's own buffer, else its version,
  // else the file at its path now.
  FsResult<Bytes> read(std::uint64_t id, std::uint64_t offset, std::uint64_t length) const;
  // The same read in steps, so that the drive host fetches without its lock:
  // the bytes at once (the handle's own buffer), or a plan of the engine's
  // whose fetch_read runs without the lock and whose finish_read (every plan
  // must be finished) runs under it again.
  FsResult<std::variant<Bytes, ReadPlan>> begin_read(std::uint64_t id, std::uint64_t offset,
                                                     std::uint64_t length) const;
  FsResult<Bytes> finish_read(ReadPlan plan) const;
  // finish_read into the caller's buffer (at least the length begun): the
  // count of bytes written.
  FsResult<std::size_t> finish_read_into(ReadPlan plan, std::span<std::uint8_t> dest) const;

  // ---- versions, format, garbage ----------------------------------------------------------
  FsResult<void> record_version(std::string_view path, std::uint64_t at);
  FsResult<Bytes> read_version(std::string_view path, std::string_view version) const;
  // The version becomes the file's content (saved at once); handles on the
  // path drop their buffers and take the new size.
  FsResult<void> restore_version(std::string_view path, std::string_view version, std::uint64_t at);
  FsResult<void> convert_format();
  FsResult<void> collect_garbage();

 private:
  FileSystem(Engine engine, WallClock clock, bool read_only);
  std::chrono::system_clock::time_point now() const;
  OpenHandle* find(std::uint64_t id);
  void set_written(OpenHandle& h);
  // Refuses what a change through the handle cannot do; loads its buffer.
  FsResult<OpenHandle*> prepare_change(std::uint64_t id);
  FsResult<void> check_size(std::uint64_t size) const;

  Engine engine_;
  WallClock clock_;
  TrashFilterStats trash_filter_;
  std::map<std::uint64_t, OpenHandle> handles_;
  std::map<std::string, std::uint64_t, std::less<>> write_times_;
  std::map<std::string, std::uint64_t, std::less<>> created_this_mount_;
  std::uint64_t next_handle_ = 1;
  std::uint64_t mounted_at_ = 0;
  bool read_only_ = false;
  std::uint64_t buffer_limit_ = 0;
  std::uint64_t writing_handles_ = 0;
};

// A quarter of the machine's physical memory (1 GiB when unknown).
std::uint64_t default_buffer_limit();

}  // namespace velmora
