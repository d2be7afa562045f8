// The asynchronous runtime: worker threads driving an Asio io_context, task
// spawning with join and abort handles, a blocking-task pool, sleeps and
// timeouts, and the process-wide shared runtime of the transport.
#pragma once

#include <wuk/runtime/export.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "wuk/runtime/combinators.h"
#include "wuk/runtime/panic.h"
#include "wuk/runtime/poll.h"
#include "wuk/runtime/task.h"

namespace asio {
class io_context;
}

namespace wuk::rt {

class Runtime;

// The failure of a joined task: it panicked, or it was aborted.
class JoinError : public std::runtime_error {
 public:
  JoinError(bool cancelled, std::string message, std::exception_ptr panic = nullptr)
      : std::runtime_error(std::move(message)), cancelled_(cancelled), panic_(std::move(panic)) {}
  bool is_cancelled() const noexcept { return cancelled_; }
  bool is_panic() const noexcept { return !cancelled_; }
  std::exception_ptr panic_payload() const noexcept { return panic_; }

 private:
  bool cancelled_;
  std::exception_ptr panic_;
};

// Work a poll leaves to its own end. A caller that writes several small
// messages to a stream in one poll has them coalesced and sent when the
// poll returns: one send for the burst instead of one a message (a send is
// most of a small message's cost on a local socket). The threads that poll
// the runtime's futures (its workers, block_on, a main context's local
// tasks) hold a PollEnd around each poll; on any other thread nothing waits
// for a poll's end and every write is sent at once.
class WUK_RT_API PollEnd {
 public:
  using Fn = void (*)(const std::shared_ptr<void> &) noexcept;
  // Runs what the poll deferred when it ends (a nested one too: running a
  // flush early is always safe, and the inner poll may wait for it).
  PollEnd() noexcept;
  ~PollEnd();
  PollEnd(const PollEnd &) = delete;
  PollEnd &operator=(const PollEnd &) = delete;

  // True inside a poll that runs its deferred work at its end.
  static bool active() noexcept;
  // Runs fn(keep) when the current poll ends; active() must be true.
  static void defer(std::shared_ptr<void> keep, Fn fn);

  // While one lives, the stream writing half the caller writes to may leave
  // a small message in its buffer for the poll's end (the caller's stream
  // then flushes it there); see may_coalesce.
  class Coalescing {
   public:
    explicit Coalescing(bool on) noexcept;
    ~Coalescing();
    Coalescing(const Coalescing &) = delete;

   private:
    bool prev_;
  };
  static bool may_coalesce() noexcept;
};

namespace detail {

struct TimerState;

class WUK_RT_API TaskCell : public WakeTarget, public std::enable_shared_from_this<TaskCell> {
 public:
  explicit TaskCell(Runtime *rt) noexcept : rt_(rt) {}
  void wake() noexcept override;
  void abort() noexcept {
    abort_.store(true, std::memory_order_release);
    wake();
  }
  void run() noexcept;  // runtime threads only
  bool is_finished() const noexcept { return state_.load(std::memory_order_acquire) == kDone; }

 protected:
  // Polls the future; true when it completed (its output is then published).
  virtual bool poll_future(Context &cx) = 0;
  virtual void drop_future() noexcept = 0;
  virtual void complete_cancelled() noexcept = 0;
  virtual void complete_panicked(std::exception_ptr e) noexcept = 0;

 private:
  enum : int { kIdle = 0, kScheduled = 1, kRunning = 2, kNotified = 3, kDone = 4 };
  std::atomic<int> state_{kIdle};
  std::atomic<bool> abort_{false};
  Runtime *rt_;
  friend class wuk::rt::Runtime;
};

template <class T>
struct JoinState {
  using Stored = std::conditional_t<std::is_void_v<T>, char, T>;
  std::mutex m;
  bool done = false;
  std::optional<Stored> value;
  std::exception_ptr panic;
  bool cancelled = false;
  Waker waiter;

  void finish() noexcept {
    Waker w;
    {
      std::lock_guard l(m);
      done = true;
      w = std::move(waiter);
    }
    w.wake();
  }
};

template <class F>
class FutureCell final : public TaskCell {
 public:
  using T = future_output_t<F>;
  FutureCell(Runtime *rt, F f, std::shared_ptr<JoinState<T>> js)
      : TaskCell(rt), fut_(std::move(f)), js_(std::move(js)) {}

 protected:
  bool poll_future(Context &cx) override {
    // What the poll left to its end is done before its output is published:
    // whoever joins the task finds the task's writes sent.
    auto p = [&] {
      PollEnd end;
      return fut_->poll(cx);
    }();
    if (!p.ready()) return false;
    if constexpr (std::is_void_v<T>) {
      fut_.reset();
      js_->finish();
    } else {
      T v = p.take();
      fut_.reset();
      {
        std::lock_guard l(js_->m);
        js_->value.emplace(std::move(v));
      }
      js_->finish();
    }
    return true;
  }
  void drop_future() noexcept override { fut_.reset(); }
  void complete_cancelled() noexcept override {
    {
      std::lock_guard l(js_->m);
      js_->cancelled = true;
    }
    js_->finish();
  }
  void complete_panicked(std::exception_ptr e) noexcept override {
    {
      std::lock_guard l(js_->m);
      js_->panic = std::move(e);
    }
    js_->finish();
  }

 private:
  std::optional<F> fut_;
  std::shared_ptr<JoinState<T>> js_;
};

struct WakeFd;

// Blocks the calling thread until woken. A wake that comes while the thread
// is still running (the usual case when the answer is quick) only leaves a
// mark: no lock, no system call. Only a wake of a thread that sleeps costs a
// system call, one on each side (a futex on the state word itself: no mutex
// to take again after waking).
//
// A socket polled by the parker's own thread, with its waker, records its
// descriptor here instead of arming a wait in the reactor (`wait_fd`): the
// next park then sleeps in poll(2) on those descriptors and on the thread's
// wake descriptor (an eventfd), which a wake from another thread writes.
// The kernel wakes the caller straight from the peer's write, where the
// reactor's wait cost a re-arm, a worker's turn and a futex wake each. With
// nothing recorded it sleeps on its futex word as before.
class WUK_RT_API Parker final : public WakeTarget {
 public:
  Parker() = default;
  Parker(const Parker &) = delete;
  ~Parker() override;
  void wake() noexcept override;
  void park();
  // Forgets the descriptors recorded by the previous poll (before each poll).
  void clear_fds() noexcept;
  // The next park also ends when the descriptor reports `events` (or an
  // error or hang-up). `owner` is the socket's: a socket dropped before the
  // park is not waited on. False when the thread has no wake descriptor (it
  // could not be made): the caller then waits through the reactor.
  bool wait_fd(int fd, short events, std::weak_ptr<void> owner);

 private:
  void poll_fds();
  enum : int { kEmpty = 0, kParked = 1, kNotified = 2, kPolling = 3 };
  struct FdWait {
    int fd = -1;
    short events = 0;
    std::weak_ptr<void> owner;
  };
  static constexpr std::size_t kInline = 4;
  std::atomic<int> state_{kEmpty};
  std::size_t nfds_ = 0;
  FdWait inline_[kInline];
  std::vector<FdWait> more_;  // beyond kInline (rare: a future on many sockets)
  int wake_fd_ = -1;                // written by wake() while kPolling
  std::shared_ptr<WakeFd> wake_fd_owner_;
};

// The parker of the block_on running on this thread, when `w` wakes it (and
// the thread is not a worker); null otherwise.
Parker *own_parker(const Waker &w) noexcept;

// Makes `parker` (woken by `w`) the current thread's block_on parker while
// it lives.
class WUK_RT_API OwnParkerScope {
 public:
  OwnParkerScope(Parker &parker, const Waker &w) noexcept;
  ~OwnParkerScope();
  OwnParkerScope(const OwnParkerScope &) = delete;

 private:
  Parker *prev_parker_;
  const Waker *prev_waker_;
};

}  // namespace detail

// Stops a spawned task: its future is destroyed on a runtime thread at its
// next scheduling, and its join handle reports cancellation.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskCell> c) : cell_(std::move(c)) {}
  void abort() const noexcept {
    if (cell_) cell_->abort();
  }
  bool is_finished() const noexcept { return !cell_ || cell_->is_finished(); }

 private:
  std::shared_ptr<detail::TaskCell> cell_;
};

// The owned handle of a spawned task. Awaiting it yields the task's output;
// a panic or an abort is thrown as JoinError. Destroying the handle aborts
// the task unless it was detached first.
template <class T>
class [[nodiscard]] JoinHandle {
 public:
  using value_type = T;
  JoinHandle() = default;
  JoinHandle(std::shared_ptr<detail::TaskCell> cell, std::shared_ptr<detail::JoinState<T>> js)
      : cell_(std::move(cell)), js_(std::move(js)) {}
  JoinHandle(JoinHandle &&) noexcept = default;
  JoinHandle &operator=(JoinHandle &&o) noexcept {
    if (this != &o) {
      abort();
      cell_ = std::move(o.cell_);
      js_ = std::move(o.js_);
    }
    return *this;
  }
  ~JoinHandle() { abort(); }

  void abort() noexcept {
    if (cell_) cell_->abort();
  }
  // Lets the task run on its own; the handle can still be awaited.
  AbortHandle detach() noexcept {
    AbortHandle h(cell_);
    cell_.reset();
    return h;
  }
  AbortHandle abort_handle() const noexcept { return AbortHandle(cell_); }
  bool is_finished() const noexcept {
    std::lock_guard l(js_->m);
    return js_->done;
  }

  Poll<T> poll(Context &cx) {
    std::unique_lock l(js_->m);
    if (!js_->done) {
      update_waker(js_->waiter, cx.waker());
      return pending;
    }
    if (js_->panic) {
      auto e = js_->panic;
      throw JoinError(false, "task panicked: " + panic_message(e), e);
    }
    if (js_->cancelled) throw JoinError(true, "task was cancelled");
    if constexpr (std::is_void_v<T>) {
      return ready();
    } else {
      if (!js_->value) panic("JoinHandle polled after completion");
      T v = std::move(*js_->value);
      js_->value.reset();
      return Poll<T>(std::move(v));
    }
  }

 private:
  std::shared_ptr<detail::TaskCell> cell_;
  std::shared_ptr<detail::JoinState<T>> js_;
};

class WUK_RT_API Runtime {
 public:
  struct Options {
    std::size_t worker_threads = 0;  // 0: one per available CPU
    std::string thread_name = "wuk/shared-rt";
    std::size_t max_blocking_threads = 64;
  };
  explicit Runtime(Options opts);
  Runtime() : Runtime(Options{}) {}
  // Stops the runtime, then drops the tasks it holds.
  ~Runtime();
  Runtime(const Runtime &) = delete;
  // Stops the runtime: its workers and blocking threads finish what they
  // run and are joined, and nothing runs on it any more (what is queued
  // stays queued). Once is enough; not from one of its own threads. The
  // shared runtime is stopped so at process exit.
  void stop();

  // The runtime whose context the calling thread is in, or null.
  static Runtime *current() noexcept;

  template <Future F>
  JoinHandle<future_output_t<F>> spawn(F f) {
    using T = future_output_t<F>;
    auto js = std::make_shared<detail::JoinState<T>>();
    auto cell = std::make_shared<detail::FutureCell<F>>(this, std::move(f), js);
    cell->wake();
    return JoinHandle<T>(std::move(cell), std::move(js));
  }

  // Runs fn on the blocking pool; awaiting the handle yields its result.
  template <class Fn>
  JoinHandle<std::invoke_result_t<Fn>> spawn_blocking(Fn fn) {
    using T = std::invoke_result_t<Fn>;
    auto js = std::make_shared<detail::JoinState<T>>();
    run_blocking([js, fn = std::move(fn)]() mutable {
      try {
        if constexpr (std::is_void_v<T>) {
          fn();
        } else {
          auto v = fn();
          std::lock_guard l(js->m);
          js->value.emplace(std::move(v));
        }
      } catch (...) {
        std::lock_guard l(js->m);
        js->panic = std::current_exception();
      }
      js->finish();
    });
    return JoinHandle<T>(nullptr, std::move(js));
  }

  // Runs a future to completion on the calling thread, inside this runtime's
  // context. Must not be called from a runtime worker thread.
  template <Future F>
  future_output_t<F> block_on(F f) {
    check_may_block();
    auto guard = enter();
    auto parker = std::make_shared<detail::Parker>();
    Waker w(parker);
    Context cx(w);
    detail::OwnParkerScope own(*parker, w);
    for (;;) {
      parker->clear_fds();
      {
        PollEnd end;
        auto p = f.poll(cx);
        if (p.ready()) return p.take();
      }
      parker->park();
    }
  }

  class EnterGuard {
   public:
    explicit EnterGuard(Runtime *rt) noexcept;
    ~EnterGuard();
    EnterGuard(const EnterGuard &) = delete;

   private:
    Runtime *prev_;
  };
  EnterGuard enter() noexcept { return EnterGuard(this); }

  asio::io_context &io() noexcept;
  std::size_t worker_count() const noexcept;
  const std::string &thread_name() const noexcept;
  // The scheduler's state in one line (queued tasks, sleeping and waking
  // workers, the reactor's owner), for a watchdog's report of a frozen test.
  std::string debug_state();

  // Panics on a worker thread, where blocking would stall other tasks.
  static void check_may_block();
  // Internal: puts a task on the run queue.
  void schedule(std::shared_ptr<detail::TaskCell> cell);
  // Internal: a timer no longer waited for, cancelled later by the reactor.
  void drop_timer(std::shared_ptr<detail::TimerState> st);

 private:
  void run_blocking(std::function<void()> fn);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Spawns on the runtime of the current context; outside any runtime context
// this is a programming error and panics.
WUK_RT_API Runtime &current_runtime();

template <Future F>
JoinHandle<future_output_t<F>> spawn(F f) {
  return current_runtime().spawn(std::move(f));
}
template <class Fn>
auto spawn_blocking(Fn fn) {
  return current_runtime().spawn_blocking(std::move(fn));
}

// ---- time ------------------------------------------------------------------

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// Completes at its deadline. Uses the timers of the runtime of the current
// context (or the shared runtime outside any context).
class WUK_RT_API Sleep {
 public:
  explicit Sleep(Instant deadline) noexcept : deadline_(deadline) {}
  Sleep(Sleep &&) noexcept = default;
  Sleep &operator=(Sleep &&) noexcept;
  ~Sleep();
  Poll<void> poll(Context &cx);
  Instant deadline() const noexcept { return deadline_; }
  void reset(Instant deadline);
  bool is_elapsed() const noexcept;

 private:
  Instant deadline_;
  std::shared_ptr<detail::TimerState> st_;
};

inline Sleep sleep_until(Instant t) { return Sleep(t); }
inline Sleep sleep(Duration d) { return Sleep(Clock::now() + d); }

// Completes with the future's output, or with nothing once the duration has
// passed (the future is then destroyed with the timeout, which cancels it).
template <Future F>
class Timeout {
 public:
  using Out = value_or_unit_t<future_output_t<F>>;
  template <class U>
  Timeout(Duration d, U &&f) : fut_(std::forward<U>(f)), sleep_(Clock::now() + d) {}
  Poll<std::optional<Out>> poll(Context &cx) {
    auto p = detail::poll_unit(fut_, cx);
    if (p.ready()) return std::optional<Out>(p.take());
    if (sleep_.poll(cx).ready()) return std::optional<Out>();
    return pending;
  }

 private:
  F fut_;
  Sleep sleep_;
};
template <class F>
Timeout<F> timeout(Duration d, F &&f) {
  return Timeout<F>(d, std::forward<F>(f));
}

// Yields the thread once: pending the first time (after waking itself).
struct YieldNow {
  bool yielded = false;
  Poll<void> poll(Context &cx) {
    if (yielded) return ready();
    yielded = true;
    cx.waker().wake();
    return pending;
  }
};
inline YieldNow yield_now() { return {}; }

// ---- the shared runtime ----------------------------------------------------

struct RuntimeConfig {
  std::optional<std::size_t> worker_threads;
  std::string debug() const;
  friend bool operator==(const RuntimeConfig &, const RuntimeConfig &) = default;
};

// Caps the requested worker count to the available parallelism and fixes the
// configuration of the shared runtime, once; later calls are logged and ignored.
void configure_once(std::optional<std::size_t> worker_threads);
// The shared runtime, built on first use with the fixed configuration.
WUK_RT_API Runtime &runtime();
// The configuration in effect, once fixed.
std::optional<RuntimeConfig> runtime_config();
// The location text ("file:line:column") and the message of a panic: the
// message is present when the payload is text (a standard exception's text).
struct PanicInfo {
  std::exception_ptr payload;
  std::string file;
  unsigned line = 0, column = 0;
};
std::pair<std::string, std::optional<std::string>> parse_panic_info(const PanicInfo &info);

// True inside a runtime's context (a worker, a blocking thread, or a thread
// that entered one).
bool is_within_runtime() noexcept;
// True on a thread that runs a runtime's tasks (a worker).
bool is_runtime_worker() noexcept;
// The machine's available parallelism, or nothing when it cannot be read.
std::optional<std::size_t> available_parallelism() noexcept;

namespace detail {
// Caps a requested worker count (logging the warning); cpus empty means unknown.
std::optional<std::size_t> cap_worker_count(std::optional<std::size_t> requested,
                                            std::optional<std::size_t> cpus);
}

template <Future F>
auto spawn_on_runtime(F f) {
  return runtime().spawn(std::move(f));
}
template <class Fn>
auto spawn_blocking_on_runtime(Fn fn) {
  return runtime().spawn_blocking(std::move(fn));
}
// Runs a future to completion on the calling thread inside the shared
// runtime's context (for set-up steps that create runtime-bound resources).
template <Future F>
auto with_runtime_sync(F f) {
  return runtime().block_on(std::move(f));
}

// Runs `f` to completion on the calling thread, parked between polls,
// without entering a runtime: how a dedicated thread (a decoder, the
// smart-card worker) takes requests from the queue runtime tasks feed it, a
// blocking receive (`wait_here(rx.recv())`) or send. A future that needs a
// runtime's reactor or timers (a socket, a sleep) goes through block_on.
// Must not be called from a runtime worker thread.
template <Future F>
future_output_t<F> wait_here(F f) {
  Runtime::check_may_block();
  auto parker = std::make_shared<detail::Parker>();
  Waker w(parker);
  Context cx(w);
  for (;;) {
    auto p = f.poll(cx);
    if (p.ready()) return p.take();
    parker->park();
  }
}

// A future whose polls and whose destruction run inside the shared runtime's
// context, for futures driven by a GLib main loop.
template <Future F>
class RuntimeFuture {
 public:
  explicit RuntimeFuture(F f) : fut_(std::move(f)) {}
  RuntimeFuture(RuntimeFuture &&) = default;
  ~RuntimeFuture() {
    if (fut_) {
      auto g = runtime().enter();
      fut_.reset();
    }
  }
  Poll<future_output_t<F>> poll(Context &cx) {
    auto g = runtime().enter();
    return fut_->poll(cx);
  }

 private:
  std::optional<F> fut_;
};

}  // namespace wuk::rt
