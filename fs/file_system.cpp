#include "fs/file_system.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include "core/engine/rumore.hpp"

namespace velmora {

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

FsError core(CoreError e) { return FsError::from_core_error(std::move(e)); }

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
  return key == base ||
         (key.size() > base.size() && key.starts_with(base) && key[base.size()] == '/');
}

// `key` moved from under `from` to under `to`.
std::string moved_key(std::string_view key, std::string_view from, std::string_view to) {
  std::string out(to);
  out += key.substr(from.size());
  return out;
}

template <class Map>
void move_keys(Map& map, std::string_view from, std::string_view to) {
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
  }
  impossible_error_kind();
}

std::uint64_t default_buffer_limit() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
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

bool FileSystem::handle_written(std::uint64_t id) const {
  const OpenHandle* h = handle(id);
  return h && h->written;
}

void FileSystem::set_written(OpenHandle& h) {
  if (!h.written) ++writing_handles_;
  h.written = true;
}

FsResult<std::uint64_t> FileSystem::open(std::string_view path) {
  const VersionsPath kind = parse_versions_path(path);
  if (const auto* v = std::get_if<VersionsVersion>(&kind)) {
    const std::optional<std::uint64_t> size = engine_.version_node_size(v->node);
    if (!size) return std::unexpected(core(CoreError::VersionNotFound));
    const std::uint64_t id = next_handle_id();
    handles_.emplace(id, OpenHandle{std::string(path), std::nullopt, v->node, *size, false, false});
    return id;
  }
  auto st = stat(path);
  if (!st) return std::unexpected(st.error());
  const std::uint64_t id = next_handle_id();
  handles_.emplace(
      id, OpenHandle{std::string(path), std::nullopt, std::nullopt, st->size, false, false});
  return id;
}

FsResult<bool> FileSystem::flush_handle(std::uint64_t id) {
  OpenHandle* h = find(id);
  if (!h) return std::unexpected(FsError(FsError::InvalidHandle));
  // A deleted path stays deleted: its last handle must not bring it back.
  if (h->deleted || !h->buffer || !h->buffer->dirty) return false;
  const std::string path = h->path;
  if (auto written = engine_.write_file(path, h->buffer->data); !written)
    return std::unexpected(core(written.error()));
  if (OpenHandle* still = find(id); still && still->buffer) still->buffer->dirty = false;
  return true;
}

FsResult<bool> FileSystem::close(std::uint64_t id) {
  auto flushed = flush_handle(id);
  if (!flushed) return flushed;
  if (const auto it = handles_.find(id); it != handles_.end()) {
    if (it->second.written) --writing_handles_;
    handles_.erase(it);
  }
  return flushed;
}

// ---- paths ---------------------------------------------------------------------------------

FsResult<FileStat> FileSystem::stat(std::string_view path) const {
  const VersionsPath kind = parse_versions_path(path);
  if (std::holds_alternative<VersionsRoot>(kind)) return FileStat{0, mounted_at_, 1, true};
  if (const auto* f = std::get_if<VersionsFolder>(&kind))
    return FileStat{0, mounted_at_, version_index_from_hex(f->node), true};
  if (const auto* v = std::get_if<VersionsVersion>(&kind)) {
    const std::optional<std::uint64_t> size = engine_.version_node_size(v->node);
    if (!size) return std::unexpected(core(CoreError::VersionNotFound));
    return FileStat{*size, mounted_at_, version_index_from_hex(v->node), false};
  }
  auto entry = engine_.stat(path);
  if (!entry) return std::unexpected(core(entry.error()));
  FileStat out;
  out.is_dir = entry->first == NodeKind::Dir;
  if (const auto* file = std::get_if<FileNode>(entry->second)) out.size = file->size;
  if (auto held = open_handle_size(path)) out.size = *held;
  out.index = engine_.file_index(path).value_or(0);
  const auto t = write_times_.find(path);
  out.write_time = t == write_times_.end() ? mounted_at_ : t->second;
  return out;
}

std::optional<std::uint64_t> FileSystem::open_handle_size(std::string_view path) const {
  std::optional<std::uint64_t> out;
  for (const auto& [id, h] : handles_) {
    if (h.path != path || !h.buffer) continue;
    out = std::max<std::uint64_t>(out.value_or(0), h.buffer->data.size());
  }
  return out;
}

FsResult<std::string> FileSystem::lookup_path(std::string_view path) const {
  if (!is_ordinary_path(path)) return std::string(path);
  return lift(engine_.lookup(path));
}

FsResult<std::vector<std::pair<std::string, NodeKind>>> FileSystem::list_dir(
    std::string_view path) const {
  if (!is_ordinary_path(path)) return std::vector<std::pair<std::string, NodeKind>>{};
  return lift(engine_.list_dir(path));
}

// ---- buffered writes -------------------------------------------------------------------------

FsResult<void> FileSystem::check_size(std::uint64_t size) const {
  if (size > buffer_limit_) return std::unexpected(FsError(FsError::FileTooLarge));
  return {};
}

FsResult<void> FileSystem::load_buffer(std::uint64_t id) {
  OpenHandle* h = find(id);
  if (!h) return std::unexpected(FsError(FsError::InvalidHandle));
  if (h->buffer) return {};
  auto content = engine_.read_file(h->path);
  if (!content) return std::unexpected(core(content.error()));
  h = find(id);
  if (!h) return std::unexpected(FsError(FsError::InvalidHandle));
  h->size = content->size();
  h->buffer = WriteBuffer{FileBuffer(std::move(*content)), false};
  return {};
}

FsResult<OpenHandle*> FileSystem::prepare_change(std::uint64_t id) {
  if (auto w = check_writable(); !w) return std::unexpected(w.error());
  if (OpenHandle* h = find(id); h && h->version)
    return std::unexpected(FsError(FsError::ReadOnlyPath));
  if (auto loaded = load_buffer(id); !loaded) return std::unexpected(loaded.error());
  OpenHandle* h = find(id);
  if (!h) return std::unexpected(FsError(FsError::InvalidHandle));
  return h;
}

FsResult<std::uint64_t> FileSystem::write(std::uint64_t id, std::uint64_t offset, ByteView bytes) {
  if (auto w = check_writable(); !w) return std::unexpected(w.error());
  // Checked before anything is loaded: a place past 64 bits, or past the
  // limit, is refused instead of allocated.
  if (bytes.size() > kMax64 - offset) return std::unexpected(FsError(FsError::FileTooLarge));
  const std::uint64_t end = offset + bytes.size();
  if (auto fits = check_size(end); !fits) return std::unexpected(fits.error());
  auto h = prepare_change(id);
  if (!h) return std::unexpected(h.error());
  OpenHandle& handle = **h;
  FileBuffer& data = handle.buffer->data;
  set_written(handle);
  data.write_at(static_cast<std::size_t>(offset), bytes);
  handle.buffer->dirty = true;
  handle.size = data.size();
  touch_node(handle.path);
  return bytes.size();
}

FsResult<void> FileSystem::set_size(std::uint64_t id, std::uint64_t new_size) {
  if (auto w = check_writable(); !w) return std::unexpected(w.error());
  if (auto fits = check_size(new_size); !fits) return std::unexpected(fits.error());
  auto h = prepare_change(id);
  if (!h) return std::unexpected(h.error());
  OpenHandle& handle = **h;
  set_written(handle);
  handle.buffer->data.resize(static_cast<std::size_t>(new_size));
  handle.buffer->dirty = true;
  handle.size = new_size;
  touch_node(handle.path);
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
    t = std::max(t, after);
    it->second = t;
    return;
  }
  write_times_.emplace_hint(it, std::string(path), t);
}

void FileSystem::set_time_override(std::string_view path, std::uint64_t filetime) {
  if (filetime == 0 || read_only_) return;
  write_times_.insert_or_assign(std::string(path), filetime);
}

// ---- shape of the tree ---------------------------------------------------------------------

FsResult<std::uint64_t> FileSystem::create(std::string_view path) {
  if (auto w = check_writable(); !w) return std::unexpected(w.error());
  if (!is_ordinary_path(path)) return std::unexpected(FsError(FsError::ReadOnlyPath));
  if (is_refused_system_path(path)) return std::unexpected(FsError(FsError::SystemPathRefused));
  // Only whether the path is taken: the table alone tells.
  if (engine_.stat(path)) return std::unexpected(core(CoreError(FatError(FatError::AlreadyExists))));
  if (auto made = engine_.write_file(path, ByteView()); !made)
    return std::unexpected(core(made.error()));
  touch_node(path);
  created_this_mount_.insert_or_assign(std::string(path), unix_secs_of(now()));
  const std::uint64_t id = next_handle_id();
  handles_.emplace(id, OpenHandle{std::string(path), WriteBuffer{}, std::nullopt, 0, false, false});
  return id;
}

FsResult<void> FileSystem::mkdir(std::string_view path) {
  if (auto w = check_writable(); !w) return w;
  if (!is_ordinary_path(path)) return std::unexpected(FsError(FsError::ReadOnlyPath));
  if (is_refused_system_path(path)) return std::unexpected(FsError(FsError::SystemPathRefused));
  return lift(engine_.mkdir(path));
}

FsResult<void> FileSystem::rename(std::string_view from, std::string_view to, bool replace) {
  if (auto w = check_writable(); !w) return w;
  if (!is_ordinary_path(from) || !is_ordinary_path(to))
    return std::unexpected(FsError(FsError::ReadOnlyPath));
  if (auto moved = engine_.rename(from, to, replace); !moved)
    return std::unexpected(core(moved.error()));
  for (auto& [id, h] : handles_) {
    if (at_or_below(h.path, from)) h.path = moved_key(h.path, from, to);
  }
  move_keys(write_times_, from, to);
  move_keys(created_this_mount_, from, to);
  return {};
}

FsResult<void> FileSystem::delete_at_cleanup(std::string_view path) {
  if (auto w = check_writable(); !w) return w;
  if (!is_ordinary_path(path)) return std::unexpected(FsError(FsError::ReadOnlyPath));
  const std::uint64_t now_secs = unix_secs_of(now());
  auto st = stat(path);
  const bool is_dir = st && st->is_dir;
  const std::uint64_t size = st ? st->size : kUnknownSize;
  const auto created = created_this_mount_.find(path);
  const bool created_known = created != created_this_mount_.end();
  NoiseVerdict verdict = classify_deleted_file(path, is_dir, size, created_known,
                                               created_known ? created->second : 0, now_secs);
  // The technical-name rule is for files: a folder so named may hold
  // anything and goes to the trash with it.
  if (is_dir) verdict = NoiseVerdict::Ordinario;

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
    if (trash_filter_.recenti.size() >= kRecentDeletes)
      trash_filter_.recenti.erase(trash_filter_.recenti.begin());
    trash_filter_.recenti.emplace_back(path);
  }
  std::erase_if(created_this_mount_, [&](const auto& kv) { return at_or_below(kv.first, path); });
  // Handles still open on what was deleted keep reading nothing new and
  // never store it again; their unsaved changes go.
  for (auto& [id, h] : handles_) {
    if (!at_or_below(h.path, path)) continue;
    h.deleted = true;
    if (h.buffer) h.buffer->dirty = false;
  }
  return {};
}

std::vector<std::string> FileSystem::incomplete_copies() const {
  std::vector<std::string> paths;
  if (read_only_) return paths;
  for (const auto& [id, h] : handles_) {
    if (h.written && h.buffer && h.buffer->dirty && !h.version && !h.deleted &&
        created_this_mount_.contains(h.path))
      paths.push_back(h.path);
  }
  std::ranges::sort(paths);
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

std::vector<std::string> FileSystem::remove_incomplete_copies() {
  std::vector<std::string> out;
  if (read_only_) return out;
  std::vector<std::string> paths;
  for (const auto& [id, h] : handles_) {
    if (h.written && !h.version && !h.deleted && created_this_mount_.contains(h.path))
      paths.push_back(h.path);
  }
  std::ranges::sort(paths);
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  for (const std::string& p : paths) {
    if (!engine_.remove_path(p)) continue;
    std::erase_if(handles_, [&](const auto& kv) {
      if (kv.second.path != p) return false;
      if (kv.second.written) --writing_handles_;
      return true;
    });
    out.push_back(p);
  }
  return out;
}

FsResult<Bytes> FileSystem::read_whole_file(std::string_view path) const {
  return lift(engine_.read_file(path));
}

// ---- reads through handles -----------------------------------------------------------------

FsResult<std::variant<Bytes, ReadPlan>> FileSystem::begin_read(std::uint64_t id,
                                                               std::uint64_t offset,
                                                               std::uint64_t length) const {
  const OpenHandle* h = handle(id);
  if (!h) return std::unexpected(FsError(FsError::InvalidHandle));
  if (h->buffer) {
    const ByteView data = h->buffer->data.view();
    const std::uint64_t n = data.size();
    const std::uint64_t start = std::min(offset, n);
    const std::uint64_t end = length > n - start ? n : start + length;
    return Bytes(data.begin() + static_cast<std::ptrdiff_t>(start),
                 data.begin() + static_cast<std::ptrdiff_t>(end));
  }
  if (h->version) {
    auto plan = engine_.plan_version_read(*h->version, offset, length);
    if (!plan) return std::unexpected(core(std::move(plan.error())));
    return std::move(*plan);
  }
  const std::uint64_t ahead = offset == h->read_next ? kReadAheadBytes : 0;
  auto plan = engine_.plan_current_read(h->path, offset, length, ahead);
  if (!plan) return std::unexpected(core(std::move(plan.error())));
  // Taken at the plan: the kernel's next read of a sequential reader may
  // come before this one is finished.
  h->read_next = plan->end();
  return std::move(*plan);
}

FsResult<Bytes> FileSystem::finish_read(ReadPlan plan) const {
  return lift(engine_.finish_read(std::move(plan)));
}

FsResult<std::size_t> FileSystem::finish_read_into(ReadPlan plan,
                                                   std::span<std::uint8_t> dest) const {
  return lift(engine_.finish_read_into(std::move(plan), dest));
}

FsResult<Bytes> FileSystem::read(std::uint64_t id, std::uint64_t offset,
                                 std::uint64_t length) const {
  auto step = begin_read(id, offset, length);
  if (!step) return std::unexpected(step.error());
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
  std::uint64_t size = 0;
  if (auto entry = engine_.stat(path)) {
    if (const auto* file = std::get_if<FileNode>(entry->second)) size = file->size;
  }
  for (auto& [id, h] : handles_) {
    if (h.path != path) continue;
    h.buffer.reset();
    h.size = size;
  }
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
