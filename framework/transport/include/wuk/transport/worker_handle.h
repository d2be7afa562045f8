// The stream object's side of a stream's reader and writer workers: starts
// them, and offers reads, writes, non-waiting writes, naming, trust marking
// and closing. Dropping it closes the stream without waiting.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "wuk/runtime/bi.h"
#include "wuk/runtime/runtime.h"
#include "wuk/runtime/task.h"
#include "wuk/transport/end_to_end_rtt.h"
#include "wuk/transport/error.h"
#include "wuk/transport/features.h"
#include "wuk/transport/log.h"
#include "wuk/transport/message_stream.h"
#include "wuk/transport/stream_utils.h"
#include "wuk/wire/decoder.h"

namespace wuk::transport {

// Writer queue: 1024 writes plus the slot reserved for the finish request.
inline constexpr std::size_t WRITER_QUEUE_SIZE = 1025;

// The runtime's stream subscriber: logs the first error and the final close
// of a stream inside its span.
using StreamSubscriber = worker::StreamSubscriber<StreamError>;

std::string features_debug_text(const std::vector<wire::EndpointFeature> &list);
std::string features_debug_text(const std::vector<wire::IntermediateFeature> &list);

template <class Event>
class WorkerHandle {
 public:
  using Item = MessageOrEvent<Event>;
  using Bi = worker::WorkerBiHandle<Item, StreamError>;

  struct Settings {
    std::shared_ptr<wire::DecoderLimits> limits;
    Capabilities capabilities;
    std::vector<wire::EndpointFeature> endpoint_features;
    std::vector<wire::IntermediateFeature> intermediate_features;
    std::optional<rt::Duration> close_timeout;
    std::shared_ptr<Span> span;
  };

  // Wraps the transport's halves into the message reader and writer and
  // starts both workers on the shared runtime.
  template <class InnerReader, class InnerWriter>
  static std::unique_ptr<WorkerHandle> spawn_worker(InnerReader reader, InnerWriter writer, Settings s) {
    if (lacks_name_field(*s.span)) {
      WUK_LOG(LogLevel::Warn, s.span.get(), "Stream implementation did not allocated 'name' field for logging");
    }
    auto features = std::make_shared<Features>(s.span, s.endpoint_features, s.intermediate_features);
    auto estimator = std::make_shared<EndToEndRttEstimator>(features);
    auto subscriber = std::make_shared<StreamSubscriber>(s.span->inner());
    using MR = MessageReader<InnerReader, Event>;
    using MW = MessageWriter<InnerWriter, Event>;
    std::optional<rt::Runtime::EnterGuard> entered;
    if (!rt::is_within_runtime()) entered.emplace(&rt::runtime());
    Bi bi = worker::WorkerBiBuilder<MR, MW, Item, StreamError>(MR(std::move(reader), features, estimator, s.span),
                                                               MW(std::move(writer), s.span), s.close_timeout)
                .with_subscriber(subscriber)
                .with_span(s.span->inner())
                .spawn();
    WUK_LOG(LogLevel::Info, s.span.get(),
            "Supported endpoint features: " + features_debug_text(s.endpoint_features));
    WUK_LOG(LogLevel::Info, s.span.get(),
            "Supported intermediate features: " + features_debug_text(s.intermediate_features));
    WUK_LOG(LogLevel::Info, s.span.get(), "Capabilities: " + s.capabilities.text());
    return std::unique_ptr<WorkerHandle>(new WorkerHandle(std::move(bi), std::move(features), std::move(estimator),
                                                          std::move(subscriber), std::move(s)));
  }

  ~WorkerHandle() {
    SpanGuard guard(span_.get());
    WUK_LOG(LogLevel::Info, span_.get(), "Stream dropped");
    commit_close();
  }
  WorkerHandle(const WorkerHandle &) = delete;
  WorkerHandle &operator=(const WorkerHandle &) = delete;

  // The non-waiting part of a close: the final ApplicationClosed goes out
  // only when the peer agreed to ControlMessagesV2; the first reason stays.
  void commit_close() const {
    std::optional<Item> last;
    if (features_->is_control_message_v2_enabled()) last.emplace(wire::ControlMessage::application_closed());
    std::optional<rt::Runtime::EnterGuard> entered;
    if (!rt::is_within_runtime()) entered.emplace(&rt::runtime());
    bi_.close_with(std::move(last), StreamError::application_closed(Origin::Local));
  }

  std::optional<std::string> name() const {
    std::shared_lock lock(name_mutex_);
    return name_;
  }

  void set_name(std::string_view name) {
    WUK_LOG(LogLevel::Debug, span_.get(), "Name set: '" + std::string(name) + "'");
    span_->record("name", std::string(name));
    std::unique_lock lock(name_mutex_);
    name_ = std::string(name);
  }

  void mark_peer_as_trusted() const {
    WUK_LOG(LogLevel::Info, span_.get(), "Marked peer as trusted");
    limits_->mark_peer_as_trusted();
  }

  Result<Ok, TryWriteStreamError> try_write_message(wire::ApplicationMessage message) const {
    auto r = bi_.try_write(Item(std::move(message)));
    if (r.is_ok()) return ok;
    auto &e = r.error();
    if (e.kind == worker::TryWriteErrorKind::Full) {
      return err(TryWriteStreamError(
          TryWriteStreamError::Full{std::move(*e.item.message()->application())}));
    }
    return err(TryWriteStreamError(TryWriteStreamError::Ended{}));
  }

  // The next application message; once the stream has ended, the error that
  // ended it, after both workers have finished.
  rt::Task<Result<wire::ApplicationMessage, StreamError>> read_message() const { return read_impl(bi_); }
  // Queues the message for the writer, waiting for room.
  rt::Task<Result<Ok, StreamError>> write_message(wire::ApplicationMessage message) const {
    return write_impl(bi_, std::move(message));
  }
  // Closes from the local application and waits until both workers ended.
  rt::Task<void> close() const {
    {
      SpanGuard guard(span_.get());
      WUK_LOG(LogLevel::Info, span_.get(),
              "Local application requested stream close: " +
                  std::string(wire::to_text(wire::StreamApplicationCode::ApplicationClose)));
      commit_close();
    }
    return close_impl(bi_);
  }
  rt::Task<StreamError> closed() const { return bi_.closed(); }

  // Free write slots, never more than the queue size minus one.
  std::size_t write_capacity() const { return std::min(bi_.capacity(), WRITER_QUEUE_SIZE - 1); }
  Capabilities capabilities() const { return capabilities_; }
  const std::shared_ptr<Features> &features() const { return features_; }
  const std::shared_ptr<EndToEndRttEstimator> &estimator() const { return estimator_; }
  const std::shared_ptr<Span> &span() const { return span_; }
  const std::shared_ptr<wire::DecoderLimits> &limits() const { return limits_; }
  const Bi &bi() const { return bi_; }

 private:
  WorkerHandle(Bi bi, std::shared_ptr<Features> features, std::shared_ptr<EndToEndRttEstimator> estimator,
               std::shared_ptr<StreamSubscriber> subscriber, Settings s)
      : bi_(std::move(bi)),
        features_(std::move(features)),
        estimator_(std::move(estimator)),
        subscriber_(std::move(subscriber)),
        limits_(std::move(s.limits)),
        capabilities_(s.capabilities),
        span_(std::move(s.span)) {}

  static rt::Task<Result<wire::ApplicationMessage, StreamError>> read_impl(Bi bi) {
    auto got = co_await bi.read();
    if (got.is_ok()) {
      wire::TransportMessage *m = got.value().message();
      // The message reader keeps control messages and events to itself.
      if (!m || !m->application()) panic("internal error: entered unreachable code");
      co_return std::move(*m->application());
    }
    co_return err(co_await bi.closed());
  }

  static rt::Task<Result<Ok, StreamError>> write_impl(Bi bi, wire::ApplicationMessage message) {
    // GCC 12 destroys temporaries of a co_await expression twice: build the
    // future first, then await it.
    auto queued = bi.fast_write(Item(std::move(message)));
    co_return co_await queued;
  }

  static rt::Task<void> close_impl(Bi bi) { (void)co_await bi.closed(); }

  Bi bi_;
  std::shared_ptr<Features> features_;
  std::shared_ptr<EndToEndRttEstimator> estimator_;
  std::shared_ptr<StreamSubscriber> subscriber_;
  std::shared_ptr<wire::DecoderLimits> limits_;
  Capabilities capabilities_;
  std::shared_ptr<Span> span_;
  mutable std::shared_mutex name_mutex_;
  std::optional<std::string> name_;
};

}  // namespace wuk::transport
