#include "wuk/runtime/runtime.h"

#include <linux/futex.h>
#include <pthread.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
// After io_context: the reactor's header, read first, leaves the scheduler's
// inline code without the reactor type it names.
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <cstdlib>
#include <deque>
#include <thread>
#include <vector>

#include "wuk/runtime/log.h"

namespace wuk::rt {

namespace {
thread_local Runtime *tl_current = nullptr;
thread_local bool tl_worker = false;  // a thread that runs a runtime's tasks

// Linux limits thread names to 15 bytes; names are cut to fit.
}  // namespace

// ---- sleeping threads ------------------------------------------------------
//
// A sleeping thread (a parked block_on caller, an idle worker) waits on a
// futex of its own word rather than on a condition variable: glibc's wait
// takes its mutex back marked contended, so every wake cost the woken thread
// a second system call when it released that mutex, with nobody waiting.

namespace {
void futex_wait(std::atomic<int> *word, int expected) noexcept {
  ::syscall(SYS_futex, reinterpret_cast<int *>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void futex_wake(std::atomic<int> *word) noexcept {
  ::syscall(SYS_futex, reinterpret_cast<int *>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
}  // namespace

// ---- tasks -----------------------------------------------------------------

namespace detail {

// The wake descriptor of a thread whose block_on waits on sockets: made on
// the first such wait and kept for the thread's next ones. Each parker that
// uses it holds it too, so that a late wake from another thread (after the
// block_on returned, or the thread ended) never writes to a descriptor
// number reused meanwhile.
struct WakeFd {
  int fd;
  explicit WakeFd(int f) noexcept : fd(f) {}
  WakeFd(const WakeFd &) = delete;
  ~WakeFd() { ::close(fd); }
};

namespace {
thread_local std::shared_ptr<WakeFd> tl_wake_fd;
thread_local Parker *tl_own_parker = nullptr;
thread_local const Waker *tl_own_waker = nullptr;

std::shared_ptr<WakeFd> thread_wake_fd() {
  if (!tl_wake_fd) {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return nullptr;
    tl_wake_fd = std::make_shared<WakeFd>(fd);
  }
  return tl_wake_fd;
}
}  // namespace

Parker *own_parker(const Waker &w) noexcept {
  Parker *p = tl_own_parker;
  if (!p || !w.will_wake(*tl_own_waker)) return nullptr;
  return p;
}

}  // namespace detail

namespace {
struct Deferred {
  std::shared_ptr<void> keep;
  PollEnd::Fn fn;
};
thread_local int tl_poll_depth = 0;
thread_local bool tl_coalescing = false;
// Its capacity stays for the thread's next polls: a poll's end allocates
// nothing.
thread_local std::vector<Deferred> tl_deferred;
}  // namespace

PollEnd::PollEnd() noexcept { ++tl_poll_depth; }

PollEnd::~PollEnd() {
  --tl_poll_depth;
  // A step is noexcept; what it defers in turn runs too.
  for (std::size_t i = 0; i < tl_deferred.size(); ++i) {
    Deferred d = std::move(tl_deferred[i]);
    d.fn(d.keep);
  }
  tl_deferred.clear();
}

bool PollEnd::active() noexcept { return tl_poll_depth > 0; }

void PollEnd::defer(std::shared_ptr<void> keep, Fn fn) {
  if (tl_poll_depth <= 0) panic("PollEnd::defer outside a poll that runs it");
  tl_deferred.push_back(Deferred{std::move(keep), fn});
}

PollEnd::Coalescing::Coalescing(bool on) noexcept : prev_(std::exchange(tl_coalescing, on)) {}
PollEnd::Coalescing::~Coalescing() { tl_coalescing = prev_; }
bool PollEnd::may_coalesce() noexcept { return tl_coalescing; }

namespace detail {

OwnParkerScope::OwnParkerScope(Parker &parker, const Waker &w) noexcept
    : prev_parker_(tl_own_parker), prev_waker_(tl_own_waker) {
  tl_own_parker = &parker;
  tl_own_waker = &w;
}

OwnParkerScope::~OwnParkerScope() {
  tl_own_parker = prev_parker_;
  tl_own_waker = prev_waker_;
}

Parker::~Parker() = default;

void Parker::wake() noexcept {
  // The waker owns a reference to this parker, so the word (and the wake
  // descriptor it holds) is still there.
  int prev = state_.exchange(kNotified, std::memory_order_acq_rel);
  if (prev == kParked) {
    futex_wake(&state_);
  } else if (prev == kPolling) {
    const std::uint64_t one = 1;
    // Cannot fail short of a counter at its maximum, which a reader drains.
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }
}

void Parker::clear_fds() noexcept {
  for (std::size_t i = 0; i < nfds_ && i < kInline; ++i) inline_[i].owner.reset();
  more_.clear();
  nfds_ = 0;
}

bool Parker::wait_fd(int fd, short events, std::weak_ptr<void> owner) {
  if (wake_fd_ < 0) {
    auto w = thread_wake_fd();
    if (!w) return false;
    wake_fd_ = w->fd;
    wake_fd_owner_ = std::move(w);
  }
  for (std::size_t i = 0; i < nfds_; ++i) {
    FdWait &e = i < kInline ? inline_[i] : more_[i - kInline];
    if (e.fd == fd) {  // the other direction of a socket already recorded
      e.events = static_cast<short>(e.events | events);
      return true;
    }
  }
  FdWait rec{fd, events, std::move(owner)};
  if (nfds_ < kInline)
    inline_[nfds_] = std::move(rec);
  else
    more_.push_back(std::move(rec));
  ++nfds_;
  return true;
}

void Parker::park() {
  int s = kNotified;
  if (state_.compare_exchange_strong(s, kEmpty, std::memory_order_acq_rel)) return;
  if (nfds_ > 0) {
    poll_fds();
    return;
  }
  s = kEmpty;
  if (!state_.compare_exchange_strong(s, kParked, std::memory_order_acq_rel)) {
    state_.store(kEmpty, std::memory_order_release);  // notified meanwhile
    return;
  }
  for (;;) {
    // Returns at once when the word is no longer "parked" (woken between
    // the exchange above and this call).
    futex_wait(&state_, kParked);
    s = kNotified;
    if (state_.compare_exchange_strong(s, kEmpty, std::memory_order_acq_rel)) return;
  }
}

void Parker::poll_fds() {
  // The sockets are held while the thread sleeps on them, so that their
  // descriptors cannot be closed and reused under the poll; one dropped
  // since it was recorded is left out.
  pollfd inline_pfds[kInline + 1];
  std::shared_ptr<void> inline_keep[kInline];
  std::vector<pollfd> more_pfds;
  std::vector<std::shared_ptr<void>> more_keep;
  pollfd *pfds = inline_pfds;
  std::shared_ptr<void> *keep = inline_keep;
  if (nfds_ > kInline) {
    more_pfds.resize(nfds_ + 1);
    more_keep.resize(nfds_);
    pfds = more_pfds.data();
    keep = more_keep.data();
  }
  std::size_t n = 0;
  for (std::size_t i = 0; i < nfds_; ++i) {
    FdWait &e = i < kInline ? inline_[i] : more_[i - kInline];
    keep[n] = e.owner.lock();
    if (!keep[n]) continue;
    pfds[n++] = pollfd{e.fd, e.events, 0};
  }
  pfds[n] = pollfd{wake_fd_, POLLIN, 0};
  int s = kEmpty;
  if (!state_.compare_exchange_strong(s, kPolling, std::memory_order_acq_rel)) {
    state_.store(kEmpty, std::memory_order_release);  // notified meanwhile
    return;
  }
  // Any return (a descriptor ready, a wake, a signal) ends the park: the
  // caller polls its future again, which is always allowed.
  ::poll(pfds, static_cast<nfds_t>(n + 1), -1);
  state_.exchange(kEmpty, std::memory_order_acq_rel);
  if (pfds[n].revents & POLLIN) {
    // A wake that saw this thread polling wrote it. One whose write comes
    // after this read leaves a count that only ends a later park early.
    std::uint64_t count;
    [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
  }
}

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
  state_.store(kRunning, std::memory_order_release);
  if (abort_.load(std::memory_order_acquire)) {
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
  int expected = kRunning;
  if (state_.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel)) {
    if (abort_.load(std::memory_order_acquire)) wake();
    return;
  }
  // Woken while running: run again.
  state_.store(kScheduled, std::memory_order_release);
  rt_->schedule(shared_from_this());
}

}  // namespace detail

// ---- runtime ---------------------------------------------------------------
//
// Scheduling. Asio's io_context is used only as the reactor (socket
// readiness and timers); tasks are scheduled by the runtime itself, so that
// a task woken on a worker thread continues on that thread without waking
// another one:
// - A task woken on one of this runtime's workers goes to that worker's
//   "next" slot and runs as soon as the current task or handler returns; if
//   the slot is taken, it goes to the shared queue and an idle worker is
//   woken for it. A worker runs at most kNextBudget tasks in a row from its
//   slot before it looks at the shared queue, so a pair of tasks waking each
//   other cannot starve the others.
// - A task woken anywhere else (a caller's thread, a blocking-pool thread)
//   goes to the shared queue: an idle worker is woken, or the worker that
//   waits in the reactor is interrupted.
// - One worker at a time owns the reactor: a worker with nothing to run
//   takes it and waits there for I/O; the others sleep until work is queued.
//   Completions run on the owner and put the tasks they wake in its slot.
//   A busy worker polls the reactor (without waiting) every kReactorInterval
//   tasks when nobody owns it, so I/O is noticed while every worker is busy.
//   The owner wakes an idle worker only when the poll made more than one
//   task runnable.

namespace {
// The scheduler's lock guards a few words and a queue, held for well under
// a microsecond; a worker woken while another holds it would otherwise sleep
// in the kernel for it and, marked contended, pay a second system call when
// releasing it. It tries a bounded number of times before it blocks.
class SchedMutex {
 public:
  void lock() noexcept {
    for (int i = 0; i < 64; ++i) {
      if (m_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    m_.lock();
  }
  bool try_lock() noexcept { return m_.try_lock(); }
  void unlock() noexcept { m_.unlock(); }

 private:
  std::mutex m_;
};

constexpr unsigned kNextBudget = 16;
constexpr unsigned kReactorInterval = 61;

// A worker whose runs between two waits in the reactor last longer than this
// hands the reactor to an idle worker when it leaves it with work to do, so
// that I/O is served while it computes (streams moving large messages).
constexpr auto kLongRun = std::chrono::microseconds(200);

struct WorkerState {
  Runtime *rt = nullptr;
  std::shared_ptr<detail::TaskCell> next;
  unsigned next_run = 0;  // tasks run from the slot in a row
  Instant busy_since{};   // left the reactor with work to do
  bool handed_off = false;  // the reactor was handed on in this busy period
  std::atomic<int> wake{0};  // set (under the scheduler's lock) to wake it
};

thread_local WorkerState *tl_worker_state = nullptr;

// Interrupting the worker that waits in the reactor. Asio's own way, posting
// an empty handler, takes the io_context's lock and re-arms Asio's
// interrupter with an `epoll_ctl` while it holds it: the waiting worker,
// woken by that at once, found the lock taken and slept in the kernel for it,
// and the waker paid a futex wake to release it. A stream moving large
// messages hands work over that way several times per datagram batch, and
// these three were most of its workers' context switches. The bell is an
// eventfd of the runtime's own, registered with the reactor for its whole
// life with one read wait standing on it (as a stream socket's standing wait
// in net.cc): ringing it is one `write`, under no lock of Asio's; the
// reactor sees the edge and runs the wait's step (which empties the counter)
// as a handler, so that `run_one` returns.
class Bell {
 public:
  // False when no eventfd could be made or registered: interrupt through
  // Asio then.
  bool open(asio::io_context &io) noexcept;
  bool is_open() const noexcept { return fd_ >= 0; }
  void ring() noexcept {
    const std::uint64_t one = 1;
    // Fails only with a counter at its maximum, which the wait empties.
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
  }
  // Before the io_context goes, once nobody rings any more.
  void close() noexcept;

 private:
  class Wait final : public asio::detail::reactor_op {
   public:
    explicit Wait(int fd) : reactor_op(asio::error_code(), &perform_wait, &finish), fd_(fd) {}

   private:
    // Run for every edge; never done, so it stays queued.
    static status perform_wait(asio::detail::reactor_op *op) {
      std::uint64_t count;
      [[maybe_unused]] auto n = ::read(static_cast<Wait *>(op)->fd_, &count, sizeof count);
      return not_done;
    }
    // Only once the wait was removed or the reactor shut down.
    static void finish(void *, asio::detail::operation *op, const asio::error_code &, std::size_t) {
      delete static_cast<Wait *>(op);
    }
    int fd_;
  };
  int fd_ = -1;
  asio::detail::reactor *reactor_ = nullptr;
  asio::detail::reactor::per_descriptor_data rdata_ = nullptr;
};

bool Bell::open(asio::io_context &io) noexcept {
  try {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return false;
    auto &reactor = asio::use_service<asio::detail::reactor>(io);
    // Asio's own services start the reactor as the io_context's task when
    // they are made; until one is, nobody would wait in it.
    reactor.init_task();
    if (reactor.register_descriptor(fd, rdata_) != 0) {
      reactor.cleanup_descriptor_data(rdata_);
      rdata_ = nullptr;
      ::close(fd);
      return false;
    }
    reactor.start_op(asio::detail::reactor::read_op, fd, rdata_, new Wait(fd), false, false);
    fd_ = fd;
    reactor_ = &reactor;
    return true;
  } catch (...) {
    return false;
  }
}

void Bell::close() noexcept {
  if (fd_ < 0) return;
  // Removed explicitly (which drops the standing wait), then closed.
  reactor_->deregister_descriptor(fd_, rdata_, false);
  ::close(fd_);
  reactor_->cleanup_descriptor_data(rdata_);
  fd_ = -1;
}
}  // namespace

struct Runtime::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  Bell bell;
  std::vector<std::thread> workers;
  // Each worker's state outlives its thread: a waker that claimed a sleeping
  // worker wakes its word after the lock is released, possibly when that
  // worker has already gone on and ended.
  std::vector<std::unique_ptr<WorkerState>> worker_states;
  std::string name;
  std::size_t max_blocking = 64;

  // The shared run queue and the state of the idle workers.
  SchedMutex m;
  std::deque<std::shared_ptr<detail::TaskCell>> queue;
  std::atomic<std::size_t> queue_hint{0};  // queue.size(), read without the lock
  std::vector<WorkerState *> sleepers;  // idle workers not yet woken
  std::size_t waking = 0;         // workers woken and not yet back
  bool reactor_owned = false;     // a worker drives the reactor
  bool reactor_waiting = false;   // ... and waits in it for I/O
  bool stopping = false;
  std::atomic<bool> stop_flag{false};  // stopping, read without the lock
  std::vector<std::shared_ptr<detail::TimerState>> dropped_timers;  // to cancel

  std::mutex bm;
  std::condition_variable bcv;
  std::deque<std::function<void()>> bqueue;
  std::vector<std::thread> bthreads;
  std::size_t bidle = 0;
  bool bstop = false;

  void worker_loop(WorkerState &ws);
  // Runs ready completions (waiting for one first when `wait`); the reactor
  // must be owned. Returns after the owner released it.
  void drive_reactor(WorkerState &ws, bool wait);
  void push_shared(std::shared_ptr<detail::TaskCell> cell, bool from_worker);
  // Reserves the wake-up of a sleeping worker for queued work (the lock
  // held); the caller wakes it after unlocking (`wake_sleeper`), so that the
  // worker does not wake up only to wait for the lock.
  WorkerState *claim_sleeper();
  WorkerState *pop_sleeper();
  static void wake_sleeper(WorkerState *w) noexcept;
  // Hands the reactor to a sleeping worker when this one has been busy for
  // long and still has work, so that I/O is served while it computes.
  void maybe_hand_off(WorkerState &ws);
  void cancel_dropped_timers();
};

WorkerState *Runtime::Impl::claim_sleeper() {
  // A worker already woken and on its way takes the first queued task: wake
  // another one only for work beyond what those take.
  if (sleepers.empty() || queue.size() <= waking) return nullptr;
  return pop_sleeper();
}

WorkerState *Runtime::Impl::pop_sleeper() {
  WorkerState *w = sleepers.back();
  sleepers.pop_back();
  ++waking;
  w->wake.store(1, std::memory_order_release);
  return w;
}

void Runtime::Impl::wake_sleeper(WorkerState *w) noexcept {
  // The worker may already have seen its word and gone on: the wake is then
  // lost harmlessly (its state lives as long as the runtime).
  if (w) futex_wake(&w->wake);
}

void Runtime::Impl::push_shared(std::shared_ptr<detail::TaskCell> cell, bool from_worker) {
  bool interrupt = false;
  WorkerState *notify = nullptr;
  {
    std::lock_guard l(m);
    queue.push_back(std::move(cell));
    queue_hint.store(queue.size(), std::memory_order_relaxed);
    if (!from_worker && reactor_waiting) {
      // Woken from outside (a block_on caller, a main context): the worker
      // waiting in the reactor runs it, so that the I/O the task starts
      // (a stream's write) is seen by the thread that is back in the
      // reactor right after, without waking anybody else.
      reactor_waiting = false;
      interrupt = true;
    } else if ((notify = claim_sleeper())) {
    } else if (waking == 0 && reactor_waiting) {
      // The only worker that is not busy waits for I/O: interrupt it.
      reactor_waiting = false;
      interrupt = true;
    }
    // A stopping runtime's workers leave the reactor by themselves.
    if (stopping) interrupt = false;
  }
  wake_sleeper(notify);
  if (!interrupt) return;
  if (bell.is_open()) {
    bell.ring();
  } else {
    asio::post(io, [] {});
  }
}

void Runtime::Impl::maybe_hand_off(WorkerState &ws) {
  if (ws.handed_off || ws.busy_since == Instant{}) return;
  // Out of work, it is about to wait in the reactor itself.
  if (!ws.next && queue_hint.load(std::memory_order_relaxed) == 0) return;
  if (Clock::now() - ws.busy_since <= kLongRun) return;
  ws.handed_off = true;
  WorkerState *notify = nullptr;
  {
    std::lock_guard l(m);
    if (!reactor_owned && !sleepers.empty()) notify = pop_sleeper();
  }
  wake_sleeper(notify);
}

void Runtime::Impl::drive_reactor(WorkerState &ws, bool wait) {
  for (;;) {
    try {
      if (wait) {
        // Cancelled here, the timers' completions are queued without
        // interrupting anybody; run_one runs the first of them.
        cancel_dropped_timers();
        io.run_one();
        std::lock_guard l(m);
        reactor_waiting = false;
      }
      io.poll();
      break;
    } catch (...) {
      // A handler never throws (tasks catch their panics); keep serving.
      wait = false;
    }
  }
  std::lock_guard l(m);
  reactor_owned = false;
  if (ws.next || !queue.empty()) {
    ws.busy_since = Clock::now();
    ws.handed_off = false;
  }
}

void Runtime::Impl::worker_loop(WorkerState &ws) {
  unsigned tick = 0;
  for (;;) {
    std::shared_ptr<detail::TaskCell> cell;
    if (stop_flag.load(std::memory_order_relaxed)) return;
    if (ws.next && ws.next_run < kNextBudget) {
      cell = std::move(ws.next);
      ++ws.next_run;
    } else {
      ws.next_run = 0;
      std::unique_lock l(m);
      if (stopping) return;
      if (!queue.empty()) {
        cell = std::move(queue.front());
        queue.pop_front();
        queue_hint.store(queue.size(), std::memory_order_relaxed);
      } else if (ws.next) {
        l.unlock();
        cell = std::move(ws.next);
        ++ws.next_run;
      } else if (!reactor_owned) {
        reactor_owned = true;
        reactor_waiting = true;
        l.unlock();
        ws.busy_since = Instant{};
        drive_reactor(ws, true);
        continue;
      } else {
        ws.wake.store(0, std::memory_order_relaxed);
        sleepers.push_back(&ws);
        l.unlock();
        while (ws.wake.load(std::memory_order_acquire) == 0) futex_wait(&ws.wake, 0);
        l.lock();
        if (waking > 0) --waking;
        continue;
      }
    }
    cell->run();
    cell.reset();
    maybe_hand_off(ws);
    if (++tick % kReactorInterval == 0) {
      std::unique_lock l(m);
      if (!reactor_owned && !stopping) {
        reactor_owned = true;
        l.unlock();
        drive_reactor(ws, false);
      }
    }
  }
}

Runtime::Runtime(Options opts) : impl_(std::make_unique<Impl>()) {
  (void)impl_->bell.open(impl_->io);
  std::size_t n = opts.worker_threads;
  if (n == 0) n = available_parallelism().value_or(1);
  impl_->name = opts.thread_name;
  impl_->max_blocking = opts.max_blocking_threads ? opts.max_blocking_threads : 1;
  impl_->workers.reserve(n);
  for (std::size_t i = 0; i < n; ++i) impl_->worker_states.push_back(std::make_unique<WorkerState>());
  for (std::size_t i = 0; i < n; ++i) {
    impl_->workers.emplace_back([this, &ws = *impl_->worker_states[i]] {
      tl_current = this;
      tl_worker = true;
      ws.rt = this;
      tl_worker_state = &ws;
      impl_->worker_loop(ws);
      tl_worker_state = nullptr;
      // A task left in the worker's slot goes back to the queue, where the
      // rest of what is queued waits (and is dropped with the runtime).
      if (ws.next) {
        std::lock_guard l(impl_->m);
        impl_->queue.push_back(std::move(ws.next));
      }
      tl_current = nullptr;
    });
    pthread_setname_np(impl_->workers.back().native_handle(), impl_->name.substr(0, 15).c_str());
  }
}

Runtime::~Runtime() {
  stop();
  // Dropped outside the lock: a task's destructors may wake or spawn others,
  // which are queued again and dropped in the next round.
  for (;;) {
    std::deque<std::shared_ptr<detail::TaskCell>> queued;
    std::vector<std::shared_ptr<detail::TimerState>> timers;
    {
      std::lock_guard l(impl_->m);
      queued.swap(impl_->queue);
      timers.swap(impl_->dropped_timers);
      impl_->queue_hint.store(0, std::memory_order_relaxed);
    }
    if (queued.empty() && timers.empty()) break;
  }
  impl_->bell.close();
}

void Runtime::stop() {
  std::vector<WorkerState *> sleepers;
  {
    std::lock_guard l(impl_->m);
    if (impl_->stopping) return;
    impl_->stopping = true;
    impl_->stop_flag = true;
    while (!impl_->sleepers.empty()) sleepers.push_back(impl_->pop_sleeper());
  }
  for (auto *w : sleepers) Impl::wake_sleeper(w);
  impl_->work.reset();
  impl_->io.stop();
  for (auto &t : impl_->workers) t.join();
  impl_->cancel_dropped_timers();
  {
    std::lock_guard l(impl_->bm);
    impl_->bstop = true;
  }
  impl_->bcv.notify_all();
  for (auto &t : impl_->bthreads) t.join();
}

Runtime *Runtime::current() noexcept { return tl_current; }

void Runtime::check_may_block() {
  if (tl_worker) panic("cannot block the current thread from within a runtime worker thread");
}

Runtime::EnterGuard::EnterGuard(Runtime *rt) noexcept : prev_(tl_current) { tl_current = rt; }
Runtime::EnterGuard::~EnterGuard() { tl_current = prev_; }

asio::io_context &Runtime::io() noexcept { return impl_->io; }
std::size_t Runtime::worker_count() const noexcept { return impl_->workers.size(); }
const std::string &Runtime::thread_name() const noexcept { return impl_->name; }

std::string Runtime::debug_state() {
  std::lock_guard l(impl_->m);
  return "workers " + std::to_string(impl_->workers.size()) + ", queued " + std::to_string(impl_->queue.size()) +
         ", sleeping " + std::to_string(impl_->sleepers.size()) + ", waking " + std::to_string(impl_->waking) +
         ", reactor " + (impl_->reactor_owned ? (impl_->reactor_waiting ? "waiting" : "owned") : "free");
}

void Runtime::schedule(std::shared_ptr<detail::TaskCell> cell) {
  WorkerState *ws = tl_worker_state;
  if (ws && ws->rt == this) {
    if (!ws->next) {
      ws->next = std::move(cell);
      return;
    }
    // The slot is taken: the newer task waits its turn where an idle
    // worker can take it.
  }
  impl_->push_shared(std::move(cell), ws && ws->rt == this);
}

void Runtime::run_blocking(std::function<void()> fn) {
  std::unique_lock l(impl_->bm);
  impl_->bqueue.push_back(std::move(fn));
  // An idle thread counts until it has woken and taken a job: two jobs
  // queued back to back must not both count on the same idle thread, or
  // the second waits for as long as the first one runs.
  if (impl_->bqueue.size() <= impl_->bidle || impl_->bthreads.size() >= impl_->max_blocking) {
    // Woken after the lock is released: a thread woken while it is held
    // would only wake to wait for the lock (a second sleep per job).
    l.unlock();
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
        job = nullptr;
        l.lock();
        continue;
      }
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
//
// Timers are cheap to move later and to drop, because streams do both for
// every message (idle and write timers):
// - Moving an armed timer later only records the new deadline; when the
//   old one passes, the completion re-arms the timer for the new deadline
//   instead of waking the task.
// - Cancelling an Asio timer interrupts the worker that waits in the
//   reactor, so a dropped timer is only marked: its cancellation is handed
//   to the worker that next takes the reactor, before it waits.

namespace detail {
struct TimerState : std::enable_shared_from_this<TimerState> {
  TimerState(Runtime *r, asio::io_context &io) : rt(r), timer(io) {}
  Runtime *rt;
  asio::steady_timer timer;
  std::mutex m;
  bool fired = false;
  bool dropped = false;
  Instant deadline;  // may be later than the one the timer is armed for
  Instant armed_at;
  Waker waker;

  void arm(Instant at) {
    armed_at = at;
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this()](const std::error_code &ec) { self->on_expiry(ec); });
  }
  void on_expiry(const std::error_code &ec) {
    Waker wk;
    {
      std::lock_guard l(m);
      if (dropped) return;
      if (!ec && Clock::now() < deadline) {
        arm(deadline);  // moved later while armed
        return;
      }
      fired = true;
      wk = std::move(waker);
    }
    wk.wake();
  }
};
}  // namespace detail

void Runtime::drop_timer(std::shared_ptr<detail::TimerState> st) {
  {
    std::lock_guard l(impl_->m);
    impl_->dropped_timers.push_back(std::move(st));
    if (impl_->dropped_timers.size() != 256 || !impl_->reactor_waiting) return;
  }
  // Many timers dropped while the reactor waits: cancel them now.
  asio::post(impl_->io, [this] { impl_->cancel_dropped_timers(); });
}

void Runtime::Impl::cancel_dropped_timers() {
  std::vector<std::shared_ptr<detail::TimerState>> list;
  {
    std::lock_guard l(m);
    list.swap(dropped_timers);
  }
  for (auto &st : list) st->timer.cancel();
}

namespace {
std::shared_ptr<detail::TimerState> start_timer(Instant deadline, const Waker &w) {
  Runtime *rt = Runtime::current();
  if (!rt) rt = &runtime();
  auto st = std::make_shared<detail::TimerState>(rt, rt->io());
  std::lock_guard l(st->m);
  st->waker = w;
  st->deadline = deadline;
  st->arm(deadline);
  return st;
}
void cancel_timer(std::shared_ptr<detail::TimerState> st) {
  if (!st) return;
  {
    std::lock_guard l(st->m);
    if (st->fired) return;
    st->dropped = true;
    st->waker = Waker();
  }
  st->rt->drop_timer(std::move(st));
}
}  // namespace

Sleep &Sleep::operator=(Sleep &&o) noexcept {
  if (this != &o) {
    cancel_timer(std::move(st_));
    deadline_ = o.deadline_;
    st_ = std::move(o.st_);
  }
  return *this;
}

Sleep::~Sleep() { cancel_timer(std::move(st_)); }

bool Sleep::is_elapsed() const noexcept { return Clock::now() >= deadline_; }

void Sleep::reset(Instant deadline) {
  if (st_) {
    std::unique_lock l(st_->m);
    if (!st_->fired && deadline >= st_->armed_at) {
      // Later than armed: the expiry re-arms (see above).
      st_->deadline = deadline;
      deadline_ = deadline;
      return;
    }
  }
  cancel_timer(std::move(st_));
  st_.reset();
  deadline_ = deadline;
}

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
pid_t g_runtime_pid = 0;

// The shared runtime stops before the libraries below it clean up after
// themselves at exit: exit handlers run last registered first, and this one
// is registered when the runtime starts, after the crypto library's (at
// load time) and before the libraries' own destructors (GnuTLS's) run. Its
// workers and blocking threads finish what they run and are joined, so
// that no task still speaks TLS or draws random bytes while those
// libraries tear their state down, nor while static objects are destroyed.
// The tasks themselves are not dropped: the exiting thread's thread-local
// objects are gone already, which their destructors use (the logging's span
// stack), and dropping those in the queue alone would leave the ones they
// wait with unreachable. The runtime stays, where nothing runs any more.
void stop_shared_runtime_at_exit() {
  Runtime *rt = g_runtime;
  // A forked child has none of the workers; exit() on one of the runtime's
  // own threads cannot join them: both leave the runtime as it is.
  if (rt == nullptr || getpid() != g_runtime_pid || Runtime::current() == rt) return;
  rt->stop();
}
}  // namespace

std::string RuntimeConfig::debug() const {
  return "RuntimeConfig { worker_threads: " +
         (worker_threads ? "Some(" + std::to_string(*worker_threads) + ")" : std::string("None")) + " }";
}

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
std::optional<std::size_t> cap_worker_count(std::optional<std::size_t> requested, std::optional<std::size_t> cpus) {
  if (!requested) return std::nullopt;
  std::size_t n = cpus.value_or(1);
  if (*requested > n) {
    ZUL_LOG_WARN(zul::log::SpanTarget{kRuntimeTarget},
                 "Requested {} runtime worker threads, only {} CPUs available: using {}", *requested, n, n);
    return n;
  }
  return requested;
}
}  // namespace detail

void configure_once(std::optional<std::size_t> worker_threads) {
  RuntimeConfig cfg{detail::cap_worker_count(worker_threads, available_parallelism())};
  std::unique_lock l(g_config_mutex);
  if (!g_config) {
    g_config = cfg;
    return;
  }
  RuntimeConfig effective = *g_config;
  l.unlock();
  ZUL_LOG_WARN(zul::log::SpanTarget{kRuntimeTarget},
               "Shared runtime configuration already fixed: ignoring {} (effective: Some({}))",
               cfg.debug(), effective.debug());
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
      if (!g_config) g_config = RuntimeConfig{};
      cfg = *g_config;
    }
    try {
      Runtime::Options o;
      o.worker_threads = cfg.worker_threads.value_or(0);
      o.thread_name = "wuk/shared-rt";
      o.max_blocking_threads = 512;
      // Lives until the process exits.
      g_runtime = new Runtime(o);
      g_runtime_pid = getpid();
      std::atexit(stop_shared_runtime_at_exit);
    } catch (const std::exception &e) {
      panic(std::string("cannot start the shared runtime: ") + e.what());
    }
  });
  return *g_runtime;
}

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
bool is_runtime_worker() noexcept { return tl_worker; }

}  // namespace wuk::rt
