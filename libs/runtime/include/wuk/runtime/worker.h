// Stream workers: one reader task and one writer task per stream, coupled by
// the bidirectional worker; the reader engine also serves acceptors.
//
// Callers send requests through bounded queues and get answers through
// one-shot reply channels; worker loops own their state. The one exception,
// opt-in per writer: a caller whose write finds the writer idle with nothing
// queued writes to the sink itself, holding it exclusively (InlineWriteGate).
// Handles are shared and may be used from any thread.
#pragma once

#include <deque>
#include <functional>
#include <vector>
#include <random>
#include <thread>

#include "wuk/runtime/task_util.h"

namespace wuk::worker {

using rt::Context;
using rt::Poll;
using rt::Task;

inline constexpr std::string_view kReaderTarget = "plov_zul_transport_core::worker::reader::engine";
// The writer's events carry its module path as target; the reader's carry the
// transport's target.
inline constexpr std::string_view kWriterTarget = "plov_zul_transport_core::worker::writer::engine";

// A future that enters a span on every poll and on its destruction.
template <class F>
class Instrumented {
 public:
  Instrumented(F f, log::Span s) : f_(std::move(f)), s_(std::move(s)) {}
  Instrumented(Instrumented &&) = default;
  ~Instrumented() {
    if (f_) {
      auto e = s_.enter();
      f_.reset();
    }
  }
  auto poll(Context &cx) {
    auto e = s_.enter();
    return f_->poll(cx);
  }

 private:
  std::optional<F> f_;
  log::Span s_;
};

inline log::Span child_span(const log::Span &parent, std::string_view name, std::string_view target) {
  auto e = parent.enter();
  return log::Span(log::Level::Info, target, name);
}

// A worker's own fault (a panic: one of its invariants broken, in its loop,
// its sink or its stream) ends it with the error `E::worker_fault(text)`
// instead of a panic, so that every caller waiting on it, and every later
// one, gets an error; a sink or stream with `on_worker_fault(const E &)`
// hears it first (the stream's two halves end together on it). The writer
// needs such an error type; a reader whose error type has none (an
// acceptor's, which cannot fail) leaves the panic to its task.
template <class E>
concept WorkerFaultError = requires(std::string_view text) {
  { E::worker_fault(text) } -> std::same_as<E>;
};

// ============================================================================
// Reader worker
// ============================================================================

// What a reader worker reads: `Poll<Result<T, E>> poll_read(Context &)`.
template <class S, class T, class E>
concept WorkerStream = requires(S &s, Context &cx) {
  { s.poll_read(cx) } -> std::same_as<Poll<Result<T, E>>>;
};

// Request types have constructors, and every awaited future is built into a
// named local first: GCC 12 destroys temporaries inside a co_await operand
// twice (see the README).
template <class T>
struct ReadRequest {
  explicit ReadRequest(rt::OneshotSender<T> r) : reply(std::move(r)) {}
  rt::OneshotSender<T> reply;
};
struct NoOpRequest {};

// Items that batched reads took out of a reader worker and that their
// callers have not taken out of their batch yet. They count against the
// worker's read-ahead bound as if they were still queued there, so a batch
// never lets the worker read further ahead than its queue; a worker stopped
// by them is woken as they go. `on_return` hears how many went, taken or
// dropped with their batch (a stream that bounds its read-ahead in bytes
// counts them asked for there).
class Lent {
 public:
  explicit Lent(std::function<void(std::size_t)> on_return = {}) : on_return_(std::move(on_return)) {}

  void lend(std::size_t n) {
    std::lock_guard l(m_);
    n_ += n;
  }
  // Taken by the caller, or dropped with its batch.
  void give_back(std::size_t n) {
    if (returned(n) && on_return_) on_return_(n);
  }
  // Back in the worker's queue (the caller was gone before its batch came).
  void take_back(std::size_t n) { (void)returned(n); }
  std::size_t count() const {
    std::lock_guard l(m_);
    return n_;
  }
  // True when fewer than `limit` items are lent; else `w` is woken once
  // that is so.
  bool below(std::size_t limit, const rt::Waker &w) {
    std::lock_guard l(m_);
    if (n_ < limit) return true;
    rt::update_waker(waker_, w);
    limit_ = limit;
    waiting_ = true;
    return false;
  }

 private:
  bool returned(std::size_t n) {
    if (n == 0) return false;
    rt::Waker w;
    {
      std::lock_guard l(m_);
      n_ -= n;
      if (waiting_ && n_ < limit_) {
        waiting_ = false;
        w = std::move(waker_);
      }
    }
    w.wake();
    return true;
  }

  const std::function<void(std::size_t)> on_return_;
  mutable std::mutex m_;
  std::size_t n_ = 0;
  std::size_t limit_ = 0;
  bool waiting_ = false;
  rt::Waker waker_;
};

// What a batched read hands out: every item its reader worker held when it
// answered, oldest first, each counted as lent until it is taken. Dropping
// the batch drops the items not taken (as dropping a read that was answered
// drops its item) and gives them back.
template <class T>
class ReadBatch {
 public:
  ReadBatch() = default;
  ReadBatch(std::vector<T> items, std::shared_ptr<Lent> lent) : items_(std::move(items)), lent_(std::move(lent)) {}
  ReadBatch(ReadBatch &&o) noexcept
      : items_(std::move(o.items_)), next_(std::exchange(o.next_, 0)), lent_(std::move(o.lent_)) {
    o.items_.clear();
  }
  ReadBatch &operator=(ReadBatch &&o) noexcept {
    if (this != &o) {
      release();
      items_ = std::move(o.items_);
      o.items_.clear();
      next_ = std::exchange(o.next_, 0);
      lent_ = std::move(o.lent_);
    }
    return *this;
  }
  ~ReadBatch() { release(); }

  bool empty() const noexcept { return next_ == items_.size(); }
  std::size_t size() const noexcept { return items_.size() - next_; }
  // The oldest item not taken yet; the batch must not be empty.
  T take() {
    if (empty()) panic("take from an empty read batch");
    T item = std::move(items_[next_++]);
    if (lent_) lent_->give_back(1);
    return item;
  }
  // The items not taken, no longer counted as lent nor reported: the worker
  // queues them again.
  std::vector<T> reclaim() && {
    std::vector<T> rest;
    rest.reserve(size());
    for (std::size_t i = next_; i < items_.size(); ++i) rest.push_back(std::move(items_[i]));
    if (lent_) lent_->take_back(rest.size());
    items_.clear();
    next_ = 0;
    return rest;
  }

 private:
  void release() {
    if (lent_) lent_->give_back(size());
    items_.clear();
    next_ = 0;
  }
  std::vector<T> items_;
  std::size_t next_ = 0;
  std::shared_ptr<Lent> lent_;
};

// Asks for every item the worker holds, at least one: one hand-off for many.
template <class T>
struct BatchRequest {
  explicit BatchRequest(rt::OneshotSender<ReadBatch<T>> r) : reply(std::move(r)) {}
  rt::OneshotSender<ReadBatch<T>> reply;
};
template <class T>
using ReaderRequest = std::variant<ReadRequest<T>, NoOpRequest, BatchRequest<T>>;

// Lets a caller that is a task on a runtime worker read the worker's stream
// itself, on its own thread, while the worker has nothing for anybody:
// nothing read ahead, no request parked or on its way, no batch out, no
// error. The reply then comes straight from the stream to its caller,
// without the request, the one-shot reply and the worker's turn between
// them, as a blocking client reads its own socket.
//
// One caller at a time claims the stream and keeps its claim across its
// waits until it has its item (or is dropped); the worker leaves the stream
// alone while it is claimed or held. The caller polls the stream with the
// gate's own waker, which wakes the claimant while there is one and the
// worker otherwise. Once it has its item the caller gives up the claim and
// polls the stream once more (still holding it): what the stream then waits
// for (its socket, its timers) wakes the worker, which reads ahead as it
// did, and ending the claim wakes nobody; an item that poll finds goes to
// the worker. A request that comes during a claim is answered after it, so
// items keep the order of the calls. What a caller's poll ends with but an
// item (the stream's error, a fault) goes to the worker, which ends on it
// as on its own read; the caller then asks the worker as any other read.
// A gate's turn carries the stream's failure to the one turn after it came,
// and to no later one.
template <class E, class Turn>
void hand_failure_once(bool failed, bool &taken, std::optional<E> &error, std::string &fault, Turn &t) {
  if (!failed || taken) return;
  taken = true;
  t.failed = true;
  t.error = std::move(error);
  t.fault = std::move(fault);
}

template <class T, class E>
class InlineReadGate final : public rt::WakeTarget, public std::enable_shared_from_this<InlineReadGate<T, E>> {
 public:
  using PollFn = Poll<Result<T, E>> (*)(void *stream, Context &cx);

  // The waker a caller polls the stream with.
  rt::Waker waker() { return rt::Waker(std::static_pointer_cast<rt::WakeTarget>(this->shared_from_this())); }
  void wake() noexcept override {
    rt::Waker w;
    {
      std::lock_guard l(m_);
      w = claimed_ ? claimant_ : waker_;
    }
    w.wake();
  }

  // A request (read or batch) on its way to the worker: counted before it
  // is sent, uncounted when the worker takes it from its queue (or when
  // the send did not go through).
  void count() {
    std::lock_guard l(m_);
    ++pending_;
  }
  void uncount() {
    std::lock_guard l(m_);
    --pending_;
  }

  // The caller's poll: `claimed` says whether it holds the claim already.
  // False: the caller must ask the worker (a claim it held is given up).
  // True: the caller holds the stream for one poll.
  bool hold(bool claimed, const rt::Waker &w) {
    std::lock_guard l(m_);
    if (!claimed) {
      if (!idle_ || claimed_ || held_ || ended_ || failed_ || pending_ != 0 || !fn_) return false;
      claimed_ = true;
    } else if (ended_) {
      claimed_ = false;
      return false;
    }
    rt::update_waker(claimant_, w);
    held_ = true;
    return true;
  }
  Poll<Result<T, E>> poll(Context &cx) { return fn_(stream_, cx); }
  const log::Span &span() const noexcept { return span_; }
  // The caller's poll returned pending: the claim stays.
  void hold_end() {
    std::lock_guard l(m_);
    held_ = false;
  }
  // The caller has its item: the claim ends, the stream still held for the
  // poll that leaves it waiting for the worker.
  void trail() {
    rt::Waker gone;
    std::lock_guard l(m_);
    claimed_ = false;
    gone = std::move(claimant_);
  }
  // An item the trailing poll found: the worker's, and the next read's,
  // so no caller reads past it until the worker has looked.
  void hand(T item) {
    std::lock_guard l(m_);
    handed_.push_back(std::move(item));
    idle_ = parked_idle_ = false;
  }
  // The caller lets go of the stream. `wake`: the stream is not left
  // waiting for anything (or the worker has items), the worker must poll
  // it; also when the worker was kept off it meanwhile.
  void release(bool wake) {
    rt::Waker w, gone;
    {
      std::lock_guard l(m_);
      held_ = false;
      claimed_ = false;
      gone = std::move(claimant_);
      if (wake || worker_skipped_) w = waker_;
      worker_skipped_ = false;
    }
    w.wake();
  }
  // The caller's poll ended with the stream's error, or threw (`fault`):
  // the worker ends on it.
  void fail(std::optional<E> error, std::string fault) {
    rt::Waker w, gone;
    {
      std::lock_guard l(m_);
      held_ = false;
      claimed_ = false;
      gone = std::move(claimant_);
      failed_ = true;
      error_ = std::move(error);
      fault_ = std::move(fault);
      worker_skipped_ = false;
      w = waker_;
    }
    w.wake();
  }

  // The worker, at the start of each poll of its loop: whether it may poll
  // the stream, the items a caller handed it, and what a caller's poll
  // ended with.
  struct Turn {
    bool stream = true;
    std::vector<T> handed;
    bool failed = false;
    std::optional<E> error;
    std::string fault;
  };
  Turn worker_turn(const rt::Waker &w) {
    std::lock_guard l(m_);
    rt::update_waker(waker_, w);
    idle_ = false;
    Turn t;
    t.stream = !claimed_ && !held_;
    if (held_ && !claimed_) worker_skipped_ = true;
    t.handed = std::move(handed_);
    handed_.clear();
    hand_failure_once(failed_, failure_taken_, error_, fault_, t);
    return t;
  }
  // The worker's poll returned pending: callers may claim the stream again
  // if the worker had nothing for anybody when it last looked.
  void worker_parked() {
    std::lock_guard l(m_);
    idle_ = parked_idle_;
  }
  // The worker, after each step of its loop: whether it has nothing for
  // anybody (it reads, holds nothing, has no request and no batch out).
  void set_idle(bool idle) {
    std::lock_guard l(m_);
    parked_idle_ = idle;
    idle_ = idle;
  }
  void install(PollFn fn, void *stream, log::Span span) {
    std::lock_guard l(m_);
    fn_ = fn;
    stream_ = stream;
    span_ = std::move(span);
  }
  // The worker is about to drop its stream: no caller holds it from here
  // on, and a caller waiting on it is woken to ask the worker instead. A
  // caller's hold is one poll of the stream, so waiting for it is brief.
  void end() {
    rt::Waker w;
    std::vector<T> dropped;
    {
      std::unique_lock l(m_);
      while (held_) {
        l.unlock();
        std::this_thread::yield();
        l.lock();
      }
      ended_ = true;
      fn_ = nullptr;
      stream_ = nullptr;
      dropped = std::move(handed_);
      w = std::move(claimant_);
    }
    w.wake();
  }

 private:
  std::mutex m_;
  std::size_t pending_ = 0;
  bool idle_ = false;
  bool parked_idle_ = false;
  bool claimed_ = false;
  bool held_ = false;
  bool worker_skipped_ = false;  // the worker was polled while a caller held the stream
  bool ended_ = false;
  bool failed_ = false;
  bool failure_taken_ = false;
  std::vector<T> handed_;
  std::optional<E> error_;
  std::string fault_;
  rt::Waker waker_;     // the worker's
  rt::Waker claimant_;  // the claiming caller's
  PollFn fn_ = nullptr;
  void *stream_ = nullptr;
  log::Span span_;
};

// A caller's own read through the gate: ready with the items (one, or for a
// batch up to `most`: what the stream yields without waiting once the first
// came), or with none when the caller must ask the worker (the gate refused
// it, or the stream's poll ended otherwise than with an item, which the
// worker now has; after the first item, the worker has it for the next
// read). Dropping it gives up its claim.
template <class T, class E>
class InlineRead {
 public:
  explicit InlineRead(std::shared_ptr<InlineReadGate<T, E>> g, std::size_t most = 1) : g_(std::move(g)), most_(most) {}
  InlineRead(InlineRead &&o) noexcept
      : g_(std::move(o.g_)), most_(o.most_), claimed_(std::exchange(o.claimed_, false)) {}
  InlineRead &operator=(InlineRead &&) = delete;
  ~InlineRead() {
    // The stream's waits wake the worker from here on.
    if (claimed_) g_->release(false);
  }
  Poll<std::vector<T>> poll(Context &cx) {
    std::vector<T> items;
    // Only a task on a runtime worker reads for itself. A `block_on`
    // caller or a main context's future (the C interface's reads, off the
    // thread that draws the windows) asks the worker: its wake would still
    // cross from the reactor's thread, so reading itself saves it nothing.
    if (!claimed_ && !rt::is_runtime_worker()) return items;
    if (!g_->hold(claimed_, cx.waker())) {
      claimed_ = false;
      return items;
    }
    claimed_ = true;
    auto entered = g_->span().enter();
    const rt::Waker routed = g_->waker();
    Context own(routed);
    bool trailing = false;
    for (;;) {
      std::optional<Poll<Result<T, E>>> p;
      try {
        p.emplace(g_->poll(own));
      } catch (...) {
        claimed_ = false;
        g_->fail(std::nullopt, panic_message(std::current_exception()));
        return items;
      }
      if (p->is_pending()) {
        if (items.empty()) {
          g_->hold_end();
          return rt::pending;
        }
        // Left waiting with the gate's waker: the worker's from here on.
        claimed_ = false;
        g_->release(false);
        return items;
      }
      Result<T, E> r = p->take();
      if (r.is_err()) {
        claimed_ = false;
        g_->fail(std::move(r).error(), {});
        return items;
      }
      if (trailing) {
        claimed_ = false;
        g_->hand(std::move(r).value());
        g_->release(true);
        return items;
      }
      items.push_back(std::move(r).value());
      if (items.size() == most_) {
        g_->trail();
        trailing = true;
      }
    }
  }

 private:
  std::shared_ptr<InlineReadGate<T, E>> g_;
  std::size_t most_;
  bool claimed_ = false;
};

namespace detail {
template <class T, class E, class S>
Poll<Result<T, E>> inline_poll(void *stream, Context &cx) {
  return static_cast<S *>(stream)->poll_read(cx);
}

template <class T, class E, class S>
Task<WorkerError<E>> reader_run(S stream_in, rt::Receiver<ReaderRequest<T>> rx_in, rt::OneshotReceiver<E> abort_in,
                                std::size_t n, std::shared_ptr<Lent> lent,
                                std::shared_ptr<InlineReadGate<T, E>> gate) {
  std::optional<S> stream(std::move(stream_in));
  // However the loop ends (a panic included), no caller holds the stream
  // once it is dropped.
  struct EndGate {
    InlineReadGate<T, E> *g;
    ~EndGate() {
      if (g) g->end();
    }
  } end_gate{gate.get()};
  if (gate) gate->install(&inline_poll<T, E, S>, &*stream, log::Span::current());
  std::optional<rt::Receiver<ReaderRequest<T>>> rx(std::move(rx_in));
  std::optional<rt::OneshotReceiver<E>> abort_rx(std::move(abort_in));
  ZUL_LOG_DEBUG(zul::log::SpanTarget{log::kTransportTarget}, "Starting (queues capacity: {})", n);

  std::deque<T> ingress;
  // A parked read: one item, or every item held.
  using Parked = std::variant<rt::OneshotSender<T>, rt::OneshotSender<ReadBatch<T>>>;
  std::deque<Parked> requests;
  enum class RS { NotStarted, Idle, Reading, Finished } rs = RS::NotStarted;
  std::optional<E> pending_error;
  bool abort_done = false;
  std::minstd_rand rng(static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(&ingress) >> 4));
  std::optional<WorkerError<E>> result;
  unsigned budget = 0;

  // What woke the loop. A request or a read lands in the iteration's own
  // slot (got_req, got_read), not in the event: the event went through the
  // poll's result and the await, two more moves of every item read.
  struct Ev {
    int branch;  // 0 request, 1 read, 2 abort, 3 lent items came back, 4 a caller's read threw, 5 items handed
    std::optional<E> abort;
  };
  std::string caller_fault;
  // Only what batches hold keeps an idle worker from reading: it then waits
  // for them to come back.
  auto room_blocked_by_lent = [&] { return rs == RS::Idle && ingress.size() < n; };

  std::optional<std::string> fault;
  while (!result) {
    try {
      if (++budget % 128 == 0) co_await rt::yield_now();
      const bool req_enabled = requests.size() < n;
      // While a read is under way and nothing is buffered, a new request can
      // only be answered once the stream yields: it is taken then, and its
      // arrival need not wake this task (a caller that writes and then asks
      // for the answer would otherwise send a worker through here for
      // nothing). Not once the handle may be going: its drop must be seen.
      const bool quiet_requests = rs == RS::Reading && ingress.empty() && !abort_done;
      const int start = static_cast<int>(rng() % 3);
      const bool lent_wait = room_blocked_by_lent();
      std::optional<ReaderRequest<T>> got_req;
      std::optional<Result<T, E>> got_read;
      auto next_event = rt::poll_fn([&](Context &cx) -> Poll<Ev> {
        // A caller holding the stream keeps this poll off it; the caller's
        // read that ended otherwise than with an item is this worker's.
        bool stream_free = true;
        struct Parked {
          InlineReadGate<T, E> *g = nullptr;
          bool pending = true;
          ~Parked() {
            if (g && pending) g->worker_parked();
          }
        } parked{gate.get()};
        auto ready = [&](Ev ev) {
          parked.pending = false;
          return Poll<Ev>(std::move(ev));
        };
        if (gate) {
          auto turn = gate->worker_turn(cx.waker());
          stream_free = turn.stream;
          // Items a caller's read found after its own: older than any the
          // worker reads from here on.
          for (T &item : turn.handed) ingress.push_back(std::move(item));
          if (turn.failed) {
            if (!turn.error) {
              caller_fault = std::move(turn.fault);
              return ready(Ev{4, std::nullopt});
            }
            got_read.emplace(err(std::move(*turn.error)));
            return ready(Ev{1, std::nullopt});
          }
          if (!turn.handed.empty()) return ready(Ev{5, std::nullopt});
        }
        if (lent_wait && lent->below(n - ingress.size(), cx.waker())) return ready(Ev{3, std::nullopt});
        for (int k = 0; k < 3; ++k) {
          int b = (start + k) % 3;
          if (b == 0 && req_enabled) {
            rt::Waker nobody;
            Context quiet(nobody);
            auto p = rx->poll_recv(quiet_requests ? quiet : cx);
            if (p.ready()) {
              got_req = std::move(p.value());
              if (gate && got_req && !std::holds_alternative<NoOpRequest>(*got_req)) gate->uncount();
              return ready(Ev{0, std::nullopt});
            }
          } else if (b == 1 && rs == RS::Reading && stream_free) {
            auto p = stream->poll_read(cx);
            if (p.ready()) {
              got_read.emplace(std::move(p.value()));
              return ready(Ev{1, std::nullopt});
            }
          } else if (b == 2 && !abort_done) {
            auto p = abort_rx->poll(cx);
            if (p.ready()) return ready(Ev{2, p.take()});
          }
        }
        return rt::pending;
      });
      Ev ev = co_await std::move(next_event);

      if (ev.branch == 4) panic(caller_fault);
      if (ev.branch == 0) {
        if (!got_req) {
          ZUL_LOG_TRACE(zul::log::SpanTarget{log::kTransportTarget}, "Handle dropped");
          result = pending_error ? WorkerError<E>::error(std::move(*pending_error)) : WorkerError<E>::handle_drop();
          break;
        }
        if (auto *r = std::get_if<ReadRequest<T>>(&*got_req)) {
          requests.push_back(Parked(std::move(r->reply)));
          ZUL_LOG_TRACE(zul::log::SpanTarget{log::kTransportTarget}, "Received read request (requests queue len: {})",
                        requests.size());
        } else if (auto *b = std::get_if<BatchRequest<T>>(&*got_req)) {
          requests.push_back(Parked(std::move(b->reply)));
          ZUL_LOG_TRACE(zul::log::SpanTarget{log::kTransportTarget},
                        "Received batch read request (requests queue len: {})", requests.size());
        } else {
          ZUL_LOG_TRACE(zul::log::SpanTarget{log::kTransportTarget}, "Received no-op request");
        }
        if (rs == RS::NotStarted) {
          ZUL_LOG_DEBUG(zul::log::SpanTarget{log::kTransportTarget}, "Started");
          rs = RS::Idle;
        }
      } else if (ev.branch == 1) {
        if (got_read->is_ok()) {
          rs = RS::Idle;
          ingress.push_back(std::move(*got_read).value());
          ZUL_LOG_TRACE(zul::log::SpanTarget{log::kTransportTarget}, "Read operation completed (ingress queue len: {})",
                        ingress.size());
        } else {
          ZUL_LOG_TRACE(zul::log::SpanTarget{log::kTransportTarget},
                        "Read operation completed with error (ingress queue len: {})", ingress.size());
          rs = RS::Finished;
          pending_error.emplace(std::move(*got_read).error());
        }
      } else if (ev.branch == 2) {
        abort_done = true;
        if (ev.abort) {
          ZUL_LOG_TRACE(zul::log::SpanTarget{log::kTransportTarget}, "Received abort request");
          result = WorkerError<E>::error(std::move(*ev.abort));
          break;
        }
      }

      // Dispatch: pair buffered items with parked requests, oldest first; a
      // batch takes every item buffered.
      while (!ingress.empty() && !requests.empty()) {
        Parked parked = std::move(requests.front());
        requests.pop_front();
        ZUL_LOG_TRACE(zul::log::SpanTarget{log::kTransportTarget}, "Request has been served (requests queue len: {})",
                      requests.size());
        if (auto *one = std::get_if<rt::OneshotSender<T>>(&parked)) {
          // Sent from its place: a cancelled request gives it back there.
          if (auto back = one->send(std::move(ingress.front()))) {
            ZUL_LOG_TRACE(zul::log::SpanTarget{log::kTransportTarget}, "Request has been cancelled");
            ingress.pop_front();
            ingress.push_front(std::move(*back));
          } else {
            ingress.pop_front();
            ZUL_LOG_TRACE(zul::log::SpanTarget{log::kTransportTarget},
                          "Read data has been dispatched (ingress queue len: {})", ingress.size());
          }
          continue;
        }
        std::vector<T> items;
        items.reserve(ingress.size());
        for (T &item : ingress) items.push_back(std::move(item));
        ingress.clear();
        const std::size_t count = items.size();
        lent->lend(count);
        if (auto back = std::get<1>(parked).send(ReadBatch<T>(std::move(items), lent))) {
          ZUL_LOG_TRACE(zul::log::SpanTarget{log::kTransportTarget}, "Request has been cancelled");
          std::vector<T> again = std::move(*back).reclaim();
          for (auto it = again.rbegin(); it != again.rend(); ++it) ingress.push_front(std::move(*it));
        } else {
          ZUL_LOG_TRACE(zul::log::SpanTarget{log::kTransportTarget}, "Read batch of {} has been dispatched", count);
        }
      }
      if (ingress.empty() && pending_error) {
        result = WorkerError<E>::error(std::move(*pending_error));
        break;
      }
      if (rs == RS::Idle && ingress.size() + lent->count() < n) {
        ZUL_LOG_TRACE(zul::log::SpanTarget{log::kTransportTarget}, "Start read operation");
        rs = RS::Reading;
      }
      if (gate) {
        gate->set_idle(rs == RS::Reading && ingress.empty() && requests.empty() && !pending_error &&
                       lent->count() == 0);
      }
    } catch (...) {
      if constexpr (!WorkerFaultError<E>) throw;
      fault = panic_message(std::current_exception());
    }
    if constexpr (WorkerFaultError<E>) {
      if (fault) {
        // Nothing of the reader's state can be trusted any more: what it
        // holds is dropped below, and the callers waiting for it, like
        // every later one, get the fault as the error.
        ZUL_LOG_ERROR(zul::log::SpanTarget{log::kTransportTarget}, "Reader failed: {}", *fault);
        E e = E::worker_fault(*fault);
        if constexpr (requires { stream->on_worker_fault(e); }) {
          try {
            stream->on_worker_fault(e);
          } catch (...) {
            ZUL_LOG_ERROR(zul::log::SpanTarget{log::kTransportTarget}, "Reader's stream failed on the fault: {}",
                          panic_message(std::current_exception()));
          }
        }
        result = WorkerError<E>::error(std::move(e));
      }
    }
  }

  ZUL_LOG_DEBUG(zul::log::SpanTarget{log::kTransportTarget}, "Ended: {}", result->display());
  pending_error.reset();
  requests.clear();
  ingress.clear();
  if (gate) gate->end();
  stream.reset();
  rx.reset();
  abort_rx.reset();
  co_return std::move(*result);
}

// Turns a task outcome into the worker's error, raising a panic of the
// worker in the caller.
template <class E>
Result<Ok, E> worker_done_result(const TaskOutcome<WorkerError<E>> &o) {
  if (o.is_panic()) panic("worker panicked: " + o.panic_error().display());
  if (o.value().is_handle_drop()) panic("internal error: entered unreachable code");
  return err(E(o.value().err()));
}
}  // namespace detail

template <class T, class E>
class WorkerReaderHandle : public std::enable_shared_from_this<WorkerReaderHandle<T, E>> {
 public:
  WorkerReaderHandle(TaskResult<WorkerError<E>> task, rt::Sender<ReaderRequest<T>> tx, rt::OneshotSender<E> abort,
                     std::shared_ptr<InlineReadGate<T, E>> gate = nullptr, std::shared_ptr<Lent> lent = nullptr,
                     std::size_t capacity = 0)
      : task_(std::move(task)),
        tx_(std::move(tx)),
        abort_(std::move(abort)),
        gate_(std::move(gate)),
        lent_(std::move(lent)),
        capacity_(capacity) {}

  // The next item, or the error the worker ended with.
  Task<Result<T, E>> read() { return read_impl(this->shared_from_this()); }
  // Every item the worker holds, at least one (waiting for it), oldest
  // first, for one hand-off; once the worker has ended and its items are
  // all handed out, the error it ended with.
  Task<Result<ReadBatch<T>, E>> read_batch() { return batch_impl(this->shared_from_this()); }

  // Offers a no-op request so that the worker starts reading; never waits.
  void start_prefetch() { (void)tx_.try_send(NoOpRequest{}); }

  // The first call ends the worker at once with the error; later ones drop it.
  void abort(E e) {
    if (auto s = abort_.get()) (void)s->send(std::move(e));
  }

  Task<Result<Ok, E>> worker_done() { return done_impl(this->shared_from_this()); }
  const TaskResult<WorkerError<E>> &task() const noexcept { return task_; }

 private:
  // A request on its way to the worker keeps callers off the stream (see
  // InlineReadGate) until the worker has it.
  struct Counted {
    InlineReadGate<T, E> *g;
    bool taken = false;
    explicit Counted(InlineReadGate<T, E> *gate) : g(gate) {
      if (g) g->count();
    }
    ~Counted() {
      if (g && !taken) g->uncount();
    }
  };
  static Task<Result<T, E>> read_impl(std::shared_ptr<WorkerReaderHandle> h) {
    if (h->gate_) {
      InlineRead<T, E> own(h->gate_);
      std::vector<T> got = co_await own;
      if (!got.empty()) co_return std::move(got.front());
    }
    auto [reply, response] = rt::oneshot<T>();
    Counted counted(h->gate_.get());
    auto sending = h->tx_.send(ReaderRequest<T>(ReadRequest<T>(std::move(reply))));
    {
      // A send that failed hands the request back: dropped here, its reply
      // ends the wait below.
      auto sent = co_await std::move(sending);
      counted.taken = sent.is_ok();
    }
    std::optional<T> item = co_await response;
    if (item) co_return std::move(*item);
    auto r = co_await h->worker_done();
    co_return err(std::move(r).error());
  }
  static Task<Result<ReadBatch<T>, E>> batch_impl(std::shared_ptr<WorkerReaderHandle> h) {
    if (h->gate_) {
      // No more than the worker would hold: its read-ahead bound.
      InlineRead<T, E> own(h->gate_, h->capacity_);
      std::vector<T> got = co_await own;
      if (!got.empty()) {
        h->lent_->lend(got.size());
        co_return ReadBatch<T>(std::move(got), h->lent_);
      }
    }
    auto [reply, response] = rt::oneshot<ReadBatch<T>>();
    Counted counted(h->gate_.get());
    auto sending = h->tx_.send(ReaderRequest<T>(BatchRequest<T>(std::move(reply))));
    {
      // A send that failed hands the request back: dropped here, its reply
      // ends the wait below.
      auto sent = co_await std::move(sending);
      counted.taken = sent.is_ok();
    }
    std::optional<ReadBatch<T>> batch = co_await response;
    if (batch) co_return std::move(*batch);
    auto r = co_await h->worker_done();
    co_return err(std::move(r).error());
  }
  static Task<Result<Ok, E>> done_impl(std::shared_ptr<WorkerReaderHandle> h) {
    h->start_prefetch();
    std::reference_wrapper<const TaskOutcome<WorkerError<E>>> ref = co_await h->task_.result();
    const auto &o = ref.get();
    co_return detail::worker_done_result<E>(o);
  }

  TaskResult<WorkerError<E>> task_;
  rt::Sender<ReaderRequest<T>> tx_;
  GetOnce<rt::OneshotSender<E>> abort_;
  std::shared_ptr<InlineReadGate<T, E>> gate_;
  std::shared_ptr<Lent> lent_;  // with a gate: what the caller's own batches hold
  std::size_t capacity_;
};

// Spawns a reader worker over a stream with the given queues capacity, inside
// the span, on the runtime of the current context. `batch_taken` hears how
// many items of batches their callers took or dropped (see Lent).
// `inline_reads`: a caller's read polls the stream itself while the worker
// has nothing for anybody (InlineReadGate); the stream must then allow
// being polled from any thread, one poller at a time.
template <class T, class E, class S>
  requires WorkerStream<S, T, E>
std::shared_ptr<WorkerReaderHandle<T, E>> spawn_reader(S stream, std::size_t capacity, log::Span span = {},
                                                       std::function<void(std::size_t)> batch_taken = {},
                                                       bool inline_reads = false) {
  auto [tx, rx] = rt::channel<ReaderRequest<T>>(capacity);
  auto [abort_tx, abort_rx] = rt::oneshot<E>();
  auto loop_span = child_span(span, "WorkerReader", kReaderTarget);
  auto lent = std::make_shared<Lent>(std::move(batch_taken));
  auto gate = inline_reads ? std::make_shared<InlineReadGate<T, E>>() : nullptr;
  auto task = TaskResult<WorkerError<E>>::spawn_task(
      Instrumented(detail::reader_run<T, E, S>(std::move(stream), std::move(rx), std::move(abort_rx), capacity, lent,
                                               gate),
                   std::move(loop_span)),
      std::move(span));
  return std::make_shared<WorkerReaderHandle<T, E>>(std::move(task), std::move(tx), std::move(abort_tx),
                                                    std::move(gate), gate ? std::move(lent) : nullptr, capacity);
}

// ---- accept worker -----------------------------------------------------------

// An acceptor (anything with `Poll<S> poll_accept(Context &)`) read by a
// reader worker, each accept step inside the acceptor's span.
template <class A, class S>
class InstrumentedStream {
 public:
  InstrumentedStream(A acceptor, log::Span span) : a_(std::move(acceptor)), span_(std::move(span)) {}
  Poll<Result<S, Infallible>> poll_read(Context &cx) {
    auto e = span_.enter();
    auto p = a_.poll_accept(cx);
    if (p.is_pending()) return rt::pending;
    return Result<S, Infallible>(p.take());
  }

 private:
  A a_;
  log::Span span_;
};

// Builds the accept worker of an acceptor; call start_prefetch on the handle
// at once so that accepting begins before the first accept call.
template <class S, class A>
class WorkerReaderBuilder {
 public:
  WorkerReaderBuilder(A acceptor, log::Span acceptor_span, std::size_t capacity)
      : stream_(std::move(acceptor), std::move(acceptor_span)), capacity_(capacity) {}
  WorkerReaderBuilder &&with_span(log::Span s) && {
    span_ = std::move(s);
    return std::move(*this);
  }
  std::shared_ptr<WorkerReaderHandle<S, Infallible>> spawn() && {
    return spawn_reader<S, Infallible>(std::move(stream_), capacity_, std::move(span_));
  }

 private:
  InstrumentedStream<A, S> stream_;
  std::size_t capacity_;
  log::Span span_;
};

// ============================================================================
// Writer worker
// ============================================================================

// What a writer worker writes to.
template <class S, class T, class E>
concept WorkerSink = requires(S &s, Context &cx, T t) {
  { s.poll_ready(cx) } -> std::same_as<Poll<Result<Ok, E>>>;
  { s.start_write(std::move(t)) } -> std::same_as<Result<Ok, E>>;
  { s.poll_write(cx) } -> std::same_as<Poll<Result<Ok, E>>>;
  { s.poll_finish(cx) } -> std::same_as<Poll<Result<Ok, E>>>;
};

enum class SendResult { Sent = 0, NotSent = 1 };

template <class T, class E>
struct SendData {
  SendData(T i, std::optional<rt::OneshotSender<SendResult>> a) : item(std::move(i)), ack(std::move(a)) {}
  T item;
  std::optional<rt::OneshotSender<SendResult>> ack;
};
template <class T, class E>
struct FinishRequest {
  FinishRequest(std::optional<T> i, E r) : item(std::move(i)), reason(std::move(r)) {}
  std::optional<T> item;
  E reason;
};
template <class T, class E>
using WriterRequest = std::variant<SendData<T, E>, FinishRequest<T, E>>;

// The close state shared by a writer's handle and engine: the reason is
// stored before the token is cancelled.
template <class E>
struct Closing {
  SetOnce<E> reason;
  rt::Event token;
  void close(const E &r) {
    (void)reason.set(E(r));
    token.set();
  }
  const E *error() const noexcept { return reason.try_get(); }
};

enum class TryWriteErrorKind { Full, Closed };
template <class T>
struct TryWriteError {
  TryWriteError(TryWriteErrorKind k, T i) : kind(k), item(std::move(i)) {}
  TryWriteErrorKind kind;
  T item;
};

// Removes every queued request without waiting; returns how many were writes.
template <class T, class E>
std::size_t discard_queued_writes(rt::Receiver<WriterRequest<T, E>> &rx) {
  std::size_t n = 0;
  for (;;) {
    auto r = rx.try_recv();
    if (r.is_err()) break;
    if (std::holds_alternative<SendData<T, E>>(r.value())) ++n;
  }
  return n;
}


// Lets a caller write its item to the writer's sink itself, on its own
// thread, instead of queueing it and waking the writer task: only while the
// writer has nothing queued or in hand, and only one party touches the sink
// at a time. `pending` counts every request on its way into the queue
// (waiting there for room too) or in the writer's hands (counted before it
// is sent, so a request queued before
// a caller starts always keeps that caller off the sink and is written
// first); a caller takes the sink only when the count is zero and the
// writer is not in a poll, and holds it for one synchronous attempt (never
// across an await). The writer takes its turn at the start of each poll and
// holds it until the poll returns, waiting, woken on release, while a
// caller holds the sink. What the caller could not finish (the socket would
// block) stays in the sink and the writer resumes it, in order, before
// anything queued after; an error ends the writer as its own would.
// Without the writer's hold, a caller could write in the middle of one of
// its polls, after the writer had looked at the gate and before it took the
// next request from its queue: the caller's half-written item and the
// caller's next item, queued right after it, then reached the writer
// together, and the writer, holding a request already, panicked at the
// resume (the writer task gone without a word, the caller waiting for ever
// for the answer to what it had written).
//
// A sink that coalesces (a local socket's writing half) may keep the small
// messages a caller writes after its first in one poll, and the gate sends
// them when that poll ends (PollEnd): the first message of a poll goes out
// at once, so a lone message waits for nothing, and a burst costs a send
// for every 64 KiB instead of one a message. Only the thread whose poll
// wrote first coalesces; a write of any other party (a caller on another
// thread, the writer) sends what is kept before its own message.
template <class T, class E>
class InlineWriteGate : public std::enable_shared_from_this<InlineWriteGate<T, E>> {
 public:
  enum class Outcome { Refused, NotStarted, Written, Handed, Failed };
  // Polls the sink at `sink` with a waker that does nothing: ready, start,
  // write; the item is consumed unless the outcome is NotStarted.
  using WriteFn = Outcome (*)(void *sink, T &item, std::optional<E> &error);
  // Sends what the sink kept for the end of a poll, with a waker that does
  // nothing: Written, Handed (the writer sends the rest) or Failed.
  using FlushFn = Outcome (*)(void *sink, std::optional<E> &error);

  void count() {
    std::lock_guard l(m_);
    ++pending_;
  }
  void uncount() {
    std::lock_guard l(m_);
    --pending_;
  }

  // The caller's attempt. Refused and NotStarted leave the item with the
  // caller, to be queued.
  Outcome try_write(T &item) {
    WriteFn fn;
    void *sink;
    bool coalesce = false, first_of_poll = false;
    {
      std::lock_guard l(m_);
      if (pending_ != 0 || held_ || writer_polling_ || ended_ || failed_ || !fn_) return Outcome::Refused;
      held_ = true;
      ++pending_;
      fn = fn_;
      sink = sink_;
      if (flush_fn_ && rt::PollEnd::active()) {
        const auto me = std::this_thread::get_id();
        if (poll_writer_ == me) {
          coalesce = true;
          offered_ = true;
        } else if (poll_writer_ == std::thread::id()) {
          poll_writer_ = me;
          first_of_poll = true;
        }
      }
    }
    return hold([&](std::optional<E> &error) {
      // Inside the hold: if the deferral throws, the sink is released and
      // the writer ends on the fault.
      if (first_of_poll) rt::PollEnd::defer(this->shared_from_this(), &InlineWriteGate::poll_ended);
      rt::PollEnd::Coalescing c(coalesce);
      return fn(sink, item, error);
    });
  }

  // The writer, at the start of a poll, before it touches the sink or its
  // queue: false while a caller holds the sink (the writer is woken on
  // release); else the writer holds it until writer_turn_end, at the end of
  // the poll. `resume` tells it that a caller's item is in the sink, half
  // written; `failed` that a caller's write failed (the error, or none and
  // the fault's text if the attempt threw).
  struct Turn {
    bool go = true;
    bool resume = false;
    bool failed = false;
    std::optional<E> error;
    std::string fault;
  };
  Turn writer_turn(const rt::Waker &w) {
    std::lock_guard l(m_);
    rt::update_waker(waker_, w);
    Turn t;
    if (held_) {
      writer_waiting_ = true;
      t.go = false;
      return t;
    }
    writer_waiting_ = false;
    writer_polling_ = true;
    t.resume = std::exchange(resume_, false);
    hand_failure_once(failed_, failure_taken_, error_, fault_, t);
    return t;
  }
  // The poll that took the turn returns: callers may write again.
  void writer_turn_end() {
    std::lock_guard l(m_);
    writer_polling_ = false;
  }
  // The writer finished an item it was counted for.
  void writer_done_one() { uncount(); }
  // `flush` only for a sink that coalesces.
  void install(WriteFn fn, void *sink, FlushFn flush = nullptr) {
    std::lock_guard l(m_);
    fn_ = fn;
    flush_fn_ = flush;
    sink_ = sink;
  }
  // The writer is about to drop its sink: no caller holds it from here on.
  // A caller's attempt is a single short non-blocking write, so waiting for
  // it here is brief.
  void end() {
    std::unique_lock l(m_);
    while (held_) {
      l.unlock();
      std::this_thread::yield();
      l.lock();
    }
    ended_ = true;
    fn_ = nullptr;
    flush_fn_ = nullptr;
    sink_ = nullptr;
  }

 private:
  // Holds the sink for one synchronous attempt, `attempt(error)`, taken
  // already (held_, counted), and releases it with the outcome.
  template <class Attempt>
  Outcome hold(Attempt &&attempt) {
    std::optional<E> error;
    std::string fault;
    Outcome o = Outcome::Failed;
    struct Release {
      InlineWriteGate *g;
      Outcome *o;
      std::optional<E> *error;
      std::string *fault;
      ~Release() { g->release(*o, std::move(*error), std::move(*fault)); }
    } release{this, &o, &error, &fault};
    try {
      o = attempt(error);
    } catch (...) {
      // The sink broke one of its invariants on the caller's thread: the
      // write was accepted, as a queued one is, and the writer ends on the
      // fault as it would on its own.
      o = Outcome::Failed;
      error.reset();
      fault = panic_message(std::current_exception());
    }
    return o;
  }

  static void poll_ended(const std::shared_ptr<void> &self) noexcept {
    static_cast<InlineWriteGate *>(self.get())->flush_kept();
  }
  // The end of the poll that wrote first: sends what the sink kept. A
  // counted request (queued, in the writer's hands, or a caller's write
  // under way) sends it before its own message, and nothing is left to do;
  // the writer's poll is waited out, as it may touch the sink.
  void flush_kept() noexcept {
    FlushFn fn;
    void *sink;
    {
      std::unique_lock l(m_);
      poll_writer_ = std::thread::id();
      // A poll's first write keeps nothing.
      if (!std::exchange(offered_, false)) return;
      for (;;) {
        if (pending_ != 0 || ended_ || failed_ || !flush_fn_) return;
        if (!writer_polling_) break;
        l.unlock();
        std::this_thread::yield();
        l.lock();
      }
      held_ = true;
      ++pending_;
      fn = flush_fn_;
      sink = sink_;
    }
    (void)hold([&](std::optional<E> &error) { return fn(sink, error); });
  }

  void release(Outcome o, std::optional<E> error, std::string fault) {
    rt::Waker w;
    {
      std::lock_guard l(m_);
      held_ = false;
      switch (o) {
        case Outcome::Written:
        case Outcome::NotStarted:
        case Outcome::Refused:
          --pending_;
          break;
        case Outcome::Handed:
          resume_ = true;  // counted until the writer finishes it
          break;
        case Outcome::Failed:
          failed_ = true;
          error_ = std::move(error);
          fault_ = std::move(fault);
          break;
      }
      // The writer is woken only when it has something to do: a write to
      // finish, an error to end with, or its own item waiting for the sink
      // (a needless wake costs a worker's wake-up per message).
      if (o == Outcome::Handed || o == Outcome::Failed || writer_waiting_) w = waker_;
    }
    w.wake();
  }

  std::mutex m_;
  std::size_t pending_ = 0;
  bool held_ = false;
  bool writer_waiting_ = false;
  bool writer_polling_ = false;  // the writer's turn: between writer_turn and writer_turn_end
  bool ended_ = false;
  bool resume_ = false;
  bool failed_ = false;
  bool failure_taken_ = false;
  std::optional<E> error_;
  std::string fault_;
  rt::Waker waker_;
  WriteFn fn_ = nullptr;
  FlushFn flush_fn_ = nullptr;
  void *sink_ = nullptr;
  // The thread whose current poll wrote first (it coalesces its next
  // writes until that poll ends); none between polls.
  std::thread::id poll_writer_;
  bool offered_ = false;  // a later write of that poll may have kept its message
};

namespace detail {
// The sink's write of what it holds, polled with `cx`: Handed while it
// would block (the writer finishes it), Failed with the error, or Written.
template <class T, class E, class S>
typename InlineWriteGate<T, E>::Outcome inline_poll_write(S &sink, Context &cx, std::optional<E> &error) {
  using O = typename InlineWriteGate<T, E>::Outcome;
  auto w = sink.poll_write(cx);
  if (w.is_pending()) return O::Handed;
  if (auto r = w.take(); r.is_err()) {
    error.emplace(std::move(r).error());
    return O::Failed;
  }
  return O::Written;
}

template <class T, class E, class S>
typename InlineWriteGate<T, E>::Outcome inline_write(void *p, T &item, std::optional<E> &error) {
  using O = typename InlineWriteGate<T, E>::Outcome;
  S &sink = *static_cast<S *>(p);
  const rt::Waker noop;
  Context cx(noop);
  auto ready = sink.poll_ready(cx);
  if (ready.is_pending()) return O::NotStarted;
  if (auto r = ready.take(); r.is_err()) {
    error.emplace(std::move(r).error());
    return O::Failed;
  }
  if (auto s = sink.start_write(std::move(item)); s.is_err()) {
    error.emplace(std::move(s).error());
    return O::Failed;
  }
  return inline_poll_write<T, E>(sink, cx, error);
}

template <class T, class E, class S>
typename InlineWriteGate<T, E>::Outcome inline_flush(void *p, std::optional<E> &error) {
  const rt::Waker noop;
  Context cx(noop);
  return inline_poll_write<T, E>(*static_cast<S *>(p), cx, error);
}

// The sink's flush when it coalesces (see InlineWriteGate), else none.
template <class T, class E, class S>
typename InlineWriteGate<T, E>::FlushFn flush_of(const S &sink) {
  if constexpr (requires { sink.coalesces(); }) {
    if (sink.coalesces()) return &inline_flush<T, E, S>;
  }
  return nullptr;
}
}  // namespace detail

namespace detail {
template <class T, class E, class S>
  requires WorkerFaultError<E>
Task<WorkerError<E>> writer_run(S sink_in, std::optional<rt::Duration> close_timeout,
                                rt::Receiver<WriterRequest<T, E>> rx_in, std::shared_ptr<Closing<E>> closing,
                                std::size_t n, std::shared_ptr<InlineWriteGate<T, E>> gate) {
  std::optional<S> sink(std::move(sink_in));
  // However the loop ends (a panic included), no caller holds the sink
  // once it is dropped.
  struct EndGate {
    InlineWriteGate<T, E> *g;
    ~EndGate() {
      if (g) g->end();
    }
  } end_gate{gate.get()};
  if (gate) gate->install(&inline_write<T, E, S>, &*sink, flush_of<T, E>(*sink));
  std::optional<rt::Receiver<WriterRequest<T, E>>> rx(std::move(rx_in));
  ZUL_LOG_DEBUG(zul::log::SpanTarget{kWriterTarget}, "Starting (queues capacity: {})", n);
  enum class Slot { Idle, SendData, Finish, HandleDropFinish } slot = Slot::Idle;
  std::optional<T> item;
  std::optional<rt::OneshotSender<SendResult>> ack;
  std::optional<E> reason;
  bool handed = false;
  bool write_due = false;
  auto token_wait = closing->token.wait();
  std::optional<rt::Sleep> deadline;
  ZUL_LOG_DEBUG(zul::log::SpanTarget{kWriterTarget}, "Started");

  // Hands the item to the sink once it is ready (then `handed`): pending, the
  // sink's error, or ok.
  auto hand_over = [&](Context &cx) -> Poll<Result<Ok, E>> {
    auto r = sink->poll_ready(cx);
    if (r.is_pending()) return rt::pending;
    auto rr = r.take();
    if (rr.is_err()) return rr;
    auto s = sink->start_write(std::move(*item));
    item.reset();
    handed = true;
    return s;
  };
  auto poll_slot = [&](Context &cx) -> Poll<Result<Ok, E>> {
    switch (slot) {
      case Slot::SendData: {
        if (!handed) {
          auto h = hand_over(cx);
          if (h.is_pending()) return rt::pending;
          if (auto hr = h.take(); hr.is_err()) return hr;
        }
        return sink->poll_write(cx);
      }
      case Slot::Finish: {
        if (item && !handed) {
          auto h = hand_over(cx);
          if (h.is_pending()) return rt::pending;
          auto hr = h.take();
          write_due = handed;
          if (hr.is_err()) return hr;
        }
        if (write_due) {
          auto w = sink->poll_write(cx);
          if (w.is_pending()) return rt::pending;
          auto wr = w.take();
          if (wr.is_err()) return wr;
          write_due = false;
        }
        auto f = sink->poll_finish(cx);
        if (f.is_pending()) return rt::pending;
        auto fr = f.take();
        if (fr.is_err()) return fr;
        return Result<Ok, E>(err(E(*reason)));
      }
      case Slot::HandleDropFinish:
        return sink->poll_finish(cx);
      case Slot::Idle:
        break;
    }
    return rt::pending;
  };

  // What woke the loop; a request lands in the iteration's own slot
  // (got_req), not in the event, which the poll's result and the await
  // would move twice more.
  struct Ev {
    int kind;  // 0 timeout, 1 slot done, 2 request, 3 a caller's write failed
    std::optional<Result<Ok, E>> done;
  };
  std::optional<WorkerError<E>> result;
  std::optional<std::string> fault;
  while (!result) {
    try {
      std::optional<WriterRequest<T, E>> got_req;
      auto next_event = rt::poll_fn([&](Context &cx) -> Poll<Ev> {
        if (close_timeout) {
          if (!deadline && token_wait.poll(cx).ready()) deadline.emplace(rt::Clock::now() + *close_timeout);
          if (deadline && deadline->poll(cx).ready()) return Ev{0, std::nullopt};
        }
        // Ends the writer's turn however this poll returns.
        struct TurnEnd {
          InlineWriteGate<T, E> *g = nullptr;
          ~TurnEnd() {
            if (g) g->writer_turn_end();
          }
        } turn_end;
        if (gate) {
          auto turn = gate->writer_turn(cx.waker());
          if (!turn.go) return rt::pending;
          turn_end.g = gate.get();
          if (turn.failed) {
            if (!turn.error) panic("a caller's write to the stream failed: " + turn.fault);
            return Ev{3, Result<Ok, E>(err(std::move(*turn.error)))};
          }
          if (turn.resume) {
            // Only a writer with nothing in hand lets a caller write.
            if (slot != Slot::Idle) panic("internal error: entered unreachable code");
            slot = Slot::SendData;
            handed = true;
          }
        }
        if (slot != Slot::Idle) {
          auto p = poll_slot(cx);
          if (p.ready()) return Ev{1, p.take()};
          return rt::pending;
        }
        auto p = rx->poll_recv(cx);
        if (p.ready()) {
          got_req = std::move(p.value());
          return Ev{2, std::nullopt};
        }
        return rt::pending;
      });
      Ev ev = co_await std::move(next_event);

      if (ev.kind == 0) {
        std::size_t count = discard_queued_writes<T, E>(*rx) + (slot == Slot::SendData ? 1 : 0);
        ZUL_LOG_WARN(zul::log::SpanTarget{kWriterTarget}, "Close timeout expired, {} accepted writes discarded", count);
        const E *r = closing->error();
        if (!r) panic("set before the writer is closing");
        result = WorkerError<E>::error(E(*r));
      } else if (ev.kind == 1) {
        bool ok_ = ev.done->is_ok();
        if (slot == Slot::SendData && ack) {
          (void)ack->send(ok_ ? SendResult::Sent : SendResult::NotSent);
          ack.reset();
        }
        if (ok_) {
          ZUL_LOG_TRACE(zul::log::SpanTarget{kWriterTarget}, "Write operation completed");
          if (gate && slot == Slot::SendData) gate->writer_done_one();
          if (slot == Slot::HandleDropFinish) {
            result = WorkerError<E>::handle_drop();
          } else {
            slot = Slot::Idle;
            handed = false;
          }
        } else {
          ZUL_LOG_TRACE(zul::log::SpanTarget{kWriterTarget}, "Write operation completed with error");
          result = WorkerError<E>::error(std::move(*ev.done).error());
        }
      } else if (ev.kind == 3) {
        ZUL_LOG_TRACE(zul::log::SpanTarget{kWriterTarget}, "A caller's write completed with error");
        result = WorkerError<E>::error(std::move(*ev.done).error());
      } else if (!got_req) {
        ZUL_LOG_TRACE(zul::log::SpanTarget{kWriterTarget}, "Processing handle drop");
        slot = Slot::HandleDropFinish;
      } else if (auto *sd = std::get_if<SendData<T, E>>(&*got_req)) {
        ZUL_LOG_TRACE(zul::log::SpanTarget{kWriterTarget}, "Start write operation (SendData)");
        item.emplace(std::move(sd->item));
        ack = std::move(sd->ack);
        handed = false;
        slot = Slot::SendData;
      } else {
        auto &fin = std::get<FinishRequest<T, E>>(*got_req);
        ZUL_LOG_TRACE(zul::log::SpanTarget{kWriterTarget}, "Start write operation (Finish)");
        item = std::move(fin.item);
        reason.emplace(std::move(fin.reason));
        handed = false;
        write_due = false;
        slot = Slot::Finish;
      }
    } catch (...) {
      fault = panic_message(std::current_exception());
    }
    if (fault) {
      // Nothing of the writer's state can be trusted any more: the item in
      // hand and its acknowledgement are dropped with the queue below, and
      // their callers, like every later one, get the fault as the error.
      ZUL_LOG_ERROR(zul::log::SpanTarget{kWriterTarget}, "Writer failed: {}", *fault);
      E e = E::worker_fault(*fault);
      if constexpr (requires { sink->on_worker_fault(e); }) {
        try {
          sink->on_worker_fault(e);
        } catch (...) {
          ZUL_LOG_ERROR(zul::log::SpanTarget{kWriterTarget}, "Writer's sink failed on the fault: {}",
                        panic_message(std::current_exception()));
        }
      }
      result = WorkerError<E>::error(std::move(e));
    }
  }
  ZUL_LOG_DEBUG(zul::log::SpanTarget{kWriterTarget}, "Ended: {}", result->display());
  deadline.reset();
  ack.reset();
  item.reset();
  if (gate) gate->end();
  sink.reset();
  rx.reset();
  co_return std::move(*result);
}
}  // namespace detail

template <class T, class E>
class WorkerWriterHandle : public std::enable_shared_from_this<WorkerWriterHandle<T, E>> {
 public:
  using Request = WriterRequest<T, E>;
  enum class FastWrite { Queued, Rejected, QueueClosed };

  using Gate = InlineWriteGate<T, E>;
  WorkerWriterHandle(TaskResult<WorkerError<E>> task, rt::Sender<Request> tx, std::shared_ptr<Closing<E>> closing,
                     std::shared_ptr<Gate> gate = nullptr)
      : task_(std::move(task)), tx_(std::move(tx)), closing_(std::move(closing)), gate_(std::move(gate)),
        reserved_(reserve(tx_)) {}

  Result<Ok, TryWriteError<T>> try_write(T item) {
    if (closing_->token.is_set()) return err(TryWriteError<T>(TryWriteErrorKind::Closed, std::move(item)));
    if (gate_) gate_->count();
    auto r = tx_.try_send(Request(SendData<T, E>(std::move(item), std::nullopt)));
    if (r.is_ok()) return ok;
    if (gate_) gate_->uncount();
    auto &e = r.error();
    return err(TryWriteError<T>(e.is_full() ? TryWriteErrorKind::Full : TryWriteErrorKind::Closed,
                                std::move(std::get<SendData<T, E>>(e.value).item)));
  }

  // Queues the item, waiting for room, then waits until it is written.
  Task<Result<Ok, E>> write(T item) { return write_impl(this->shared_from_this(), std::move(item)); }

  // The waiting part of write: closing has priority over a free slot. With
  // inline writes on, an item without an acknowledgement is written by the
  // caller itself when the writer is idle with nothing queued (reported as
  // Queued: its errors end the writer as they would have there).
  Task<FastWrite> fast_write(Request &&req) { return fast_impl(this->shared_from_this(), std::move(req)); }

  // The caller's own write that fast_write tries first, without its frame,
  // for a caller that builds its request only when this refuses: true when
  // the item was taken (written, left half written for the writer, or
  // failed there: fast_write reports all three as queued); false leaves it
  // with the caller. A task on a runtime worker writes itself only an item
  // its caller says is small (`small_for_a_task`): a large one goes to the
  // writer task, which frames and encrypts it beside the caller.
  bool try_write_itself(T &item, bool small_for_a_task = false) {
    if (!gate_ || closing_->token.is_set() || (rt::is_runtime_worker() && !small_for_a_task)) return false;
    const auto o = gate_->try_write(item);
    return o != Gate::Outcome::Refused && o != Gate::Outcome::NotStarted;
  }

  // Starts closing and queues the one Finish through the reserved slot.
  void finish_with(std::optional<T> last, E reason) {
    closing_->close(reason);
    if (gate_) gate_->count();  // never uncounted: no caller writes itself from here on
    if (auto permit = reserved_.get()) permit->send(Request(FinishRequest<T, E>(std::move(last), std::move(reason))));
  }

  std::size_t capacity() const { return std::min(tx_.capacity(), tx_.max_capacity() - 1); }
  std::size_t max_capacity() const { return tx_.max_capacity() - 1; }
  bool is_closing() const noexcept { return closing_->token.is_set(); }

  Task<E> worker_done() { return done_impl(this->shared_from_this()); }
  Task<E> rejected_error() { return rejected_impl(this->shared_from_this()); }
  const TaskResult<WorkerError<E>> &task() const noexcept { return task_; }

 private:
  static rt::Permit<Request> reserve(rt::Sender<Request> &tx) {
    auto p = tx.try_reserve();
    if (p.is_err()) panic("at least 1 capacity");
    return std::move(p).value();
  }
  static Task<Result<Ok, E>> write_impl(std::shared_ptr<WorkerWriterHandle> h, T item) {
    auto [ack, response] = rt::oneshot<SendResult>();
    auto queueing = h->fast_write(Request(SendData<T, E>(std::move(item), std::move(ack))));
    auto fw = co_await std::move(queueing);
    if (fw == FastWrite::Rejected) {
      auto rejected = h->rejected_error();
      co_return err(co_await std::move(rejected));
    }
    auto r = co_await response;
    if (r && *r == SendResult::Sent) co_return ok;
    auto done = h->worker_done();
    co_return err(co_await std::move(done));
  }
  static Task<FastWrite> fast_impl(std::shared_ptr<WorkerWriterHandle> h, Request req) {
    // Only a caller outside the runtime writes itself: it saves the crossing
    // to a worker. A task's write already runs on a worker, and its writer
    // task encrypting beside it keeps large messages flowing (written inline,
    // 1 MiB messages from a task fell to about two thirds of the rate).
    if (auto *sd = std::get_if<SendData<T, E>>(&req); sd && !sd->ack && h->try_write_itself(sd->item)) {
      co_return FastWrite::Queued;
    }
    // Closing comes first.
    if (h->closing_->token.is_set()) co_return FastWrite::Rejected;
    // Counted before it can reach the queue, and while it waits for room:
    // no caller writes itself past a write that waits.
    if (h->gate_) h->gate_->count();
    // The request waits in the queue's line with its item, and takes the
    // slot freed for it at once: writes of one stream reach the writer in
    // the order of the calls, however late each waiting caller is polled
    // again (a caller that only reserved a slot in the line was overtaken by
    // a later call that found a free slot first). The closing token is
    // waited on only once the request waits: a free slot costs no wait node.
    auto sending = h->tx_.send(std::move(req));
    std::optional<rt::Event::WaitFuture> closing;
    // GCC 12 destroys temporaries of a co_await expression twice: the
    // future is built first, then awaited.
    auto waiting = rt::poll_fn([&](Context &cx) -> Poll<FastWrite> {
      if (closing) {
        if (closing->poll(cx).ready()) return Poll<FastWrite>(FastWrite::Rejected);
      }
      auto sent = sending.poll(cx);
      if (sent.ready()) return Poll<FastWrite>(sent.take().is_ok() ? FastWrite::Queued : FastWrite::QueueClosed);
      if (!closing) {
        closing.emplace(h->closing_->token.wait());
        if (closing->poll(cx).ready()) return Poll<FastWrite>(FastWrite::Rejected);
      }
      return rt::pending;
    });
    FastWrite outcome = co_await std::move(waiting);
    // Given up while closing: a request the line had queued already stays
    // queued, and the writer ends it as any other.
    if (outcome == FastWrite::Rejected && sending.withdraw()) outcome = FastWrite::Queued;
    if (outcome != FastWrite::Queued && h->gate_) h->gate_->uncount();
    co_return outcome;
  }
  static Task<E> done_impl(std::shared_ptr<WorkerWriterHandle> h) {
    std::reference_wrapper<const TaskOutcome<WorkerError<E>>> ref = co_await h->task_.result();
    const auto &o = ref.get();
    co_return std::move(detail::worker_done_result<E>(o)).error();
  }
  static Task<E> rejected_impl(std::shared_ptr<WorkerWriterHandle> h) {
    if (!h->tx_.is_closed()) {
      const E *r = h->closing_->error();
      if (!r) panic("set before the writer is closing");
      co_return E(*r);
    }
    auto done = h->worker_done();
    co_return co_await std::move(done);
  }

  TaskResult<WorkerError<E>> task_;
  rt::Sender<Request> tx_;
  std::shared_ptr<Closing<E>> closing_;
  std::shared_ptr<Gate> gate_;
  GetOnce<rt::Permit<Request>> reserved_;
};

// Spawns a writer worker whose queue holds `capacity` writes plus the one
// slot that the handle reserves for its Finish. With `inline_writes`, a
// caller's fast_write may write to the sink on the caller's thread (the
// sink must allow being polled from any thread, one poller at a time).
template <class T, class E, class S>
  requires WorkerSink<S, T, E> && WorkerFaultError<E>
std::shared_ptr<WorkerWriterHandle<T, E>> spawn_writer(S sink, std::optional<rt::Duration> close_timeout,
                                                       std::size_t capacity, log::Span span = {},
                                                       bool inline_writes = false) {
  auto [tx, rx] = rt::channel<WriterRequest<T, E>>(capacity + 1);
  auto closing = std::make_shared<Closing<E>>();
  auto gate = inline_writes ? std::make_shared<InlineWriteGate<T, E>>() : nullptr;
  auto loop_span = child_span(span, "WorkerWriter", kWriterTarget);
  auto task = TaskResult<WorkerError<E>>::spawn_task(
      Instrumented(detail::writer_run<T, E, S>(std::move(sink), close_timeout, std::move(rx), closing, capacity, gate),
                   std::move(loop_span)),
      std::move(span));
  return std::make_shared<WorkerWriterHandle<T, E>>(std::move(task), std::move(tx), std::move(closing),
                                                    std::move(gate));
}

}  // namespace wuk::worker
