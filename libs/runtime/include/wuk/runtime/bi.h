// The bidirectional worker: couples a stream's reader and writer workers,
// shares the stream's first error between them, forwards items from the
// reading half to the writing half, and tells a subscriber about the first
// error and about the final close.
#pragma once

#include "wuk/runtime/worker.h"

namespace wuk::worker {

enum class ErrorEventKind : int { Read = 0, Write = 1, Close = 2 };
inline const char *debug_text(ErrorEventKind k) noexcept {
  switch (k) {
    case ErrorEventKind::Read: return "Read";
    case ErrorEventKind::Write: return "Write";
    case ErrorEventKind::Close: return "Close";
  }
  return "?";
}

// Hears about a stream's first error and about its close, once each.
template <class E>
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual void on_error(const E &error, ErrorEventKind kind) = 0;
  virtual void on_closed() = 0;
};

template <class E>
class NoOpSubscriber final : public Subscriber<E> {
 public:
  void on_error(const E &, ErrorEventKind) override {}
  void on_closed() override {}
};

// Tells the subscriber that the stream has closed, when the last half goes.
template <class E>
struct CloseNotifier {
  std::shared_ptr<Subscriber<E>> subscriber;
  void execute() && {
    auto s = std::move(subscriber);
    s->on_closed();
  }
};

// The subscriber that the transports plug in: logs the stream's first error
// and its close inside the stream's span, and sets the closed mark on which
// the streams' own `closed` operations wait.
template <class E>
class StreamSubscriber final : public Subscriber<E> {
 public:
  explicit StreamSubscriber(log::Span span) : span_(std::move(span)), closed_(std::make_shared<SetOnce<std::monostate>>()) {}
  void on_error(const E &error, ErrorEventKind kind) override {
    auto e = span_.enter();
    ZUL_LOG_DEBUG(zul::log::SpanTarget{log::kTransportTarget}, "Stream ending on {} operation, closing initiated",
                  debug_text(kind));
    ZUL_LOG_INFO(zul::log::SpanTarget{log::kTransportTarget}, "Stream closing: {}", display_text(error));
  }
  void on_closed() override {
    {
      auto e = span_.enter();
      ZUL_LOG_INFO(zul::log::SpanTarget{log::kTransportTarget}, "Stream closed");
    }
    (void)closed_->set(std::monostate{});
  }
  const std::shared_ptr<SetOnce<std::monostate>> &closed_mark() const noexcept { return closed_; }
  const log::Span &span() const noexcept { return span_; }

 private:
  log::Span span_;
  std::shared_ptr<SetOnce<std::monostate>> closed_;
};

// The stream's shared first error.
template <class E>
class BiError {
 public:
  explicit BiError(std::shared_ptr<Subscriber<E>> s) : sub_(std::move(s)) {}
  void try_set_with_event(const E &e, ErrorEventKind kind) {
    if (err_.set(E(e)).is_ok()) sub_->on_error(*err_.try_get(), kind);
  }
  typename SetOnce<E>::GetFuture get() { return err_.get(); }
  const E *try_get() const noexcept { return err_.try_get(); }

 private:
  std::shared_ptr<Subscriber<E>> sub_;
  SetOnce<E> err_;
};

// The writer's item: written by a user, or forwarded by the reading half.
template <class I>
struct Write {
  enum class Kind { Direct = 0, Forward = 1 };
  Write(Kind k, I &&i) : kind(k), item(std::move(i)) {}  // the factories' item, moved once more
  static Write direct(I i) { return Write(Kind::Direct, std::move(i)); }
  static Write forward(I i) { return Write(Kind::Forward, std::move(i)); }
  Kind kind;
  I item;
};

// What the reading half of a stream yields.
template <class I, class E>
struct BiRead {
  enum class Kind { Deliver, Forward, Error };
  BiRead(Kind k, std::optional<I> i, std::optional<E> e) : kind(k), item(std::move(i)), error(std::move(e)) {}
  BiRead(Kind k, I &&i) : kind(k), item(std::in_place, std::move(i)) {}  // the factories' item, moved once more
  static BiRead deliver(I i) { return BiRead(Kind::Deliver, std::move(i)); }
  static BiRead forward(I i) { return BiRead(Kind::Forward, std::move(i)); }
  static BiRead failed(E e) { return BiRead(Kind::Error, std::nullopt, std::move(e)); }
  Kind kind;
  std::optional<I> item;
  std::optional<E> error;
};

template <class R, class I, class E>
concept WorkerBiStream = requires(R &r, Context &cx, I i) {
  { r.poll_read(cx) } -> std::same_as<Poll<BiRead<I, E>>>;
  { r.on_forward_dropped(std::move(i)) };
};

template <class I, class E>
using CloseGuard = DropGuard<CloseNotifier<E>>;

// The reader worker's stream: the reading half plus the forward path.
template <class R, class I, class E>
class BiReader {
 public:
  BiReader(R r, std::shared_ptr<WorkerWriterHandle<Write<I>, E>> w, std::shared_ptr<BiError<E>> e,
           std::shared_ptr<CloseGuard<I, E>> g)
      : r_(std::move(r)), writer_(std::move(w)), err_(std::move(e)), guard_(std::move(g)) {}
  BiReader(BiReader &&) = default;

  Poll<Result<I, E>> poll_read(Context &cx) {
    for (;;) {
      auto p = r_.poll_read(cx);
      if (p.is_pending()) return rt::pending;
      BiRead<I, E> got = p.take();
      switch (got.kind) {
        case BiRead<I, E>::Kind::Forward: {
          auto t = writer_->try_write(Write<I>::forward(std::move(*got.item)));
          if (t.is_err() && t.error().kind == TryWriteErrorKind::Full)
            r_.on_forward_dropped(std::move(t.error().item.item));
          continue;  // a closing or ended writer drops the item
        }
        case BiRead<I, E>::Kind::Deliver:
          return Result<I, E>(std::move(*got.item));
        case BiRead<I, E>::Kind::Error: {
          E &e = *got.error;
          err_->try_set_with_event(e, ErrorEventKind::Read);
          ZUL_LOG_TRACE(zul::log::SpanTarget{log::kTransportTarget},
                        "Finishing the write worker because error on read");
          writer_->finish_with(std::nullopt, E(e));
          return Result<I, E>(err(std::move(e)));
        }
      }
    }
  }
  // The reader worker failed on its own (see WorkerFaultError): the fault
  // is the stream's error, and the writing half finishes on it as on a
  // failed read.
  void on_worker_fault(const E &e) {
    err_->try_set_with_event(e, ErrorEventKind::Read);
    writer_->finish_with(std::nullopt, E(e));
  }

 private:
  R r_;
  std::shared_ptr<WorkerWriterHandle<Write<I>, E>> writer_;
  std::shared_ptr<BiError<E>> err_;
  std::shared_ptr<CloseGuard<I, E>> guard_;
};

// The writer's way to the reading half, set once the reader worker runs:
// a fault of the writer ends the reader with it, as the stream cannot go on
// with its writes lost (a caller waiting for the answer to one would wait
// for ever). Held weakly: the reader holds the writer.
template <class I, class E>
class ReaderLink {
 public:
  void attach(const std::shared_ptr<WorkerReaderHandle<I, E>> &r) {
    std::optional<E> failed;
    {
      std::lock_guard l(m_);
      reader_ = r;
      failed = std::move(failed_);
    }
    if (failed) r->abort(std::move(*failed));
  }
  void fail(const E &e) {
    std::shared_ptr<WorkerReaderHandle<I, E>> r;
    {
      std::lock_guard l(m_);
      r = reader_.lock();
      if (!r) failed_.emplace(e);  // before the reader is attached
    }
    if (r) r->abort(E(e));
  }

 private:
  std::mutex m_;
  std::weak_ptr<WorkerReaderHandle<I, E>> reader_;
  std::optional<E> failed_;
};

// The writer worker's sink: the writing half, recording its errors.
template <class W, class I, class E>
class BiWriter {
 public:
  BiWriter(W w, std::shared_ptr<BiError<E>> e, std::shared_ptr<CloseGuard<I, E>> g,
           std::shared_ptr<ReaderLink<I, E>> reader)
      : w_(std::move(w)), err_(std::move(e)), guard_(std::move(g)), reader_(std::move(reader)) {}
  BiWriter(BiWriter &&) = default;

  Poll<Result<Ok, E>> poll_ready(Context &cx) { return record(w_.poll_ready(cx)); }
  Result<Ok, E> start_write(Write<I> &&w) { return record(w_.start_write(std::move(w.item))); }
  Poll<Result<Ok, E>> poll_write(Context &cx) { return record(w_.poll_write(cx)); }
  Poll<Result<Ok, E>> poll_finish(Context &cx) { return record(w_.poll_finish(cx)); }
  // True when the writing half may keep a caller's small message for the
  // end of its poll (InlineWriteGate).
  bool coalesces() const {
    if constexpr (requires(const W &w) { w.coalesces(); }) {
      return w_.coalesces();
    } else {
      return false;
    }
  }
  // The writer worker failed on its own (see WorkerFaultError): the fault
  // is the stream's error and ends the reading half too.
  void on_worker_fault(const E &e) {
    err_->try_set_with_event(e, ErrorEventKind::Write);
    reader_->fail(e);
  }

 private:
  Result<Ok, E> record(Result<Ok, E> r) {
    if (r.is_err()) err_->try_set_with_event(r.error(), ErrorEventKind::Write);
    return r;
  }
  Poll<Result<Ok, E>> record(Poll<Result<Ok, E>> p) {
    if (p.is_pending()) return p;
    return record(p.take());
  }
  W w_;
  std::shared_ptr<BiError<E>> err_;
  std::shared_ptr<CloseGuard<I, E>> guard_;
  std::shared_ptr<ReaderLink<I, E>> reader_;
};

inline constexpr std::size_t kStreamReaderCapacity = 1024;
inline constexpr std::size_t kStreamWriterCapacity = 1024;

// One handle through which the rest of the system reads, writes, closes and
// waits for the end of a stream. Copies share the same workers.
template <class I, class E>
class WorkerBiHandle {
 public:
  using Reader = WorkerReaderHandle<I, E>;
  using Writer = WorkerWriterHandle<Write<I>, E>;
  WorkerBiHandle(std::shared_ptr<Reader> r, std::shared_ptr<Writer> w, std::shared_ptr<BiError<E>> e)
      : reader_(std::move(r)), writer_(std::move(w)), err_(std::move(e)) {}

  // The next item; after a failure, the stream's first error.
  Task<Result<I, E>> read() const { return read_impl(reader_, err_); }
  // Writes the item and waits until it is written or the stream fails.
  Task<Result<Ok, E>> write(I item) const { return write_impl(writer_, err_, std::move(item)); }
  // Queues the item (waiting for room) without waiting for the write.
  Task<Result<Ok, E>> fast_write(I &&item) const { return fast_write(Write<I>::direct(std::move(item))); }
  Task<Result<Ok, E>> fast_write(Write<I> &&w) const {
    using Request = typename Writer::Request;
    return fast_impl(writer_, Request(SendData<Write<I>, E>(std::move(w), std::nullopt)));
  }
  // fast_write's first step alone, at once: the caller writes the item to
  // the writing half itself when the writer holds nothing (true: taken, as
  // fast_write would report it queued); false leaves the item with the
  // caller for fast_write. A task writes itself only a small item.
  bool try_write_itself(Write<I> &w, bool small_for_a_task = false) const {
    return writer_->try_write_itself(w, small_for_a_task);
  }
  Result<Ok, TryWriteError<I>> try_write(I item) const {
    auto r = writer_->try_write(Write<I>::direct(std::move(item)));
    if (r.is_ok()) return ok;
    return err(TryWriteError<I>(r.error().kind, std::move(r.error().item.item)));
  }
  // Starts the close: never waits.
  void close_with(std::optional<I> last, E reason) const {
    err_->try_set_with_event(reason, ErrorEventKind::Close);
    std::optional<Write<I>> w;
    if (last) w.emplace(Write<I>::direct(std::move(*last)));
    writer_->finish_with(std::move(w), E(reason));
    reader_->abort(std::move(reason));
  }
  // Waits until both workers have ended; the stream's first error.
  Task<E> closed() const { return closed_impl(reader_, writer_, err_); }

  std::size_t capacity() const { return writer_->capacity(); }
  std::size_t max_capacity() const { return writer_->max_capacity(); }
  const std::shared_ptr<Reader> &reader() const noexcept { return reader_; }
  const std::shared_ptr<Writer> &writer() const noexcept { return writer_; }
  const std::shared_ptr<BiError<E>> &error() const noexcept { return err_; }

 private:
  static Task<Result<I, E>> read_impl(std::shared_ptr<Reader> r, std::shared_ptr<BiError<E>> e) {
    auto got = co_await r->read();
    if (got.is_ok()) co_return std::move(got);
    std::reference_wrapper<const E> ref = co_await e->get();
    const E &first = ref.get();
    co_return err(E(first));
  }
  static Task<Result<Ok, E>> write_impl(std::shared_ptr<Writer> w, std::shared_ptr<BiError<E>> e, I item) {
    auto racing = rt::select(w->write(Write<I>::direct(std::move(item))), e->get());
    auto s = co_await std::move(racing);
    if (s.index() == 0) co_return std::move(std::get<0>(s));
    co_return err(E(std::get<1>(s).get()));
  }
  // The request is built by the caller, outside the coroutine: a
  // temporary built here lives in the coroutine's frame, where GCC 12 took
  // its disengaged acknowledgement for one that may be uninitialised.
  static Task<Result<Ok, E>> fast_impl(std::shared_ptr<Writer> w, typename Writer::Request req) {
    auto queueing = w->fast_write(std::move(req));
    auto fw = co_await std::move(queueing);
    if (fw == Writer::FastWrite::Queued) co_return ok;
    if (fw == Writer::FastWrite::Rejected) {
      auto rejected = w->rejected_error();
      co_return err(co_await std::move(rejected));
    }
    auto done = w->worker_done();
    co_return err(co_await std::move(done));
  }
  static Task<E> closed_impl(std::shared_ptr<Reader> r, std::shared_ptr<Writer> w, std::shared_ptr<BiError<E>> e) {
    auto both = rt::join(w->worker_done(), r->worker_done());
    co_await std::move(both);
    std::reference_wrapper<const E> ref = co_await e->get();
    const E &first = ref.get();
    co_return E(first);
  }

  std::shared_ptr<Reader> reader_;
  std::shared_ptr<Writer> writer_;
  std::shared_ptr<BiError<E>> err_;
};

// Builds and spawns a stream's two workers.
template <class R, class W, class I, class E>
  requires WorkerBiStream<R, I, E>
class WorkerBiBuilder {
 public:
  WorkerBiBuilder(R reader, W writer, std::optional<rt::Duration> close_timeout)
      : reader_(std::move(reader)), writer_(std::move(writer)), close_timeout_(close_timeout),
        sub_(std::make_shared<NoOpSubscriber<E>>()) {}
  WorkerBiBuilder &&with_subscriber(std::shared_ptr<Subscriber<E>> s) && {
    sub_ = std::move(s);
    return std::move(*this);
  }
  WorkerBiBuilder &&with_span(log::Span s) && {
    span_ = std::move(s);
    return std::move(*this);
  }
  // Lets fast_write callers write to the writing half themselves while its
  // worker is idle (see InlineWriteGate).
  WorkerBiBuilder &&with_inline_writes() && {
    inline_writes_ = true;
    return std::move(*this);
  }
  // Lets callers read the reading half themselves while its worker has
  // nothing for them (see InlineReadGate).
  WorkerBiBuilder &&with_inline_reads(bool on = true) && {
    inline_reads_ = on;
    return std::move(*this);
  }
  // Hears how many items of read batches their callers took or dropped.
  WorkerBiBuilder &&with_batch_taken(std::function<void(std::size_t)> f) && {
    batch_taken_ = std::move(f);
    return std::move(*this);
  }
  // Must run inside a runtime's context.
  WorkerBiHandle<I, E> spawn() && {
    auto err = std::make_shared<BiError<E>>(sub_);
    auto guard = CloseGuard<I, E>::shared(CloseNotifier<E>{sub_});
    auto link = std::make_shared<ReaderLink<I, E>>();
    auto writer = spawn_writer<Write<I>, E>(BiWriter<W, I, E>(std::move(writer_), err, guard, link), close_timeout_,
                                            kStreamWriterCapacity, span_, inline_writes_);
    auto reader = spawn_reader<I, E>(BiReader<R, I, E>(std::move(reader_), writer, err, guard),
                                     kStreamReaderCapacity, span_, std::move(batch_taken_), inline_reads_);
    link->attach(reader);
    sub_.reset();
    return WorkerBiHandle<I, E>(std::move(reader), std::move(writer), std::move(err));
  }

 private:
  R reader_;
  W writer_;
  std::optional<rt::Duration> close_timeout_;
  std::shared_ptr<Subscriber<E>> sub_;
  log::Span span_;
  bool inline_writes_ = false;
  bool inline_reads_ = false;
  std::function<void(std::size_t)> batch_taken_;
};

}  // namespace wuk::worker
