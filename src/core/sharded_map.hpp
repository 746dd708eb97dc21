// A hash map split into shards, each under its own reader-writer lock, for in-memory stores
// that many request threads touch at once. Every operation locks one shard at a time and
// runs the caller's function under that lock, so the function must be short and must not
// reach into the same map.
#pragma once
#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace varnica {

template <class V, std::size_t Shards = 16>
class ShardedMap {
 public:
  // Runs `fn(const V&)` under the key's read lock; false when the key is absent.
  template <class F>
  bool read(std::string_view key, F&& fn) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(std::string(key));
    if (it == s.map.end()) return false;
    fn(it->second);
    return true;
  }
  // Runs `fn(V&)` under the key's write lock; false when the key is absent.
  template <class F>
  bool write(std::string_view key, F&& fn) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(std::string(key));
    if (it == s.map.end()) return false;
    fn(it->second);
    return true;
  }
  // Runs `fn(V&)` under the key's write lock, inserting a default value first when absent.
  template <class F>
  decltype(auto) upsert(std::string_view key, F&& fn) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    return fn(s.map[std::string(key)]);
  }
  // Stores `value` under `key`, replacing (and dropping, after the lock) any earlier value.
  void insert(std::string key, V value) {
    V old;
    Shard& s = shard(key);
    {
      std::unique_lock lock(s.mu);
      auto it = s.map.find(key);
      if (it == s.map.end()) {
        s.map.emplace(std::move(key), std::move(value));
      } else {
        old = std::move(it->second);
        it->second = std::move(value);
      }
    }
  }
  // Takes the key's value out of the map; false when it was absent. The value is dropped
  // by the caller, outside the lock.
  bool take(std::string_view key, V& out) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(std::string(key));
    if (it == s.map.end()) return false;
    out = std::move(it->second);
    s.map.erase(it);
    return true;
  }
  // Keys whose value satisfies `pred`, collected shard by shard under read locks.
  template <class P>
  std::vector<std::string> collect(P&& pred) const {
    std::vector<std::string> keys;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      for (const auto& [k, v] : s.map)
        if (pred(v)) keys.push_back(k);
    }
    return keys;
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, V> map;
  };
  Shard& shard(std::string_view key) {
    return shards_[std::hash<std::string_view>{}(key) % Shards];
  }
  const Shard& shard(std::string_view key) const {
    return shards_[std::hash<std::string_view>{}(key) % Shards];
  }
  std::array<Shard, Shards> shards_;
};

}  // namespace varnica
