// A 64-bit counter split across cache lines so that threads incrementing the
// same metric do not contend: each thread adds to its own slot, readers sum.
// An exchange with zero takes every slot's value exactly once, so an increment
// racing with it lands either in the value taken or in the next one.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace zul::metrics {

namespace detail {
// The recording slot of the calling thread: threads are spread round-robin
// over the slots of counters and sample buckets.
std::size_t assign_slot();
inline thread_local std::size_t t_slot = SIZE_MAX;
inline std::size_t counter_slot() {
  std::size_t slot = t_slot;
  if (slot == SIZE_MAX) slot = t_slot = assign_slot();
  return slot;
}
}  // namespace detail

class ShardedCounter {
 public:
  void add(std::uint64_t v) { slots_[detail::counter_slot()].value.fetch_add(v, std::memory_order_relaxed); }

  std::uint64_t load() const {
    std::uint64_t sum = 0;
    for (const auto &s : slots_) sum += s.value.load(std::memory_order_relaxed);
    return sum;
  }

  std::uint64_t exchange_zero() {
    std::uint64_t sum = 0;
    for (auto &s : slots_) sum += s.value.exchange(0, std::memory_order_relaxed);
    return sum;
  }

  // Raises the total to `v` if it is below; never lowers it.
  void raise_to(std::uint64_t v) {
    std::lock_guard lock(raise_mutex_);
    std::uint64_t total = load();
    if (v > total) slots_[0].value.fetch_add(v - total, std::memory_order_relaxed);
  }

 private:
  static constexpr std::size_t kSlots = 8;
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> value{0};
  };
  std::array<Slot, kSlots> slots_;
  std::mutex raise_mutex_;
};

}  // namespace zul::metrics
