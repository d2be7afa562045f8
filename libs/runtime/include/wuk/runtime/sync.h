// Channels and signals between tasks: oneshot, bounded and unbounded
// multi-producer queues with reservable slots, and a one-time event.
// All of them may be used from any thread; waiting is done by awaiting the
// futures they return, and destroying such a future withdraws the wait.
#pragma once

#include <wuk/runtime/export.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "wuk/runtime/poll.h"
#include "wuk/runtime/result.h"

namespace wuk::rt {

namespace detail {
struct WaitNode {
  Waker waker;
  bool granted = false;
};
// Wakes a list of wakers outside any lock.
inline void wake_all(std::vector<Waker> &ws) {
  for (auto &w : ws) w.wake();
  ws.clear();
}
}  // namespace detail

// ---- oneshot ---------------------------------------------------------------

namespace detail {
template <class T>
struct OneshotState {
  std::mutex m;
  std::optional<T> value;
  bool tx_alive = true;
  bool rx_alive = true;
  Waker rx_waker;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender &&) noexcept = default;
  OneshotSender &operator=(OneshotSender &&o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Delivers the value; when the receiver is gone the value comes back.
  std::optional<T> send(T v) {
    if (!s_) return std::optional<T>(std::move(v));
    Waker w;
    {
      std::lock_guard l(s_->m);
      if (!s_->rx_alive) return std::optional<T>(std::move(v));
      s_->value.emplace(std::move(v));
      s_->tx_alive = false;
      w = std::move(s_->rx_waker);
    }
    s_.reset();
    w.wake();
    return std::nullopt;
  }
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard l(s_->m);
    return !s_->rx_alive;
  }
  bool valid() const noexcept { return static_cast<bool>(s_); }

 private:
  void release() {
    if (!s_) return;
    Waker w;
    {
      std::lock_guard l(s_->m);
      s_->tx_alive = false;
      w = std::move(s_->rx_waker);
    }
    s_.reset();
    w.wake();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

// Awaiting yields the value, or nothing when the sender went away unsent.
template <class T>
class OneshotReceiver {
 public:
  using value_type = std::optional<T>;
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver &&) noexcept = default;
  OneshotReceiver &operator=(OneshotReceiver &&o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotReceiver() { close(); }

  Poll<std::optional<T>> poll(Context &cx) {
    if (!s_) panic("oneshot receiver polled after completion");
    std::unique_lock l(s_->m);
    if (s_->value) {
      Poll<std::optional<T>> out(std::move(*s_->value));  // one move, into the result
      s_->value.reset();
      l.unlock();
      s_.reset();
      return out;
    }
    if (!s_->tx_alive) {
      l.unlock();
      s_.reset();
      return Poll<std::optional<T>>(std::nullopt);
    }
    update_waker(s_->rx_waker, cx.waker());
    return pending;
  }
  // Gives up: a later send hands its value back to the sender.
  void close() {
    if (!s_) return;
    std::optional<T> dropped;
    {
      std::lock_guard l(s_->m);
      s_->rx_alive = false;
      dropped = std::move(s_->value);
    }
    s_.reset();
  }
  bool is_terminated() const noexcept { return !s_; }

 private:
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

// ---- multi-producer queues -------------------------------------------------

enum class TrySendErrorKind { Full, Closed };
template <class T>
struct TrySendError {
  TrySendErrorKind kind;
  T value;
  bool is_full() const noexcept { return kind == TrySendErrorKind::Full; }
  bool is_closed() const noexcept { return kind == TrySendErrorKind::Closed; }
};

enum class TryRecvError { Empty, Disconnected };

namespace detail {
// A sender waiting for a slot: one that reserves is granted the slot, one
// that sends leaves its value here and the value is queued for it.
template <class T>
struct ChanWaiter {
  Waker waker;
  bool granted = false;
  std::optional<T> parked;
  bool delivered = false;
};

template <class T>
struct ChanState {
  std::mutex m;
  std::deque<T> queue;
  std::size_t bound;  // slots in all
  std::size_t reserved = 0;
  std::size_t senders = 1;
  bool rx_alive = true;
  bool rx_closed = false;
  Waker rx_waker;
  std::deque<std::shared_ptr<ChanWaiter<T>>> waiters;  // senders waiting for a slot, oldest first

  explicit ChanState(std::size_t b) : bound(b) {}
  bool closed_for_send() const noexcept { return !rx_alive || rx_closed; }
  std::size_t free_slots() const noexcept { return bound - queue.size() - reserved; }
  // A slot became free: hand it to the oldest waiting sender. A sender that
  // left its value with its wait has the value queued here and now, so that
  // values reach the queue in the order their senders began to wait, however
  // late each sender is polled again; one that reserves gets the slot. The
  // receiver is woken for a value queued here unless it is the one freeing
  // the slot (it looks at the queue again before it waits).
  void release_slot(std::vector<Waker> &wake, bool wake_receiver = true) {
    bool queued = false;
    while (!waiters.empty() && !closed_for_send() && free_slots() > 0) {
      auto n = std::move(waiters.front());
      waiters.pop_front();
      if (n->parked) {
        queue.push_back(std::move(*n->parked));
        n->parked.reset();
        n->delivered = true;
        queued = true;
      } else {
        n->granted = true;
        ++reserved;
      }
      wake.push_back(std::move(n->waker));
    }
    if (queued && wake_receiver) wake.push_back(std::move(rx_waker));
  }
  void wake_all_waiters(std::vector<Waker> &wake) {
    for (auto &n : waiters) wake.push_back(std::move(n->waker));
    waiters.clear();
  }
};
}  // namespace detail

// One reserved slot of a bounded queue; `send` never waits and never fails
// for lack of room. Destroying an unused permit frees the slot.
template <class T>
class Permit {
 public:
  Permit() = default;
  explicit Permit(std::shared_ptr<detail::ChanState<T>> s) : s_(std::move(s)) {}
  Permit(Permit &&) noexcept = default;
  Permit &operator=(Permit &&o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Permit() { release(); }

  // Queues the value; when the receiver is gone the value is dropped.
  void send(T v) {
    if (!s_) panic("permit used twice");
    Waker w;
    std::optional<T> dropped;
    {
      std::lock_guard l(s_->m);
      --s_->reserved;
      if (s_->closed_for_send()) {
        dropped.emplace(std::move(v));
      } else {
        s_->queue.push_back(std::move(v));
        w = std::move(s_->rx_waker);
      }
    }
    s_.reset();
    w.wake();
  }
  bool valid() const noexcept { return static_cast<bool>(s_); }

 private:
  void release() {
    if (!s_) return;
    std::vector<Waker> wake;
    {
      std::lock_guard l(s_->m);
      --s_->reserved;
      s_->release_slot(wake);
      if (s_->senders == 0 && s_->reserved == 0) wake.push_back(std::move(s_->rx_waker));
    }
    s_.reset();
    detail::wake_all(wake);
  }
  std::shared_ptr<detail::ChanState<T>> s_;
};

template <class T>
class Sender;

// Waits for a free slot; yields the permit, or nothing when the queue closed.
template <class T>
class ReserveFuture {
 public:
  explicit ReserveFuture(std::shared_ptr<detail::ChanState<T>> s) : s_(std::move(s)) {}
  ReserveFuture(ReserveFuture &&) noexcept = default;
  ~ReserveFuture() { withdraw(); }

  Poll<std::optional<Permit<T>>> poll(Context &cx) {
    std::vector<Waker> wake;
    std::unique_lock l(s_->m);
    if (s_->closed_for_send()) {
      if (node_ && node_->granted) --s_->reserved;
      node_.reset();
      return Poll<std::optional<Permit<T>>>(std::optional<Permit<T>>());
    }
    if (node_ && node_->granted) {
      node_.reset();
      return Poll<std::optional<Permit<T>>>(std::optional<Permit<T>>(Permit<T>(s_)));
    }
    if (!node_) {
      if (s_->free_slots() > 0 && s_->waiters.empty()) {
        ++s_->reserved;
        return Poll<std::optional<Permit<T>>>(std::optional<Permit<T>>(Permit<T>(s_)));
      }
      node_ = std::make_shared<detail::ChanWaiter<T>>();
      s_->waiters.push_back(node_);
    }
    update_waker(node_->waker, cx.waker());
    return pending;
  }

 private:
  void withdraw() {
    if (!node_ || !s_) return;
    std::vector<Waker> wake;
    {
      std::lock_guard l(s_->m);
      if (node_->granted) {
        --s_->reserved;
        s_->release_slot(wake);
      } else {
        auto &w = s_->waiters;
        w.erase(std::remove(w.begin(), w.end(), node_), w.end());
      }
    }
    node_.reset();
    detail::wake_all(wake);
  }
  std::shared_ptr<detail::ChanState<T>> s_;
  std::shared_ptr<detail::ChanWaiter<T>> node_;
};

// Waits for room and queues the value; when the queue closed the value comes
// back as the error. Values of sends that wait reach the queue in the order
// the sends were first polled: a waiting send leaves its value in the line,
// and the slot freed for it takes the value at once (a send that only
// reserved a slot in the line queued its value when it was polled again,
// and a later send polled first went ahead of it). Destroying the future
// before the value is queued withdraws it; the value is dropped.
template <class T>
class SendFuture {
 public:
  SendFuture(std::shared_ptr<detail::ChanState<T>> s, T v) : s_(std::move(s)), v_(std::move(v)) {}
  SendFuture(SendFuture &&) noexcept = default;
  SendFuture &operator=(SendFuture &&) = delete;
  ~SendFuture() { (void)withdraw(); }

  Poll<Result<Ok, T>> poll(Context &cx) {
    Waker rx;
    {
      std::lock_guard l(s_->m);
      if (node_) {
        if (node_->delivered) {
          node_.reset();
          return Poll<Result<Ok, T>>(Result<Ok, T>(ok));
        }
        if (s_->closed_for_send()) {
          std::erase(s_->waiters, node_);
          T v = std::move(*node_->parked);
          node_.reset();
          return Poll<Result<Ok, T>>(Result<Ok, T>(err(std::move(v))));
        }
        update_waker(node_->waker, cx.waker());
        return pending;
      }
      if (!v_) panic("send future polled after it completed");
      if (s_->closed_for_send()) {
        T v = std::move(*v_);
        v_.reset();
        return Poll<Result<Ok, T>>(Result<Ok, T>(err(std::move(v))));
      }
      if (s_->free_slots() == 0 || !s_->waiters.empty()) {
        node_ = std::make_shared<detail::ChanWaiter<T>>();
        node_->parked.emplace(std::move(*v_));
        v_.reset();
        update_waker(node_->waker, cx.waker());
        s_->waiters.push_back(node_);
        return pending;
      }
      s_->queue.push_back(std::move(*v_));
      v_.reset();
      rx = std::move(s_->rx_waker);
    }
    rx.wake();
    return Poll<Result<Ok, T>>(Result<Ok, T>(ok));
  }

  // Gives up a send that waits: true if its value was queued already (the
  // value stays queued), false if it was withdrawn or never queued.
  bool withdraw() {
    if (!node_ || !s_) return false;
    bool delivered;
    {
      std::lock_guard l(s_->m);
      delivered = node_->delivered;
      if (!delivered) std::erase(s_->waiters, node_);
    }
    std::shared_ptr<detail::ChanWaiter<T>> node = std::move(node_);
    node_.reset();
    return delivered;
  }

 private:
  std::shared_ptr<detail::ChanState<T>> s_;
  std::optional<T> v_;
  std::shared_ptr<detail::ChanWaiter<T>> node_;
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChanState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender &o) : s_(o.s_) {
    std::lock_guard l(s_->m);
    ++s_->senders;
  }
  Sender(Sender &&) noexcept = default;
  Sender &operator=(const Sender &) = delete;
  ~Sender() {
    if (!s_) return;
    Waker w;
    {
      std::lock_guard l(s_->m);
      if (--s_->senders == 0 && s_->reserved == 0) w = std::move(s_->rx_waker);
    }
    w.wake();
  }

  Result<Ok, TrySendError<T>> try_send(T v) {
    Waker w;
    {
      std::lock_guard l(s_->m);
      if (s_->closed_for_send()) return err(TrySendError<T>{TrySendErrorKind::Closed, std::move(v)});
      if (s_->free_slots() == 0 || !s_->waiters.empty())
        return err(TrySendError<T>{TrySendErrorKind::Full, std::move(v)});
      s_->queue.push_back(std::move(v));
      w = std::move(s_->rx_waker);
    }
    w.wake();
    return ok;
  }
  // Reserves a slot without waiting: the permit, or Full / Closed.
  Result<Permit<T>, TrySendErrorKind> try_reserve() {
    std::lock_guard l(s_->m);
    if (s_->closed_for_send()) return err(TrySendErrorKind::Closed);
    if (s_->free_slots() == 0 || !s_->waiters.empty()) return err(TrySendErrorKind::Full);
    ++s_->reserved;
    return Permit<T>(s_);
  }
  ReserveFuture<T> reserve() { return ReserveFuture<T>(s_); }
  SendFuture<T> send(T v) { return SendFuture<T>(s_, std::move(v)); }

  bool is_closed() const {
    std::lock_guard l(s_->m);
    return s_->closed_for_send();
  }
  // Free slots now (neither queued nor reserved).
  std::size_t capacity() const {
    std::lock_guard l(s_->m);
    return s_->free_slots();
  }
  std::size_t max_capacity() const noexcept { return s_->bound; }

 private:
  std::shared_ptr<detail::ChanState<T>> s_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChanState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver &&) noexcept = default;
  Receiver &operator=(Receiver &&o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // Awaiting yields the next value, or nothing once every sender is gone
  // (or the queue was closed) and the queue is empty.
  struct RecvFuture {
    Receiver *r;
    Poll<std::optional<T>> poll(Context &cx) { return r->poll_recv(cx); }
  };
  RecvFuture recv() { return RecvFuture{this}; }

  Poll<std::optional<T>> poll_recv(Context &cx) {
    std::vector<Waker> wake;
    std::unique_lock l(s_->m);
    if (s_->queue.empty()) {
      if (ended_locked()) return Poll<std::optional<T>>(std::nullopt);
      update_waker(s_->rx_waker, cx.waker());
      return pending;
    }
    Poll<std::optional<T>> out(std::move(s_->queue.front()));  // one move, into the result
    s_->queue.pop_front();
    s_->release_slot(wake, false);
    l.unlock();
    detail::wake_all(wake);
    return out;
  }

  Result<T, TryRecvError> try_recv() {
    std::vector<Waker> wake;
    std::optional<T> v;
    {
      std::lock_guard l(s_->m);
      if (s_->queue.empty()) return err(ended_locked() ? TryRecvError::Disconnected : TryRecvError::Empty);
      v.emplace(std::move(s_->queue.front()));
      s_->queue.pop_front();
      s_->release_slot(wake, false);
    }
    detail::wake_all(wake);
    return std::move(*v);
  }

  // Refuses further sends; queued values can still be received.
  void close() {
    std::vector<Waker> wake;
    {
      std::lock_guard l(s_->m);
      s_->rx_closed = true;
      s_->wake_all_waiters(wake);
    }
    detail::wake_all(wake);
  }
  std::size_t len() const {
    std::lock_guard l(s_->m);
    return s_->queue.size();
  }

 private:
  bool ended_locked() const { return s_->rx_closed ? s_->reserved == 0 : (s_->senders == 0 && s_->reserved == 0); }
  void release() {
    if (!s_) return;
    std::vector<Waker> wake;
    std::deque<T> dropped;
    {
      std::lock_guard l(s_->m);
      s_->rx_alive = false;
      dropped.swap(s_->queue);
      s_->wake_all_waiters(wake);
    }
    s_.reset();
    detail::wake_all(wake);
  }
  std::shared_ptr<detail::ChanState<T>> s_;
};

// A bounded queue with `bound` slots (above 0).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t bound) {
  if (bound == 0) panic("mpsc bounded channel requires buffer > 0");
  auto s = std::make_shared<detail::ChanState<T>>(bound);
  return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
class UnboundedSender {
 public:
  explicit UnboundedSender(Sender<T> s) : s_(std::move(s)) {}
  // Queues the value; when the receiver is gone the value comes back.
  Result<Ok, T> send(T v) {
    auto r = s_.try_send(std::move(v));
    if (r.is_ok()) return ok;
    return err(std::move(r.error().value));
  }
  bool is_closed() const { return s_.is_closed(); }

 private:
  Sender<T> s_;
};

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::ChanState<T>>(std::numeric_limits<std::size_t>::max() / 2);
  return {UnboundedSender<T>(Sender<T>(s)), Receiver<T>(s)};
}

// ---- one-time event --------------------------------------------------------

// Set once, awaited by any number of tasks (a cancellation token). Its
// members are compiled once, in the runtime library.
class WUK_RT_API Event {
 public:
  bool is_set() const noexcept { return set_.load(std::memory_order_acquire); }
  void set();

  class WaitFuture {
   public:
    explicit WaitFuture(Event *e) : e_(e) {}
    WaitFuture(WaitFuture &&o) noexcept : e_(o.e_), node_(std::move(o.node_)) {}
    ~WaitFuture();
    Poll<void> poll(Context &cx);

   private:
    Event *e_;
    std::shared_ptr<detail::WaitNode> node_;
  };
  // The event must outlive the future.
  WaitFuture wait() { return WaitFuture(this); }

 private:
  std::atomic<bool> set_{false};
  std::mutex m_;
  std::vector<std::shared_ptr<detail::WaitNode>> waiters_;
};

}  // namespace wuk::rt
