// The member functions of WorkerHandle that drive the reader and writer
// workers. Only the files that instantiate WorkerHandle for an event type
// include this (worker_handle.cc for NoEvent, a transport's own source for
// its event), so the workers' coroutines are compiled once per event type.
#pragma once

#include <algorithm>

#include "wuk/stream/worker_handle.h"

namespace wuk::transport {

namespace worker_detail {

// The largest message (body and payload) that a task on a runtime worker
// writes to the stream itself while the writer worker holds nothing: one
// TLS record's worth. A larger one goes to the writer task, which frames and
// encrypts it while the caller builds its next (written inline, 1 MiB
// messages from a task fell to about two thirds of the rate).
inline constexpr std::uint64_t kTaskWritesItself = 16384;

// The message reader and writer drive the halves through these.
template <class Event>
struct ErasedReader {
  std::unique_ptr<StreamReaderHalf<Event>> half;
  rt::Poll<InnerRead<Event>> poll_read(rt::Context &cx) { return half->poll_read(cx); }
};

template <class Event>
struct ErasedWriter {
  std::unique_ptr<StreamWriterHalf<Event>> half;
  rt::Poll<WriteResult> poll_ready(rt::Context &cx) { return half->poll_ready(cx); }
  WriteResult start_write(MessageOrEvent<Event> &&item) { return half->start_write(std::move(item)); }
  rt::Poll<WriteResult> poll_write(rt::Context &cx) { return half->poll_write(cx); }
  rt::Poll<WriteResult> poll_write_unflushed(rt::Context &cx) { return half->poll_write_unflushed(cx); }
  rt::Poll<WriteResult> poll_finish(rt::Context &cx) { return half->poll_finish(cx); }
  bool sends_each_message_alone() const { return half->sends_each_message_alone(); }
  bool coalesces() const { return half->coalesces(); }
};

// Asks the reader worker itself: a failed read gives the stream's first
// error once both workers have ended, so the bidirectional handle's read (a
// coroutine of its own that waits for that error first) would add a frame
// and a move of every message and nothing else.
template <class Event>
rt::Task<Result<wire::ApplicationMessage, StreamError>> read_impl(
    worker::WorkerBiHandle<MessageOrEvent<Event>, StreamError> bi, std::shared_ptr<ReadAhead> ahead) {
  if (ahead) ahead->requested();
  auto reading = bi.reader()->read();
  auto got = co_await std::move(reading);
  if (got.is_ok()) {
    wire::TransportMessage *m = got.value().message();
    // The message reader keeps control messages and events to itself.
    if (!m || !m->application()) panic("internal error: entered unreachable code");
    co_return std::move(*m->application());
  }
  co_return err(co_await bi.closed());
}

template <class Event>
rt::Task<Result<MessageBatch<Event>, StreamError>> read_batch_impl(
    worker::WorkerBiHandle<MessageOrEvent<Event>, StreamError> bi) {
  // Each message is counted asked for as it is taken out of the batch (the
  // reader worker's batch_taken), not here: the batch's size is not known yet.
  auto reading = bi.reader()->read_batch();
  auto got = co_await std::move(reading);
  if (got.is_ok()) co_return MessageBatch<Event>(std::move(got).value());
  co_return err(co_await bi.closed());
}

template <class Event>
rt::Task<Result<Ok, StreamError>> write_impl(worker::WorkerBiHandle<MessageOrEvent<Event>, StreamError> bi,
                                             std::shared_ptr<WriteBacklog> backlog, wire::ApplicationMessage message) {
  // A caller writes the message itself while the writer holds nothing
  // (a task only a message of at most kTaskWritesItself bytes): tried here,
  // so that such a write runs in this one frame instead of three, with the
  // message moved into its request only when the writer must take it.
  const bool small = ReadAhead::size_of(message) <= kTaskWritesItself;
  auto item = worker::Write<MessageOrEvent<Event>>::direct(MessageOrEvent<Event>(std::move(message)));
  if (bi.try_write_itself(item, small)) {
    backlog->queued();
    co_return ok;
  }
  // GCC 12 destroys temporaries of a co_await expression twice: build the
  // future first, then await it.
  auto queued = bi.fast_write(std::move(item));
  auto r = co_await queued;
  if (r.is_ok()) backlog->queued();
  co_return r;
}

// Messages taken out of read batches count as asked for in the stream's
// byte bound, as a read_message counts them when it starts.
inline std::function<void(std::size_t)> batch_taken_hook(const std::shared_ptr<ReadAhead> &ahead) {
  if (!ahead) return {};
  return [ahead](std::size_t n) { ahead->requested(n); };
}

template <class Event>
rt::Task<void> close_impl(worker::WorkerBiHandle<MessageOrEvent<Event>, StreamError> bi) {
  (void)co_await bi.closed();
}

}  // namespace worker_detail

template <class Event>
std::unique_ptr<WorkerHandle<Event>> WorkerHandle<Event>::spawn_halves(std::unique_ptr<StreamReaderHalf<Event>> reader,
                                                                       std::unique_ptr<StreamWriterHalf<Event>> writer,
                                                                       Settings s) {
  if (lacks_name_field(*s.span)) {
    ZUL_LOG_WARN(wuk::transport::log_target(s.span.get()), "Stream implementation did not allocated 'name' field for logging");
  }
  auto features = std::make_shared<Features>(s.span, s.endpoint_features, s.intermediate_features);
  auto estimator = std::make_shared<EndToEndRttEstimator>(features);
  auto subscriber = std::make_shared<StreamSubscriber>(s.span->inner());
  auto backlog = std::make_shared<WriteBacklog>();
  const bool inline_reads = reader->may_be_read_by_callers();
  using MR = MessageReader<worker_detail::ErasedReader<Event>, Event>;
  using MW = MessageWriter<worker_detail::ErasedWriter<Event>, Event>;
  std::optional<rt::Runtime::EnterGuard> entered;
  if (!rt::is_within_runtime()) entered.emplace(&rt::runtime());
  Bi bi = worker::WorkerBiBuilder<MR, MW, Item, StreamError>(
              MR(worker_detail::ErasedReader<Event>{std::move(reader)}, features, estimator, s.span),
              MW(worker_detail::ErasedWriter<Event>{std::move(writer)}, s.span, backlog), s.close_timeout)
              .with_subscriber(subscriber)
              .with_span(s.span->inner())
              .with_inline_writes()
              .with_inline_reads(inline_reads)
              .with_batch_taken(worker_detail::batch_taken_hook(s.read_ahead))
              .spawn();
  ZUL_LOG_INFO(wuk::transport::log_target(s.span.get()), "Supported endpoint features: {}", features_debug_text(s.endpoint_features));
  ZUL_LOG_INFO(wuk::transport::log_target(s.span.get()), "Supported intermediate features: {}", features_debug_text(s.intermediate_features));
  ZUL_LOG_INFO(wuk::transport::log_target(s.span.get()), "Capabilities: {}", s.capabilities.text());
  return std::unique_ptr<WorkerHandle>(new WorkerHandle(std::move(bi), std::move(features), std::move(estimator),
                                                        std::move(subscriber), std::move(backlog), std::move(s)));
}

template <class Event>
WorkerHandle<Event>::WorkerHandle(Bi bi, std::shared_ptr<Features> features,
                                  std::shared_ptr<EndToEndRttEstimator> estimator,
                                  std::shared_ptr<StreamSubscriber> subscriber,
                                  std::shared_ptr<WriteBacklog> backlog, Settings s)
    : bi_(std::move(bi)),
      features_(std::move(features)),
      estimator_(std::move(estimator)),
      subscriber_(std::move(subscriber)),
      backlog_(std::move(backlog)),
      limits_(std::move(s.limits)),
      capabilities_(s.capabilities),
      span_(std::move(s.span)),
      read_ahead_(std::move(s.read_ahead)) {}

template <class Event>
WorkerHandle<Event>::~WorkerHandle() {
  SpanGuard guard(span_.get());
  ZUL_LOG_INFO(wuk::transport::log_target(span_.get()), "Stream dropped");
  commit_close();
}

template <class Event>
void WorkerHandle<Event>::commit_close() const {
  std::optional<Item> last;
  if (features_->is_control_message_v2_enabled()) last.emplace(wire::ControlMessage::application_closed());
  std::optional<rt::Runtime::EnterGuard> entered;
  if (!rt::is_within_runtime()) entered.emplace(&rt::runtime());
  bi_.close_with(std::move(last), StreamError::application_closed(Origin::Local));
}

template <class Event>
Result<Ok, TryWriteStreamError> WorkerHandle<Event>::try_write_message(wire::ApplicationMessage message) const {
  auto r = bi_.try_write(Item(std::move(message)));
  if (r.is_ok()) {
    backlog_->queued();
    return ok;
  }
  auto &e = r.error();
  if (e.kind == worker::TryWriteErrorKind::Full) {
    return err(TryWriteStreamError(TryWriteStreamError::Full{std::move(*e.item.message()->application())}));
  }
  return err(TryWriteStreamError(TryWriteStreamError::Ended{}));
}

template <class Event>
rt::Task<Result<wire::ApplicationMessage, StreamError>> WorkerHandle<Event>::read_message() const {
  return worker_detail::read_impl<Event>(bi_, read_ahead_);
}

template <class Event>
rt::Task<Result<MessageBatch<Event>, StreamError>> WorkerHandle<Event>::read_messages() const {
  return worker_detail::read_batch_impl<Event>(bi_);
}

template <class Event>
rt::Task<Result<Ok, StreamError>> WorkerHandle<Event>::write_message(wire::ApplicationMessage message) const {
  return worker_detail::write_impl<Event>(bi_, backlog_, std::move(message));
}

template <class Event>
rt::Task<void> WorkerHandle<Event>::close() const {
  {
    SpanGuard guard(span_.get());
    ZUL_LOG_INFO(wuk::transport::log_target(span_.get()), "Local application requested stream close: {}", std::string(wire::to_text(wire::StreamApplicationCode::ApplicationClose)));
    commit_close();
  }
  return worker_detail::close_impl<Event>(bi_);
}

template <class Event>
rt::Task<StreamError> WorkerHandle<Event>::closed() const {
  return bi_.closed();
}

template <class Event>
std::size_t WorkerHandle<Event>::write_capacity() const {
  return std::min(bi_.capacity(), WRITER_QUEUE_SIZE - 1);
}

}  // namespace wuk::transport
