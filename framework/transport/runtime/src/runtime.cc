/*
 * Runs coroutine-style tasks, blocking jobs and timers on top of an Asio io_context. A wake moves
 * an idle task to the scheduled state and queues it; a worker then polls it once and either parks
 * it, queues it again or finishes it. Sleeps share a small locked state with their timer handler,
 * which wakes the waiting task. Blocking jobs go to a separate thread pool that grows on demand,
 * so they don't hold up the workers. One process-wide runtime is started on first use from a
 * configuration that is fixed by whichever comes first, the configuring call or that first use.
 */
#include "wuk/runtime/runtime.h"

#include <pthread.h>
#include <sched.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/defer.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <deque>
#include <thread>
#include <vector>

#include "wuk/runtime/log.h"

namespace wuk::rt {

namespace {
// Set on workers and blocking threads, and on other threads for the lifetime of an EnterGuard.
// Null means the thread has no runtime.
thread_local Runtime *tl_current = nullptr;
thread_local bool tl_worker = false;  // a thread that runs a runtime's tasks

// Linux limits thread names to 15 bytes; names are cut to fit.
}  // namespace

// ---- tasks -----------------------------------------------------------------

namespace detail {

// Only the thread that wins the kIdle to kScheduled exchange queues the cell, so a cell is not
// queued twice: of two simultaneous wakes on an idle task, one schedules and the other sees
// kScheduled and returns. A failed exchange reloads s, and the loop decides again from the new
// state.
void TaskCell::wake() noexcept {
  int s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (s == kIdle) {
      if (state_.compare_exchange_weak(s, kScheduled, std::memory_order_acq_rel)) {
        rt_->schedule(shared_from_this());
        return;
      }
    } else if (s == kRunning) {
      if (state_.compare_exchange_weak(s, kNotified, std::memory_order_acq_rel)) return;
    } else {
      return;  // already scheduled, notified or done
    }
  }
}

void TaskCell::run() noexcept {
  // From here on a wake is recorded as kNotified instead of queuing the cell, so no second worker
  // can poll the same future while this poll is under way.
  state_.store(kRunning, std::memory_order_release);
  if (abort_.load(std::memory_order_acquire)) {
    // The future is dropped before completion is reported, so whatever it owns is gone by the time
    // the cancellation becomes visible.
    drop_future();
    complete_cancelled();
    state_.store(kDone, std::memory_order_release);
    return;
  }
  bool done = false;
  try {
    Waker w(std::static_pointer_cast<WakeTarget>(shared_from_this()));
    Context cx(w);
    done = poll_future(cx);
  } catch (...) {
    // A panic ends the task; the process goes on.
    auto e = std::current_exception();
    drop_future();
    complete_panicked(e);
    state_.store(kDone, std::memory_order_release);
    return;
  }
  if (done) {
    state_.store(kDone, std::memory_order_release);
    return;
  }
  // While the task runs, a wake is what changes the state, to kNotified. If this exchange fails,
  // an event arrived during the poll, and going idle would lose it.
  int expected = kRunning;
  if (state_.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel)) {
    // Catches an abort flag set during the poll: the extra run sees the flag at its start and
    // drops the future instead of leaving the task parked.
    if (abort_.load(std::memory_order_acquire)) wake();
    return;
  }
  // Woken while running: run again.
  state_.store(kScheduled, std::memory_order_release);
  // Requeues rather than polling in a loop, so handlers already waiting in the io_context get
  // their turn.
  rt_->schedule(shared_from_this());
}

}  // namespace detail

// ---- runtime ---------------------------------------------------------------

struct Runtime::Impl {
  asio::io_context io;
  // Keeps io.run() from returning while there is nothing to do; without it the workers would exit
  // as soon as the queue ran empty.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> workers;
  std::string name;
  std::size_t max_blocking = 64;

  // Guards the queue, the thread list, the idle count and the stop flag while jobs are submitted
  // and taken.
  std::mutex bm;
  std::condition_variable bcv;
  std::deque<std::function<void()>> bqueue;
  std::vector<std::thread> bthreads;
  // Threads currently waiting on bcv; run_blocking reads it to decide between waking a thread and
  // starting one.
  std::size_t bidle = 0;
  bool bstop = false;
};

Runtime::Runtime(Options opts) : impl_(std::make_unique<Impl>()) {
  std::size_t n = opts.worker_threads;
  if (n == 0) n = available_parallelism().value_or(1);
  impl_->name = opts.thread_name;
  // A limit of 0 is raised to 1. With 0, the check in run_blocking would hold at once (0 threads
  // >= 0), and jobs would be queued with no thread to run them.
  impl_->max_blocking = opts.max_blocking_threads ? opts.max_blocking_threads : 1;
  impl_->workers.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    impl_->workers.emplace_back([this] {
      tl_current = this;
      tl_worker = true;
      for (;;) {
        try {
          impl_->io.run();
          break;
        } catch (...) {
          // A handler never throws (tasks catch their panics); keep serving.
        }
      }
      tl_current = nullptr;
    });
    pthread_setname_np(impl_->workers.back().native_handle(), impl_->name.substr(0, 15).c_str());
  }
}

// Stops the workers first: handlers still queued in the io_context are not run, but one already
// running finishes before its join returns. Blocking threads, in contrast, empty their queue
// before leaving. Must not run on one of this runtime's own threads, since a thread cannot join
// itself.
Runtime::~Runtime() {
  impl_->work.reset();
  impl_->io.stop();
  for (auto &t : impl_->workers) t.join();
  {
    std::lock_guard l(impl_->bm);
    impl_->bstop = true;
  }
  impl_->bcv.notify_all();
  for (auto &t : impl_->bthreads) t.join();
}

Runtime *Runtime::current() noexcept { return tl_current; }

// Blocking threads leave tl_worker false, so they pass this check although they have a current
// runtime.
void Runtime::check_may_block() {
  if (tl_worker) panic("cannot block the current thread from within a runtime worker thread");
}

// Saves the previous runtime so that nested guards restore it; they must end in reverse order on
// the thread that created them.
Runtime::EnterGuard::EnterGuard(Runtime *rt) noexcept : prev_(tl_current) { tl_current = rt; }
Runtime::EnterGuard::~EnterGuard() { tl_current = prev_; }

asio::io_context &Runtime::io() noexcept { return impl_->io; }
std::size_t Runtime::worker_count() const noexcept { return impl_->workers.size(); }
const std::string &Runtime::thread_name() const noexcept { return impl_->name; }

void Runtime::schedule(std::shared_ptr<detail::TaskCell> cell) {
  // A task woken from a worker thread continues there (Asio's per-thread
  // queue, no cross-thread wake-up); from any other thread it is posted.
  asio::defer(impl_->io, [cell = std::move(cell)]() mutable { cell->run(); });
}

// Queues the job, then starts a thread only if none is idle and the limit is not reached. With a
// limit of 64 and 64 busy threads, the next job waits until one of them comes back to the queue.
// An exception leaving fn would end the process, as nothing on the thread catches it.
void Runtime::run_blocking(std::function<void()> fn) {
  std::unique_lock l(impl_->bm);
  impl_->bqueue.push_back(std::move(fn));
  if (impl_->bidle > 0 || impl_->bthreads.size() >= impl_->max_blocking) {
    impl_->bcv.notify_one();
    return;
  }
  impl_->bthreads.emplace_back([this] {
    tl_current = this;
    std::unique_lock l(impl_->bm);
    for (;;) {
      if (!impl_->bqueue.empty()) {
        auto job = std::move(impl_->bqueue.front());
        impl_->bqueue.pop_front();
        l.unlock();
        job();
        // Destroys the job's captures while the lock is released, so their destructors cannot hold
        // up or re-enter the queue's mutex.
        job = nullptr;
        l.lock();
        continue;
      }
      // Checked only once the queue is empty, so jobs queued before shutdown still run.
      if (impl_->bstop) break;
      ++impl_->bidle;
      impl_->bcv.wait(l);
      --impl_->bidle;
    }
    tl_current = nullptr;
  });
  pthread_setname_np(impl_->bthreads.back().native_handle(), impl_->name.substr(0, 15).c_str());
}

Runtime &current_runtime() {
  auto *rt = Runtime::current();
  if (!rt) panic("must be called from the context of the runtime");
  return *rt;
}

// ---- timers ----------------------------------------------------------------

namespace detail {
// Owned jointly by the Sleep and the timer's handler, so it outlives a Sleep that is destroyed
// while the wait is pending.
struct TimerState {
  explicit TimerState(asio::io_context &io) : timer(io) {}
  asio::steady_timer timer;
  std::mutex m;
  bool fired = false;
  Waker waker;
};
}  // namespace detail

namespace {
std::shared_ptr<detail::TimerState> start_timer(Instant deadline, const Waker &w) {
  Runtime *rt = Runtime::current();
  // A thread with no current runtime uses the shared one, starting it if necessary.
  if (!rt) rt = &runtime();
  auto st = std::make_shared<detail::TimerState>(rt->io());
  st->waker = w;
  st->timer.expires_at(deadline);
  // Runs on expiry and on cancellation alike, since the error code is ignored. After a
  // cancellation the Sleep has already cleared its waker and let go of this state.
  st->timer.async_wait([st](const std::error_code &) {
    Waker wk;
    {
      std::lock_guard l(st->m);
      st->fired = true;
      // The waker is moved out so that it is woken after the lock is released.
      wk = std::move(st->waker);
    }
    wk.wake();
  });
  return st;
}
void cancel_timer(const std::shared_ptr<detail::TimerState> &st) {
  if (!st) return;
  {
    std::lock_guard l(st->m);
    if (st->fired) return;
    st->waker = Waker();
  }
  // Cancelling from any thread is safe: the timer queue has its own lock.
  st->timer.cancel();
}
}  // namespace

Sleep &Sleep::operator=(Sleep &&o) noexcept {
  if (this != &o) {
    cancel_timer(st_);
    deadline_ = o.deadline_;
    st_ = std::move(o.st_);
  }
  return *this;
}

Sleep::~Sleep() { cancel_timer(st_); }

bool Sleep::is_elapsed() const noexcept { return Clock::now() >= deadline_; }

// The old waker is dropped with the timer, so the task must poll again to be woken at the new
// deadline.
void Sleep::reset(Instant deadline) {
  cancel_timer(st_);
  st_.reset();
  deadline_ = deadline;
}

// The timer starts on the first poll, not on construction; a deadline already past needs none.
// Later polls check fired under the lock before replacing the waker, so an expiry is either seen
// here or wakes the new waker.
Poll<void> Sleep::poll(Context &cx) {
  if (!st_) {
    if (Clock::now() >= deadline_) return ready();
    st_ = start_timer(deadline_, cx.waker());
    return pending;
  }
  std::lock_guard l(st_->m);
  if (st_->fired) return ready();
  update_waker(st_->waker, cx.waker());
  return pending;
}

// ---- the shared runtime ----------------------------------------------------

namespace {
constexpr std::string_view kRuntimeTarget = "plov_zul_transport_runtime::runtime";

std::mutex g_config_mutex;
std::optional<RuntimeConfig> g_config;
std::once_flag g_runtime_once;
Runtime *g_runtime = nullptr;
}  // namespace

std::string RuntimeConfig::debug() const {
  return "RuntimeConfig { worker_threads: " +
         (worker_threads ? "Some(" + std::to_string(*worker_threads) + ")" : std::string("None")) + " }";
}

// Prefers the affinity mask to the machine's CPU count: a process pinned to 4 of 16 CPUs gets 4.
std::optional<std::size_t> available_parallelism() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  unsigned h = std::thread::hardware_concurrency();
  if (h == 0) return std::nullopt;
  return h;
}

namespace detail {
// Caps a request at the CPU count, taken as 1 if unknown: 16 requested on 4 CPUs gives 4. No
// request stays empty, and 0 passes through, which later lets the constructor choose.
std::optional<std::size_t> cap_worker_count(std::optional<std::size_t> requested, std::optional<std::size_t> cpus) {
  if (!requested) return std::nullopt;
  std::size_t n = cpus.value_or(1);
  if (*requested > n) {
    log::warn(kRuntimeTarget, "Requested " + std::to_string(*requested) + " runtime worker threads, only " +
                                  std::to_string(n) + " CPUs available: using " + std::to_string(n));
    return n;
  }
  return requested;
}
}  // namespace detail

// The first call wins, even with no worker count. Later calls only log a warning, written after
// the lock is released.
void configure_once(std::optional<std::size_t> worker_threads) {
  RuntimeConfig cfg{detail::cap_worker_count(worker_threads, available_parallelism())};
  std::unique_lock l(g_config_mutex);
  if (!g_config) {
    g_config = cfg;
    return;
  }
  RuntimeConfig effective = *g_config;
  l.unlock();
  log::warn(kRuntimeTarget, "Shared runtime configuration already fixed: ignoring " + cfg.debug() +
                                " (effective: Some(" + effective.debug() + "))");
}

std::optional<RuntimeConfig> runtime_config() {
  std::lock_guard l(g_config_mutex);
  return g_config;
}

Runtime &runtime() {
  std::call_once(g_runtime_once, [] {
    RuntimeConfig cfg;
    {
      std::lock_guard l(g_config_mutex);
      // Fixes the default configuration, so a configure_once call made after this point is
      // ignored.
      if (!g_config) g_config = RuntimeConfig{};
      cfg = *g_config;
    }
    try {
      Runtime::Options o;
      o.worker_threads = cfg.worker_threads.value_or(0);
      o.thread_name = "wuk/shared-rt";
      o.max_blocking_threads = 512;
      // Never destroyed: the shared runtime lives until the process ends.
      g_runtime = new Runtime(o);
    } catch (const std::exception &e) {
      panic(std::string("cannot start the shared runtime: ") + e.what());
    }
  });
  return *g_runtime;
}

// Formats the location as file:line:column, such as a.cc:12:5. The message stays empty for a null
// payload, a null C string or an exception of another type.
std::pair<std::string, std::optional<std::string>> parse_panic_info(const PanicInfo &info) {
  std::string location = info.file + ":" + std::to_string(info.line) + ":" + std::to_string(info.column);
  std::optional<std::string> message;
  try {
    if (info.payload) std::rethrow_exception(info.payload);
  } catch (const std::exception &e) {
    message = e.what();
  } catch (const std::string &s) {
    message = s;
  } catch (const char *s) {
    if (s) message = s;
  } catch (...) {
  }
  return {location, message};
}

bool is_within_runtime() noexcept { return tl_current != nullptr; }

}  // namespace wuk::rt
