// Small concurrency primitives on which the stream workers are built:
// set-once and take-once cells, spawned tasks that publish their outcome (or
// their panic) once to any number of waiters, the worker error, a reusable
// future slot, a restartable timer, drop guards and the origin of a close.
#pragma once

#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <variant>

#include "wuk/runtime/log.h"
#include "wuk/runtime/result.h"
#include "wuk/runtime/runtime.h"
#include "wuk/runtime/sync.h"

namespace wuk {

// ---- SetOnce ---------------------------------------------------------------

enum class SetOnceErrorKind { AlreadySet, InProgress };
template <class T>
struct SetOnceError {
  SetOnceErrorKind kind;
  T value;
};

// A value set once and then read, or awaited, by any number of tasks.
template <class T>
class SetOnce {
 public:
  SetOnce() = default;
  SetOnce(const SetOnce &) = delete;

  Result<Ok, SetOnceError<T>> set(T v) {
    int s = state_.load(std::memory_order_acquire);
    if (s == kSet) return err(SetOnceError<T>{SetOnceErrorKind::AlreadySet, std::move(v)});
    int expected = kEmpty;
    if (!state_.compare_exchange_strong(expected, kSetting, std::memory_order_acq_rel))
      return err(SetOnceError<T>{expected == kSet ? SetOnceErrorKind::AlreadySet : SetOnceErrorKind::InProgress,
                                 std::move(v)});
    value_.emplace(std::move(v));
    state_.store(kSet, std::memory_order_release);
    event_.set();
    return ok;
  }
  const T *try_get() const noexcept { return state_.load(std::memory_order_acquire) == kSet ? &*value_ : nullptr; }
  bool is_set() const noexcept { return try_get() != nullptr; }

  // Awaiting yields a reference to the value once it is set. The cell must
  // outlive the future.
  class GetFuture {
   public:
    explicit GetFuture(SetOnce *c) : c_(c), w_(c->event_.wait()) {}
    rt::Poll<std::reference_wrapper<const T>> poll(rt::Context &cx) {
      if (w_.poll(cx).is_pending()) return rt::pending;
      return std::cref(*c_->value_);
    }

   private:
    SetOnce *c_;
    rt::Event::WaitFuture w_;
  };
  GetFuture get() { return GetFuture(this); }

 private:
  enum : int { kEmpty = 0, kSetting = 1, kSet = 2 };
  std::atomic<int> state_{kEmpty};
  std::optional<T> value_;
  rt::Event event_;
};

// ---- GetOnce ---------------------------------------------------------------

// A value taken out exactly once.
template <class T>
class GetOnce {
 public:
  explicit GetOnce(T v) : v_(std::move(v)) {}
  std::optional<T> get() {
    std::lock_guard l(m_);
    std::optional<T> out = std::move(v_);
    v_.reset();
    return out;
  }

 private:
  std::mutex m_;
  std::optional<T> v_;
};

// ---- task results ----------------------------------------------------------

struct PanicError {
  std::string message;
  std::string display() const { return "task panicked: " + message; }
};

// The outcome of a spawned task: its value or the panic that ended it.
template <class T>
struct TaskOutcome {
  std::variant<T, PanicError> v;
  bool is_panic() const noexcept { return v.index() == 1; }
  const PanicError &panic_error() const { return std::get<1>(v); }
  const T &value() const { return std::get<0>(v); }
};

namespace detail {
// Records a panic of a task in its result cell and logs it.
template <class T>
void handle_panic(SetOnce<TaskOutcome<T>> &cell, std::exception_ptr e) {
  std::string msg = panic_message(e);
  ZUL_LOG_WARN(zul::log::SpanTarget{log::kTransportTarget}, "Panic: {}", msg);
  (void)cell.set(TaskOutcome<T>{std::variant<T, PanicError>(std::in_place_index<1>, PanicError{msg})});
}

// Polls the inner future inside a panic boundary and inside a span, and
// publishes its outcome once.
template <class F>
class TaskWrapper {
 public:
  using T = rt::future_output_t<F>;
  TaskWrapper(F f, std::shared_ptr<SetOnce<TaskOutcome<T>>> cell, log::Span span)
      : fut_(std::move(f)), cell_(std::move(cell)), span_(std::move(span)) {}
  TaskWrapper(TaskWrapper &&) = default;
  ~TaskWrapper() {
    if (fut_) {
      auto e = span_.enter();
      fut_.reset();
    }
  }
  rt::Poll<void> poll(rt::Context &cx) {
    auto e = span_.enter();
    try {
      auto p = fut_->poll(cx);
      if (p.is_pending()) return rt::pending;
      T v = p.take();
      fut_.reset();  // the future's own state goes before waiters hear of the end
      (void)cell_->set(TaskOutcome<T>{std::variant<T, PanicError>(std::in_place_index<0>, std::move(v))});
      return rt::ready();
    } catch (...) {
      auto ex = std::current_exception();
      fut_.reset();
      handle_panic(*cell_, ex);
      throw;  // the runtime ends the task; the process goes on
    }
  }

 private:
  std::optional<F> fut_;
  std::shared_ptr<SetOnce<TaskOutcome<T>>> cell_;
  log::Span span_;
};
}  // namespace detail

// The handle of a spawned task whose outcome anyone holding it can await.
// Dropping it does not stop the task.
template <class T>
class TaskResult {
 public:
  using Cell = SetOnce<TaskOutcome<T>>;

  // Spawns the future on the runtime of the current context, inside the span.
  template <rt::Future F>
  static TaskResult spawn_task(F fut, log::Span span = {}) {
    auto cell = std::make_shared<Cell>();
    auto h = rt::current_runtime().spawn(detail::TaskWrapper<F>(std::move(fut), cell, std::move(span)));
    return TaskResult(std::move(cell), h.detach());
  }

  // Awaiting yields a reference to the outcome once the task has ended.
  typename Cell::GetFuture result() const { return cell_->get(); }
  rt::Task<TaskOutcome<T>> result_owned() const { return owned(cell_); }
  const TaskOutcome<T> *try_result() const noexcept { return cell_->try_get(); }
  const rt::AbortHandle &abort_handle() const noexcept { return abort_; }

 private:
  TaskResult(std::shared_ptr<Cell> c, rt::AbortHandle a) : cell_(std::move(c)), abort_(std::move(a)) {}
  static rt::Task<TaskOutcome<T>> owned(std::shared_ptr<Cell> c) {
    const TaskOutcome<T> &o = co_await c->get();
    co_return o;
  }
  std::shared_ptr<Cell> cell_;
  rt::AbortHandle abort_;
};

// ---- worker error ----------------------------------------------------------

// The value with which a worker loop ends.
template <class E>
class WorkerError {
 public:
  static WorkerError handle_drop() { return WorkerError(); }
  static WorkerError error(E e) { return WorkerError(std::move(e)); }
  bool is_handle_drop() const noexcept { return !e_.has_value(); }
  const E &err() const { return *e_; }
  std::string display() const { return e_ ? "error: " + display_text(*e_) : std::string("HandleDrop"); }

 private:
  WorkerError() = default;
  explicit WorkerError(E e) : e_(std::move(e)) {}
  std::optional<E> e_;
};

// ---- ReusableFuture --------------------------------------------------------

struct ReuseFutureError {
  std::string display() const { return "cannot reuse future as different size/alignment"; }
};

// A slot for one in-flight future with output T; `set` with a future of the
// same size and alignment reuses the slot's heap block.
template <class T>
class ReusableFuture {
 public:
  ReusableFuture() = default;
  ReusableFuture(const ReusableFuture &) = delete;
  ~ReusableFuture() {
    drop_held();
    free_block();
  }

  template <rt::Future F>
  void init_future(F f) {
    drop_held();
    free_block();
    place(std::move(f));
  }
  template <rt::Future F>
  void set(F f) {
    drop_held();
    if (block_ && (size_ != sizeof(F) || align_ != alignof(F))) free_block();
    place(std::move(f));
    terminated_ = false;
  }
  rt::Poll<T> poll(rt::Context &cx) {
    if (terminated_) panic("cannot poll a terminated future");
    if (!held_) panic("cannot poll an empty future slot");
    auto p = poll_(block_, cx);
    if (p.ready()) terminated_ = true;
    return p;
  }
  bool is_terminated() const noexcept { return terminated_; }
  const void *block() const noexcept { return block_; }

 private:
  template <class F>
  void place(F f) {
    if (!block_) {
      block_ = ::operator new(sizeof(F), std::align_val_t(alignof(F)));
      size_ = sizeof(F);
      align_ = alignof(F);
    }
    new (block_) F(std::move(f));
    held_ = true;
    poll_ = [](void *b, rt::Context &cx) -> rt::Poll<T> { return static_cast<F *>(b)->poll(cx); };
    drop_ = [](void *b) noexcept { static_cast<F *>(b)->~F(); };
  }
  void drop_held() noexcept {
    if (held_) {
      drop_(block_);
      held_ = false;
    }
  }
  void free_block() noexcept {
    if (block_) {
      ::operator delete(block_, std::align_val_t(align_));
      block_ = nullptr;
    }
  }
  void *block_ = nullptr;
  std::size_t size_ = 0, align_ = 0;
  bool held_ = false;
  bool terminated_ = false;
  rt::Poll<T> (*poll_)(void *, rt::Context &) = nullptr;
  void (*drop_)(void *) noexcept = nullptr;
};

// ---- Timer -----------------------------------------------------------------

// A restartable one-shot delay.
class Timer {
 public:
  explicit Timer(rt::Duration d) : d_(d) {}
  rt::Sleep &start() {
    if (sleep_) panic("Timer already started");
    sleep_.emplace(rt::Clock::now() + d_);
    return *sleep_;
  }
  rt::Poll<void> poll(rt::Context &cx) {
    if (!sleep_) panic("Cannot poll timer without starting it");
    if (sleep_->poll(cx).is_pending()) return rt::pending;
    sleep_.reset();
    return rt::ready();
  }
  bool is_started() const noexcept { return sleep_.has_value(); }

 private:
  rt::Duration d_;
  std::optional<rt::Sleep> sleep_;
};

// ---- DropGuard ---------------------------------------------------------------

// Runs its action (anything with `execute() &&`) exactly once, when the guard
// goes away.
template <class A>
class DropGuard {
 public:
  explicit DropGuard(A a) : a_(std::move(a)) {}
  DropGuard(const DropGuard &) = delete;
  ~DropGuard() {
    if (a_) {
      A a = std::move(*a_);
      a_.reset();
      std::move(a).execute();
    }
  }
  // The action runs when the last copy of the pointer is released.
  static std::shared_ptr<DropGuard> shared(A a) { return std::make_shared<DropGuard>(std::move(a)); }

 private:
  std::optional<A> a_;
};

// ---- Origin ----------------------------------------------------------------

enum class Origin : int { Local = 0, Remote = 1 };
inline const char *to_string(Origin o) noexcept { return o == Origin::Local ? "Local" : "Remote"; }

}  // namespace wuk
