#pragma once

// An object store that keeps every object as one file under a root folder.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/env.hpp"
#include "storage/object_store.hpp"

namespace velmora {

// "accepted" (true) or "refused" (false): the guard against keys that reach the root
// itself or climb out of it.
bool validate_store_key(std::string_view key);

struct LocalStoreOptions {
  // Fragment objects ("disks/{}/obj/{}") are written without their own flush and become
  // durable at the next flush_durable(); every other key is durable when put returns.
  // Off: every put flushes.
  bool defer_fragment_sync = true;
  // Deferred files remembered one by one; beyond this many the next flush_durable flushes
  // the whole file system of the root instead, so memory stays bounded.
  std::size_t max_tracked = 65536;
  // Files and time; the machine's unless a test brings its own.
  EnvPtr env = nullptr;
};

class LocalStore final : public ObjectStore {
 public:
  // Creates the root with every missing parent (0700 each, flushed into their
  // parents), makes what it already holds owner-only (folders 0700, files 0600)
  // and counts its bytes once; a failure is Backend (system message).
  static StorageResult<std::shared_ptr<LocalStore>> open(std::string_view name,
                                                         const std::filesystem::path& root,
                                                         LocalStoreOptions options = {});
  static StorageResult<std::shared_ptr<LocalStore>> open_owned(std::string name,
                                                               std::filesystem::path root,
                                                               LocalStoreOptions options = {});

  const std::filesystem::path& root() const { return root_; }

  std::string name() const override { return name_; }
  bool is_local() const override { return true; }
  bool reports_total() const override { return false; }
  // A fragment's file is written unnamed and linked in where its name is free; any
  // other key (or a taken name) is written to a unique temporary sibling
  // ".{name}.tmp{pid}-{n}" renamed over the target. A durable put flushes the
  // file before it is named and then the folders it changed.
  StorageResult<void> put(std::string_view key, ByteView bytes) override;
  // Only a regular file is read: a link or any other kind of entry is refused.
  StorageResult<Bytes> get(std::string_view key) override;
  // Straight from the fragment's file into dest.
  StorageResult<std::uint64_t> get_located_into(std::string_view key,
                                                const std::optional<std::string>& locator,
                                                std::span<std::uint8_t> dest) override;
  // A missing file is success.
  StorageResult<void> remove(std::string_view key) override;
  // A running count kept by put and remove since the walk at open; files changed
  // behind the store's back are not seen until it is opened again.
  StorageResult<StoreUsage> usage() override;
  // Regular files only: links and other kinds of entries are no keys.
  StorageResult<std::vector<std::string>> list(std::string_view prefix) override;
  StorageResult<void> remove_prefix(std::string_view prefix) override;
  // Overwrites every regular file under the prefix with zeros (links and other
  // entries are never followed), then removes the folder.
  StorageResult<void> remove_prefix_secure(std::string_view prefix) override;
  // Flushes every deferred fragment file written since the last call, and its
  // folders. Success only when all of them were flushed; whatever was not stays
  // for the next call.
  StorageResult<void> flush_durable() override;

  struct Private;
  LocalStore(Private, std::string name, std::filesystem::path root, LocalStoreOptions options);

 private:
  std::optional<std::filesystem::path> path_of(std::string_view key) const;
  // Remembers files and folders for the next flush_durable (the caller holds pending_mutex_).
  void track_locked(std::vector<std::filesystem::path> files,
                    std::vector<std::filesystem::path> dirs);
  // The same for one deferred put: its file, the folder its new name changed
  // (the file's own) and the folders it created.
  void track_put_locked(std::filesystem::path file, std::vector<std::filesystem::path> created);
  // The bytes of every non-folder entry under `dir`, links counted as links.
  std::uint64_t bytes_under(const std::filesystem::path& dir) const;
  void add_used(std::uint64_t plus, std::uint64_t minus);

  std::string name_;
  std::filesystem::path root_;
  LocalStoreOptions options_;
  EnvPtr env_;

  // Bytes of the files under the root, kept by every change the store makes.
  std::mutex used_mutex_;
  std::uint64_t used_ = 0;

  // Written but not yet flushed (deferred fragments), for flush_durable.
  std::mutex pending_mutex_;
  std::vector<std::filesystem::path> pending_files_;
  std::vector<std::filesystem::path> pending_dirs_;
  bool pending_overflow_ = false;
};

namespace local_store_detail {
// Overwrites the existing regular file with zeros in pieces of at most 1 MiB and flushes
// it; returns the number of writes made (0 when the file is empty, cannot be opened, or
// is not a regular file: a link is never followed).
std::size_t overwrite_with_zeros(const std::filesystem::path& file);
// The temporary sibling name for the target's final name and a counter value.
std::string temp_name(std::string_view final_name, std::uint64_t n);
// Takes the next value of the process-wide temporary-file counter.
std::uint64_t next_temp_number();
}  // namespace local_store_detail

}  // namespace velmora
