#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace velmora {

// A map that remembers use order: every insert and every `touch` makes the key
// the most recently used; `pop_oldest` takes out the least recently used one.
// All operations are O(1) on average. It holds no lock: its owner guards it.
template <class K, class V, class H = std::hash<K>, class Eq = std::equal_to<K>>
class LruMap {
 public:
  using Entry = std::pair<K, V>;

  LruMap() = default;
  // Iterators into `order_` are stored in `index_`, so copying would leave the
  // copy pointing into the original list.
  LruMap(const LruMap&) = delete;
  LruMap& operator=(const LruMap&) = delete;

  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  bool contains(const K& key) const { return index_.contains(key); }

  // The value of `key` without changing the order, or null.
  V* peek(const K& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }

  // The value of `key`, made the most recently used, or null.
  V* touch(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // Inserts `key` as the most recently used entry. When the key was present its
  // older value is handed back (so the caller decides how to release it).
  std::optional<V> insert(const K& key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      std::optional<V> old(std::move(it->second->second));
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return old;
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
    return std::nullopt;
  }

  // Takes `key` out and hands back its value, or nothing when absent.
  std::optional<V> erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second->second));
    order_.erase(it->second);
    index_.erase(it);
    return out;
  }

  // Takes out the least recently used entry, or nothing when empty.
  std::optional<Entry> pop_oldest() {
    if (order_.empty()) return std::nullopt;
    std::optional<Entry> out(std::move(order_.back()));
    index_.erase(out->first);
    order_.pop_back();
    return out;
  }

  // Keys from most to least recently used (for inspection).
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [k, v] : order_) f(k, v);
  }

 private:
  std::list<Entry> order_;  // front = most recently used
  std::unordered_map<K, typename std::list<Entry>::iterator, H, Eq> index_;
};

}  // namespace velmora
