// An append-only bucket of double samples that many threads record into and
// one reader drains.
//
// Recording must be cheap on the frame path even when several threads record
// into the same histogram, so the bucket is split into shards and each thread
// sticks to one shard: a record is one uncontended spin-lock and one push.
// Draining takes every shard's samples out under that shard's lock, so each
// sample ends up in exactly one drain. Order is kept within a thread; samples
// of different threads come out grouped by shard.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "metrics/facade/sharded_counter.h"

namespace zul::metrics {

class SpinLock {
 public:
  void lock() {
    while (flag_.exchange(true, std::memory_order_acquire)) {
      while (flag_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void unlock() { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

class AtomicBucket {
 public:
  void push(double value) {
    Shard &s = shards_[thread_shard()];
    std::lock_guard lock(s.lock);
    // Fixed-size blocks: a push never copies earlier samples.
    if (s.blocks.empty() || s.blocks.back().size() == kBlock) {
      s.blocks.emplace_back();
      s.blocks.back().reserve(kBlock);
    }
    s.blocks.back().push_back(value);
  }

  // Copies all samples without taking them out.
  std::vector<double> data() const {
    std::vector<double> out;
    for (const Shard &s : shards_) {
      std::lock_guard lock(s.lock);
      for (const auto &b : s.blocks) out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  }

  // Takes all samples out.
  std::vector<double> take() {
    std::vector<double> out;
    for (Shard &s : shards_) {
      std::vector<std::vector<double>> mine;
      {
        std::lock_guard lock(s.lock);
        mine.swap(s.blocks);
      }
      for (const auto &b : mine) out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  }

 private:
  static constexpr std::size_t kBlock = 512;
  static constexpr std::size_t kShards = 8;
  static std::size_t thread_shard() { return detail::counter_slot() % kShards; }
  struct alignas(64) Shard {
    mutable SpinLock lock;
    std::vector<std::vector<double>> blocks;
  };
  std::array<Shard, kShards> shards_;
};

}  // namespace zul::metrics
