// The owned task type: a lazily started C++20 coroutine that is itself a
// future. Awaiting any future inside it polls that future with the task's
// context; destroying a `Task` destroys its coroutine frame, which cancels
// every future it was awaiting. An exception that leaves the coroutine is
// re-thrown to whoever polls it (the awaiting coroutine, or the runtime's task
// boundary, which records it as a panic).
#pragma once

#include <wuk/runtime/export.h>

#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <variant>

#include "wuk/runtime/panic.h"
#include "wuk/runtime/poll.h"

namespace wuk::rt {

namespace detail {

// The context of the poll that runs on this thread, the one an awaited
// future is first polled with. Reached only through this call, never inlined
// and defined in its own source file: compilers may compute a thread_local's
// address once and keep it in the coroutine frame across a suspension (clang
// does, in any loop around a co_await), and a coroutine resumed on another
// worker would then read and write the first thread's variable. A call the
// compiler cannot see into is made afresh after every resumption.
[[gnu::noinline]] WUK_RT_API Context *&current_context() noexcept;

struct ChildPoll {
  virtual bool poll_child(Context &cx) = 0;

 protected:
  ~ChildPoll() = default;
};

// Coroutine frames come from a small per-thread cache of freed frames
// (a few size classes, bounded in bytes): a stream's every read and write
// runs several short-lived task frames, and the allocator's slow paths (a
// frame is often freed on another thread than the one that made it) were a
// visible part of a small message's round trip. Sanitizer builds use the
// allocator directly, so that a frame used after its end is still caught.
[[gnu::noinline]] WUK_RT_API void *allocate_frame(std::size_t n);
[[gnu::noinline]] WUK_RT_API void free_frame(void *p, std::size_t n) noexcept;

struct PromiseBase {
  static void *operator new(std::size_t n) { return allocate_frame(n); }
  static void operator delete(void *p, std::size_t n) noexcept { free_frame(p, n); }

  ChildPoll *child = nullptr;
  std::exception_ptr error;
  std::suspend_always initial_suspend() noexcept { return {}; }
  std::suspend_always final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class F>
class FutureAwaiter final : public ChildPoll {
 public:
  using R = future_output_t<F>;
  using Stored = std::conditional_t<std::is_void_v<R>, char, R>;
  template <class U>
  explicit FutureAwaiter(U &&f) : fut_(std::forward<U>(f)) {}
  FutureAwaiter(const FutureAwaiter &) = delete;

  bool await_ready() {
    Context *cx = current_context();
    if (cx == nullptr) panic("a future was awaited outside of a poll");
    return step(*cx);
  }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) noexcept {
    h.promise().child = this;
  }
  R await_resume() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<R>) return std::move(*result_);
  }
  bool poll_child(Context &cx) override { return step(cx); }

 private:
  bool step(Context &cx) {
    try {
      auto p = fut_.poll(cx);
      if (!p.ready()) return false;
      if constexpr (!std::is_void_v<R>) result_.emplace(std::move(p.value()));  // one move, not two
      return true;
    } catch (...) {
      error_ = std::current_exception();
      return true;
    }
  }

  F fut_;  // the future itself, or a reference to an lvalue future
  std::optional<Stored> result_;
  std::exception_ptr error_;
};

template <class T>
struct PromiseReturn {
  std::optional<T> value;
  template <class U>
  void return_value(U &&v) {
    value.emplace(std::forward<U>(v));
  }
};
template <>
struct PromiseReturn<void> {
  void return_void() noexcept {}
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
 public:
  using value_type = T;

  struct promise_type : detail::PromiseBase, detail::PromiseReturn<T> {
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    template <class F>
      requires Future<F>
    auto await_transform(F &&f) {
      return detail::FutureAwaiter<F>(std::forward<F>(f));
    }
  };

  Task() noexcept = default;
  Task(Task &&o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Task &operator=(Task &&o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~Task() { reset(); }

  bool valid() const noexcept { return static_cast<bool>(h_); }
  bool done() const noexcept { return h_ && h_.done(); }

  Poll<T> poll(Context &cx) {
    if (!h_ || h_.done()) panic("`async fn` resumed after completion");
    auto &p = h_.promise();
    // One thread runs this whole poll: the slot is this thread's throughout.
    Context *&slot = detail::current_context();
    struct Restore {
      Context *&slot;
      Context *saved;
      ~Restore() { slot = saved; }
    } restore{slot, slot};
    slot = &cx;
    if (p.child != nullptr) {
      if (!p.child->poll_child(cx)) return pending;
      p.child = nullptr;
    }
    h_.resume();
    if (!h_.done()) return pending;
    if (p.error) std::rethrow_exception(p.error);
    if constexpr (std::is_void_v<T>)
      return ready();
    else
      return Poll<T>(std::move(*p.value));
  }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) noexcept : h_(h) {}
  void reset() noexcept {
    if (h_) {
      h_.destroy();
      h_ = nullptr;
    }
  }
  std::coroutine_handle<promise_type> h_;
};

// Wraps any future into a Task (one allocation), e.g. to store futures of
// different types in one place.
template <Future F>
Task<future_output_t<F>> into_task(F f) {
  if constexpr (std::is_void_v<future_output_t<F>>) {
    co_await std::move(f);
  } else {
    co_return co_await std::move(f);
  }
}

// The task types most files use are compiled once, in the runtime library
// (src/task.cc), not again in every file that awaits one.
extern template class WUK_RT_API Task<void>;
extern template class WUK_RT_API Task<bool>;
namespace detail {
extern template class FutureAwaiter<Task<void>>;
extern template class WUK_RT_API FutureAwaiter<Task<bool>>;
}  // namespace detail

}  // namespace wuk::rt
