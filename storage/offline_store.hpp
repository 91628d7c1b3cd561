#pragma once

// Stands in for a store that cannot be reached: every read and write fails with Offline.

#include <memory>
#include <string>
#include <string_view>

#include "storage/object_store.hpp"

namespace velmora {

class OfflineStore final : public ObjectStore {
 public:
  explicit OfflineStore(std::string_view name) : name_(name) {}
  static std::shared_ptr<OfflineStore> create(std::string_view name) {
    return std::make_shared<OfflineStore>(name);
  }

  std::string name() const override { return name_; }
  StorageResult<void> put(std::string_view key, ByteView bytes) override;
  StorageResult<Bytes> get(std::string_view key) override;
  StorageResult<void> remove(std::string_view key) override;
  // Both counts absent.
  StorageResult<StoreUsage> usage() override;
  StorageResult<std::vector<std::string>> list(std::string_view prefix) override;

 private:
  std::string name_;
};

}  // namespace velmora
