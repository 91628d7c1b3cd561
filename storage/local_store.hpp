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
};

class LocalStore final : public ObjectStore {
 public:
  // Creates the root with every missing parent; a failure is Backend (system message).
  static StorageResult<std::shared_ptr<LocalStore>> open(std::string_view name,
                                                         const std::filesystem::path& root,
                                                         LocalStoreOptions options = {});
  static StorageResult<std::shared_ptr<LocalStore>> open_owned(std::string name,
                                                               std::filesystem::path root,
                                                               LocalStoreOptions options = {});

  const std::filesystem::path& root() const { return root_; }

  std::string name() const override { return name_; }
  // Writes a unique temporary sibling ".{name}.tmp{pid}-{n}", flushes it, renames it over
  // the target and flushes the folders it changed.
  StorageResult<void> put(std::string_view key, ByteView bytes) override;
  StorageResult<Bytes> get(std::string_view key) override;
  // A missing file is success.
  StorageResult<void> remove(std::string_view key) override;
  StorageResult<StoreUsage> usage() override;
  StorageResult<std::vector<std::string>> list(std::string_view prefix) override;
  StorageResult<void> remove_prefix(std::string_view prefix) override;
  // Overwrites every file under the prefix with zeros, then removes the folder.
  StorageResult<void> remove_prefix_secure(std::string_view prefix) override;
  // Flushes every deferred fragment file written since the last call, and its folders.
  StorageResult<void> flush_durable() override;

  struct Private;
  LocalStore(Private, std::string name, std::filesystem::path root, LocalStoreOptions options);

 private:
  std::optional<std::filesystem::path> path_of(std::string_view key) const;

  std::string name_;
  std::filesystem::path root_;
  LocalStoreOptions options_;

  // Written but not yet flushed (deferred fragments), for flush_durable.
  std::mutex pending_mutex_;
  std::vector<std::filesystem::path> pending_files_;
  std::vector<std::filesystem::path> pending_dirs_;
  bool pending_overflow_ = false;
};

namespace local_store_detail {
// Overwrites the existing file with zeros in pieces of at most 1 MiB and flushes it;
// returns the number of writes made (0 when the file is empty or cannot be opened).
std::size_t overwrite_with_zeros(const std::filesystem::path& file);
// The temporary sibling name for the target's final name and a counter value.
std::string temp_name(std::string_view final_name, std::uint64_t n);
// Takes the next value of the process-wide temporary-file counter.
std::uint64_t next_temp_number();
// Flushes to the device (files and folders) made by every LocalStore of the process.
std::uint64_t sync_calls();
}  // namespace local_store_detail

}  // namespace velmora
