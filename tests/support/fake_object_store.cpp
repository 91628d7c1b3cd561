/*
 * Holds objects in a sorted map under one mutex. The calls that return a StorageResult first open
 * a span from the script, which logs them, applies latency and may give an error before the map is
 * touched; the setters and direct accessors skip the script. Spans open before the mutex is taken,
 * so a scripted wait does not block other calls. Locators are a second map that leads to keys and
 * holds no object bytes.
 */
#include "tests/support/fake_object_store.hpp"

namespace velmora::testing {

void FakeObjectStore::set_total(std::optional<std::uint64_t> total) {
  std::lock_guard lock(mutex_);
  total_ = total;
}

void FakeObjectStore::set_usage(std::optional<StoreUsage> fixed) {
  std::lock_guard lock(mutex_);
  fixed_usage_ = fixed;
}

void FakeObjectStore::set_prefix_delete(bool on) {
  std::lock_guard lock(mutex_);
  prefix_delete_ = on;
}

void FakeObjectStore::set_locators(bool on) {
  std::lock_guard lock(mutex_);
  locators_on_ = on;
}

void FakeObjectStore::insert(std::string key, Bytes bytes) {
  std::lock_guard lock(mutex_);
  objects_[std::move(key)] = std::move(bytes);
}

bool FakeObjectStore::contains(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return objects_.find(key) != objects_.end();
}

std::optional<Bytes> FakeObjectStore::object(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeObjectStore::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [k, v] : objects_) out.push_back(k);
  return out;
}

std::size_t FakeObjectStore::object_count() const {
  std::lock_guard lock(mutex_);
  return objects_.size();
}

void FakeObjectStore::store(std::string_view key, ByteView bytes) {
  // Copied, and a replaced object freed, outside the lock: uploads running
  // side by side must not queue behind each other's copy of a large object.
  Bytes copy(bytes.begin(), bytes.end());
  {
    std::lock_guard lock(mutex_);
    std::swap(objects_[std::string(key)], copy);
  }
}

StorageResult<void> FakeObjectStore::put(std::string_view key, ByteView bytes) {
  auto span = script_.begin(FakeOp::Put, key);
  if (span.error) return std::unexpected(*span.error);
  store(key, bytes);
  return {};
}

StorageResult<std::optional<std::string>> FakeObjectStore::put_located(std::string_view key,
                                                                       ByteView bytes) {
  auto span = script_.begin(FakeOp::PutLocated, key);
  if (span.error) return std::unexpected(*span.error);
  // Called before the lock below, because store() takes the same non-recursive mutex.
  store(key, bytes);
  std::lock_guard lock(mutex_);
  if (!locators_on_) return std::optional<std::string>{};
  // The first locator is "loc:0". A second upload of the same key gets a new one, while the old
  // one still leads to that key.
  std::string loc = "loc:" + std::to_string(next_locator_++);
  locators_[loc] = std::string(key);
  return std::optional<std::string>{loc};
}

StorageResult<Bytes> FakeObjectStore::get(std::string_view key) {
  auto span = script_.begin(FakeOp::Get, key);
  if (span.error) return std::unexpected(*span.error);
  std::lock_guard lock(mutex_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return std::unexpected(StorageError::not_found());
  return it->second;
}

StorageResult<Bytes> FakeObjectStore::get_located(std::string_view key,
                                                  const std::optional<std::string>& locator) {
  auto span = script_.begin(FakeOp::GetLocated, key);
  if (span.error) return std::unexpected(*span.error);
  std::lock_guard lock(mutex_);
  // Views the caller's key or a string inside locators_, so it is used only while the lock is
  // held. An absent or unknown locator leaves the key as the target. Bytes are looked up at read
  // time: after a replacement an old locator reads the new object, after a removal it gives not
  // found.
  std::string_view target = key;
  if (locators_on_ && locator) {
    auto l = locators_.find(*locator);
    if (l != locators_.end()) target = l->second;
  }
  auto it = objects_.find(target);
  if (it == objects_.end()) return std::unexpected(StorageError::not_found());
  return it->second;
}

StorageResult<void> FakeObjectStore::remove(std::string_view key) {
  auto span = script_.begin(FakeOp::Delete, key);
  if (span.error) return std::unexpected(*span.error);
  std::lock_guard lock(mutex_);
  if (auto it = objects_.find(key); it != objects_.end()) objects_.erase(it);
  return {};
}

StorageResult<StoreUsage> FakeObjectStore::usage() {
  auto span = script_.begin(FakeOp::Usage, "");
  if (span.error) return std::unexpected(*span.error);
  std::lock_guard lock(mutex_);
  // Fixed figures win over both the byte sum and total_. Without them, objects of 3 and 5 bytes
  // give used = 8.
  if (fixed_usage_) return *fixed_usage_;
  std::uint64_t used = 0;
  for (const auto& [k, v] : objects_) used += v.size();
  return StoreUsage{used, total_};
}

StorageResult<std::vector<std::string>> FakeObjectStore::list(std::string_view prefix) {
  auto span = script_.begin(FakeOp::List, prefix);
  if (span.error) return std::unexpected(*span.error);
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // Sorted order keeps the keys of a prefix together, so the scan ends at the first key without
  // it.
  for (auto it = objects_.lower_bound(prefix);
       it != objects_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    out.push_back(it->first);
  }
  return out;
}

StorageResult<void> FakeObjectStore::remove_prefix(std::string_view prefix) {
  {
    auto span = script_.begin(FakeOp::RemovePrefix, prefix);
    if (span.error) return std::unexpected(*span.error);
    std::lock_guard lock(mutex_);
    // When on, all matches go under one hold of the lock. Otherwise the block ends the span and
    // frees the mutex first, since the list and deletes of the default lock it themselves.
    if (prefix_delete_) {
      auto it = objects_.lower_bound(prefix);
      while (it != objects_.end() && it->first.compare(0, prefix.size(), prefix) == 0) {
        it = objects_.erase(it);
      }
      return {};
    }
  }
  // The trait's default: its list and deletes are counted in flight on their own.
  return ObjectStore::remove_prefix(prefix);
}

bool FakeObjectStore::supports_prefix_delete() const {
  std::lock_guard lock(mutex_);
  return prefix_delete_;
}

StorageResult<void> FakeObjectStore::remove_prefix_secure(std::string_view prefix) {
  {
    // One secure removal makes two log entries, RemovePrefixSecure here and RemovePrefix from the
    // call below. An error scripted for this one leaves the objects as they were.
    auto span = script_.begin(FakeOp::RemovePrefixSecure, prefix);
    if (span.error) return std::unexpected(*span.error);
  }
  return remove_prefix(prefix);
}

StorageResult<void> FakeObjectStore::flush_durable() {
  // Writes reach the map at once, so only the log entry, the latency and a scripted error can come
  // of this call.
  auto span = script_.begin(FakeOp::Flush, "");
  if (span.error) return std::unexpected(*span.error);
  return {};
}

}  // namespace velmora::testing
