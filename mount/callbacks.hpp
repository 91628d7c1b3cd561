#pragma once

// The drive callbacks: every request of the file-system host on one mounted
// disk becomes calls into its FileSystem, made with the mount's FileSystem
// mutex held for each call (never across a whole callback); a read's store
// fetches run between two such calls, without it. Callbacks run on the
// host's dispatcher threads, several at once.
//
// Lock order: the FileSystem mutex, then the table of opens, then one open's
// path mutex.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fs/file_system.hpp"
#include "mount/diag.hpp"
#include "platform/winfsp/winfsp.hpp"

namespace velmora {

class Executor;
struct SharedFileSystem;

// The read-aheads of one drive, fetched on the I/O pool. A pool thread never
// waits for the drive's lock: a holder of that lock may itself be waiting for
// pool threads (a close's uploads), and with every thread waiting for the lock
// the drive would hang. A fetched read-ahead is finished at once when the lock
// is free, else kept here for the next read (or the teardown) to finish. The
// chunks a request fetched itself go into the RAM cache the same way, after
// the request was answered.
class ReadAheads {
 public:
  ReadAheads();
  // Fetches `plan` on the pool and finishes it into the RAM cache.
  void start(const std::shared_ptr<SharedFileSystem>& fs, ReadPlan plan);
  // Puts what a plan that caches later fetched into the RAM cache on the
  // pool, then finishes it: a request answered before its chunk was cached.
  void cache_later(const std::shared_ptr<SharedFileSystem>& fs, ReadPlan plan);
  // Under the drive's lock: finishes the read-aheads fetched meanwhile.
  void finish_fetched(FileSystem& fs);
  // Waits until no read-ahead of the drive runs on the pool, then finishes
  // the fetched ones (taking the drive's lock). For the drive's teardown:
  // nothing of a read-ahead runs once it returned. Never called with the
  // drive's lock held.
  void settle(SharedFileSystem& fs);
  // Read-aheads running on the pool now, and whether settle waits for them.
  std::size_t running() const;
  bool settling() const;
  // The pool the read-aheads and the cache fills run on (the I/O pool and
  // the background one unless a test gives its own; it must outlive every
  // task started on it).
  void use_pool(Executor& pool);

 private:
  // Apart from the drive: a task drops its hold on the drive before it
  // reports itself done here.
  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    Executor* pool = nullptr;
    // Where the chunks of answered requests are put into the RAM cache.
    Executor* cache_pool = nullptr;
    std::size_t running = 0;
    std::size_t settlers = 0;
    std::vector<ReadPlan> fetched;
  };
  std::shared_ptr<State> state_;

  // `step` on the pool, then the finish (now, or at the next read).
  void run(const std::shared_ptr<SharedFileSystem>& fs, ReadPlan plan, void (*step)(ReadPlan&),
           bool caching);
};

// A disk's FileSystem behind the one mutex every caller takes.
struct SharedFileSystem {
  explicit SharedFileSystem(FileSystem f) : fs(std::move(f)) {}
  std::mutex mutex;
  FileSystem fs;
  ReadAheads read_aheads;
  // Why the state is not in the store: the failure of the last write of it
  // (or of its keeping offline), until a later write reaches the store. An
  // unmount whose own save finds nothing left to write reports this. Guarded
  // by `mutex`.
  std::optional<std::string> unstored;
  // Durable syncs: every content handed to the engine before a sync takes a
  // ticket; a save whose state was kept (in the store or the pending file)
  // makes every ticket taken before its preparation durable, so one save
  // serves the syncs that waited for it. Guarded by `mutex`.
  std::uint64_t sync_tickets = 0;
  std::uint64_t durable_through = 0;
};

// What every callback of one mount receives.
struct MountContext {
  std::string drive;  // "X:"
  std::shared_ptr<SharedFileSystem> fs;
  std::shared_ptr<std::atomic<bool>> dirty;  // raised after a change
  bool versions = false;                     // record live versions at cleanup
  // Advanced with every raise of dirty (may be null): lets the worker know
  // that nothing changed since it last looked.
  std::shared_ptr<std::atomic<std::uint64_t>> changes;
  // The disk's save lock (the worker's and the unmount's); a drive without
  // one gets its own.
  std::shared_ptr<std::mutex> save_lock;

  void changed() const {
    dirty->store(true);
    if (changes) changes->fetch_add(1);
  }
};

// One open (file or folder).
struct FileContext {
  std::optional<std::uint64_t> handle;  // absent for a folder
  std::mutex path_mutex;
  std::string path;
  winfsp::DirectoryBuffer dir_buffer;
  bool is_dir = false;
  // As the open found the entry: what an open of a deleted file still reports.
  std::uint64_t index = 0;
  std::uint64_t write_time = 0;

  std::string copy_path() {
    std::lock_guard lock(path_mutex);
    return path;
  }
};

// The status a failure of the file-system layer gets when it has one of its
// own (not found, exists, not a folder, a folder, refused, read-only, too
// large); nullopt for the rest, which callbacks log and answer
// STATUS_INVALID_DEVICE_REQUEST.
std::optional<winfsp::NtStatus> mapped_status(const FsError& error);

class DriveCallbacks : public winfsp::FileSystemInterface {
 public:
  explicit DriveCallbacks(MountContext context)
      : mount_(std::move(context)), diag_on_(mount_diag_on()) {
    if (!mount_.save_lock) mount_.save_lock = std::make_shared<std::mutex>();
  }

  const MountContext& mount() const { return mount_; }

  winfsp::NtStatus get_volume_info(winfsp::VolumeInfo& info) override;
  winfsp::NtStatus open(std::string_view file_name, std::uint32_t create_options,
                        std::uint32_t granted_access, winfsp::FileContext* context,
                        winfsp::OpenFileInfo& info) override;
  winfsp::NtStatus create(std::string_view file_name, std::uint32_t create_options,
                          std::uint32_t granted_access, std::uint32_t file_attributes,
                          std::uint64_t allocation_size, winfsp::FileContext* context,
                          winfsp::OpenFileInfo& info) override;
  winfsp::NtStatus overwrite(winfsp::FileContext context, std::uint32_t file_attributes,
                             bool replace_file_attributes, std::uint64_t allocation_size,
                             winfsp::FileInfo& info) override;
  winfsp::NtStatus cleanup(winfsp::FileContext context, std::string_view file_name,
                           std::uint32_t flags) override;
  void close(winfsp::FileContext context) override;
  winfsp::NtStatus read(winfsp::FileContext context, std::span<std::byte> buffer,
                        std::uint64_t offset, std::uint32_t* bytes_transferred) override;
  winfsp::NtStatus write(winfsp::FileContext context, std::span<const std::byte> buffer,
                         std::uint64_t offset, bool write_to_end_of_file, bool constrained_io,
                         std::uint32_t* bytes_transferred, winfsp::FileInfo& info) override;
  winfsp::NtStatus flush(winfsp::FileContext context, winfsp::FileInfo& info) override;
  // The content handed to the engine, then the disk's state saved: both
  // survive a crash and a power loss once it answers success.
  winfsp::NtStatus flush_durable(winfsp::FileContext context, winfsp::FileInfo& info) override;
  winfsp::NtStatus get_file_info(winfsp::FileContext context, winfsp::FileInfo& info) override;
  winfsp::NtStatus set_basic_info(winfsp::FileContext context, std::uint32_t file_attributes,
                                  std::uint64_t creation_time, std::uint64_t last_access_time,
                                  std::uint64_t last_write_time, std::uint64_t change_time,
                                  winfsp::FileInfo& info) override;
  winfsp::NtStatus set_file_size(winfsp::FileContext context, std::uint64_t new_size,
                                 bool set_allocation_size, winfsp::FileInfo& info) override;
  winfsp::NtStatus set_delete(winfsp::FileContext context, std::string_view file_name,
                              bool delete_file) override;
  winfsp::NtStatus rename(winfsp::FileContext context, std::string_view file_name,
                          std::string_view new_file_name, bool replace_if_exists) override;
  winfsp::NtStatus read_directory(winfsp::FileContext context,
                                  const std::optional<std::string>& marker,
                                  winfsp::DirReadBuffer& buffer) override;
  winfsp::NtStatus get_dir_info_by_name(winfsp::FileContext context, std::string_view file_name,
                                        winfsp::DirInfo& info) override;

  // The file information of a path (STATUS_OBJECT_NAME_NOT_FOUND when its stat
  // fails).
  winfsp::NtStatus fill_file_info(const std::string& path, winfsp::FileInfo& info);

 private:
  // The information of an open: from its loaded content when it has some,
  // else as get_file_info always gave it.
  winfsp::NtStatus fill_handle_info(FileContext& c, winfsp::FileInfo& info);
  // A diagnostic line whose text is put together only when lines are
  // written: every request passes several of them, and their texts cost
  // allocations. Whether they are is asked once for the mount, not at each
  // request (the environment's lookup costs a walk of every variable).
  template <class Text>
  void diag(std::string_view tag, Text&& text) const {
    if (diag_on_) mount_diag(tag, text());
  }

  FileContext* new_context(std::optional<std::uint64_t> handle, std::string path, bool is_dir);
  // Every open of the renamed entry or below it follows the new path.
  void follow_rename(const std::string& from, const std::string& to);

  MountContext mount_;
  const bool diag_on_;
  std::mutex opens_mutex_;
  std::set<FileContext*> opens_;
};

}  // namespace velmora
