#pragma once

// An in-memory BlobStore that keeps the history of every write, with scripted outcomes,
// latency and a call log. Thread-safe.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "storage/blob_store.hpp"
#include "tests/support/fake_script.hpp"

namespace velmora::testing {

class FakeBlobStore final : public BlobStore {
 public:
  // Which writes history() lists: only checkpoints (as a vendor store keeps them) or
  // every put.
  enum class Versions { Checkpoints, EveryPut };

  struct Write {
    std::uint64_t at;
    Bytes bytes;
    bool checkpoint;
  };

  explicit FakeBlobStore(Versions versions = Versions::Checkpoints) : versions_(versions) {}
  static std::shared_ptr<FakeBlobStore> create(Versions versions = Versions::Checkpoints) {
    return std::make_shared<FakeBlobStore>(versions);
  }

  FakeScript& script() { return script_; }

  // Version stamps count up by one from 1; a stamp source replaces the counter (for
  // example seconds of a fake clock). Stamps must increase.
  void set_stamp_source(std::function<std::uint64_t()> source);

  // Direct access, not logged and not scripted.
  void insert(std::string key, Bytes bytes);
  std::optional<Bytes> current(std::string_view key) const;
  // Every put and checkpoint of the key, oldest first.
  std::vector<Write> writes(std::string_view key) const;
  std::vector<std::string> keys() const;

  StorageResult<Bytes> get(std::string_view key) override;
  StorageResult<void> put(std::string_view key, ByteView bytes) override;
  StorageResult<void> put_checkpoint(std::string_view key, ByteView bytes) override;
  // Removes the current value and the key's history; a missing key is success.
  StorageResult<void> remove(std::string_view key) override;
  StorageResult<void> remove_prefix(std::string_view prefix) override;
  StorageResult<void> remove_prefix_secure(std::string_view prefix) override;
  // Stamps of the kept versions, oldest first.
  StorageResult<std::vector<std::uint64_t>> history(std::string_view key) override;
  // NotFound for a stamp the key does not have.
  StorageResult<Bytes> get_at(std::string_view key, std::uint64_t at) override;

 private:
  void record(std::string_view key, ByteView bytes, bool checkpoint);

  Versions versions_;
  FakeScript script_;
  mutable std::mutex mutex_;
  std::map<std::string, Bytes, std::less<>> current_;
  std::map<std::string, std::vector<Write>, std::less<>> writes_;
  std::function<std::uint64_t()> stamp_source_;
  std::uint64_t next_stamp_ = 1;
};

}  // namespace velmora::testing
