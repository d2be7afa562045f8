// A wake-up pair between two tasks that may run on different threads: each
// handle registers its own task's waker in its own slot and wakes the task
// registered in the other handle's slot. No lock: one atomic word holds, per
// slot, a "registering" and a "waking" bit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "wuk/runtime/poll.h"

namespace quic::sync::atomic_waker {

namespace detail {
struct alignas(128) Storage {
  std::atomic<uint32_t> state{0};
  // Cleared when either handle is dropped.
  std::atomic<bool> open{true};
  wuk::rt::Waker slots[2];
  // Each slot's waker is touched only by whoever holds its bit.
  void register_waker(int i, const wuk::rt::Waker &w);
  void wake(int i);
};
}  // namespace detail

class Handle {
 public:
  // Stores the waker of this handle's task (replacing the one before).
  void register_waker(const wuk::rt::Waker &w) { s_->register_waker(side_, w); }
  // Wakes the task registered at the other handle, if any; the registration
  // is used up.
  void wake() { s_->wake(side_ ^ 1); }
  // False once the other handle (or this one) has been dropped.
  bool is_open() const { return s_ && s_->open.load(std::memory_order_acquire); }

  // One owner per side: dropping a handle closes the pair and wakes the
  // other side, which then finds is_open() false.
  Handle(Handle &&o) noexcept : s_(std::move(o.s_)), side_(o.side_) {}
  Handle &operator=(Handle &&o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
      side_ = o.side_;
    }
    return *this;
  }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  ~Handle() { close(); }

 private:
  void close() {
    if (!s_) return;
    s_->open.store(false, std::memory_order_release);
    s_->wake(side_ ^ 1);
    s_.reset();
  }
  friend std::pair<Handle, Handle> pair();
  Handle(std::shared_ptr<detail::Storage> s, int side) : s_(std::move(s)), side_(side) {}
  std::shared_ptr<detail::Storage> s_;  // the storage lives until both handles are gone
  int side_;
};

std::pair<Handle, Handle> pair();

}  // namespace quic::sync::atomic_waker
