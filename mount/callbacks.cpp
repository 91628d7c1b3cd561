#include "mount/callbacks.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <variant>

#include "mount/block_on.hpp"
#include "mount/diag.hpp"
#include "mount/volume.hpp"
#include "mount/worker.hpp"
#include "storage/executor.hpp"
#include "types/perf.hpp"

namespace velmora {

using winfsp::DirInfo;
using winfsp::DirReadBuffer;
using winfsp::FILE_ATTRIBUTE_DIRECTORY;
using winfsp::FILE_ATTRIBUTE_NORMAL;
using winfsp::FILE_DIRECTORY_FILE;
using winfsp::FspCleanupDelete;
using winfsp::nt_success;
using winfsp::NtStatus;
using winfsp::OpenFileInfo;
using winfsp::STATUS_ACCESS_DENIED;
using winfsp::STATUS_DIRECTORY_NOT_EMPTY;
using winfsp::STATUS_DISK_FULL;
using winfsp::STATUS_INSUFFICIENT_RESOURCES;
using winfsp::STATUS_FILE_IS_A_DIRECTORY;
using winfsp::STATUS_FILE_TOO_LARGE;
using winfsp::STATUS_INVALID_DEVICE_REQUEST;
using winfsp::STATUS_MEDIA_WRITE_PROTECTED;
using winfsp::STATUS_NOT_A_DIRECTORY;
using winfsp::STATUS_OBJECT_NAME_COLLISION;
using winfsp::STATUS_OBJECT_NAME_INVALID;
using winfsp::STATUS_OBJECT_NAME_NOT_FOUND;
using winfsp::STATUS_SUCCESS;
using winfsp::VolumeInfo;

namespace {

FileContext* ctx(winfsp::FileContext context) { return static_cast<FileContext*>(context); }

const char* yes_no(bool b) { return b ? "true" : "false"; }

std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%#x", v);
  return text;
}

std::string child_path(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

void fill_from_stat(const FileStat& st, winfsp::FileInfo& info) {
  info.file_attributes = st.is_dir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  info.file_size = st.size;
  info.allocation_size = (st.size + 4095) / 4096 * 4096;
  info.creation_time = info.last_access_time = info.last_write_time = info.change_time =
      st.write_time;
  info.index_number = st.index;
}

std::uint64_t now_secs() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

// The mapped status of a failure, else its error line and
// STATUS_INVALID_DEVICE_REQUEST.
NtStatus answer(std::string_view tag, std::string_view path, const FsError& error) {
  if (auto status = mapped_status(error)) return *status;
  return log_callback_error(tag, path, error);
}

// The size a write to the end starts at: the content of the file the handle
// shares with every other handle on it.
FsResult<std::uint64_t> handle_size(const FileSystem& fs, std::uint64_t id) {
  return fs.handle_size(id);
}

// Whether a failure's text carries the system's message of an errno.
bool names_errno(std::string_view text, int code) {
  return text.find(std::error_code(code, std::system_category()).message()) != std::string_view::npos;
}

// The full device and the read-only one, told apart by their messages.
std::optional<NtStatus> device_status_in(std::string_view text) {
  if (names_errno(text, ENOSPC) || names_errno(text, EDQUOT)) return STATUS_DISK_FULL;
  if (names_errno(text, EROFS)) return STATUS_MEDIA_WRITE_PROTECTED;
  return std::nullopt;
}

// A local failure keeps only the system's message of its errno.
std::optional<NtStatus> local_failure_status(const StorageError& e) {
  if (e.kind() != StorageErrorKind::Backend) return std::nullopt;
  if (auto status = device_status_in(e.text())) return status;
  if (names_errno(e.text(), ENOMEM)) return STATUS_INSUFFICIENT_RESOURCES;
  return std::nullopt;
}

}  // namespace

// ---- read-aheads ------------------------------------------------------------------------

ReadAheads::ReadAheads() : state_(std::make_shared<State>()) {
  state_->pool = &Executor::io();
  state_->cache_pool = &Executor::background();
}

void ReadAheads::use_pool(Executor& pool) {
  std::lock_guard lock(state_->mutex);
  state_->pool = &pool;
  state_->cache_pool = &pool;
}

void ReadAheads::start(const std::shared_ptr<SharedFileSystem>& fs, ReadPlan plan) {
  run(fs, std::move(plan), &fetch_read, false);
}

void ReadAheads::cache_later(const std::shared_ptr<SharedFileSystem>& fs, ReadPlan plan) {
  run(fs, std::move(plan), &cache_fetched, true);
}

void ReadAheads::run(const std::shared_ptr<SharedFileSystem>& fs, ReadPlan plan,
                     void (*step)(ReadPlan&), bool caching) {
  Executor* pool = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->running;
    pool = caching ? state_->cache_pool : state_->pool;
  }
  auto later = std::make_shared<ReadPlan>(std::move(plan));
  pool->post([st = state_, fs = fs, later = std::move(later), step]() mutable {
    step(*later);
    {
      std::unique_lock drive(fs->mutex, std::try_to_lock);
      if (drive.owns_lock()) {
        fs->read_aheads.finish_fetched(fs->fs);
        (void)fs->fs.finish_read(std::move(*later));
      } else {
        std::lock_guard lock(st->mutex);
        st->fetched.push_back(std::move(*later));
      }
    }
    // Nothing of the drive is held once the teardown learns this one is done.
    later.reset();
    fs.reset();
    std::lock_guard lock(st->mutex);
    --st->running;
    st->idle.notify_all();
  });
}

void ReadAheads::finish_fetched(FileSystem& fs) {
  std::vector<ReadPlan> fetched;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->fetched.empty()) return;
    fetched.swap(state_->fetched);
  }
  for (ReadPlan& plan : fetched) (void)fs.finish_read(std::move(plan));
}

void ReadAheads::settle(SharedFileSystem& fs) {
  {
    std::unique_lock lock(state_->mutex);
    ++state_->settlers;
    state_->idle.wait(lock, [&] { return state_->running == 0; });
    --state_->settlers;
  }
  std::lock_guard drive(fs.mutex);
  finish_fetched(fs.fs);
}

std::size_t ReadAheads::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

bool ReadAheads::settling() const {
  std::lock_guard lock(state_->mutex);
  return state_->settlers > 0;
}

std::optional<NtStatus> mapped_status(const FsError& error) {
  switch (error.kind()) {
    case FsError::SystemPathRefused:
      return STATUS_ACCESS_DENIED;
    case FsError::ReadOnlyPath:
      return STATUS_MEDIA_WRITE_PROTECTED;
    case FsError::FileTooLarge:
      return STATUS_FILE_TOO_LARGE;
    case FsError::OutOfMemory:
      return STATUS_INSUFFICIENT_RESOURCES;
    case FsError::Core:
      if (const CoreError* core = error.core_error()) {
        if (const StorageError* storage = core->storage_error()) {
          if (auto status = local_failure_status(*storage)) return status;
        }
        if (const FatError* fat = core->fat_error()) {
          switch (fat->kind()) {
            case FatError::NotFound:
              return STATUS_OBJECT_NAME_NOT_FOUND;
            case FatError::NotADirectory:
              return STATUS_NOT_A_DIRECTORY;
            case FatError::NotAFile:
              return STATUS_FILE_IS_A_DIRECTORY;
            case FatError::AlreadyExists:
              return STATUS_OBJECT_NAME_COLLISION;
            case FatError::InvalidPath:
              return STATUS_OBJECT_NAME_INVALID;
            case FatError::NotEmpty:
              return STATUS_DIRECTORY_NOT_EMPTY;
            default:
              break;
          }
        }
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

FileContext* DriveCallbacks::new_context(std::optional<std::uint64_t> handle, std::string path,
                                         bool is_dir) {
  auto* c = new FileContext;
  c->handle = handle;
  c->path = std::move(path);
  c->is_dir = is_dir;
  std::lock_guard lock(opens_mutex_);
  opens_.insert(c);
  return c;
}

void DriveCallbacks::follow_rename(const std::string& from, const std::string& to) {
  std::lock_guard lock(opens_mutex_);
  for (FileContext* c : opens_) {
    std::lock_guard path_lock(c->path_mutex);
    if (c->path == from) {
      c->path = to;
    } else if (c->path.size() > from.size() && c->path.compare(0, from.size(), from) == 0 &&
               c->path[from.size()] == '/') {
      c->path = to + c->path.substr(from.size());
    }
  }
}

NtStatus DriveCallbacks::fill_file_info(const std::string& path, winfsp::FileInfo& info) {
  std::lock_guard lock(mount_.fs->mutex);
  auto st = mount_.fs->fs.stat(path);
  if (!st) return STATUS_OBJECT_NAME_NOT_FOUND;
  fill_from_stat(*st, info);
  return STATUS_SUCCESS;
}

NtStatus DriveCallbacks::get_volume_info(VolumeInfo& info) {
  info.total_size = kVolumeTotalSize;
  info.free_size = kVolumeFreeSize;
  info.volume_label = kVolumeLabel;
  return STATUS_SUCCESS;
}

NtStatus DriveCallbacks::open(std::string_view file_name, std::uint32_t, std::uint32_t,
                              winfsp::FileContext* context, OpenFileInfo& info) {
  std::string path(file_name);
  diag("open.enter", [&]() -> std::string { return path; });
  bool is_dir = false;
  std::optional<std::uint64_t> handle;
  {
    std::lock_guard lock(mount_.fs->mutex);
    auto st = mount_.fs->fs.stat(path);
    if (!st) return mapped_status(st.error()).value_or(STATUS_OBJECT_NAME_NOT_FOUND);
    is_dir = st->is_dir;
    // A folder gets no handle, so this status is the one to answer with: a
    // getattr by path opens the parent folder, once a create in it.
    if (is_dir) fill_from_stat(*st, info.file_info);
  }
  if (!is_dir) {
    std::lock_guard lock(mount_.fs->mutex);
    // The entry as the open found it is what the information reports: the
    // path is walked once for both.
    FileStat found;
    auto h = mount_block_on([&] { return mount_.fs->fs.open(path, &found); });
    if (!h) return answer("open", path, h.error());
    handle = *h;
    fill_from_stat(found, info.file_info);
  }
  if (path != "/") {
    std::lock_guard lock(mount_.fs->mutex);
    if (auto stored = mount_.fs->fs.lookup_path(path)) info.normalized_name = *stored;
  }
  diag("open.ret", [&]() -> std::string {
    return path + " h=" + (handle ? "Some(" + std::to_string(*handle) + ")" : "None");
  });
  auto* made = new_context(handle, path, is_dir);
  made->index = info.file_info.index_number;
  made->write_time = info.file_info.last_write_time;
  *context = made;
  return STATUS_SUCCESS;
}

NtStatus DriveCallbacks::create(std::string_view file_name, std::uint32_t create_options,
                                std::uint32_t, std::uint32_t, std::uint64_t,
                                winfsp::FileContext* context, OpenFileInfo& info) {
  std::string path(file_name);
  diag("create.enter", [&]() -> std::string { return path + " opts=" + hex(create_options); });
  bool is_dir = (create_options & FILE_DIRECTORY_FILE) != 0;
  std::optional<std::uint64_t> handle;
  NtStatus status = STATUS_SUCCESS;
  {
    // The entry, what it is and how the table spells it, under one lock:
    // nothing takes it in between.
    std::lock_guard lock(mount_.fs->mutex);
    if (is_dir) {
      auto made = mount_.fs->fs.mkdir(path);
      if (!made) return answer("mkdir", path, made.error());
      if (auto st = mount_.fs->fs.stat(path)) {
        fill_from_stat(*st, info.file_info);
      } else {
        status = STATUS_OBJECT_NAME_NOT_FOUND;
      }
    } else {
      // The new entry's status from the create itself: no walk for it.
      FileStat made;
      auto h = mount_block_on([&] { return mount_.fs->fs.create(path, &made); });
      if (!h) return answer("create", path, h.error());
      handle = *h;
      fill_from_stat(made, info.file_info);
    }
    if (nt_success(status)) {
      if (auto stored = mount_.fs->fs.lookup_path(path)) info.normalized_name = *stored;
    }
  }
  mount_.changed();
  if (!nt_success(status)) return status;
  diag("create", [&]() -> std::string {
    return path + " dir=" + yes_no(is_dir) + " opts=" + hex(create_options);
  });
  auto* made = new_context(handle, path, is_dir);
  made->index = info.file_info.index_number;
  made->write_time = info.file_info.last_write_time;
  *context = made;
  return STATUS_SUCCESS;
}

NtStatus DriveCallbacks::overwrite(winfsp::FileContext context, std::uint32_t, bool, std::uint64_t,
                                   winfsp::FileInfo& info) {
  FileContext* c = ctx(context);
  if (c->handle) {
    std::lock_guard lock(mount_.fs->mutex);
    auto cut = mount_block_on([&] { return mount_.fs->fs.set_size(*c->handle, 0); });
    if (!cut) return answer("overwrite", c->copy_path(), cut.error());
    diag("overwrite", [&]() -> std::string {
      return c->copy_path() + " h=" + std::to_string(*c->handle) + " trunc=0";
    });
  }
  return fill_file_info(c->copy_path(), info);
}

NtStatus DriveCallbacks::cleanup(winfsp::FileContext context, std::string_view,
                                 std::uint32_t flags) {
  FileContext* c = ctx(context);
  diag("cleanup.enter", [&]() -> std::string { return c->copy_path() + " flags=" + hex(flags); });
  if (flags & FspCleanupDelete) {
    NtStatus status = STATUS_SUCCESS;
    {
      std::lock_guard lock(mount_.fs->mutex);
      std::string path = c->copy_path();
      auto deleted = mount_.fs->fs.delete_at_cleanup(path, c->handle);
      if (deleted) {
        diag("delete", [&]() -> std::string { return path + " dir=" + yes_no(c->is_dir) + " OK"; });
      } else {
        status = mapped_status(deleted.error()).value_or(STATUS_INVALID_DEVICE_REQUEST);
        mount_diag_error("delete", path_label(path) + " dir=" + yes_no(c->is_dir) +
                                       " ERR: " + deleted.error().display());
      }
    }
    mount_.changed();
    return status;
  }
  if (!c->handle) return STATUS_SUCCESS;
  bool wrote = false;
  bool written = false;
  std::string path;
  {
    std::lock_guard lock(mount_.fs->mutex);
    path = c->copy_path();
    auto flushed = mount_block_on([&] { return mount_.fs->fs.flush_handle(*c->handle); });
    if (flushed) {
      wrote = *flushed;
    } else {
      mount_diag_error("cleanup.flush", path_label(path) + " : " + flushed.error().display());
    }
    // A version is of the file at the path: not of one unlinked or replaced.
    written = mount_.fs->fs.wrote_current_file(*c->handle);
  }
  if (wrote) mount_.changed();
  if (written && mount_.versions) {
    std::lock_guard lock(mount_.fs->mutex);
    (void)mount_block_on([&] { return mount_.fs->fs.record_version(path, now_secs()); });
  }
  // Changes made through the kernel need no notification: it saw them.
  return STATUS_SUCCESS;
}

void DriveCallbacks::close(winfsp::FileContext context) {
  FileContext* c = ctx(context);
  diag("close.enter", [&]() -> std::string {
    return c->copy_path() + " h=" + (c->handle ? std::to_string(*c->handle) : "None");
  });
  if (c->handle) {
    bool wrote = false;
    {
      std::lock_guard lock(mount_.fs->mutex);
      auto closed = mount_block_on([&] { return mount_.fs->fs.close(*c->handle); });
      if (closed) {
        wrote = *closed;
      } else {
        // The handle goes; its content stays in the layer and is tried again
        // while the disk is mounted.
        mount_diag_error("close", path_label(c->copy_path()) + " : " + closed.error().display());
      }
    }
    if (wrote) mount_.changed();
  }
  {
    std::lock_guard lock(opens_mutex_);
    opens_.erase(c);
  }
  delete c;
}

NtStatus DriveCallbacks::flush(winfsp::FileContext context, winfsp::FileInfo&) {
  if (context == nullptr) return STATUS_SUCCESS;
  FileContext* c = ctx(context);
  if (!c->handle) return STATUS_SUCCESS;
  bool wrote = false;
  {
    std::lock_guard lock(mount_.fs->mutex);
    auto flushed = mount_block_on([&] { return mount_.fs->fs.flush_handle(*c->handle); });
    if (!flushed) {
      // The closing process learns of it; the content stays to be written
      // again.
      return answer("flush", c->copy_path(), flushed.error());
    }
    wrote = *flushed;
    // A version at each close after a write: the kernel's release, which
    // records one too, may come only after the next writer has replaced
    // the content (a file saved twice in a row).
    if (mount_.versions && mount_.fs->fs.wrote_current_file(*c->handle)) {
      const std::string path = c->copy_path();
      (void)mount_block_on([&] { return mount_.fs->fs.record_version(path, now_secs()); });
    }
  }
  diag("flush", [&]() -> std::string {
    return c->copy_path() + " h=" + std::to_string(*c->handle) + " wrote=" + yes_no(wrote);
  });
  if (wrote) mount_.changed();
  return STATUS_SUCCESS;
}

namespace {

// The status of a save that did not keep the state: a full or read-only
// device as such, anything else an input/output failure.
NtStatus unsaved_status(const std::string& failure) {
  return device_status_in(failure).value_or(winfsp::STATUS_IO_DEVICE_ERROR);
}

}  // namespace

NtStatus DriveCallbacks::flush_durable(winfsp::FileContext context, winfsp::FileInfo&) {
  FileContext* c = context == nullptr ? nullptr : ctx(context);
  // A plain id (0: none) rather than an optional, which g++ 12 takes for
  // maybe unset across the locks below.
  const std::uint64_t handle = c != nullptr && c->handle ? *c->handle : 0;
  std::uint64_t ticket = 0;
  bool wrote = false;
  {
    std::lock_guard lock(mount_.fs->mutex);
    if (mount_.fs->fs.read_only()) return STATUS_SUCCESS;
    if (handle != 0) {
      auto stored = mount_block_on([&] { return mount_.fs->fs.store_handle(handle); });
      if (!stored) return answer("fsync", c->copy_path(), stored.error());
      wrote = *stored;
    }
    // Whatever was handed to the engine before this point must be kept.
    ticket = ++mount_.fs->sync_tickets;
  }
  if (wrote) mount_.changed();
  std::optional<std::string> failure;
  bool durable = false;
  {
    std::lock_guard save(*mount_.save_lock);
    {
      std::lock_guard lock(mount_.fs->mutex);
      durable = mount_.fs->durable_through >= ticket;
    }
    // A save that began after this content was handed over already kept it.
    if (!durable) {
      failure = save_state_held(*mount_.fs, SaveMode::Incremental);
      std::lock_guard lock(mount_.fs->mutex);
      durable = mount_.fs->durable_through >= ticket;
    }
  }
  if (durable) return STATUS_SUCCESS;
  const std::string text = failure.value_or("stato non salvato");
  {
    // What the engine took may not be on the device: the content is written
    // again from memory by the next sync or close, never taken as kept
    // because a second flush of the same files answered.
    std::lock_guard lock(mount_.fs->mutex);
    if (handle != 0) mount_.fs->fs.mark_rewrite(handle);
  }
  mount_diag_error("fsync", (c ? path_label(c->copy_path()) : std::string("volume")) + " : " + text);
  return unsaved_status(text);
}

NtStatus DriveCallbacks::get_file_info(winfsp::FileContext context, winfsp::FileInfo& info) {
  return fill_handle_info(*ctx(context), info);
}

NtStatus DriveCallbacks::fill_handle_info(FileContext& c, winfsp::FileInfo& info) {
  if (c.handle) {
    std::lock_guard lock(mount_.fs->mutex);
    // A file whose content is open here tells its status without a walk of
    // its path (a getattr follows every create and write).
    if (auto st = mount_.fs->fs.loaded_stat(*c.handle)) {
      fill_from_stat(*st, info);
      return STATUS_SUCCESS;
    }
    // A file unlinked or replaced while open lives on in its open file: its
    // descriptors go on reading and writing it, and the kernel asks for its
    // size to do so.
    const OpenFile* f = mount_.fs->fs.open_file_of(*c.handle);
    if (f != nullptr && f->detached) {
      FileStat st;
      st.size = f->current_size();
      st.write_time = c.write_time;
      st.index = c.index;
      fill_from_stat(st, info);
      return STATUS_SUCCESS;
    }
  }
  return fill_file_info(c.copy_path(), info);
}

NtStatus DriveCallbacks::read(winfsp::FileContext context, std::span<std::byte> buffer,
                              std::uint64_t offset, std::uint32_t* bytes_transferred) {
  FileContext* c = ctx(context);
  if (!c->handle) return STATUS_INVALID_DEVICE_REQUEST;
  auto wait_start = perf_now();
  std::size_t n = 0;
  std::uint64_t hold = 0;
  const auto fail = [&](const FsError& error) {
    mount_diag_error("read", path_label(c->copy_path()) + " off=" + std::to_string(offset) +
                                 " len=" + std::to_string(buffer.size()) + " : " +
                                 error.display());
    return mapped_status(error).value_or(STATUS_INVALID_DEVICE_REQUEST);
  };
  std::variant<Bytes, ReadPlan> step;
  {
    std::lock_guard lock(mount_.fs->mutex);
    auto hold_start = perf_now();
    // Read-aheads that found the lock taken land in the RAM cache first, so
    // the plan sees their chunks.
    mount_.fs->read_aheads.finish_fetched(mount_.fs->fs);
    auto begun = mount_block_on([&] { return mount_.fs->fs.begin_read(*c->handle, offset, buffer.size()); });
    if (!begun) return fail(begun.error());
    step = std::move(*begun);
    hold += perf_ms(hold_start);
  }
  // The store fetches run without the drive's lock, so other requests (and
  // the kernel's read-ahead of this file) go on meanwhile.
  if (auto* plan = std::get_if<ReadPlan>(&step)) {
    // Read-ahead goes on apart: this request waits only for its own chunks
    // (and the next requests for theirs, as each arrives).
    if (ReadPlan ahead = plan->take_ahead(); !ahead.ready())
      mount_.fs->read_aheads.start(mount_.fs, std::move(ahead));
    // The copy of a fetched chunk into the RAM cache, and the wiping of
    // what it evicts, wait until the request is answered: the reader waits
    // only for the fetch and the decryption.
    plan->cache_later();
    fetch_read(*plan);
    // The request's buffer is fresh memory more often than not: its first
    // touch, a fault a page, is paid here rather than under the lock.
    for (std::size_t at = 0; at < buffer.size(); at += 4096) buffer[at] = std::byte{0};
    bool cache_apart = false;
    FsResult<std::size_t> written = 0;
    {
      std::lock_guard lock(mount_.fs->mutex);
      auto hold_start = perf_now();
      // Straight into the request's buffer: a buffer of our own for each
      // request was fresh memory too, faulted page by page, and one more copy.
      written = mount_.fs->fs.copy_read_into(
          *plan,
          std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()));
      cache_apart = written && plan->fetched_any();
      if (!cache_apart) (void)mount_.fs->fs.finish_read(std::move(*plan));
      hold += perf_ms(hold_start);
    }
    // Held until cached, so the next request for the same chunk waits for
    // these bytes rather than fetching them again.
    if (cache_apart) mount_.fs->read_aheads.cache_later(mount_.fs, std::move(*plan));
    if (!written) return fail(written.error());
    n = *written;
  } else {
    const Bytes& bytes = std::get<Bytes>(step);
    n = std::min(bytes.size(), buffer.size());
    std::memcpy(buffer.data(), bytes.data(), n);
  }
  if (wait_start) {
    std::uint64_t total = perf_ms(wait_start);
    perf_line("mount.read", {{"off", offset},
                             {"len", buffer.size()},
                             {"wait_ms", total > hold ? total - hold : 0},
                             {"lock_ms", hold}});
  }
  diag("read", [&]() -> std::string {
    return c->copy_path() + " h=" + std::to_string(*c->handle) + " off=" + std::to_string(offset) +
           " req=" + std::to_string(buffer.size()) + " got=" + std::to_string(n);
  });
  *bytes_transferred = static_cast<std::uint32_t>(n);
  return STATUS_SUCCESS;
}

NtStatus DriveCallbacks::write(winfsp::FileContext context, std::span<const std::byte> buffer,
                               std::uint64_t offset, bool write_to_end_of_file, bool,
                               std::uint32_t* bytes_transferred, winfsp::FileInfo& info) {
  FileContext* c = ctx(context);
  if (!c->handle) return STATUS_INVALID_DEVICE_REQUEST;
  auto wait_start = perf_now();
  std::uint64_t hold = 0;
  std::uint64_t taken = 0;
  {
    std::lock_guard lock(mount_.fs->mutex);
    auto hold_start = perf_now();
    if (write_to_end_of_file) {
      auto size = handle_size(mount_.fs->fs, *c->handle);
      if (!size) return answer("write.len", c->copy_path(), size.error());
      offset = *size;
    }
    ByteView bytes(reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size());
    auto n = mount_block_on([&] { return mount_.fs->fs.write(*c->handle, offset, bytes); });
    if (!n) {
      mount_diag_error("write", path_label(c->copy_path()) + " off=" + std::to_string(offset) +
                                    " len=" + std::to_string(buffer.size()) + " : " +
                                    n.error().display());
      return mapped_status(n.error()).value_or(STATUS_INVALID_DEVICE_REQUEST);
    }
    taken = *n;
    hold = perf_ms(hold_start);
  }
  if (wait_start) {
    std::uint64_t total = perf_ms(wait_start);
    perf_line("mount.write", {{"off", offset},
                              {"len", buffer.size()},
                              {"wait_ms", total > hold ? total - hold : 0},
                              {"lock_ms", hold}});
  }
  diag("write", [&]() -> std::string {
    return c->copy_path() + " h=" + std::to_string(*c->handle) + " off=" + std::to_string(offset) +
           " len=" + std::to_string(buffer.size()) + " eof=" + yes_no(write_to_end_of_file);
  });
  // Bytes taken are reported as taken, whatever the information fill says.
  *bytes_transferred = static_cast<std::uint32_t>(taken);
  (void)fill_handle_info(*c, info);
  return STATUS_SUCCESS;
}

NtStatus DriveCallbacks::set_file_size(winfsp::FileContext context, std::uint64_t new_size,
                                       bool set_allocation_size, winfsp::FileInfo& info) {
  FileContext* c = ctx(context);
  if (c->handle) {
    {
      std::lock_guard lock(mount_.fs->mutex);
      std::uint64_t target = new_size;
      bool change = true;
      if (set_allocation_size) {
        auto size = handle_size(mount_.fs->fs, *c->handle);
        if (!size) return answer("set_file_size.len", c->copy_path(), size.error());
        change = new_size < *size;
      }
      if (change) {
        auto set = mount_block_on([&] { return mount_.fs->fs.set_size(*c->handle, target); });
        if (!set) return answer("set_file_size", c->copy_path(), set.error());
      }
    }
    diag("set_file_size", [&]() -> std::string {
      return c->copy_path() + " h=" + std::to_string(*c->handle) +
             " new=" + std::to_string(new_size) + " alloc=" + yes_no(set_allocation_size);
    });
  }
  return fill_file_info(c->copy_path(), info);
}

NtStatus DriveCallbacks::set_basic_info(winfsp::FileContext context, std::uint32_t file_attributes,
                                        std::uint64_t, std::uint64_t, std::uint64_t last_write_time,
                                        std::uint64_t, winfsp::FileInfo& info) {
  FileContext* c = ctx(context);
  std::string path = c->copy_path();
  {
    std::lock_guard lock(mount_.fs->mutex);
    mount_.fs->fs.set_time_override(path, last_write_time);
  }
  diag("set_basic_info", [&]() -> std::string {
    return path + " attr=" + hex(file_attributes) + " mtime=" + std::to_string(last_write_time);
  });
  return fill_file_info(path, info);
}

NtStatus DriveCallbacks::set_delete(winfsp::FileContext context, std::string_view,
                                    bool delete_file) {
  FileContext* c = ctx(context);
  std::string path = c->copy_path();
  diag("set_delete", [&]() -> std::string {
    return path + " dir=" + yes_no(c->is_dir) + " del=" + yes_no(delete_file);
  });
  if (!delete_file || !c->is_dir) return STATUS_SUCCESS;
  // A folder with entries is not deleted (rmdir answers ENOTEMPTY).
  std::lock_guard lock(mount_.fs->mutex);
  auto entries = mount_.fs->fs.list_dir(path);
  if (entries && !entries->empty()) return STATUS_DIRECTORY_NOT_EMPTY;
  return STATUS_SUCCESS;
}

NtStatus DriveCallbacks::rename(winfsp::FileContext, std::string_view file_name,
                                std::string_view new_file_name, bool replace_if_exists) {
  std::string from(file_name);
  std::string to(new_file_name);
  {
    std::lock_guard lock(mount_.fs->mutex);
    auto moved = mount_.fs->fs.rename(from, to, replace_if_exists);
    if (!moved) {
      mount_diag_error(
          "rename", path_label(from) + " -> " + path_label(to) + " : " + moved.error().display());
      return mapped_status(moved.error()).value_or(STATUS_INVALID_DEVICE_REQUEST);
    }
    follow_rename(from, to);
  }
  diag("rename", [&]() -> std::string {
    return from + " -> " + to + " replace=" + yes_no(replace_if_exists);
  });
  mount_.changed();
  return STATUS_SUCCESS;
}

NtStatus DriveCallbacks::read_directory(winfsp::FileContext context,
                                        const std::optional<std::string>& marker,
                                        DirReadBuffer& buffer) {
  FileContext* c = ctx(context);
  if (!c->is_dir) return STATUS_INVALID_DEVICE_REQUEST;
  std::string path = c->copy_path();
  bool first = !marker.has_value();
  diag("readdir.enter", [&]() -> std::string {
    return path + " first=" + yes_no(first) + " marker=" + (marker ? *marker : "<none>");
  });
  if (c->dir_buffer.acquire(first)) {
    std::vector<std::pair<std::string, NodeKind>> entries;
    {
      std::lock_guard lock(mount_.fs->mutex);
      auto listed = mount_.fs->fs.list_dir(path);
      if (!listed) {
        c->dir_buffer.release();
        return log_callback_error("read_directory", path, listed.error());
      }
      entries = std::move(*listed);
    }
    diag("readdir.fill",
         [&]() -> std::string { return path + " n_entries=" + std::to_string(entries.size()); });
    for (auto& [name, kind] : entries) {
      DirInfo entry;
      {
        std::lock_guard lock(mount_.fs->mutex);
        if (auto st = mount_.fs->fs.stat(child_path(path, name))) {
          fill_from_stat(*st, entry.file_info);
        }
      }
      entry.file_info.file_attributes =
          kind == NodeKind::Dir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
      entry.file_name = std::move(name);
      c->dir_buffer.fill(std::move(entry));
    }
  }
  c->dir_buffer.release();
  c->dir_buffer.read(marker, buffer);
  diag("readdir.ret", [&]() -> std::string {
    return path + " n=" + std::to_string(buffer.bytes_transferred()) + " first=" + yes_no(first);
  });
  return STATUS_SUCCESS;
}

NtStatus DriveCallbacks::get_dir_info_by_name(winfsp::FileContext context,
                                              std::string_view file_name, DirInfo& info) {
  std::string full = child_path(ctx(context)->copy_path(), file_name);
  std::lock_guard lock(mount_.fs->mutex);
  auto st = mount_.fs->fs.stat(full);
  if (!st) return mapped_status(st.error()).value_or(STATUS_OBJECT_NAME_NOT_FOUND);
  fill_from_stat(*st, info.file_info);
  auto stored = mount_.fs->fs.lookup_path(full);
  info.file_name = stored ? stored->substr(stored->rfind('/') + 1) : std::string(file_name);
  return STATUS_SUCCESS;
}

}  // namespace velmora
