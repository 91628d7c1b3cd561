/*
 * Keeps two maps under one mutex: the current value of a key and the list of its stamped writes.
 * put and put_checkpoint go through record(), which updates both maps together, while history()
 * and get_at() read only the list, filtered by the version mode. The BlobStore calls first pass
 * through the script, which may fail them before any data is touched.
 */
#include "tests/support/fake_blob_store.hpp"

namespace velmora::testing {

void FakeBlobStore::set_stamp_source(std::function<std::uint64_t()> source) {
  std::lock_guard lock(mutex_);
  stamp_source_ = std::move(source);
}

void FakeBlobStore::insert(std::string key, Bytes bytes) {
  std::lock_guard lock(mutex_);
  // Adds nothing to the write list, so a value placed here can be read with get() but has no
  // version for history().
  current_[std::move(key)] = std::move(bytes);
}

std::optional<Bytes> FakeBlobStore::current(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = current_.find(key);
  if (it == current_.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeBlobStore::Write> FakeBlobStore::writes(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = writes_.find(key);
  if (it == writes_.end()) return {};
  return it->second;
}

std::vector<std::string> FakeBlobStore::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [k, v] : current_) out.push_back(k);
  return out;
}

void FakeBlobStore::record(std::string_view key, ByteView bytes, bool checkpoint) {
  std::lock_guard lock(mutex_);
  // Drawn under the lock, so with the counter the list order is the stamp order. The counter is
  // shared by all keys: put a, put b, checkpoint a get 1, 2 and 3. A stamp source runs with the
  // mutex held and must not call back into this store.
  std::uint64_t at = stamp_source_ ? stamp_source_() : next_stamp_++;
  Bytes copy(bytes.begin(), bytes.end());
  current_[std::string(key)] = copy;
  writes_[std::string(key)].push_back(Write{at, std::move(copy), checkpoint});
}

StorageResult<Bytes> FakeBlobStore::get(std::string_view key) {
  // Begun before the lock, so scripted latency and hooks run without holding the mutex.
  auto span = script_.begin(FakeOp::Get, key);
  if (span.error) return std::unexpected(*span.error);
  std::lock_guard lock(mutex_);
  auto it = current_.find(key);
  if (it == current_.end()) return std::unexpected(StorageError::not_found());
  return it->second;
}

StorageResult<void> FakeBlobStore::put(std::string_view key, ByteView bytes) {
  auto span = script_.begin(FakeOp::Put, key);
  if (span.error) return std::unexpected(*span.error);
  record(key, bytes, false);
  return {};
}

StorageResult<void> FakeBlobStore::put_checkpoint(std::string_view key, ByteView bytes) {
  auto span = script_.begin(FakeOp::PutCheckpoint, key);
  if (span.error) return std::unexpected(*span.error);
  record(key, bytes, true);
  return {};
}

StorageResult<void> FakeBlobStore::remove(std::string_view key) {
  auto span = script_.begin(FakeOp::Delete, key);
  if (span.error) return std::unexpected(*span.error);
  std::lock_guard lock(mutex_);
  if (auto it = current_.find(key); it != current_.end()) current_.erase(it);
  if (auto it = writes_.find(key); it != writes_.end()) writes_.erase(it);
  return {};
}

StorageResult<void> FakeBlobStore::remove_prefix(std::string_view prefix) {
  auto span = script_.begin(FakeOp::RemovePrefix, prefix);
  if (span.error) return std::unexpected(*span.error);
  std::lock_guard lock(mutex_);
  auto drop = [&](auto& map) {
    // Keys sharing a prefix are neighbours in the sorted map, so the walk starts at the first key
    // not below the prefix and stops at the first without it.
    auto it = map.lower_bound(prefix);
    while (it != map.end() && it->first.compare(0, prefix.size(), prefix) == 0) {
      it = map.erase(it);
    }
  };
  drop(current_);
  drop(writes_);
  return {};
}

StorageResult<void> FakeBlobStore::remove_prefix_secure(std::string_view prefix) {
  {
    auto span = script_.begin(FakeOp::RemovePrefixSecure, prefix);
    if (span.error) return std::unexpected(*span.error);
  }
  // Logs a second call, RemovePrefix, so a failure scripted for either operation stops the
  // removal.
  return remove_prefix(prefix);
}

StorageResult<std::vector<std::uint64_t>> FakeBlobStore::history(std::string_view key) {
  auto span = script_.begin(FakeOp::History, key);
  if (span.error) return std::unexpected(*span.error);
  std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> out;
  if (auto it = writes_.find(key); it != writes_.end()) {
    for (const auto& w : it->second) {
      // With puts stamped 1 and 2 and a checkpoint stamped 3, Checkpoints lists 3 and EveryPut
      // lists 1, 2 and 3.
      if (w.checkpoint || versions_ == Versions::EveryPut) out.push_back(w.at);
    }
  }
  return out;
}

StorageResult<Bytes> FakeBlobStore::get_at(std::string_view key, std::uint64_t at) {
  auto span = script_.begin(FakeOp::GetAt, key);
  if (span.error) return std::unexpected(*span.error);
  std::lock_guard lock(mutex_);
  if (auto it = writes_.find(key); it != writes_.end()) {
    for (const auto& w : it->second) {
      if (w.at == at && (w.checkpoint || versions_ == Versions::EveryPut)) return w.bytes;
    }
  }
  return std::unexpected(StorageError::not_found());
}

}  // namespace velmora::testing
