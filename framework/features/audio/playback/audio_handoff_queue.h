// The bounded hand-over from a GStreamer streaming thread to a task on the
// main context: a push never blocks (a full queue drops its oldest item),
// and `next()` is a runtime future that yields the next item, or none once
// the queue is closed and empty.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <wuk/runtime/poll.h>

namespace zul::features::audio {

template <class T>
class AudioHandoffQueue {
 public:
  explicit AudioHandoffQueue(std::size_t capacity) : capacity_(capacity) {}

  // False when the queue is full or closed (the item is dropped).
  bool try_push(T item) {
    wuk::rt::Waker waker;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
      waker = std::exchange(waker_, wuk::rt::Waker());
    }
    waker.wake();
    return true;
  }

  // A full queue drops its oldest item; false when the queue is closed.
  bool push_displacing(T item) {
    wuk::rt::Waker waker;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      if (items_.size() >= capacity_) items_.pop_front();
      items_.push_back(std::move(item));
      waker = std::exchange(waker_, wuk::rt::Waker());
    }
    waker.wake();
    return true;
  }

  void close() {
    wuk::rt::Waker waker;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      waker = std::exchange(waker_, wuk::rt::Waker());
    }
    waker.wake();
  }

  wuk::rt::Poll<std::optional<T>> poll_next(wuk::rt::Context &cx) {
    std::lock_guard lock(mutex_);
    if (!items_.empty()) {
      T item = std::move(items_.front());
      items_.pop_front();
      return std::optional<T>(std::move(item));
    }
    if (closed_) return std::optional<T>();
    waker_ = cx.waker();
    return wuk::rt::pending;
  }

  auto next() {
    return wuk::rt::poll_fn([this](wuk::rt::Context &cx) { return poll_next(cx); });
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  std::mutex mutex_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
  wuk::rt::Waker waker_;
};

}  // namespace zul::features::audio
