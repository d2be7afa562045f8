// The bookkeeping behind polling many futures or listeners together: each
// member has its own waker, and only members woken since their last poll
// are polled again, in the order of their wake-ups.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "wuk/runtime/poll.h"

namespace wuk::net::detail {

class WakeQueue {
 public:
  WakeQueue() : st_(std::make_shared<State>()) {}

  // A waker that queues `key` and wakes the polling task.
  rt::Waker waker_for(std::uint64_t key) const { return rt::Waker(std::make_shared<Member>(st_, key)); }
  // Queues a member as if it had been woken.
  void enqueue(std::uint64_t key) const { st_->push(key); }
  // Queues a member for the poll in progress, which pops it before it
  // returns pending: waking the polling task would only make it run again
  // (and, from a worker whose next slot is taken, wake another worker).
  void enqueue_polled(std::uint64_t key) const { st_->push(key, false); }
  // Remembers the task to wake.
  void register_parent(const rt::Waker &w) const {
    std::lock_guard l(st_->m);
    rt::update_waker(st_->parent, w);
  }
  // The next woken member, if any.
  bool pop(std::uint64_t &key) const {
    std::lock_guard l(st_->m);
    if (st_->ready.empty()) return false;
    key = st_->ready.front();
    st_->ready.pop_front();
    st_->queued.erase(key);
    return true;
  }
  void forget(std::uint64_t key) const {
    std::lock_guard l(st_->m);
    st_->queued.erase(key);
    std::erase(st_->ready, key);
  }

 private:
  struct State {
    std::mutex m;
    std::deque<std::uint64_t> ready;
    std::unordered_set<std::uint64_t> queued;
    rt::Waker parent;
    void push(std::uint64_t key, bool wake_parent = true) {
      rt::Waker w;
      {
        std::lock_guard l(m);
        if (!queued.insert(key).second) return;
        ready.push_back(key);
        if (wake_parent) w = parent;
      }
      w.wake();
    }
  };
  struct Member final : rt::WakeTarget {
    Member(std::weak_ptr<State> s, std::uint64_t k) : st(std::move(s)), key(k) {}
    void wake() noexcept override {
      if (auto s = st.lock()) s->push(key);
    }
    std::weak_ptr<State> st;
    std::uint64_t key;
  };
  std::shared_ptr<State> st_;
};

}  // namespace wuk::net::detail
