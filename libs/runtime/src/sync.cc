/*
 * Waiting tasks sit in a list guarded by the mutex; set() empties it under the lock but wakes them
 * after releasing it, so a woken task can poll at once.
 */
#include "wuk/runtime/sync.h"

namespace wuk::rt {

void Event::set() {
  std::vector<Waker> wake;
  {
    std::lock_guard l(m_);
    if (set_.load(std::memory_order_relaxed)) return;
    set_.store(true, std::memory_order_release);
    for (auto &n : waiters_) wake.push_back(std::move(n->waker));
    waiters_.clear();
  }
  detail::wake_all(wake);
}

Event::WaitFuture::~WaitFuture() {
  if (node_) {
    std::lock_guard l(e_->m_);
    auto &w = e_->waiters_;
    w.erase(std::remove(w.begin(), w.end(), node_), w.end());
  }
}

Poll<void> Event::WaitFuture::poll(Context &cx) {
  if (e_->is_set()) return ready();
  std::lock_guard l(e_->m_);
  // Tested again under the lock: a node added after set() had emptied the list would never be
  // woken.
  if (e_->set_.load(std::memory_order_relaxed)) {
    node_.reset();
    return ready();
  }
  if (!node_) {
    node_ = std::make_shared<detail::WaitNode>();
    e_->waiters_.push_back(node_);
  }
  update_waker(node_->waker, cx.waker());
  return pending;
}

}  // namespace wuk::rt
