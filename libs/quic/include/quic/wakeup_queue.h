// How connections and the application's connection handles ask the
// endpoint task to run a connection: each connection has a WakeupHandle
// (usable as a runtime waker from any thread) that queues its internal ID
// once until the connection has been run; the endpoint takes the queued IDs
// in one swap and is woken at most once between two of its polls.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "wuk/runtime/poll.h"

namespace quic::endpoint {

namespace detail {
struct QueueState {
  std::mutex m;
  std::deque<uint64_t> pending;
  wuk::rt::Waker waker;  // the endpoint task's
  bool woken = false;    // since the endpoint's last poll
};
}  // namespace detail

class WakeupHandle final : public wuk::rt::WakeTarget, public std::enable_shared_from_this<WakeupHandle> {
 public:
  WakeupHandle(std::shared_ptr<detail::QueueState> q, uint64_t internal_id)
      : q_(std::move(q)), internal_id_(internal_id) {}
  // Queues the connection (once, however often it is woken before it runs)
  // and wakes the endpoint task if nothing else has since its last poll.
  void wakeup();
  // Clears the queued flag, returning whether it was set: the connection's
  // step calls it first, so that a wakeup during the step queues it again.
  bool wakeup_handled() { return queued_.exchange(false, std::memory_order_acq_rel); }
  uint64_t internal_id() const { return internal_id_; }
  // A runtime waker that runs wakeup.
  wuk::rt::Waker waker() { return wuk::rt::Waker(shared_from_this()); }
  void wake() noexcept override { wakeup(); }

 private:
  std::shared_ptr<detail::QueueState> q_;
  uint64_t internal_id_;
  std::atomic<bool> queued_{false};
};

class WakeupQueue {
 public:
  WakeupQueue() : q_(std::make_shared<detail::QueueState>()) {}
  // The handle of a new connection.
  std::shared_ptr<WakeupHandle> handle(uint64_t internal_id) const {
    return std::make_shared<WakeupHandle>(q_, internal_id);
  }
  // Moves the queued connection IDs into `out` (which must be empty), or,
  // with none queued, keeps the task's waker for the next wakeup.
  void poll_pending_wakeups(std::deque<uint64_t> &out, wuk::rt::Context &cx);

 private:
  std::shared_ptr<detail::QueueState> q_;
};

}  // namespace quic::endpoint
