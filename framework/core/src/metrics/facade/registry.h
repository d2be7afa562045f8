// A sharded map from metric key to shared handle storage, one table per kind.
//
// The storage policy decides what a counter, gauge or histogram is made of
// (plain atomics, or atomics with the time of their last update); the registry
// only finds or creates them. A handle given out keeps a reference to its
// storage, so "nobody else holds it" is simply a use count of one.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zul/metrics/facade.h"

namespace zul::metrics {

template <class T>
class ShardedTable {
 public:
  template <class Make>
  std::shared_ptr<T> get_or_create(const Key &key, Make make) {
    Shard &s = shard(key);
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(key);
    if (it != s.map.end()) return it->second;
    auto value = make();
    s.map.emplace(key, value);
    return value;
  }

  std::shared_ptr<T> find(const Key &key) const {
    const Shard &s = shard(key);
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(key);
    return it == s.map.end() ? nullptr : it->second;
  }

  // Calls f(key, storage) for every entry. The shard lock is not held while f
  // runs, so f may take its time and other threads may register meanwhile.
  template <class F>
  void visit(F &&f) const {
    for (const Shard &s : shards_) {
      std::vector<std::pair<Key, std::shared_ptr<T>>> copy;
      {
        std::lock_guard lock(s.mutex);
        copy.assign(s.map.begin(), s.map.end());
      }
      for (auto &[k, v] : copy) f(k, v);
    }
  }

  // Keys whose storage only the registry holds.
  std::vector<Key> unused_keys() const {
    std::vector<Key> keys;
    for (const Shard &s : shards_) {
      std::lock_guard lock(s.mutex);
      for (const auto &[k, v] : s.map) {
        if (v.use_count() == 1) keys.push_back(k);
      }
    }
    return keys;
  }

  // Removes the key if its storage is (still) unused; returns whether it did.
  bool remove_if_unused(const Key &key) {
    Shard &s = shard(key);
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end() || it->second.use_count() != 1) return false;
    s.map.erase(it);
    return true;
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard &s : shards_) {
      std::lock_guard lock(s.mutex);
      n += s.map.size();
    }
    return n;
  }

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<Key, std::shared_ptr<T>, KeyHash> map;
  };
  Shard &shard(const Key &key) { return shards_[key.hash() % kShards]; }
  const Shard &shard(const Key &key) const { return shards_[key.hash() % kShards]; }
  std::array<Shard, kShards> shards_;
};

// Storage must provide types Counter, Gauge, Histogram (deriving from the
// facade's CounterFn, GaugeFn, HistogramFn) and make_counter(), make_gauge(),
// make_histogram() returning shared pointers to them.
template <class Storage>
class Registry {
 public:
  using CounterT = typename Storage::Counter;
  using GaugeT = typename Storage::Gauge;
  using HistogramT = typename Storage::Histogram;

  explicit Registry(Storage storage = Storage()) : storage_(std::move(storage)) {}

  std::shared_ptr<CounterT> counter(const Key &key) {
    return counters_.get_or_create(key, [this] { return storage_.make_counter(); });
  }
  std::shared_ptr<GaugeT> gauge(const Key &key) {
    return gauges_.get_or_create(key, [this] { return storage_.make_gauge(); });
  }
  std::shared_ptr<HistogramT> histogram(const Key &key) {
    return histograms_.get_or_create(key, [this] { return storage_.make_histogram(); });
  }

  ShardedTable<CounterT> &counters() { return counters_; }
  ShardedTable<GaugeT> &gauges() { return gauges_; }
  ShardedTable<HistogramT> &histograms() { return histograms_; }
  const ShardedTable<CounterT> &counters() const { return counters_; }
  const ShardedTable<GaugeT> &gauges() const { return gauges_; }
  const ShardedTable<HistogramT> &histograms() const { return histograms_; }

 private:
  Storage storage_;
  ShardedTable<CounterT> counters_;
  ShardedTable<GaugeT> gauges_;
  ShardedTable<HistogramT> histograms_;
};

}  // namespace zul::metrics
