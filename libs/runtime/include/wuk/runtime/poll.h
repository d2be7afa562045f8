// The poll/waker vocabulary of the runtime.
//
// A future is any object with `Poll<T> poll(Context &cx)`: it returns ready
// with its output, or pending after arranging for `cx.waker()` to be woken
// when polling again may make progress. Once a future has returned ready it
// must not be polled again. Destroying a future cancels whatever it was doing
// and releases what it holds ("drop cancels").
#pragma once

#include <wuk/runtime/export.h>

#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace wuk::rt {

struct PendingT {
  explicit constexpr PendingT() = default;
};
inline constexpr PendingT pending{};

template <class T>
class [[nodiscard]] Poll {
 public:
  using value_type = T;
  Poll(PendingT) noexcept {}
  template <class U>
    requires std::constructible_from<T, U &&>
  Poll(U &&v) : v_(std::in_place, std::forward<U>(v)) {}
  bool ready() const noexcept { return v_.has_value(); }
  bool is_pending() const noexcept { return !v_.has_value(); }
  T &value() & { return *v_; }
  T take() { return std::move(*v_); }

 private:
  std::optional<T> v_;
};

template <>
class [[nodiscard]] Poll<void> {
 public:
  using value_type = void;
  Poll(PendingT) noexcept : ready_(false) {}
  static Poll ready_now() noexcept { return Poll(true); }
  bool ready() const noexcept { return ready_; }
  bool is_pending() const noexcept { return !ready_; }
  void take() noexcept {}

 private:
  explicit Poll(bool r) noexcept : ready_(r) {}
  bool ready_;
};

inline Poll<void> ready() noexcept { return Poll<void>::ready_now(); }

// What a waker wakes: a runtime task, a blocked thread, a main-context source.
class WUK_RT_API WakeTarget {
 public:
  virtual ~WakeTarget() = default;
  virtual void wake() noexcept = 0;
};

// A cheap, copyable handle that schedules its task to be polled again.
// Waking a task that has ended, or a default (noop) waker, does nothing.
class Waker {
 public:
  Waker() noexcept = default;
  explicit Waker(std::shared_ptr<WakeTarget> t) noexcept : t_(std::move(t)) {}
  void wake() const noexcept {
    if (t_) t_->wake();
  }
  bool will_wake(const Waker &o) const noexcept { return t_ == o.t_; }
  bool is_noop() const noexcept { return !t_; }
  explicit operator bool() const noexcept { return static_cast<bool>(t_); }

 private:
  std::shared_ptr<WakeTarget> t_;
};

class Context {
 public:
  explicit Context(const Waker &w) noexcept : w_(&w) {}
  const Waker &waker() const noexcept { return *w_; }

 private:
  const Waker *w_;
};

template <class F>
concept Future = requires(F &f, Context &cx) {
  { f.poll(cx) };
  typename std::remove_cvref_t<decltype(f.poll(cx))>::value_type;
};

template <class F>
using future_output_t =
    typename std::remove_cvref_t<decltype(std::declval<std::remove_reference_t<F> &>().poll(
        std::declval<Context &>()))>::value_type;

// A future made of a poll function: `poll_fn([&](Context &cx) -> Poll<int> {...})`.
template <class Fn>
class PollFn {
 public:
  explicit PollFn(Fn f) : f_(std::move(f)) {}
  auto poll(Context &cx) { return f_(cx); }

 private:
  Fn f_;
};
template <class Fn>
PollFn<Fn> poll_fn(Fn f) {
  return PollFn<Fn>(std::move(f));
}

// A future that is ready at once with a value.
template <class T>
class ReadyFuture {
 public:
  explicit ReadyFuture(T v) : v_(std::move(v)) {}
  Poll<T> poll(Context &) { return Poll<T>(std::move(v_)); }

 private:
  T v_;
};

// Wakes a slot's waker unless it is the same task.
inline void update_waker(Waker &slot, const Waker &w) {
  if (!slot.will_wake(w)) slot = w;
}

}  // namespace wuk::rt
