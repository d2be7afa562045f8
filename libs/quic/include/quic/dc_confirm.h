// The dc provider's two confirmation contexts: each holds the sending side
// of a single-value broadcast channel (a watch) over the dc handshake state
// and over the path's MTU probing state. With the disabled provider nobody
// watches; the channel keeps the latest value.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "quic/mtu_controller.h"
#include "quic/providers.h"
#include "wuk/runtime/poll.h"

namespace quic::sync::watch {

template <class T>
struct Shared {
  std::mutex mu;
  T value;
  uint64_t version = 0;
  std::vector<wuk::rt::Waker> watchers;
  bool sender_alive = true;
};

template <class T>
class Receiver;

// Replaces the value and wakes every watcher (outside the lock).
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<Shared<T>> s) : s_(std::move(s)) {}
  Sender(Sender &&) = default;
  Sender &operator=(Sender &&) = default;
  ~Sender() {
    if (!s_) return;
    std::vector<wuk::rt::Waker> w;
    {
      std::lock_guard l(s_->mu);
      s_->sender_alive = false;
      w.swap(s_->watchers);
    }
    for (auto &k : w) k.wake();
  }
  void send(T v) {
    std::vector<wuk::rt::Waker> w;
    {
      std::lock_guard l(s_->mu);
      s_->value = std::move(v);
      ++s_->version;
      w.swap(s_->watchers);
    }
    for (auto &k : w) k.wake();
  }
  T borrow() const {
    std::lock_guard l(s_->mu);
    return s_->value;
  }
  Receiver<T> subscribe() const;

 private:
  std::shared_ptr<Shared<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver(std::shared_ptr<Shared<T>> s, uint64_t seen) : s_(std::move(s)), seen_(seen) {}
  T borrow() const {
    std::lock_guard l(s_->mu);
    return s_->value;
  }
  // The new value once it changed since this receiver last looked; pending
  // (with the waker registered) otherwise; none once the sender is gone.
  enum class Poll : uint8_t { Changed, Pending, Closed };
  Poll poll_changed(const wuk::rt::Waker &waker) {
    std::lock_guard l(s_->mu);
    if (s_->version != seen_) {
      seen_ = s_->version;
      return Poll::Changed;
    }
    if (!s_->sender_alive) return Poll::Closed;
    for (const auto &w : s_->watchers)
      if (w.will_wake(waker)) return Poll::Pending;
    s_->watchers.push_back(waker);
    return Poll::Pending;
  }

 private:
  std::shared_ptr<Shared<T>> s_;
  uint64_t seen_;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  std::lock_guard l(s_->mu);
  return Receiver<T>(s_, s_->version);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto s = std::make_shared<Shared<T>>();
  s->value = std::move(initial);
  return {Sender<T>(s), Receiver<T>(s, 0)};
}

}  // namespace quic::sync::watch

namespace quic::provider::dc {

// A new channel holding the initial state; its receiving side is released at once.
template <class T>
class WatchContext {
 public:
  explicit WatchContext(T initial) : tx_(sync::watch::channel<T>(initial).first) {}
  void update(T v) { tx_.send(v); }
  T current() const { return tx_.borrow(); }
  sync::watch::Receiver<T> subscribe() const { return tx_.subscribe(); }

 private:
  sync::watch::Sender<T> tx_;
};

struct ConfirmContext : WatchContext<State> {
  ConfirmContext() : WatchContext<State>(State::InitClient) {}
  explicit ConfirmContext(State initial) : WatchContext<State>(initial) {}
};

struct MtuConfirmContext : WatchContext<mtu::Controller::State> {
  MtuConfirmContext() : WatchContext<mtu::Controller::State>(mtu::Controller::State::Disabled) {}
};

}  // namespace quic::provider::dc
