/*
 * Handles add their id unless already marked queued, and the first since the last poll wakes the
 * endpoint after releasing the lock. Polling swaps the ids out, and stores the caller's waker only
 * when there are none.
 */
#include "quic/wakeup_queue.h"

#include "wuk/runtime/panic.h"

namespace quic::endpoint {

void WakeupHandle::wakeup() {
  if (queued_.exchange(true, std::memory_order_acq_rel)) return;
  wuk::rt::Waker w;
  {
    std::lock_guard l(q_->m);
    q_->pending.push_back(internal_id_);
    if (!q_->woken) {
      q_->woken = true;
      w = q_->waker;
    }
  }
  w.wake();
}

void WakeupQueue::poll_pending_wakeups(std::deque<uint64_t> &out, wuk::rt::Context &cx) {
  if (!out.empty()) wuk::panic("the endpoint's wakeup list must be empty");
  std::lock_guard l(q_->m);
  q_->woken = false;
  if (!q_->pending.empty()) {
    out.swap(q_->pending);
    return;
  }
  wuk::rt::update_waker(q_->waker, cx.waker());
}

}  // namespace quic::endpoint
