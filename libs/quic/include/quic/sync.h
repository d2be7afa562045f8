// A wake-up pair between two tasks that may run on different threads: each
// handle registers its own task's waker in its own slot and wakes the task
// registered in the other handle's slot. No lock: one atomic word holds, per
// slot, a "registering" and a "waking" bit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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

// A worker channel: senders announce units of work, one receiver (the worker
// task) takes them as credit. The work counter, the state word (the number of
// live senders, 1 at first) and the receiver's waker slot sit on cache lines
// of their own, so the two sides do not share one. The receiver starts with
// no credit; a submission wakes it; once every sender is gone and the work
// is taken, it learns that the channel is closed.
namespace quic::sync::worker {

namespace detail {
struct State {
  alignas(128) std::atomic<uint64_t> work{0};
  alignas(128) std::atomic<uint64_t> senders{1};
  alignas(128) std::mutex m;
  wuk::rt::Waker waker;  // the receiver's task, under `m`
  void wake_receiver();
};
}  // namespace detail

class Receiver;

class Sender {
 public:
  // Announces n more units of work and wakes the receiver.
  void submit(uint64_t n = 1);
  // Another sender on the same channel.
  Sender clone() const;

  Sender(Sender &&o) noexcept : s_(std::move(o.s_)) {}
  Sender &operator=(Sender &&o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Sender(const Sender &) = delete;
  Sender &operator=(const Sender &) = delete;
  ~Sender() { release(); }

 private:
  friend std::pair<Sender, Receiver> channel();
  explicit Sender(std::shared_ptr<detail::State> s) : s_(std::move(s)) {}
  void release();
  std::shared_ptr<detail::State> s_;
};

class Receiver {
 public:
  // Ready with the credit held (taking all submitted work when it holds
  // none), or with nothing once the channel is closed and drained; pending
  // with the task's waker stored otherwise.
  wuk::rt::Poll<std::optional<uint64_t>> poll_acquire(const wuk::rt::Context &cx);
  // Uses up n units of the credit (at most what is held).
  void finish(uint64_t n = 1) { credit_ -= n < credit_ ? n : credit_; }
  uint64_t credit() const { return credit_; }
  bool is_open() const { return s_->senders.load(std::memory_order_acquire) != 0; }

  Receiver(Receiver &&) noexcept = default;
  Receiver &operator=(Receiver &&) noexcept = default;
  Receiver(const Receiver &) = delete;
  Receiver &operator=(const Receiver &) = delete;

 private:
  friend std::pair<Sender, Receiver> channel();
  explicit Receiver(std::shared_ptr<detail::State> s) : s_(std::move(s)) {}
  bool take();
  std::shared_ptr<detail::State> s_;
  uint64_t credit_ = 0;
};

std::pair<Sender, Receiver> channel();

}  // namespace quic::sync::worker
