#pragma once

// An in-memory ObjectStore with scripted outcomes, latency, usage figures, optional
// prefix deletion and locators, a call log and an in-flight gauge. Thread-safe.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "storage/object_store.hpp"
#include "tests/support/fake_script.hpp"

namespace velmora::testing {

class FakeObjectStore final : public ObjectStore {
 public:
  explicit FakeObjectStore(std::string name = "fake") : name_(std::move(name)) {}
  static std::shared_ptr<FakeObjectStore> create(std::string name = "fake") {
    return std::make_shared<FakeObjectStore>(std::move(name));
  }

  // Scripting, latency, call log and in-flight gauge.
  FakeScript& script() { return script_; }

  // usage(): by default used = bytes held and total = set_total (absent until set);
  // set_usage replaces the answer with fixed figures.
  void set_total(std::optional<std::uint64_t> total);
  void set_usage(std::optional<StoreUsage> fixed);
  // When on, remove_prefix removes every key under the prefix in one call and
  // supports_prefix_delete() is true; off (the default) it is the trait's default.
  void set_prefix_delete(bool on);
  // When on, put_located returns a locator "loc:<n>" and get_located with a known locator
  // reads through it (the key is then not needed).
  void set_locators(bool on);

  // Direct access to the content, not logged and not scripted.
  void insert(std::string key, Bytes bytes);
  bool contains(std::string_view key) const;
  std::optional<Bytes> object(std::string_view key) const;
  std::vector<std::string> keys() const;
  std::size_t object_count() const;

  std::string name() const override { return name_; }
  StorageResult<void> put(std::string_view key, ByteView bytes) override;
  StorageResult<std::optional<std::string>> put_located(std::string_view key,
                                                        ByteView bytes) override;
  StorageResult<Bytes> get(std::string_view key) override;
  StorageResult<Bytes> get_located(std::string_view key,
                                   const std::optional<std::string>& locator) override;
  // A missing key is success.
  StorageResult<void> remove(std::string_view key) override;
  StorageResult<StoreUsage> usage() override;
  // Keys in sorted order.
  StorageResult<std::vector<std::string>> list(std::string_view prefix) override;
  StorageResult<void> remove_prefix(std::string_view prefix) override;
  bool supports_prefix_delete() const override;
  StorageResult<void> remove_prefix_secure(std::string_view prefix) override;
  // Counted in the log as FakeOp::Flush.
  StorageResult<void> flush_durable() override;

 private:
  void store(std::string_view key, ByteView bytes);

  std::string name_;
  FakeScript script_;
  mutable std::mutex mutex_;
  std::map<std::string, Bytes, std::less<>> objects_;
  std::map<std::string, std::string, std::less<>> locators_;  // locator -> key
  std::uint64_t next_locator_ = 0;
  std::optional<std::uint64_t> total_;
  std::optional<StoreUsage> fixed_usage_;
  bool prefix_delete_ = false;
  bool locators_on_ = false;
};

}  // namespace velmora::testing
