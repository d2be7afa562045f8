// A bounded single-producer single-consumer queue for tasks: the producer
// never waits (a full ring refuses the newest item), the consumer can await
// the next item. Neither side takes a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "wuk/runtime/panic.h"
#include "wuk/runtime/poll.h"
#include "wuk/runtime/result.h"

namespace wuk::spsc {

template <class T>
struct ChannelFullError {
  T item;
  // "ChannelFullError(<the item>)": the item's own debug text where it has
  // one, else its formatted value.
  std::string debug() const {
    if constexpr (requires { item.debug(); })
      return "ChannelFullError(" + std::string(item.debug()) + ")";
    else if constexpr (fmt::is_formattable<T>::value)
      return fmt::format("ChannelFullError({})", item);
    else
      return "ChannelFullError(..)";
  }
};
struct ChannelClosedError {
  std::string display() const { return "channel is closed"; }
};

namespace detail {

// A waker slot that a single consumer registers and any thread wakes.
class AtomicWaker {
 public:
  void register_waker(const rt::Waker &w) {
    int expected = kWaiting;
    if (state_.compare_exchange_strong(expected, kRegistering, std::memory_order_acquire)) {
      waker_ = w;
      expected = kRegistering;
      if (!state_.compare_exchange_strong(expected, kWaiting, std::memory_order_acq_rel)) {
        // A wake arrived while registering.
        rt::Waker taken = std::move(waker_);
        waker_ = rt::Waker();
        state_.store(kWaiting, std::memory_order_release);
        taken.wake();
      }
    } else {
      w.wake();  // being woken right now: poll again
    }
  }
  void wake() {
    if (state_.fetch_or(kWaking, std::memory_order_acq_rel) == kWaiting) {
      rt::Waker taken = std::move(waker_);
      waker_ = rt::Waker();
      state_.fetch_and(~kWaking, std::memory_order_release);
      taken.wake();
    }
  }

 private:
  enum : int { kWaiting = 0, kRegistering = 1, kWaking = 2 };
  std::atomic<int> state_{kWaiting};
  rt::Waker waker_;
};

template <class T>
struct Ring {
  explicit Ring(std::size_t cap) : capacity(cap), slots(static_cast<T *>(::operator new(sizeof(T) * cap, std::align_val_t(alignof(T))))) {}
  ~Ring() {
    std::size_t r = read.load(), w = write.load();
    while (r != w) {
      slot(r)->~T();
      r = next(r);
    }
    ::operator delete(slots, std::align_val_t(alignof(T)));
  }
  // Indexes count modulo twice the capacity, so that full and empty differ.
  std::size_t next(std::size_t i) const noexcept { return i + 1 == 2 * capacity ? 0 : i + 1; }
  T *slot(std::size_t i) const noexcept { return slots + (i % capacity); }
  std::size_t len(std::size_t r, std::size_t w) const noexcept { return w >= r ? w - r : w + 2 * capacity - r; }

  const std::size_t capacity;
  T *const slots;
  alignas(64) std::atomic<std::size_t> read{0};
  alignas(64) std::atomic<std::size_t> write{0};
  std::atomic<bool> producer_alive{true};
  std::atomic<bool> consumer_alive{true};
  AtomicWaker consumer_waker;
};
}  // namespace detail

template <class T>
class Producer {
 public:
  explicit Producer(std::shared_ptr<detail::Ring<T>> r) : r_(std::move(r)) {}
  Producer(Producer &&) noexcept = default;
  ~Producer() {
    if (r_) {
      r_->producer_alive.store(false, std::memory_order_release);
      r_->consumer_waker.wake();
    }
  }
  // Moves the item in; a full ring hands it back.
  Result<Ok, ChannelFullError<T>> push(T item) {
    ring();
    std::size_t w = r_->write.load(std::memory_order_relaxed);
    std::size_t r = r_->read.load(std::memory_order_acquire);
    if (r_->len(r, w) == r_->capacity) return err(ChannelFullError<T>{std::move(item)});
    new (r_->slot(w)) T(std::move(item));
    r_->write.store(r_->next(w), std::memory_order_release);
    r_->consumer_waker.wake();
    return ok;
  }
  bool is_closed() const { return !ring().consumer_alive.load(std::memory_order_acquire); }

 private:
  // An end that was moved from holds no ring: using it is a caller's fault.
  detail::Ring<T> &ring() const {
    if (!r_) panic("producer used after it was given up");
    return *r_;
  }
  std::shared_ptr<detail::Ring<T>> r_;
};

template <class T>
class Consumer {
 public:
  using value_type = std::optional<T>;
  explicit Consumer(std::shared_ptr<detail::Ring<T>> r) : r_(std::move(r)) {}
  Consumer(Consumer &&) noexcept = default;
  ~Consumer() {
    if (r_) r_->consumer_alive.store(false, std::memory_order_release);
  }

  // The oldest item, or none when empty.
  T *try_peek() const {
    auto &q = ring();
    std::size_t r = q.read.load(std::memory_order_relaxed);
    std::size_t w = q.write.load(std::memory_order_acquire);
    return r == w ? nullptr : q.slot(r);
  }
  std::optional<T> try_pop() {
    auto &q = ring();
    std::size_t r = q.read.load(std::memory_order_relaxed);
    std::size_t w = q.write.load(std::memory_order_acquire);
    if (r == w) return std::nullopt;
    T *s = q.slot(r);
    std::optional<T> v(std::move(*s));
    s->~T();
    q.read.store(q.next(r), std::memory_order_release);
    return v;
  }
  // Removes up to n oldest items; returns how many.
  std::size_t skip(std::size_t n) {
    std::size_t done = 0;
    while (done < n && try_pop()) ++done;
    return done;
  }
  bool is_closed() const { return !ring().producer_alive.load(std::memory_order_acquire); }
  std::size_t len() const {
    auto &q = ring();
    return q.len(q.read.load(std::memory_order_relaxed), q.write.load(std::memory_order_acquire));
  }

  // The oldest item; none when empty and the producer is gone.
  rt::Poll<std::optional<T>> poll(rt::Context &cx) {
    if (auto v = try_pop()) return v;
    if (is_closed()) {
      if (auto v = try_pop()) return v;
      return std::optional<T>();
    }
    r_->consumer_waker.register_waker(cx.waker());
    if (auto v = try_pop()) return v;
    if (is_closed()) return std::optional<T>();
    return rt::pending;
  }

 private:
  // An end that was moved from holds no ring: using it is a caller's fault,
  // stopped with a message rather than a null dereference.
  detail::Ring<T> &ring() const {
    if (!r_) panic("consumer used after it was given up");
    return *r_;
  }
  std::shared_ptr<detail::Ring<T>> r_;
};

template <class T>
std::pair<Producer<T>, Consumer<T>> channel(std::size_t capacity) {
  if (capacity == 0) panic("assertion failed: capacity > 0");
  auto r = std::make_shared<detail::Ring<T>>(capacity);
  return {Producer<T>(r), Consumer<T>(r)};
}

}  // namespace wuk::spsc
