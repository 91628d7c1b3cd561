/*
 * Serves path and handle operations on a mounted disk, keeping the whole content of a changed file
 * in memory until it is stored. A handle leads either to a read-only stored version or to an open
 * file, which handles on the same index share together with its buffer. Writes load the content
 * and mark it dirty; flush, close and retry pass it to the engine through store. Rename and delete
 * first secure content for open handles, then change the table, then detach the open files, so
 * that old handles can't write to a path that now belongs to something else.
 */
#include "fs/file_system.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include "core/engine/rumore.hpp"

namespace velmora {

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

FsError core(CoreError e) { return FsError::from_core_error(std::move(e)); }

// Wraps an engine error as an FsError and moves the value through; the void case is split off
// because it has no value to move.
template <class T>
FsResult<T> lift(CoreResult<T> r) {
  if (!r) return std::unexpected(core(std::move(r.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// `key` is `base` or lies below it ("base/...").
bool at_or_below(std::string_view key, std::string_view base) {
  // The slash keeps siblings apart: for base "/a", "/a/b" matches and "/ab" does not. The size
  // test comes first so that key[base.size()] stays in range.
  return key == base ||
         (key.size() > base.size() && key.starts_with(base) && key[base.size()] == '/');
}

// `key` moved from under `from` to under `to`.
std::string moved_key(std::string_view key, std::string_view from, std::string_view to) {
  // Needs a key that at_or_below accepts for `from`: "/a/x" moved from "/a" to "/b" becomes "/b"
  // plus "/x", and "/a" itself becomes "/b".
  std::string out(to);
  out += key.substr(from.size());
  return out;
}

template <class Map>
void move_keys(Map& map, std::string_view from, std::string_view to) {
  // Matching entries are all taken out before one goes back in, so the loop can't meet a key it
  // has just moved. An entry already standing at a target key is overwritten.
  std::vector<std::pair<std::string, typename Map::mapped_type>> moved;
  for (auto it = map.begin(); it != map.end();) {
    if (at_or_below(it->first, from)) {
      moved.emplace_back(moved_key(it->first, from, to), it->second);
      it = map.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [k, v] : moved) map.insert_or_assign(std::move(k), v);
}

}  // namespace

std::string FsError::display() const {
  switch (kind()) {
    case Core:
      return "core: " + (core_error() ? core_error()->display() : std::string());
    case InvalidHandle:
      return "handle non valido";
    case ReadOnlyPath:
      return "percorso in sola lettura";
    case SystemPathRefused:
      return "percorso di sistema rifiutato";
    case FileTooLarge:
      return "file troppo grande per la memoria disponibile";
    case OutOfMemory:
      return "memoria insufficiente";
  }
  impossible_error_kind();
}

std::uint64_t default_buffer_limit() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  // When the system can't tell its memory the limit is 1 GiB; otherwise it is a quarter of it, so
  // 16 GiB of memory allows 4 GiB per file.
  if (pages <= 0 || page <= 0) return 1ull << 30;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 4;
}

FileSystem::FileSystem(Engine engine, WallClock clock)
    : FileSystem(std::move(engine), std::move(clock), false) {}

FileSystem FileSystem::new_read_only(Engine engine, WallClock clock) {
  return FileSystem(std::move(engine), std::move(clock), true);
}

FileSystem::FileSystem(Engine engine, WallClock clock, bool read_only)
    : engine_(std::move(engine)),
      clock_(clock ? std::move(clock) : WallClock([] { return std::chrono::system_clock::now(); })),
      read_only_(read_only),
      buffer_limit_(default_buffer_limit()) {
  // The initialisers have already replaced an empty clock, so now() can be called here. This time
  // stands in as the write time of paths without a recorded one, and of the entries in the
  // versions tree.
  mounted_at_ = filetime_of(now());
}

std::chrono::system_clock::time_point FileSystem::now() const { return clock_(); }

// ---- handles ---------------------------------------------------------------------------------

FsResult<void> FileSystem::check_writable() const {
  if (read_only_) return std::unexpected(FsError(FsError::ReadOnlyPath));
  return {};
}

OpenHandle* FileSystem::find(std::uint64_t id) {
  const auto it = handles_.find(id);
  return it == handles_.end() ? nullptr : &it->second;
}

const OpenHandle* FileSystem::handle(std::uint64_t id) const {
  const auto it = handles_.find(id);
  return it == handles_.end() ? nullptr : &it->second;
}

OpenFile* FileSystem::file_of(std::uint64_t id) {
  const OpenHandle* h = find(id);
  // File 0 marks a handle without an open file, such as one on a stored version; callers get null
  // for it just as for an unknown id.
  if (h == nullptr || h->file == 0) return nullptr;
  const auto it = files_.find(h->file);
  return it == files_.end() ? nullptr : &it->second;
}

const OpenFile* FileSystem::file_of(std::uint64_t id) const {
  const OpenHandle* h = handle(id);
  if (h == nullptr || h->file == 0) return nullptr;
  const auto it = files_.find(h->file);
  return it == files_.end() ? nullptr : &it->second;
}

const OpenFile* FileSystem::open_file_of(std::uint64_t id) const { return file_of(id); }

OpenFile* FileSystem::file_at(std::string_view path) {
  // The cast only takes off the const that as_const put on for choosing the other overload.
  return const_cast<OpenFile*>(std::as_const(*this).file_at(path));
}

const OpenFile* FileSystem::file_at(std::string_view path) const {
  // Most paths asked about have nothing open: no walk of the table then.
  if (file_by_index_.empty() || !is_ordinary_path(path)) return nullptr;
  const auto index = engine_.file_index(path);
  if (!index) return nullptr;
  return open_file_by_index(*index);
}

const OpenFile* FileSystem::open_file_by_index(std::uint64_t index) const {
  // Index 0 means that no index is known. Such files are not entered in file_by_index_, so two of
  // them must not be taken for the same one.
  if (index == 0 || file_by_index_.empty()) return nullptr;
  const auto it = file_by_index_.find(index);
  if (it == file_by_index_.end()) return nullptr;
  const auto f = files_.find(it->second);
  return f == files_.end() ? nullptr : &f->second;
}

std::optional<std::string> FileSystem::handle_path(std::uint64_t id) const {
  const OpenHandle* h = handle(id);
  if (h == nullptr) return std::nullopt;
  // A version keeps the path it was opened with, while an open file's path follows renames.
  if (h->version) return h->version_path;
  const OpenFile* f = file_of(id);
  if (f == nullptr) return std::nullopt;
  return f->path;
}

FsResult<std::uint64_t> FileSystem::handle_size(std::uint64_t id) const {
  const OpenHandle* h = handle(id);
  if (h == nullptr) return std::unexpected(FsError(FsError::InvalidHandle));
  if (h->version) return h->version_size;
  const OpenFile* f = file_of(id);
  if (f == nullptr) return std::unexpected(FsError(FsError::InvalidHandle));
  return f->current_size();
}

std::uint64_t FileSystem::write_time_of(std::string_view path) const {
  const auto t = write_times_.find(path);
  return t == write_times_.end() ? mounted_at_ : t->second;
}

std::optional<FileStat> FileSystem::loaded_stat(std::uint64_t id) const {
  const OpenHandle* h = handle(id);
  if (h == nullptr || h->version) return std::nullopt;
  const OpenFile* f = file_of(id);
  // Without its content loaded the open file's size is the one it opened
  // with, which the table may no longer hold.
  if (f == nullptr || f->detached || !f->buffer || f->index == 0 || !is_ordinary_path(f->path))
    return std::nullopt;
  FileStat out;
  out.size = f->buffer->data.size();
  out.index = f->index;
  out.write_time = write_time_of(f->path);
  return out;
}

bool FileSystem::handle_written(std::uint64_t id) const {
  const OpenHandle* h = handle(id);
  return h && h->written;
}

bool FileSystem::wrote_current_file(std::uint64_t id) const {
  const OpenFile* f = file_of(id);
  // After a delete or a replacing rename the handle may still write, but no longer to the file
  // that stands in the table.
  return handle_written(id) && f != nullptr && !f->detached;
}

void FileSystem::set_written(OpenHandle& h) {
  // Counts a handle once however often it writes: three writes raise both counters by one. close
  // and remove_incomplete_copies take it off again by the same flag, so the flag and the counters
  // must change together.
  if (h.written) return;
  h.written = true;
  ++writing_handles_;
  if (const auto it = files_.find(h.file); it != files_.end()) ++it->second.writers;
}

FsResult<std::uint64_t> FileSystem::open(std::string_view path, FileStat* found) {
  const VersionsPath kind = parse_versions_path(path);
  if (const auto* v = std::get_if<VersionsVersion>(&kind)) {
    const std::optional<std::uint64_t> size = engine_.version_node_size(v->node);
    if (!size) return std::unexpected(core(CoreError::VersionNotFound));
    // A version handle gets no open file: its size is fixed here, and prepare_change later refuses
    // writes because `version` is set.
    if (found != nullptr) *found = FileStat{*size, mounted_at_, version_index_from_hex(v->node), false};
    const std::uint64_t id = next_handle_id();
    OpenHandle h;
    h.version = v->node;
    h.version_path = std::string(path);
    h.version_size = *size;
    handles_.emplace(id, std::move(h));
    return id;
  }
  // Folders pass here as well; nothing below asks for a file, so an open folder also gets an
  // OpenFile entry.
  auto st = stat(path);
  if (!st) return std::unexpected(st.error());
  if (found != nullptr) *found = *st;
  // The walk of the stat found an ordinary path's index too.
  const std::uint64_t index = std::holds_alternative<VersionsOrdinary>(kind)
                                  ? st->index
                                  : engine_.file_index(path).value_or(0);
  std::uint64_t file_id = 0;
  // Handles on the same index join one open file, so a second handle sees the unsaved writes of
  // the first. With index 0 each opening makes an entry of its own.
  if (const auto it = file_by_index_.find(index); index != 0 && it != file_by_index_.end()) {
    file_id = it->second;
  } else {
    file_id = next_file_++;
    OpenFile f;
    f.path = std::string(path);
    f.index = index;
    // Only the size is noted; the content is not read until a change or load_buffer needs it.
    f.size = st->size;
    files_.emplace(file_id, std::move(f));
    if (index != 0) file_by_index_.insert_or_assign(index, file_id);
  }
  ++files_.at(file_id).handles;
  const std::uint64_t id = next_handle_id();
  OpenHandle h;
  h.file = file_id;
  handles_.emplace(id, std::move(h));
  return id;
}

// The bool says whether anything was written; false means there was nothing to store. A failed
// write leaves the buffer dirty and records its error in `unsaved`, which is what retry_unsaved
// looks for, and only a successful write clears both.
FsResult<bool> FileSystem::store(std::uint64_t file_id) {
  const auto it = files_.find(file_id);
  if (it == files_.end()) return std::unexpected(FsError(FsError::InvalidHandle));
  OpenFile& f = it->second;
  // A deleted or replaced file stays so: its handles must not bring it back.
  if (f.detached || !f.buffer || !f.buffer->dirty) return false;
  CoreResult<void> written;
  try {
    // Running out of memory is treated like a refused write: the content stays and can be tried
    // again.
    written = engine_.write_file(f.path, f.buffer->data);
  } catch (const std::bad_alloc&) {
    f.unsaved = FsError(FsError::OutOfMemory);
    return std::unexpected(*f.unsaved);
  }
  if (!written) {
    // Kept loaded and dirty: written again at the next flush or retry.
    f.unsaved = core(written.error());
    return std::unexpected(*f.unsaved);
  }
  f.buffer->dirty = false;
  f.unsaved.reset();
  return true;
}

FsResult<bool> FileSystem::store_handle(std::uint64_t id) {
  const OpenHandle* h = find(id);
  if (!h) return std::unexpected(FsError(FsError::InvalidHandle));
  if (h->file == 0) return false;
  return store(h->file);
}

FsResult<bool> FileSystem::flush_handle(std::uint64_t id) {
  auto stored = store_handle(id);
  if (!stored) {
    // A reader's close is no place for another handle's failure: the content
    // stays for the retries, and its writers hear of it.
    if (const OpenHandle* h = find(id); h != nullptr && !h->written) return false;
    return stored;
  }
  const OpenHandle* h = find(id);
  const OpenFile* f = file_of(id);
  // A writer's flush that did not fail completes a file created in this mount, even when nothing
  // was dirty. From then on unfinished_copy no longer counts it, and remove_incomplete_copies
  // leaves it alone.
  if (h != nullptr && h->written && f != nullptr && !f->detached) {
    if (const auto c = created_this_mount_.find(f->path); c != created_this_mount_.end())
      c->second.finished = true;
  }
  return stored;
}

void FileSystem::release_kept(OpenFile& f) {
  // Zeroing the hold afterwards makes a second call harmless, which matters because
  // forget_file_if_done calls this whether or not something was held.
  if (f.hold != 0) engine_.release_hold(f.hold);
  f.hold = 0;
  f.kept.reset();
}

// Drops an open file once its last handle is gone. One with dirty content stays in files_ with no
// handles, so that retry_unsaved can still store it. The entry may be erased here, so callers must
// not use a reference to it afterwards.
void FileSystem::forget_file_if_done(std::uint64_t file_id) {
  const auto it = files_.find(file_id);
  if (it == files_.end()) return;
  OpenFile& f = it->second;
  if (f.handles > 0) return;
  release_kept(f);
  // Content no store took yet stays for the retries.
  if (!f.detached && f.buffer && f.buffer->dirty) return;
  if (!f.detached) {
    // Erased only while it still points to this file, since the index may have been given to
    // another open file in the meantime.
    if (const auto at = file_by_index_.find(f.index); at != file_by_index_.end() && at->second == file_id)
      file_by_index_.erase(at);
  }
  files_.erase(it);
}

FsResult<bool> FileSystem::close(std::uint64_t id) {
  OpenHandle* h = find(id);
  if (!h) return std::unexpected(FsError(FsError::InvalidHandle));
  // A failed flush doesn't stop the close: the handle goes away in either case, the error is
  // returned at the end, and the content waits in files_ for a retry.
  auto flushed = flush_handle(id);
  h = find(id);
  // Copied out because h points into handles_ and is gone after the erase below, while the file is
  // still needed after it.
  const std::uint64_t file_id = h->file;
  if (h->written) --writing_handles_;
  if (const auto it = files_.find(file_id); it != files_.end()) {
    // The counters come down before forget_file_if_done runs, which does nothing while the file
    // still counts a handle.
    --it->second.handles;
    if (h->written) --it->second.writers;
  }
  handles_.erase(id);
  forget_file_if_done(file_id);
  return flushed;
}

bool FileSystem::retry_unsaved() {
  if (read_only_) return false;
  // Ids are gathered first because forget_file_if_done may erase from files_, which would break a
  // loop running over it.
  std::vector<std::uint64_t> ids;
  for (const auto& [id, f] : files_) {
    if (f.unsaved && !f.detached) ids.push_back(id);
  }
  bool any = false;
  for (const std::uint64_t id : ids) {
    // True as soon as one file was written; those that fail again keep their error and wait for
    // the next call.
    if (auto stored = store(id); stored && *stored) any = true;
    forget_file_if_done(id);
  }
  return any;
}

std::vector<std::pair<std::string, std::string>> FileSystem::unsaved_files() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [id, f] : files_) {
    if (f.unsaved && !f.detached) out.emplace_back(f.path, f.unsaved->display());
  }
  // Sorted by path, so the result doesn't depend on the order of the table.
  std::ranges::sort(out);
  return out;
}

void FileSystem::mark_rewrite(std::uint64_t id) {
  OpenFile* f = file_of(id);
  // Makes the next store write the content even though nothing changed. Without a loaded buffer
  // there is nothing to write again, so the call does nothing.
  if (f != nullptr && !f->detached && f->buffer) f->buffer->dirty = true;
}

// ---- paths ---------------------------------------------------------------------------------

FsResult<FileStat> FileSystem::stat(std::string_view path) const {
  // The versions tree is answered without the file table: its root has the fixed index 1, and
  // folders and versions derive theirs from the node's hex text.
  const VersionsPath kind = parse_versions_path(path);
  if (std::holds_alternative<VersionsRoot>(kind)) return FileStat{0, mounted_at_, 1, true};
  if (const auto* f = std::get_if<VersionsFolder>(&kind))
    return FileStat{0, mounted_at_, version_index_from_hex(f->node), true};
  if (const auto* v = std::get_if<VersionsVersion>(&kind)) {
    const std::optional<std::uint64_t> size = engine_.version_node_size(v->node);
    if (!size) return std::unexpected(core(CoreError::VersionNotFound));
    return FileStat{*size, mounted_at_, version_index_from_hex(v->node), false};
  }
  FileStat out;
  // The index from the same walk of the path.
  auto entry = engine_.stat(path, &out.index);
  if (!entry) return std::unexpected(core(entry.error()));
  out.is_dir = entry->first == NodeKind::Dir;
  // This is the stored size; a loaded buffer replaces it below. With 10 bytes stored and 4
  // appended but not yet flushed, the result is 14.
  if (const auto* file = std::get_if<FileNode>(entry->second)) out.size = file->size;
  // The open file by the index just found: no second walk of the path.
  if (const OpenFile* f = is_ordinary_path(path) ? open_file_by_index(out.index) : nullptr;
      f != nullptr && f->buffer)
    out.size = f->buffer->data.size();
  out.write_time = write_time_of(path);
  return out;
}

std::optional<std::uint64_t> FileSystem::open_handle_size(std::string_view path) const {
  const OpenFile* f = file_at(path);
  // Empty when the content isn't loaded, even if the file is open.
  if (f == nullptr || !f->buffer) return std::nullopt;
  return f->buffer->data.size();
}

FsResult<std::string> FileSystem::lookup_path(std::string_view path) const {
  if (!is_ordinary_path(path)) return std::string(path);
  return lift(engine_.lookup(path));
}

FsResult<std::vector<std::pair<std::string, NodeKind>>> FileSystem::list_dir(
    std::string_view path) const {
  // Paths outside the ordinary tree give an empty list rather than an error.
  if (!is_ordinary_path(path)) return std::vector<std::pair<std::string, NodeKind>>{};
  return lift(engine_.list_dir(path));
}

// ---- buffered writes -------------------------------------------------------------------------

FsResult<void> FileSystem::check_size(std::uint64_t size) const {
  // The limit itself is still allowed; one byte more is refused.
  if (size > buffer_limit_) return std::unexpected(FsError(FsError::FileTooLarge));
  return {};
}

// Fills the buffer once, from one of three places: the held node of a detached file, nothing at
// all if none was held, or the current path. On an error the buffer stays unset, so a later call
// tries again.
FsResult<void> FileSystem::load(OpenFile& f) {
  if (f.buffer) return {};
  if (f.detached) {
    // A change to a held file: its content comes into memory once.
    if (f.kept) {
      try {
        // Read by node and not by path, because the path may name another file by now.
        auto content = engine_.read_filenode(*f.kept);
        if (!content) return std::unexpected(core(content.error()));
        f.buffer = WriteBuffer{FileBuffer(std::move(*content)), false};
      } catch (const std::bad_alloc&) {
        return std::unexpected(FsError(FsError::OutOfMemory));
      }
      // Only after the buffer has the content: released earlier, a failed read would leave the
      // handles with nothing to read from.
      release_kept(f);
      return {};
    }
    // A detached file without content has nothing left to read.
    f.buffer = WriteBuffer{};
    return {};
  }
  try {
    auto content = engine_.read_file(f.path);
    if (!content) return std::unexpected(core(content.error()));
    f.size = content->size();
    f.buffer = WriteBuffer{FileBuffer(std::move(*content)), false};
  } catch (const std::bad_alloc&) {
    return std::unexpected(FsError(FsError::OutOfMemory));
  }
  return {};
}

FsResult<void> FileSystem::load_buffer(std::uint64_t id) {
  if (!find(id)) return std::unexpected(FsError(FsError::InvalidHandle));
  OpenFile* f = file_of(id);
  // A version handle has no buffer to load, which counts as success.
  if (f == nullptr) return {};
  return load(*f);
}

// Makes the checks common to write and set_size without changing anything, so a refused call
// leaves no trace. The returned pointers lead into handles_ and files_, whose entries must not be
// erased while they are in use.
FsResult<std::pair<OpenHandle*, OpenFile*>> FileSystem::prepare_change(std::uint64_t id,
                                                                      std::uint64_t holds) {
  if (auto w = check_writable(); !w) return std::unexpected(w.error());
  OpenHandle* h = find(id);
  if (!h) return std::unexpected(FsError(FsError::InvalidHandle));
  if (h->version) return std::unexpected(FsError(FsError::ReadOnlyPath));
  OpenFile* f = file_of(id);
  if (!f) return std::unexpected(FsError(FsError::InvalidHandle));
  // What the open file will hold, checked before anything is loaded: a
  // place past the limit is refused instead of allocated.
  if (auto fits = check_size(holds); !fits) return std::unexpected(fits.error());
  return std::pair{h, f};
}

FsResult<std::uint64_t> FileSystem::write(std::uint64_t id, std::uint64_t offset, ByteView bytes) {
  if (auto w = check_writable(); !w) return std::unexpected(w.error());
  // Subtracting avoids the wrap that offset + size could have: at offset 2^64 - 4 only 3 bytes are
  // left below the maximum, so a write of 4 is refused.
  if (bytes.size() > kMax64 - offset) return std::unexpected(FsError(FsError::FileTooLarge));
  const std::uint64_t end = offset + bytes.size();
  const OpenFile* before = file_of(id);
  // The whole file counts and not just the written part, because load brings all of it into
  // memory: 10 bytes at the start of a 5 GiB file need room for 5 GiB.
  const std::uint64_t holds = std::max(end, before ? before->current_size() : 0);
  auto ready = prepare_change(id, holds);
  if (!ready) return std::unexpected(ready.error());
  auto [h, f] = *ready;
  if (auto loaded = load(*f); !loaded) return std::unexpected(loaded.error());
  try {
    f->buffer->data.write_at(static_cast<std::size_t>(offset), bytes);
  } catch (const std::bad_alloc&) {
    return std::unexpected(FsError(FsError::OutOfMemory));
  }
  // Set only once the bytes are in place, so a failed write doesn't turn a reader into a writer.
  set_written(*h);
  f->buffer->dirty = true;
  // The path of a detached file may belong to another entry now, whose time must not move.
  if (!f->detached) touch_node(f->path);
  return bytes.size();
}

FsResult<void> FileSystem::set_size(std::uint64_t id, std::uint64_t new_size) {
  if (auto w = check_writable(); !w) return w;
  auto ready = prepare_change(id, new_size);
  if (!ready) return std::unexpected(ready.error());
  auto [h, f] = *ready;
  try {
    // Cutting an unloaded 100 MiB file to 4 KiB reads only 4 KiB. A detached file can't take this
    // way, since the range is read by path and its path no longer stands for it.
    if (!f->buffer && !f->detached && new_size < f->size) {
      // Cut: only what stays is read, never the whole larger file.
      Bytes kept;
      if (new_size > 0) {
        auto prefix = engine_.read_current_range(f->path, 0, new_size);
        if (!prefix) return std::unexpected(core(prefix.error()));
        kept = std::move(*prefix);
      }
      f->buffer = WriteBuffer{FileBuffer(std::move(kept)), false};
    } else if (auto loaded = load(*f); !loaded) {
      return loaded;
    }
    // Brings the content to the exact length on either way in: it cuts what load brought in whole,
    // or grows it with zeros.
    f->buffer->data.resize(static_cast<std::size_t>(new_size));
  } catch (const std::bad_alloc&) {
    return std::unexpected(FsError(FsError::OutOfMemory));
  }
  set_written(*h);
  f->buffer->dirty = true;
  if (!f->detached) touch_node(f->path);
  return {};
}

void FileSystem::touch_node(std::string_view path) {
  std::uint64_t t = filetime_of(now());
  // One walk of the map whether the path is there or not: a new file's
  // first change inserts where the search ended.
  const auto it = write_times_.lower_bound(path);
  if (it != write_times_.end() && it->first == path) {
    // Never backwards, and two changes in one tick get distinct times; at
    // the very end of the range the time stays there.
    const std::uint64_t after = it->second == kMax64 ? kMax64 : it->second + 1;
    // With 100 recorded, a clock at 90 or 100 gives 101, and a clock at 150 gives 150.
    t = std::max(t, after);
    it->second = t;
    return;
  }
  write_times_.emplace_hint(it, std::string(path), t);
}

void FileSystem::set_time_override(std::string_view path, std::uint64_t filetime) {
  // Zero leaves the time as it is. Unlike touch_node this may set a time back, and the next change
  // then counts on from the time set here.
  if (filetime == 0 || read_only_) return;
  write_times_.insert_or_assign(std::string(path), filetime);
}

// ---- shape of the tree ---------------------------------------------------------------------

FsResult<std::uint64_t> FileSystem::create(std::string_view path, FileStat* made) {
  if (auto w = check_writable(); !w) return std::unexpected(w.error());
  if (!is_ordinary_path(path)) return std::unexpected(FsError(FsError::ReadOnlyPath));
  if (is_refused_system_path(path)) return std::unexpected(FsError(FsError::SystemPathRefused));
  // Only whether the path is taken: the table alone tells.
  if (engine_.stat(path)) return std::unexpected(core(CoreError(FatError(FatError::AlreadyExists))));
  // The index from the write itself: no second walk of the path.
  std::uint64_t index = 0;
  // The empty file is written right away, so the path exists in the table before its handle does.
  if (auto made = engine_.write_file(path, ByteView(), &index); !made)
    return std::unexpected(core(made.error()));
  touch_node(path);
  // Starts as not finished, and a writer's successful flush sets that later. The time lets
  // delete_at_cleanup tell how long the file has lived.
  created_this_mount_.insert_or_assign(std::string(path), Created{unix_secs_of(now()), false});
  const std::uint64_t file_id = next_file_++;
  OpenFile f;
  f.path = std::string(path);
  f.index = index;
  // Starts out loaded and empty, so the first write needs no read from the engine.
  f.buffer = WriteBuffer{};
  // Counts the handle made below, as open does by incrementing.
  f.handles = 1;
  files_.emplace(file_id, std::move(f));
  if (index != 0) file_by_index_.insert_or_assign(index, file_id);
  const std::uint64_t id = next_handle_id();
  OpenHandle h;
  h.file = file_id;
  handles_.emplace(id, std::move(h));
  if (made != nullptr) *made = FileStat{0, write_time_of(path), index, false};
  return id;
}

FsResult<void> FileSystem::mkdir(std::string_view path) {
  if (auto w = check_writable(); !w) return w;
  if (!is_ordinary_path(path)) return std::unexpected(FsError(FsError::ReadOnlyPath));
  if (is_refused_system_path(path)) return std::unexpected(FsError(FsError::SystemPathRefused));
  return lift(engine_.mkdir(path));
}

// Returns ids and not pointers, because the caller goes on to detach these files, and that can
// erase their entries. Files already detached are left out, as their paths no longer speak for
// them.
std::vector<std::uint64_t> FileSystem::open_files_at_or_below(std::string_view path) {
  std::vector<std::uint64_t> out;
  if (files_.empty()) return out;
  // The entry's own file also when its handles spelled its name otherwise.
  const std::uint64_t index = engine_.file_index(path).value_or(0);
  for (const auto& [id, f] : files_) {
    if (f.detached) continue;
    if (at_or_below(f.path, path) || (index != 0 && f.index == index)) out.push_back(id);
  }
  return out;
}

// Must run while the paths still lead to the old content, since both the hold and the load find it
// by path. A file with a buffer needs nothing, because its handles already read from there.
void FileSystem::keep_for_handles(const std::vector<std::uint64_t>& file_ids,
                                  std::optional<std::uint64_t> deleting) {
  const OpenHandle* by = deleting ? find(*deleting) : nullptr;
  for (const std::uint64_t id : file_ids) {
    const auto it = files_.find(id);
    if (it == files_.end() || it->second.buffer) continue;
    // The handle doing the delete doesn't need the content: if it is the only one, 1 - 1 = 0
    // others remain and nothing is kept.
    const std::uint64_t others = it->second.handles - (by != nullptr && by->file == id ? 1 : 0);
    if (others == 0) continue;
    // Its chunks stay for the handles, which read them where they are.
    OpenFile& f = it->second;
    // A hold leaves the chunks on the disk and costs no buffer. Where none is given, the file is
    // loaded if it fits the limit; should that fail too, detach leaves its handles with an empty
    // file.
    if (auto held = engine_.hold_file(f.path)) {
      f.hold = held->first;
      f.kept = std::move(held->second);
      f.size = f.kept->size;
      continue;
    }
    // Too large to hold: its handles then read nothing more.
    if (f.size > buffer_limit_) continue;
    (void)load(f);
  }
}

// Cuts an open file off from its path for good; its handles go on with the buffer or the held
// node.
void FileSystem::detach(std::uint64_t file_id, bool drop_changes) {
  const auto it = files_.find(file_id);
  if (it == files_.end() || it->second.detached) return;
  OpenFile& f = it->second;
  if (const auto at = file_by_index_.find(f.index); at != file_by_index_.end() && at->second == file_id)
    file_by_index_.erase(at);
  f.detached = true;
  f.unsaved.reset();
  // Without a buffer or a held node, begin_read would go by the path and return the content of
  // whatever stands there now.
  if (!f.buffer && !f.kept) f.buffer = WriteBuffer{};
  if (drop_changes && f.buffer) f.buffer->dirty = false;
  // Comes last, because it may erase the entry that f refers to.
  forget_file_if_done(file_id);
}

FsResult<void> FileSystem::rename(std::string_view from, std::string_view to, bool replace) {
  if (auto w = check_writable(); !w) return w;
  if (!is_ordinary_path(from) || !is_ordinary_path(to))
    return std::unexpected(FsError(FsError::ReadOnlyPath));
  // The file a replacing rename takes the place of: its handles keep it, in
  // memory, and never write over what now stands at its path. (A rename
  // that only changes a name's case finds the moved file itself there.)
  std::optional<std::uint64_t> replaced;
  if (replace && !file_by_index_.empty()) {
    const auto to_index = engine_.file_index(to);
    const auto from_index = engine_.file_index(from);
    if (to_index && (!from_index || *to_index != *from_index)) {
      if (const auto it = file_by_index_.find(*to_index); it != file_by_index_.end())
        replaced = it->second;
    }
  }
  // The hold has to be taken while `to` still names the old file, but detaching waits until the
  // engine's rename has succeeded, so a refused rename leaves the file attached.
  if (replaced) keep_for_handles({*replaced});
  if (auto moved = engine_.rename(from, to, replace); !moved)
    return std::unexpected(core(moved.error()));
  if (replaced) detach(*replaced, false);
  for (auto& [id, f] : files_) {
    // Open files follow the move, so a later store writes to the new place: renaming "/a" to "/b"
    // turns an open "/a/x" into "/b/x". The file just replaced is detached by now and is skipped.
    if (!f.detached && at_or_below(f.path, from)) f.path = moved_key(f.path, from, to);
  }
  // Where a file was replaced, the moved one's time overwrites the time recorded for the target.
  move_keys(write_times_, from, to);
  move_keys(created_this_mount_, from, to);
  return {};
}

FsResult<void> FileSystem::delete_at_cleanup(std::string_view path,
                                             std::optional<std::uint64_t> deleting) {
  if (auto w = check_writable(); !w) return w;
  if (!is_ordinary_path(path)) return std::unexpected(FsError(FsError::ReadOnlyPath));
  const std::uint64_t now_secs = unix_secs_of(now());
  // Asked before anything is removed, because the verdict needs the size, which includes writes
  // still in a buffer. If the stat fails, kUnknownSize is passed on instead.
  auto st = stat(path);
  const bool is_dir = st && st->is_dir;
  const std::uint64_t size = st ? st->size : kUnknownSize;
  const auto created = created_this_mount_.find(path);
  const bool created_known = created != created_this_mount_.end();
  NoiseVerdict verdict = classify_deleted_file(path, is_dir, size, created_known,
                                               created_known ? created->second.at : 0, now_secs);
  // Open files of what goes keep their content for their handles, which go
  // on reading and writing it (as an unlinked file's descriptors do).
  const std::vector<std::uint64_t> open_below = open_files_at_or_below(path);
  keep_for_handles(open_below, deleting);
  // The technical-name rule is for files: a folder so named may hold
  // anything and goes to the trash with it.
  if (is_dir) verdict = NoiseVerdict::Ordinario;

  // Ordinary files and all folders go to the trash; files with another verdict are removed
  // outright and only counted. If the engine refuses, the function returns before any file is
  // detached.
  if (verdict == NoiseVerdict::Ordinario) {
    if (auto trashed = engine_.move_to_trash(path, now_secs); !trashed)
      return std::unexpected(core(trashed.error()));
  } else {
    if (auto removed = engine_.remove_path(path); !removed)
      return std::unexpected(core(removed.error()));
    switch (verdict) {
      case NoiseVerdict::NomeTecnico:
        ++trash_filter_.nome_tecnico;
        break;
      case NoiseVerdict::Vuoto:
        ++trash_filter_.vuoto;
        break;
      default:
        ++trash_filter_.vita_breve;
        break;
    }
    // The oldest name stands at the front and makes room for the new one, so the list stays within
    // kRecentDeletes.
    if (trash_filter_.recenti.size() >= kRecentDeletes)
      trash_filter_.recenti.erase(trash_filter_.recenti.begin());
    trash_filter_.recenti.emplace_back(path);
  }
  // Otherwise a deleted path, or one below a deleted folder, would still count as created in this
  // mount.
  std::erase_if(created_this_mount_, [&](const auto& kv) { return at_or_below(kv.first, path); });
  // Handles still open on what was deleted never store it again.
  for (const std::uint64_t id : open_below) detach(id, true);
  return {};
}

bool FileSystem::unfinished_copy(const OpenFile& f) const {
  // Needs a handle that has written and is still open: a file that was only created, or whose
  // writers have all closed, is not a copy in progress.
  if (f.detached || f.writers == 0) return false;
  const auto c = created_this_mount_.find(f.path);
  return c != created_this_mount_.end() && !c->second.finished;
}

std::vector<std::string> FileSystem::incomplete_copies() const {
  std::vector<std::string> paths;
  if (read_only_) return paths;
  for (const auto& [id, f] : files_) {
    // Asks for dirty content on top, so an unfinished file whose bytes are all stored is not
    // listed here, though remove_incomplete_copies does take it.
    if (unfinished_copy(f) && f.buffer && f.buffer->dirty) paths.push_back(f.path);
  }
  std::ranges::sort(paths);
  return paths;
}

std::vector<std::string> FileSystem::remove_incomplete_copies() {
  std::vector<std::string> out;
  if (read_only_) return out;
  // Ids and paths are copied because detach erases from files_ while the removal loop runs.
  std::vector<std::pair<std::uint64_t, std::string>> found;
  for (const auto& [id, f] : files_) {
    if (unfinished_copy(f)) found.emplace_back(id, f.path);
  }
  std::ranges::sort(found, {}, &std::pair<std::uint64_t, std::string>::second);
  for (const auto& [file_id, p] : found) {
    // If the engine can't remove the file, its handles and buffer stay as they were, and its path
    // is missing from the result.
    if (!engine_.remove_path(p)) continue;
    // The handles are erased directly because close would first store the very content being
    // thrown away. That is why the count of writing handles is corrected by hand here.
    std::erase_if(handles_, [&](const auto& kv) {
      if (kv.second.file != file_id) return false;
      if (kv.second.written) --writing_handles_;
      return true;
    });
    if (const auto it = files_.find(file_id); it != files_.end()) {
      // With no handles left, the detach below also drops the entry itself.
      it->second.handles = 0;
      it->second.writers = 0;
      detach(file_id, true);
    }
    created_this_mount_.erase(p);
    out.push_back(p);
  }
  return out;
}

FsResult<Bytes> FileSystem::read_whole_file(std::string_view path) const {
  // Gives the content as stored: writes still waiting in an open file's buffer are not in it.
  return lift(engine_.read_file(path));
}

// ---- reads through handles -----------------------------------------------------------------

FsResult<std::variant<Bytes, ReadPlan>> FileSystem::begin_read(std::uint64_t id,
                                                               std::uint64_t offset,
                                                               std::uint64_t length) const {
  const OpenHandle* h = handle(id);
  if (!h) return std::unexpected(FsError(FsError::InvalidHandle));
  const OpenFile* f = file_of(id);
  if (!h->version && f == nullptr) return std::unexpected(FsError(FsError::InvalidHandle));
  // A loaded buffer comes before the engine, so a handle reads back writes that are not stored
  // yet.
  if (f != nullptr && f->buffer) {
    const ByteView data = f->buffer->data.view();
    const std::uint64_t n = data.size();
    const std::uint64_t start = std::min(offset, n);
    // Clamped without adding first, which could overflow: with 100 bytes, offset 90 and length 20
    // give bytes 90 to 100, and offset 200 gives an empty result.
    const std::uint64_t end = length > n - start ? n : start + length;
    return Bytes(data.begin() + static_cast<std::ptrdiff_t>(start),
                 data.begin() + static_cast<std::ptrdiff_t>(end));
  }
  if (h->version) {
    auto plan = engine_.plan_version_read(*h->version, offset, length);
    if (!plan) return std::unexpected(core(std::move(plan.error())));
    return std::move(*plan);
  }
  // Extra bytes are planned only when this read starts where the handle's last plan ended, so
  // scattered reads don't fetch data that nobody asked for.
  const std::uint64_t ahead = offset == h->read_next ? kReadAheadBytes : 0;
  // Held content is read by its node, since the path no longer stands for this file after a delete
  // or replacement.
  if (f->kept) {
    ReadPlan plan = engine_.plan_read(*f->kept, offset, length, ahead);
    h->read_next = plan.end();
    return plan;
  }
  auto plan = engine_.plan_current_read(f->path, offset, length, ahead);
  if (!plan) return std::unexpected(core(std::move(plan.error())));
  // Taken at the plan: the kernel's next read of a sequential reader may
  // come before this one is finished.
  h->read_next = plan->end();
  return std::move(*plan);
}

FsResult<Bytes> FileSystem::finish_read(ReadPlan plan) const {
  return lift(engine_.finish_read(std::move(plan)));
}

FsResult<std::size_t> FileSystem::copy_read_into(ReadPlan& plan,
                                                 std::span<std::uint8_t> dest) const {
  return lift(engine_.copy_read_into(plan, dest));
}

FsResult<std::size_t> FileSystem::finish_read_into(ReadPlan plan,
                                                   std::span<std::uint8_t> dest) const {
  return lift(engine_.finish_read_into(std::move(plan), dest));
}

FsResult<Bytes> FileSystem::read(std::uint64_t id, std::uint64_t offset,
                                 std::uint64_t length) const {
  auto step = begin_read(id, offset, length);
  if (!step) return std::unexpected(step.error());
  // Bytes from a buffer are complete already; only a plan has to go through fetch_read and then
  // finish_read, in that order.
  if (auto* ready = std::get_if<Bytes>(&*step)) return std::move(*ready);
  ReadPlan& plan = std::get<ReadPlan>(*step);
  fetch_read(plan);
  return finish_read(std::move(plan));
}

// ---- versions, format, garbage -----------------------------------------------------------------

FsResult<void> FileSystem::record_version(std::string_view path, std::uint64_t at) {
  return lift(engine_.record_version(path, at));
}

FsResult<Bytes> FileSystem::read_version(std::string_view path, std::string_view version) const {
  return lift(engine_.read_version(path, version));
}

FsResult<void> FileSystem::restore_version(std::string_view path, std::string_view version,
                                           std::uint64_t at) {
  if (auto restored = engine_.restore_version(path, version, at); !restored)
    return std::unexpected(core(restored.error()));
  // Looked up again after the restore, because the open file still carries the size from before; a
  // failed lookup leaves 0.
  std::uint64_t size = 0;
  if (auto entry = engine_.stat(path)) {
    if (const auto* file = std::get_if<FileNode>(entry->second)) size = file->size;
  }
  if (OpenFile* f = file_at(path)) {
    // Dropping the buffer discards unsaved changes too; otherwise handles would go on reading the
    // old content, and the next flush would write it over the restored version.
    f->buffer.reset();
    f->unsaved.reset();
    f->size = size;
  }
  // A restore counts as a change, so the write time moves forward.
  touch_node(path);
  return {};
}

FsResult<void> FileSystem::convert_format() { return lift(engine_.convert_format()); }

FsResult<void> FileSystem::collect_garbage() {
  auto stats = engine_.collect_garbage();
  if (!stats) return std::unexpected(core(stats.error()));
  return {};
}

}  // namespace velmora
